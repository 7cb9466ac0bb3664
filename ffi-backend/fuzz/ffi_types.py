"""Random type programs and initialisers for the backend: primitive, pointer,
array, enum, struct and union types built from an input's bytes (sizes,
alignments, bit widths, packing and flags included, legal or not), then
cdata made with newp from random initialisers, read back, cast, converted
to strings and buffers. Values stored in range must read back as stored.

Every step is drawn from the input (fuzz.Choices), and each is recorded as
the Python line that does it, which describe() prints as the reproducer.
How bytes map to steps is what the saved cases in tests/fuzz-cases/ffi-types
mean: grow the tables and the operations at their ends only."""

import math

import _ligo_backend as b

from fuzz import Choices, Mismatch, Target

COVERAGE_GUIDED = True

PRIMITIVES = ["char", "signed char", "unsigned char", "short", "unsigned short", "int", "unsigned int",
              "long", "unsigned long", "long long", "unsigned long long", "float", "double",
              "long double", "_Bool", "wchar_t", "char16_t", "char32_t", "int8_t", "uint8_t", "int16_t",
              "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t", "intptr_t", "uintptr_t",
              "size_t", "ssize_t", "ptrdiff_t", "bool", "FILE", "nosuch", "", "int int"]
INTS = [0, 1, -1, 2, 7, 8, 31, 32, 63, 64, 65, 127, 128, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
        2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, -2**63 - 1, 10**30]
LENGTHS = [None, 0, 1, 2, 3, 7, 64, 1000, -1, 2**40, 2**62, 2**63 - 1, 2**64]
FLOATS = [0.0, -0.0, 1.5, -2.25, 1e308, 1e-320, math.inf, -math.inf, math.nan, 3.4e38, 1e39]
SFLAGS = [0, 0x1, 0x4, 0x8, 0x80, 0x9, 0x100, -1]
PACKS = [0, 0, 1, 2, 4, 8, 16, 3, -1, 2**31]


def size_allowed(ptr, init):
    """Whether newp(ptr, init) allocates below BIG, or (on purpose) more
    than MAX_SIZE, or something the backend has to refuse anyway."""
    def size_of(ct):
        try:
            return b.sizeof(ct)
        except (TypeError, ValueError, OverflowError):
            return None
    if ptr.kind == "pointer":
        size = size_of(ptr.item)
    else:
        size = size_of(ptr)
        if size is None:  # an open array: as long as the initialiser says
            count = init if isinstance(init, int) else len(init) if isinstance(init, (list, bytes, str)) else 0
            size = abs(count) * max(size_of(ptr.item) or 1, 1)
    return size is None or not BIG < size < MAX_SIZE


