"""Struct and union declarations, laid out by gcc and by the backend.

The C compiler is the judge of a layout. This module writes declarations as C,
compiles them with gcc and reads back what gcc made of each: ``sizeof``,
``_Alignof``, ``offsetof`` of every ordinary field and, for every named bit
field, the bytes of a zeroed object after the field was set to all ones, which
show exactly which bits it owns. The backend lays out the same declarations;
its record of each comes from the field descriptors, from the bytes a cdata
holds after the same all-ones store, and from reading the field back.

    decls = generate(seed=1, n=500, mode=Mode("msvc", pack=2))
    theirs = compile_with_gcc(decls)
    ours = backend_layouts(backend, decls)
    for d, t, o in zip(decls, theirs, ours):
        assert not differences(d, t, o)

Used by the layout tests, and importable by other drivers as an oracle: every
function takes and returns plain data (the backend module is passed in).
"""

import os
import random
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path


@dataclass(frozen=True)
class Mode:
    """How a declaration is laid out: gcc's own bit-field rules or MSVC's
    (``__attribute__((ms_struct))``), under ``#pragma pack(pack)`` when pack
    is not 0, or ``__attribute__((packed))`` when packed is true."""
    rules: str = "gcc"
    pack: int = 0
    packed: bool = False

    def __str__(self):
        return self.rules + (f"-pack{self.pack}" if self.pack else "") + ("-packed" if self.packed else "")


# Every mode the backend offers that gcc lays out on x86_64.
MODES = [Mode(rules, pack, packed)
         for rules in ("gcc", "msvc")
         for pack, packed in ((0, False), (1, False), (2, False), (4, False), (8, False), (0, True))]

SL_MSVC_BITFIELDS = 0x1
SL_PACKED = 0x8


@dataclass
class Decl:
    """One struct or union. Fields are (name, C spelling[, bit width]); an
    empty name is an unnamed bit field. A spelling is a primitive type name,
    ``T *``, ``T[n]``, ``T[]``, or ``struct tag`` / ``union tag`` of a
    declaration earlier in the same list."""
    name: str
    kind: str
    fields: list
    mode: Mode = field(default_factory=Mode)

    @property
    def c_name(self):
        return f"{self.kind} {self.name}"


@dataclass
class Layout:
    """What a declaration became: size, alignment, the byte offset of each
    ordinary field and the all-ones bytes of each named bit field. The
    backend's record also has the bytes a cdata held after the all-ones store
    of each bit field (``written``) and what reading it back gave (``read``)."""
    size: int
    align: int
    offsets: dict
    bits: dict
    written: dict = None
    read: dict = None


# ---- random declarations ----

# name, size in bytes: the types a bit field may have
BIT_FIELD_TYPES = [
    ("char", 1), ("signed char", 1), ("unsigned char", 1), ("_Bool", 1),
    ("short", 2), ("unsigned short", 2), ("int", 4), ("unsigned int", 4),
    ("long", 8), ("unsigned long", 8), ("long long", 8), ("unsigned long long", 8),
]
PLAIN_TYPES = [
    "char", "signed char", "unsigned char", "_Bool", "short", "unsigned short", "int",
    "unsigned int", "long", "unsigned long", "long long", "unsigned long long", "float",
    "double", "long double", "char *", "int *", "char[3]", "short[2]", "int[3]", "double[2]",
    "long double[1]",
]
EMPTY_ARRAYS = ["char[0]", "int[0]"]


def _bit_width(rng, size):
    roll = rng.random()
    if roll < 0.15:
        return 8 * size
    if roll < 0.25:
        return 1
    return rng.randint(1, 8 * size)


