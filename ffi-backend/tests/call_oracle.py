"""Functions that pass and return structs and scalars by value, compiled by
gcc and called through the backend.

gcc is the judge of the calling convention: a random set of structs (numeric
and pointer fields, small arrays, nested structs) and of scalar signatures is
written as C functions that fill, sum and forward values. Every value is a
leaf of a known formula, and a checksum over the leaves, computed by the C
side and by the Python side from what the backend hands over, shows any value
that went through the wrong register, slot or width.

    structs, scalars = generate(seed=1, n_structs=120, n_scalars=60)
    path = layout_oracle.compile_shared(c_source(structs, scalars), ...)
"""

import random
from dataclasses import dataclass

import layout_oracle

INTEGERS = ["char", "signed char", "unsigned char", "_Bool", "short", "unsigned short", "int",
            "unsigned int", "long", "unsigned long", "long long", "unsigned long long"]
FLOATS = ["float", "double", "long double"]
LEAVES = INTEGERS + FLOATS + ["char *"]
MASK = (1 << 64) - 1


@dataclass
class Scalars:
    """A function of scalar arguments, by name; `types` are leaf spellings."""
    name: str
    types: list


def generate(seed, n_structs, n_scalars, array_lengths=(1, 3)):
    """Random structs and scalar signatures; array fields get a length in the
    range `array_lengths`."""
    rng = random.Random(seed)
    structs = []
    for i in range(n_structs):
        fields = []
        for j in range(rng.choice([1, 1, 2, 2, 2, 3, 3, 4, 5])):
            roll = rng.random()
            if roll < 0.15 and structs:
                fields.append((f"f{j}", rng.choice(structs[-12:]).c_name))
            elif roll < 0.3:
                fields.append((f"f{j}", f"{rng.choice(INTEGERS + FLOATS)}[{rng.randint(*array_lengths)}]"))
            else:
                fields.append((f"f{j}", rng.choice(LEAVES)))
        structs.append(layout_oracle.Decl(f"s{seed}_{i}", "struct", fields))
    scalars = [Scalars(f"scalars{seed}_{i}", [rng.choice(LEAVES) for _ in range(rng.randint(1, 16))])
               for i in range(n_scalars)]
    return structs, scalars


def leaves(decl, by_name):
    """(C access suffix, Python access path, leaf type) of every leaf, in order."""
    out = []
    for name, spelling in decl.fields:
        base, _, dim = spelling.partition("[")
        if base.startswith("struct "):
            out += [(f".{name}{c}", (name,) + p, t) for c, p, t in leaves(by_name[base], by_name)]
        elif dim:
            out += [(f".{name}[{k}]", (name, k), base) for k in range(int(dim.rstrip("]")))]
        else:
            out.append((f".{name}", (name,), spelling))
    return out


def leaf_number(seed, index):
    return (seed * 37 + index * 11) % 100


def leaf_c_value(ctype, seed_expr, index):
    n = f"(({seed_expr}) * 37 + {index * 11}) % 100"
    if ctype == "_Bool":
        return f"(({seed_expr}) + {index}) % 2"
    if ctype in FLOATS:
        return f"({ctype})({n}) * 0.25"
    if ctype == "char *":
        return f"(char *)(unsigned long)({n} * 8 + 8)"
    return f"({ctype})({n})"


def leaf_c_term(ctype, expr):
    if ctype in FLOATS:
        return f"(unsigned long long)({expr} * 4)"
    if ctype == "char *":
        return f"(unsigned long long)(unsigned long)({expr})"
    return f"(unsigned long long)({expr})"


def expected_number(ctype, seed, index):
    """What the C side puts into leaf `index` for `seed`, as the checksum takes it."""
    if ctype == "_Bool":
        return (seed + index) % 2
    n = leaf_number(seed, index)
    if ctype in FLOATS:
        return n
    if ctype == "char *":
        return n * 8 + 8
    return n


def checksum(numbers):
    acc = 0
    for v in numbers:
        acc = (acc * 31 + v) & MASK
    return acc


def c_source(structs, scalars):
    by_name = {d.c_name: d for d in structs}
    out = ["#include <string.h>", "typedef unsigned long long u64;"]
    for d in structs:
        out.append(layout_oracle._definition(d))
        t, k = d.c_name, d.name
        ls = leaves(d, by_name)
        fill = "\n".join(f"    v{c} = {leaf_c_value(ct, 's', j)};" for j, (c, _, ct) in enumerate(ls))
        terms = "\n".join(f"    acc = acc * 31 + {leaf_c_term(ct, 'v' + c)};" for c, _, ct in ls)
        out.append(f"""
{t} make_{k}(int s) {{ {t} v; memset(&v, 0, sizeof v);
{fill}
    return v; }}
u64 sum_{k}({t} v) {{ u64 acc = 0;
{terms}
    return acc; }}
u64 expect_{k}(int s) {{ return sum_{k}(make_{k}(s)); }}
u64 two_{k}({t} a, int x, {t} b) {{ return sum_{k}(a) * 7 + x + sum_{k}(b); }}
u64 sum_cb_{k}({t} (*cb)(int), int s) {{ return sum_{k}(cb(s)); }}
u64 pass_cb_{k}(u64 (*cb)({t}, int), int s) {{ return cb(make_{k}(s), s); }}""")
    for f in scalars:
        params = ", ".join(f"{ct} a{j}" for j, ct in enumerate(f.types))
        terms = "\n".join(f"    acc = acc * 31 + {leaf_c_term(ct, f'a{j}')};" for j, ct in enumerate(f.types))
        values = ", ".join(leaf_c_value(ct, "s", j) for j, ct in enumerate(f.types))
        out.append(f"""
u64 {f.name}({params}) {{ u64 acc = 0;
{terms}
    return acc; }}
u64 call_{f.name}(u64 (*cb)({", ".join(f.types)}), int s) {{ return cb({values}); }}""")
    return "\n".join(out) + "\n"


class Numbers:
    """Leaf values as the checksum takes them, read from what the backend gives."""

    def __init__(self, backend):
        self.b = backend
        self.uintptr = backend.new_primitive_type("uintptr_t")

    def of(self, value, ctype):
        if isinstance(value, bytes):
            return value[0]
        if ctype in FLOATS:
            return int(float(value) * 4)
        if ctype == "char *":
            return int(self.b.cast(self.uintptr, value))
        return int(value) & MASK

    def of_struct(self, cd, decl, by_name):
        out = []
        for _, path, ctype in leaves(decl, by_name):
            v = cd
            for step in path:
                v = v[step] if isinstance(step, int) else getattr(v, step)
            out.append(self.of(v, ctype))
        return out

    def argument(self, ctype, seed, index, types):
        """The Python value to pass for a scalar leaf."""
        n = expected_number(ctype, seed, index)
        if ctype in FLOATS:
            return n * 0.25
        if ctype == "char *":
            return self.b.cast(types["char *"], n)
        if ctype in ("char",):
            return bytes([n])
        if ctype == "_Bool":
            return bool(n)
        return n