class Program:
    def __init__(self, data, echo=False):
        self.c = Choices(data)
        self.types = []     # (ctype, how it was made)
        self.lines = []
        self.echo = echo

    def record(self, line):
        """Notes a step before it runs (printed at once when echoing, so
        that a step that ends the process is still shown)."""
        self.lines.append(line)
        if self.echo:
            print(line, flush=True)

    def type_ref(self):
        if not self.types:
            return None, None
        i = self.c.below(len(self.types))
        return self.types[i][0], f"t{i}"

    def add(self, make, line):
        self.record(f"t{len(self.types)} = {line}")
        self.types.append((make(), line))

    def value(self, depth=0):
        c = self.c
        pick = c.below(12)
        if pick < 4:
            return c.pick(INTS)
        if pick < 6:
            return c.pick(FLOATS)
        if pick == 6:
            return c.take(c.below(16))
        if pick == 7:
            return c.pick(["", "a", "héllo", "\U0001F600", "x" * 40, "\0"])
        if pick == 8 and depth < 3:
            return [self.value(depth + 1) for _ in range(c.below(5))]
        if pick == 9 and depth < 3:
            return {f"f{c.below(4)}": self.value(depth + 1) for _ in range(c.below(4))}
        if pick == 10:
            return None
        return c.pick([True, False, (1, 2), object()])

    def step(self):
        c = self.c
        op = c.below(12)
        ct, ref = self.type_ref()
        if op < 2 or ct is None:
            name = c.pick(PRIMITIVES)
            self.add(lambda: b.new_primitive_type(name), f"b.new_primitive_type({name!r})")
        elif op == 2:
            self.add(lambda: b.new_pointer_type(ct), f"b.new_pointer_type({ref})")
        elif op == 3:
            length = c.pick(LENGTHS)
            self.add(lambda: b.new_array_type(b.new_pointer_type(ct), length),
                     f"b.new_array_type(b.new_pointer_type({ref}), {length!r})")
        elif op == 4:
            self.add(b.new_void_type, "b.new_void_type()")
        elif op == 5:
            names = tuple(f"E{i}" for i in range(c.below(4)))
            values = tuple(c.pick(INTS) for _ in names)
            self.add(lambda: b.new_enum_type("e", names, values, ct),
                     f"b.new_enum_type('e', {names!r}, {values!r}, {ref})")
        elif op in (6, 7):
            union = op == 7
            new = b.new_union_type if union else b.new_struct_type
            fields = []
            lines = []
            for i in range(c.below(6)):
                fct, fref = self.type_ref()
                item = (f"f{i}" if not c.chance(10) else "", fct)
                text = [repr(item[0]), fref]
                if c.chance(35):
                    width = c.pick([0, 1, 3, 7, 8, 9, 16, 31, 32, 33, 64, 65, -1])
                    item += (width,)
                    text.append(repr(width))
                    if c.chance(10):
                        offset = c.pick([0, 1, 4, 100, -1])
                        item += (offset,)
                        text.append(repr(offset))
                fields.append(item)
                lines.append("(" + ", ".join(text) + ")")
            size, align = c.pick([-1, -1, 0, 1, 8, 1000, 2**40]), c.pick([-1, -1, 1, 2, 3, 16, 2**31])
            sflags, pack = c.pick(SFLAGS), c.pick(PACKS)
            self.add(lambda: new("union u" if union else "struct s"),
                     f"{'b.new_union_type' if union else 'b.new_struct_type'}"
                     f"({'union u' if union else 'struct s'!r})")
            made = self.types[-1][0]
            self.record(f"b.complete_struct_or_union(t{len(self.types) - 1}, [{', '.join(lines)}], None, "
                        f"{size}, {align}, {sflags}, {pack})")
            b.complete_struct_or_union(made, fields, None, size, align, sflags, pack)
        elif op in (8, 9, 10):
            self.newp(ct, ref)
        else:
            self.measure(ct, ref)

    def newp(self, ct, ref):
        c = self.c
        init = self.value()
        pointer = ct.kind in ("pointer", "array")
        ptr = ct if pointer else b.new_pointer_type(ct)
        if not size_allowed(ptr, init):
            return
        shown = ref if pointer else f"b.new_pointer_type({ref})"
        self.record(f"p = b.newp({shown}, {init!r})")
        p = b.newp(ptr, init)
        target = ptr.item if ptr.kind == "pointer" else None
        if target is not None and target.kind == "primitive" and isinstance(init, int) \
                and not isinstance(init, bool) and "char" not in target.cname and target.cname != "_Bool":
            size = b.sizeof(target)
            signed = not target.cname.startswith(("unsigned", "uint", "size_t", "uintptr"))
            low, high = (-(1 << (8 * size - 1)), (1 << (8 * size - 1)) - 1) if signed else (0, (1 << 8 * size) - 1)
            if low <= init <= high and "float" not in target.cname and "double" not in target.cname \
                    and p[0] != init:
                raise Mismatch("an integer stored in range reads back as another")
        self.record("bytes(b.buffer(p)); b.typeof(p); repr(p)")
        bytes(b.buffer(p))
        b.typeof(p)
        repr(p)
        if ptr.kind == "array" or (target is not None and target.kind == "array"):
            self.record("len(p); list(p)[:8]")
            len(p)
            list(p)[:8]
        if target is not None and target.kind in ("struct", "union"):
            for name, _ in (getattr(target, "fields", None) or [])[:8]:
                if name:
                    self.record(f"getattr(p, {name!r})")
                    getattr(p, name)
        value = c.pick(INTS + FLOATS)
        self.record(f"b.cast({ref}, {value!r}); b.cast({ref}, p)")
        for thing in (value, p):
            try:
                b.cast(ct, thing)
            except (TypeError, ValueError, OverflowError):
                pass
        if c.chance(30):
            self.record("b.string(p)")
            try:
                b.string(p)
            except (TypeError, ValueError):
                pass

    def measure(self, ct, ref):
        self.record(f"b.sizeof({ref}); b.alignof({ref}); b.getcname({ref}, '*x')")
        for call in (b.sizeof, b.alignof):
            try:
                call(ct)
            except (TypeError, ValueError):
                pass
        b.getcname(ct, "*x")
        if ct.kind in ("struct", "union") and getattr(ct, "fields", None):
            name = ct.fields[0][0]
            self.record(f"b.typeoffsetof({ref}, {name!r})")
            b.typeoffsetof(ct, name)


def _error_class():
    """The backend's own error class ("ffi.error"), as a declaration the
    layout engine disagrees with raises it."""
    ct = b.new_struct_type("struct probe")
    try:
        b.complete_struct_or_union(ct, [("a", b.new_primitive_type("int"))], None, 1, 1, 0x80)
    except Exception as exc:  # the class itself is what is wanted
        return type(exc)
    return ValueError


EXPECTED = (TypeError, ValueError, OverflowError, KeyError, IndexError, MemoryError, NotImplementedError,
            AttributeError, _error_class())
# Objects bigger than this are not made: a real allocation of gigabytes is
# the machine's problem, not the backend's; beyond MAX_SIZE sizes are wrong
# on purpose and must be refused without an allocation.
BIG = 64 << 20
MAX_SIZE = 1 << 40


def run(data):
    program = Program(data)
    steps = 0
    while not program.c.exhausted and steps < 64:
        steps += 1
        try:
            program.step()
        except EXPECTED:
            pass
    return steps > 8, len(program.types) > 4


def describe(data):
    print("import _ligo_backend as b", flush=True)
    program = Program(data, echo=True)
    steps = 0
    while not program.c.exhausted and steps < 64:
        steps += 1
        try:
            program.step()
        except EXPECTED as exc:
            program.record(f"# raises {type(exc).__name__}")
    return ""


def generate(rng):
    return bytes(rng.randrange(256) for _ in range(rng.randint(8, 200)))


TARGET = Target(run=run, generate=generate, describe=describe, max_len=4096, generate_share=0.3,
                expected=EXPECTED)