def _random_field(rng, index, nestable):
    name = f"f{index}"
    roll = rng.random()
    if roll < 0.55:
        ctype, size = rng.choice(BIT_FIELD_TYPES)
        if rng.random() < 0.12:
            return ("", ctype, 0)
        width = 1 if ctype == "_Bool" else _bit_width(rng, size)
        return ("" if rng.random() < 0.1 else name, ctype, width)
    if roll < 0.65 and nestable:
        return (name, rng.choice(nestable))
    if roll < 0.68:
        return (name, rng.choice(EMPTY_ARRAYS))
    return (name, rng.choice(PLAIN_TYPES))


def _has_size(f):
    return bool(f[0]) and (len(f) > 2 or not f[1].endswith("[0]"))


def generate(seed, n, mode=None, prefix="d"):
    """n random declarations from `seed`: all in `mode` (a Mode), or each in
    one drawn from MODES when mode is None. A declaration may nest earlier
    ones of its own mode, so a list is compiled and built in its order."""
    rng = random.Random(f"{seed}/{mode}")
    decls = []
    nestable = {}
    for i in range(n):
        m = mode or rng.choice(MODES)
        kind = "union" if rng.random() < 0.25 else "struct"
        fields = [_random_field(rng, j, nestable.get(m, [])) for j in range(rng.randint(1, 9))]
        # A named member with a size of its own: gcc gives an object without
        # one size 0, where the backend gives every struct at least a byte.
        if not any(_has_size(f) for f in fields):
            fields.append((f"f{len(fields)}", rng.choice(PLAIN_TYPES)))
        flexible = kind == "struct" and rng.random() < 0.08
        if flexible:
            fields.append((f"f{len(fields)}", rng.choice(["char", "int", "double", "short"]) + "[]"))
        decl = Decl(f"{prefix}{seed}_{i}", kind, fields, m)
        decls.append(decl)
        # A struct ending in an open array nests only as a last member.
        if not flexible:
            nestable.setdefault(m, []).append(decl.c_name)
    return decls


# ---- gcc ----

def _member(f):
    base, bracket, dims = f[1].partition("[")
    bits = f" : {f[2]}" if len(f) > 2 else ""
    return f"    {base.strip()} {f[0]}{bracket}{dims}{bits};"


def _definition(d):
    attributes = (["ms_struct"] if d.mode.rules == "msvc" else []) + (["packed"] if d.mode.packed else [])
    attribute = f" __attribute__(({', '.join(attributes)}))" if attributes else ""
    text = f"{d.kind}{attribute} {d.name} {{\n" + "\n".join(_member(f) for f in d.fields) + "\n};"
    if d.mode.pack:
        text = f"#pragma pack(push, {d.mode.pack})\n{text}\n#pragma pack(pop)"
    return text


def _probe(d):
    t = d.c_name
    lines = [f'    printf("{d.name} %zu %zu", sizeof({t}), _Alignof({t}));']
    for f in d.fields:
        if not f[0]:
            continue
        if len(f) > 2:
            lines.append(f'    {{ {t} v; memset(&v, 0, sizeof v); v.{f[0]} = -1; printf(" :");'
                         f" dump(&v, sizeof v); }}")
        else:
            lines.append(f'    printf(" =%zu", offsetof({t}, {f[0]}));')
    lines.append('    printf("\\n");')
    return "\n".join(lines)


def c_source(decls, defined=()):
    """A C program printing one line per declaration of `decls`: its name,
    size and alignment, then per named field ``=offset`` or ``:hex bytes``.
    The declarations of `defined` come first, defined and not probed."""
    out = ["#include <stdio.h>", "#include <stddef.h>", "#include <string.h>",
           "static void dump(const void *p, size_t n) {",
           '    for (size_t i = 0; i < n; i++) printf("%02x", ((const unsigned char *)p)[i]);',
           "}"]
    out += [_definition(d) for d in list(defined) + list(decls)]
    out.append("int main(void) {\n" + "\n".join(_probe(d) for d in decls) + "\n    return 0;\n}")
    return "\n".join(out) + "\n"


def compiler():
    """The gcc to use, or None."""
    return shutil.which("gcc")


