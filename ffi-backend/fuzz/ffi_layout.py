"""Struct and union layout against the C compiler: each input is a batch of
declarations, laid out by the backend and by gcc (the layout oracle beside
the backend's tests compiles them in one program), and the two must agree on
size, alignment, every offset and the bits of every bit field, or the backend
must refuse a declaration for a reason the oracle accepts.

One declaration a line, fields after '|':

    struct msvc-pack2 | f0 int:3 | : int:0 | f2 char[3] | f3 @0 | f4 double[]

the mode as the oracle names it (gcc or msvc rules, -packN, -packed), a
field as its C type with an optional bit width, '@k' for the k-th
declaration above. Any text reads as some valid batch: what gcc would refuse
(unknown types, widths past the type, misplaced flexible arrays) is mended
on reading, so mutations keep the oracle applicable. Under the coverage-
guided mode (NATIVE_FUZZ_COVERAGE=1) the compiler is not run: the layout
engine is exercised for crashes and sanitizer reports alone."""

import os
import re
import sys
from pathlib import Path

import _ligo_backend as b

from fuzz import Mismatch, Target

COVERAGE_GUIDED = True
MAX_DECLS = 40

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import layout_oracle as lo  # noqa: E402  (the tests' oracle, shared)

SIZES = dict(lo.BIT_FIELD_TYPES)
PLAIN = {t for t in lo.PLAIN_TYPES if "[" not in t}
ARRAY = re.compile(r"^(.*?)\s*\[(\d{0,3})\]$")
TYPE_WORDS = {"char", "signed", "unsigned", "short", "int", "long", "float", "double", "_Bool"}


def parse_mode(text):
    rules = "msvc" if "msvc" in text else "gcc"
    m = re.search(r"pack(\d+)", text)
    pack = int(m.group(1)) if m else 0
    if pack not in (0, 1, 2, 4, 8):
        pack = 0
    packed = "packed" in text and not pack
    return lo.Mode(rules, pack, packed)


def parse_field(text, index, earlier, last):
    """A field tuple from its text, mended into one gcc takes, or None."""
    name = f"f{index}"
    text = text.strip()
    if text.startswith(":"):
        name, text = "", text[1:].strip()
    else:
        # The name written is replaced by the field's position: names stay
        # unique whatever a mutation did to them.
        first, _, rest = text.partition(" ")
        if rest and first not in TYPE_WORDS and not first.startswith("@"):
            text = rest.strip()
    width = None
    m = re.search(r":\s*(-?\d+)\s*$", text)
    if m:
        width = int(m.group(1))
        text = text[:m.start()].strip()
    if text.startswith("@"):
        digits = re.match(r"@(\d+)", text)
        if not digits or not earlier:
            return None
        target = earlier[int(digits.group(1)) % len(earlier)]
        return (name or f"f{index}", target) if target else None
    if width is not None and text in SIZES:
        top = 1 if text == "_Bool" else 8 * SIZES[text]
        width = max(0 if not name else 1, min(width, top))
        return (name, text, width)
    if not name:
        return None
    m = ARRAY.match(text)
    if m and m.group(1) in PLAIN and "*" not in m.group(1):
        if m.group(2) == "":
            return (name, f"{m.group(1)}[]") if last else None
        return (name, f"{m.group(1)}[{int(m.group(2)) % 65}]")
    if text in PLAIN or text in SIZES:
        return (name, text)
    return None


def parse(data):
    """The batch the text stands for: a list of oracle declarations."""
    decls = []
    earlier = []  # the C name of each declaration a later one may nest
    for line in data.decode("latin-1").splitlines()[:MAX_DECLS]:
        head, *fields = line.split("|")
        words = head.split()
        kind = "union" if words and words[0] == "union" else "struct"
        mode = parse_mode(words[1] if len(words) > 1 else "")
        parsed = []
        for i, text in enumerate(fields[:12]):
            field = parse_field(text, i, earlier, last=i == len(fields) - 1 and kind == "struct")
            if field is not None:
                parsed.append(field)
        if not any(f[0] and (len(f) > 2 or not f[1].endswith(("[0]", "[]"))) for f in parsed):
            parsed.append((f"f{len(fields)}", "int"))
        flexible = parsed[-1][1].endswith("[]")
        if flexible and not any(f[0] for f in parsed[:-1]):
            parsed.insert(0, ("fa", "char"))
        decl = lo.Decl(f"d{len(decls)}", kind, parsed, mode)
        decls.append(decl)
        earlier.append(None if flexible else decl.c_name)
    return decls


def text_of(decls):
    index = {d.c_name: i for i, d in enumerate(decls)}
    lines = []
    for d in decls:
        parts = [f"{d.kind} {d.mode}"]
        for f in d.fields:
            spelling = f"@{index[f[1]]}" if f[1] in index else f[1]
            if len(f) > 2:
                spelling += f":{f[2]}"
            parts.append((f"{f[0]} " if f[0] else ": ") + spelling)
        lines.append(" | ".join(parts))
    return ("\n".join(lines) + "\n").encode()


def run(data):
    decls = parse(data)
    ours = lo.backend_layouts(b, decls)
    if os.environ.get("NATIVE_FUZZ_COVERAGE") == "1":
        return None
    theirs = lo.compile_with_gcc(decls)
    refused = set()
    for d, mine, gcc in zip(decls, ours, theirs):
        if isinstance(mine, Exception):
            nested = any(f[1] in refused for f in d.fields)
            if not (nested and isinstance(mine, KeyError)) and not lo.refusal_is_sound(d, gcc, mine):
                raise Mismatch(f"the backend refuses a declaration gcc lays out ({type(mine).__name__})")
            refused.add(d.c_name)
            continue
        diff = lo.differences(d, gcc, mine)
        if diff:
            raise Mismatch(f"layout differs from gcc's in {diff[0].split()[0].rstrip(':')}")
    return None


def generate(rng):
    decls = lo.generate(seed=rng.getrandbits(32), n=rng.randint(1, 24))
    return text_of(decls)


def describe(data):
    decls = parse(data)
    return ("# the batch as C (gcc's view) and as backend calls (ours)\n"
            + lo.c_source(decls)
            + "\nimport sys; sys.path.insert(0, 'ffi-backend/tests')\n"
              "import _ligo_backend as b, layout_oracle as lo\nfrom layout_oracle import Decl, Mode\n"
              f"decls = {decls!r}\n"
              "for d, g, o in zip(decls, lo.compile_with_gcc(decls), lo.backend_layouts(b, decls)):\n"
              "    print(d.name, o if isinstance(o, Exception) else lo.differences(d, g, o))\n")


TARGET = Target(run=run, generate=generate, describe=describe, max_len=8192, hang_seconds=60,
                generate_share=0.5, expected=(TypeError, ValueError, OverflowError))