def _plain_env():
    # A sanitizer preloaded into the test interpreter is no business of the
    # compiler or of the programs it makes.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _gcc(source, src, out, *flags):
    src.write_text(source)
    built = subprocess.run([compiler() or "gcc", "-std=gnu11", "-w", "-Wno-packed-bitfield-compat",
                            *flags, "-o", str(out), str(src)], capture_output=True, text=True,
                           env=_plain_env())
    if built.returncode != 0:
        raise RuntimeError(f"gcc failed:\n{built.stderr}")


def run_c(source, workdir=None):
    """Compiles a C program with gcc, runs it and returns its standard output."""
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        exe = Path(tmp) / "probe"
        _gcc(source, Path(tmp) / "probe.c", exe)
        return subprocess.run([str(exe)], check=True, capture_output=True, text=True,
                              env=_plain_env()).stdout


def compile_shared(source, path, *flags):
    """Compiles C source into the shared object `path` (a Path) and returns
    its name as a str, for the backend's load_library."""
    _gcc(source, path.with_suffix(".c"), path, "-shared", "-fPIC", "-O1", *flags)
    return str(path)


def _parse(decls, text):
    lines = text.splitlines()
    if len(lines) != len(decls):
        raise RuntimeError(f"the probe printed {len(lines)} lines for {len(decls)} declarations")
    layouts = []
    for d, line in zip(decls, lines):
        name, size, align, *values = line.split()
        assert name == d.name, (name, d.name)
        offsets, bits = {}, {}
        for f, value in zip([f for f in d.fields if f[0]], values):
            if value.startswith("="):
                offsets[f[0]] = int(value[1:])
            else:
                bits[f[0]] = bytes.fromhex(value[1:])
        layouts.append(Layout(int(size), int(align), offsets, bits))
    return layouts


def _needed(chunk, by_name):
    """The earlier declarations a chunk nests, directly or not, in order."""
    seen, order = set(d.c_name for d in chunk), []

    def visit(d):
        for f in d.fields:
            base = f[1].partition("[")[0].strip()
            if base in by_name and base not in seen:
                seen.add(base)
                visit(by_name[base])
                order.append(by_name[base])

    for d in chunk:
        visit(d)
    return order


def compile_with_gcc(decls, workdir=None, chunk=400, jobs=None):
    """gcc's Layout of each declaration, in order. Long lists are compiled in
    chunks side by side, each with the declarations it nests."""
    decls = list(decls)
    by_name = {d.c_name: d for d in decls}
    chunks = [decls[i:i + chunk] for i in range(0, len(decls), chunk)]

    def one(part):
        return _parse(part, run_c(c_source(part, _needed(part, by_name)), workdir))

    with ThreadPoolExecutor(max_workers=jobs or min(len(chunks), os.cpu_count() or 1) or 1) as pool:
        return [layout for part in pool.map(one, chunks) for layout in part]


# ---- the backend ----

def all_ones(ctype_name, width):
    """The value whose store through the backend sets every bit of a bit
    field of this type (which reads a plain char bit field as unsigned)."""
    if ctype_name == "_Bool":
        return 1
    return (1 << width) - 1 if ctype_name.startswith("unsigned") or ctype_name == "char" else -1


def sflags_of(mode):
    """The complete_struct_or_union flags of a mode (its pack goes apart)."""
    return (SL_MSVC_BITFIELDS if mode.rules == "msvc" else 0) | (SL_PACKED if mode.packed else 0)


class Builder:
    """Backend types for declarations, built in list order."""

    def __init__(self, backend):
        self.b = backend
        self.known = {}

    def ctype(self, spelling):
        b = self.b
        m = re.fullmatch(r"([^\[]+?)\s*(\[(\d*)\])?", spelling)
        base, has_dim, dim = m.group(1).strip(), m.group(2), m.group(3)
        if base.endswith("*"):
            ct = b.new_pointer_type(self.ctype(base[:-1].strip()))
        elif base.startswith(("struct ", "union ")):
            ct = self.known[base]  # KeyError: a declaration that could not be built
        else:
            ct = b.new_primitive_type(base)
        if has_dim:
            ct = b.new_array_type(b.new_pointer_type(ct), int(dim) if dim else None)
        return ct

    def build(self, d):
        """The completed type of `d`, which later declarations may nest."""
        b = self.b
        items = [(f[0], self.ctype(f[1])) + tuple(f[2:]) for f in d.fields]
        ct = (b.new_union_type if d.kind == "union" else b.new_struct_type)(d.c_name)
        b.complete_struct_or_union(ct, items, None, -1, -1, sflags_of(d.mode), d.mode.pack)
        self.known[d.c_name] = ct
        return ct


def _descriptor_bits(ct, size):
    bits = {}
    for name, cf in ct.fields:
        if cf.bitsize < 0:
            continue
        first = cf.offset * 8 + cf.bitshift
        inside = 0 <= first and first + cf.bitsize <= 8 * size
        # Bits outside the object: no bytes of it can show them.
        bits[name] = ((((1 << cf.bitsize) - 1) << first).to_bytes(size, "little") if inside else None)
    return bits


def _stores(backend, ct, decl):
    written, read = {}, {}
    ptr = backend.new_pointer_type(ct)
    for f in decl.fields:
        if f[0] and len(f) > 2:
            p = backend.newp(ptr)
            setattr(p, f[0], all_ones(f[1], f[2]))
            written[f[0]] = bytes(backend.buffer(p))
            read[f[0]] = getattr(p, f[0])
    return written, read


def backend_layouts(backend, decls):
    """Our Layout of each declaration, in order; where the backend refuses a
    declaration, or one nests a refused one, the exception in its place."""
    builder = Builder(backend)
    result = []
    for d in decls:
        try:
            ct = builder.build(d)
        except (KeyError, NotImplementedError) as e:
            result.append(e)
            continue
        size = backend.sizeof(ct)
        offsets = {n: cf.offset for n, cf in ct.fields if cf.bitsize < 0}
        written, read = _stores(backend, ct, d)
        result.append(Layout(size, backend.alignof(ct), offsets, _descriptor_bits(ct, size), written, read))
    return result


def differences(decl, theirs, ours):
    """What tells the two Layouts of `decl` apart, as readable lines (none
    when they agree): gcc's against the backend's."""
    out = []
    for what in ("size", "align", "offsets", "bits"):
        if getattr(theirs, what) != getattr(ours, what):
            out.append(f"{what}: gcc {getattr(theirs, what)!r}, ours {getattr(ours, what)!r}")
    for name, image in (ours.written or {}).items():
        if image != theirs.bits.get(name):
            out.append(f"bytes after {name} = all ones: gcc {theirs.bits.get(name)!r}, ours {image!r}")
    widths = {f[0]: f for f in decl.fields if f[0] and len(f) > 2}
    for name, value in (ours.read or {}).items():
        expected = all_ones(widths[name][1], widths[name][2])
        if value != expected:
            out.append(f"{name} read back {value!r} after storing {expected!r}")
    return out


def refusal_is_sound(decl, theirs, error):
    """True when the backend's NotImplementedError names a bit field whose
    bits, in gcc's layout, do not fit one unit of its type counted from the
    field's first byte: a field the descriptor cannot describe."""
    m = re.search(r"field '[^.']*\.([^']*)'", str(error))
    if not isinstance(error, NotImplementedError) or not m or m.group(1) not in theirs.bits:
        return False
    name = m.group(1)
    size = dict(BIT_FIELD_TYPES)[next(f[1] for f in decl.fields if f[0] == name)]
    image = int.from_bytes(theirs.bits[name], "little")
    first, last = (image & -image).bit_length() - 1, image.bit_length() - 1
    return last - (first // 8) * 8 >= 8 * size
