"""ABI-mode modules: FFI(...) made from the byte-string tables a module
without a C compiler hands over, with the tables damaged first, then what
was built touched: the types of every name the tables hold (typedefs,
structs, unions, enums, as they are and behind a pointer or in an array),
their sizes, alignments and fields, new() and integer constants, and the
attributes of the Lib that dlopen(None) gives over the running program
(libc's strlen, abs and optind among them).

The input's bytes (fuzz.Choices) pick the damage, one step after another,
to a valid table set: opcode words rewritten (any opcode, indexes in and
out of range, cycles), the type bytes cut inside a word, records cut
short, names renamed (unsorted, duplicated, empty, high bytes, an inner
NUL) or their terminators moved, wrong counts (a global without its
value), bad field and flag words, includes of other FFIs, of the FFI
itself and of non-FFIs. An FFI is sometimes made in two steps (__new__,
then __init__), and touched even when __init__ refused its tables.

Whatever the damage, the answer is an exception of the kinds below; libc's
functions are called only when their types came through intact, and must
then give the right answers. How bytes map to steps is what the saved
cases in tests/fuzz-cases/ffi-abi-tables mean: grow the tables of steps
at their ends only."""

import struct
import sys
from pathlib import Path

import _ligo_backend as backend

from fuzz import Choices, Mismatch, Target

COVERAGE_GUIDED = True

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from abi_tables import (OPS, SU_CHECK_FIELDS, SU_EXTERNAL, SU_OPAQUE, SU_PACKED, SU_UNION,  # noqa: E402
                        Tables, op, prim)

FFI = backend.FFI
EXPECTED = (FFI.error, TypeError, ValueError, OverflowError, NotImplementedError, RuntimeError, ImportError,
            AttributeError, KeyError, IndexError, MemoryError, OSError)
MAX_STEPS = 40
BIG = 1 << 20  # what new() is asked to allocate at most
GLOBAL_OPS = [OPS[n] for n in ("ENUM", "BUILTIN_VARARGS", "BUILTIN_NOARGS", "BUILTIN_ONEARG", "CONSTANT",
                               "INT_CONSTANT", "GLOBAL", "DL_FUNC", "DLOPEN_CONST", "GLOBAL_FN", "PY_EXTERN")]
TYPE_OPS = [OPS[n] for n in ("PRIM", "PTR", "ARRAY", "OPEN_ARRAY", "RECORD", "ENUM", "FUNCTION", "FUNCTION_END",
                             "SKIP", "BITS", "TYPEDEF")]
EDGE_INTS = [0, 1, -1, 2, 3, 7, 8, 15, 16, 31, 32, 51, 52, 63, 64, 255, 256, 1000, 65535, 2**23 - 1, -2**23,
             2**31 - 1, -2**31, 0x7FFFFF00, -256]
VALUES = [0, 1, -1, 3, -5, 2**31, 2**32 - 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, -2**63 - 1, 2**100,
          -2**100, True, False, "x", None, 1.5, b"1"]
NAMES = [b"", b"a", b"zz", b"int", b"strlen", b"abs", b"optind", b"environ", b"errno", b"K", b"point", b"$anon",
         b"$$", b"$1", b"_IO_FILE", b"FILE", b"bool", b"\xff\xfe", b"\xc3\xa9", b"a\x00b", b"x" * 300, b"N",
         b"RED", b"num", b"t0", b"point_t", b",", b"A,B"]
VERSIONS = [0x2601, 0x2601, 0x2601, 0x28FF, 0x2700, 0x2600, 0x2900, 0, -1, 2**62]

_base = None


# ---- the valid table set every input starts from ----

def tables():
    t = Tables()
    INT = t.type(prim(7))
    CHAR = t.type(prim(2))
    SIZE = t.type(prim(28))
    DOUBLE = t.type(prim(14))
    UCHAR = t.type(prim(4))
    CHARP = t.type(op("PTR", CHAR))
    POINT = t.struct("point", [("x", INT), ("y", INT)])
    POINTP = t.type(op("PTR", POINT))
    t.struct("mixed", [("c", CHAR), ("i", INT), ("bits", INT, 3), ("", UCHAR, 0), ("w", UCHAR, 5),
                       ("p", POINTP)], flags=SU_CHECK_FIELDS)
    t.struct("packed", [("c", CHAR), ("d", DOUBLE)], flags=SU_PACKED)
    t.struct("hidden", flags=SU_OPAQUE)
    t.struct("shared", flags=SU_EXTERNAL)
    t.struct("num", [("i", INT), ("c", CHAR), ("d", DOUBLE)], flags=SU_UNION)
    ARR = t.array(POINT, 3)
    OPEN = t.type(op("OPEN_ARRAY", INT))
    t.struct("flex", [("n", INT), ("data", OPEN)])
    NODE = t.struct("node", [("next", 0), ("items", ARR)])
    t.structs["node"][2][0] = ("next", t.type(op("PTR", NODE)))
    t.struct("$anon", [("a", INT)])
    COLOR = t.enum("color", [("RED", 0), ("GREEN", 5), ("BLUE", 6)])
    t.enum("big", [("HUGE_E", 2**40), ("NEG_E", -1)], type_prim=11)
    STRLEN = t.function(SIZE, [CHARP])
    ABS = t.function(INT, [INT])
    VARF = t.function(INT, [CHARP], flags=1)
    CB = t.type(op("PTR", t.function(INT, [POINTP, COLOR])))
    t.typedef("point_t", POINT)
    t.typedef("anon", t.structs["$anon"][0])
    t.typedef("arr_t", ARR)
    t.typedef("open_t", OPEN)
    t.typedef("cb_t", CB)
    t.typedef("fn_t", ABS)
    t.typedef("size_t2", SIZE)
    t.typedef("bool", INT)  # a module's own name over a built-in alias
    t.global_("strlen", op("DL_FUNC", STRLEN))
    t.global_("abs", op("DL_FUNC", ABS))
    t.global_("printf", op("DL_FUNC", VARF))
    t.global_("optind", op("GLOBAL", INT))
    t.global_("opterr", op("DLOPEN_CONST", INT))
    t.global_("nosuch_fn_here", op("DL_FUNC", ABS))
    t.constant("K", 12)
    t.constant("NEGK", -7)
    return t


def include_ffi():
    """A valid FFI to include: the struct declared external above and an
    integer constant."""
    t = Tables()
    t.struct("shared", [("a", t.type(prim(7))), ("b", t.type(prim(9)))])
    t.constant("BASE_K", 42)
    return t.ffi()


def setup():
    global _base
    if _base is None:
        kw = tables().kwargs()
        words = list(struct.unpack(f">{len(kw['_types']) // 4}i", kw["_types"]))
        _base = (words, kw["_globals"], kw["_struct_unions"], kw["_enums"], kw["_typenames"], include_ffi())
    return _base


class Tableset:
    """The tables as lists, damaged in place, packed at the end."""

    def __init__(self):
        words, globals_, structs, enums, typenames, self.base = setup()
        self.types = list(words)
        self.cut = 0  # bytes cut off the end of the type bytes
        self.globals = [[globals_[i], globals_[i + 1]] for i in range(0, len(globals_), 2)]
        self.odd_global = None  # a name record without its value
        self.structs = [list(entry) for entry in structs]
        self.odd_structs = []   # entries that are not tuples
        self.enums = list(enums)
        self.typenames = list(typenames)
        self.includes = None
        self.version = 0x2601
        self.two_step = False
        self.self_include = False

    def kwargs(self):
        """The tables as FFI() takes them, every record a fresh copy: only
        the FFI keeps them alive, as in a module that built them on the fly."""
        raw = b"".join(struct.pack(">i", w) for w in self.types)
        types = raw[:len(raw) - self.cut] if self.cut else raw
        globals_ = tuple(fresh(x) for pair in self.globals for x in pair)
        if self.odd_global is not None:
            globals_ += (fresh(self.odd_global),)
        return dict(module_name="fuzzed", _version=self.version, _types=types, _globals=globals_,
                    _struct_unions=tuple(tuple(map(fresh, e)) for e in self.structs)
                    + tuple(map(fresh, self.odd_structs)),
                    _enums=tuple(map(fresh, self.enums)), _typenames=tuple(map(fresh, self.typenames)))


def fresh(x):
    return bytes(bytearray(x)) if type(x) is bytes else x


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def word(opcode, arg):
    return signed32((arg << 8) | opcode)


def be32(v):
    return struct.pack(">i", signed32(v))


class Damage:
    def __init__(self, data):
        self.c = Choices(data)
        self.t = Tableset()
        self.steps = []

    def index(self, n):
        """An index into n entries, mostly in range."""
        c = self.c
        if n and c.chance(75):
            return c.below(n)
        return c.pick(EDGE_INTS + [n, n + 1])

    def name(self):
        c = self.c
        if c.chance(20):
            return c.take(c.below(12))
        return c.pick(NAMES)

    def record_name(self, rec, header):
        return rec[:header] + self.name()

    def step(self):
        c, t = self.c, self.t
        kind = c.below(24)
        self.steps.append(kind)
        if kind == 0 and t.types:  # an opcode word rewritten
            i = c.below(len(t.types))
            t.types[i] = word(c.pick(TYPE_OPS), self.index(len(t.types)))
        elif kind == 1 and t.types:  # a raw word
            t.types[c.below(len(t.types))] = signed32(c.pick(EDGE_INTS) if c.chance(50)
                                                      else int.from_bytes(c.take(4).ljust(4, b"\0"), "big"))
        elif kind == 2:  # the type bytes cut inside a word, or words added or dropped
            choice = c.below(3)
            if choice == 0:
                t.cut = c.below(4)
            elif choice == 1:
                t.types.extend(word(c.pick(TYPE_OPS), self.index(len(t.types))) for _ in range(1 + c.below(4)))
            elif t.types:
                del t.types[c.below(len(t.types)):][:1 + c.below(3)]
        elif kind == 3 and t.types:  # a cycle: a word that leads back to itself
            i = c.below(len(t.types))
            j = c.below(len(t.types))
            t.types[i] = word(c.pick([OPS["PTR"], OPS["SKIP"], OPS["ARRAY"], OPS["OPEN_ARRAY"], OPS["FUNCTION"]]), j)
            t.types[j] = word(c.pick([OPS["PTR"], OPS["SKIP"], OPS["OPEN_ARRAY"]]), i)
        elif kind == 4 and t.globals:  # a global's opcode
            g = t.globals[c.below(len(t.globals))]
            g[0] = be32(word(c.pick(GLOBAL_OPS + TYPE_OPS[:2]), self.index(len(t.types)))) + g[0][4:]
        elif kind == 5 and t.globals:  # a global record cut short
            g = t.globals[c.below(len(t.globals))]
            g[0] = g[0][:c.below(len(g[0]) + 1)]
        elif kind == 6 and t.globals:  # a global renamed
            g = t.globals[c.below(len(t.globals))]
            g[0] = self.record_name(g[0], 4)
        elif kind == 7 and t.globals:  # a global's value
            t.globals[c.below(len(t.globals))][1] = c.pick(VALUES)
        elif kind == 8 and t.globals:  # the globals reordered, one dropped, or a name without its value
            choice = c.below(3)
            if choice == 0:
                i, j = c.below(len(t.globals)), c.below(len(t.globals))
                t.globals[i], t.globals[j] = t.globals[j], t.globals[i]
            elif choice == 1:
                del t.globals[c.below(len(t.globals))]
            else:
                t.odd_global = t.globals[c.below(len(t.globals))][0]
        elif kind == 9 and t.structs:  # a struct's type index and flags
            s = t.structs[c.below(len(t.structs))]
            header = s[0] + b"\0" * max(0, 8 - len(s[0]))
            type_index = self.index(len(t.types)) if c.chance(60) else struct.unpack(">i", header[:4])[0]
            flags = struct.unpack(">i", header[4:8])[0]
            if c.chance(60):
                flags ^= 1 << c.below(6)
            elif c.chance(30):
                flags = c.pick(EDGE_INTS)
            s[0] = be32(type_index) + be32(flags) + s[0][8:]
        elif kind == 10 and t.structs:  # a struct record cut short or renamed
            s = t.structs[c.below(len(t.structs))]
            s[0] = s[0][:c.below(len(s[0]) + 1)] if c.chance(40) else self.record_name(s[0], 8)
        elif kind == 11 and t.structs:  # a field's opcode and width
            s = t.structs[c.below(len(t.structs))]
            if len(s) > 1:
                k = 1 + c.below(len(s) - 1)
                f = s[k]
                bits = c.chance(40)
                opcode = OPS["BITS"] if bits else c.pick([OPS["SKIP"]] * 4 + TYPE_OPS)
                name = f[8:] if op_of_record(f) == OPS["BITS"] else f[4:]
                head = be32(word(opcode, self.index(len(t.types))))
                if opcode != OPS["SKIP"]:
                    head += be32(c.pick(EDGE_INTS))
                s[k] = head + name
        elif kind == 12 and t.structs:  # fields cut short, dropped, added or renamed
            s = t.structs[c.below(len(t.structs))]
            choice = c.below(4)
            if choice == 0 and len(s) > 1:
                k = 1 + c.below(len(s) - 1)
                s[k] = s[k][:c.below(len(s[k]) + 1)]
            elif choice == 1 and len(s) > 1:
                del s[1 + c.below(len(s) - 1)]
            elif choice == 2:
                s.append(be32(word(OPS["SKIP"], self.index(len(t.types)))) + self.name())
            elif len(s) > 1:
                k = 1 + c.below(len(s) - 1)
                header = 8 if op_of_record(s[k]) == OPS["BITS"] else 4
                s[k] = self.record_name(s[k], header)
        elif kind == 13 and t.structs:  # the struct table reordered or its entries damaged
            choice = c.below(4)
            if choice == 0:
                i, j = c.below(len(t.structs)), c.below(len(t.structs))
                t.structs[i], t.structs[j] = t.structs[j], t.structs[i]
            elif choice == 1:
                t.structs.insert(c.below(len(t.structs) + 1), list(t.structs[c.below(len(t.structs))]))
            elif choice == 2:
                del t.structs[c.below(len(t.structs))]
            else:
                t.odd_structs.append(c.pick([(), b"", "s", None, t.structs[0][0]]))
        elif kind == 14 and t.enums:  # an enum's type index and base type
            i = c.below(len(t.enums))
            e = t.enums[i] + b"\0" * max(0, 8 - len(t.enums[i]))
            type_index = self.index(len(t.types)) if c.chance(60) else struct.unpack(">i", e[:4])[0]
            base = c.pick([7, 8, 2, 1, 0, 13, 14, 15, 16, 28, 48, 51, 52, -1, 1000]) if c.chance(60) \
                else struct.unpack(">i", e[4:8])[0]
            t.enums[i] = be32(type_index) + be32(base) + t.enums[i][8:]
        elif kind == 15 and t.enums:  # an enum's name and enumerators
            i = c.below(len(t.enums))
            e = t.enums[i]
            name, sep, listed = e[8:].partition(b"\0")
            choice = c.below(5)
            if choice == 0:
                sep = b""  # the name runs into the enumerators
            elif choice == 1:
                listed = c.pick([b"", b",", b"RED,", b",RED", b"RED,,BLUE", b"NOPE", b"K", b"RED,GREEN,BLUE,RED",
                                 b"strlen", b"\xff", b"a" * 300])
            elif choice == 2:
                name = self.name()
            elif choice == 3:
                t.enums[i] = e[:c.below(len(e) + 1)]
                return
            else:
                listed += b"\0" + self.name()
            t.enums[i] = e[:8] + name + sep + listed
        elif kind == 16 and t.typenames:  # a typedef's index, or its record cut or renamed
            i = c.below(len(t.typenames))
            r = t.typenames[i]
            choice = c.below(3)
            if choice == 0:
                t.typenames[i] = be32(self.index(len(t.types))) + r[4:]
            elif choice == 1:
                t.typenames[i] = r[:c.below(len(r) + 1)]
            else:
                t.typenames[i] = self.record_name(r, 4)
        elif kind == 17:  # typedefs, enums reordered or duplicated
            table = c.pick([t.typenames, t.enums])
            if table:
                i, j = c.below(len(table)), c.below(len(table))
                if c.chance(50):
                    table[i], table[j] = table[j], table[i]
                else:
                    table.insert(i, table[j])
        elif kind == 18:  # includes: the valid FFI, this FFI itself, or not an FFI
            choice = c.below(4)
            if choice == 0:
                t.includes = (t.base,)
            elif choice == 1:
                t.self_include = True
                t.two_step = True
            elif choice == 2:
                t.includes = (t.base, t.base)
            else:
                t.includes = (c.pick([object(), "ffi", FFI, None]),)
        elif kind == 19:
            t.version = c.pick(VERSIONS)
        elif kind == 20:
            t.two_step = not t.two_step
        elif kind == 21 and t.types:  # a function's end marker moved or its flags changed
            ends = [i for i, w in enumerate(t.types) if w & 0xFF == OPS["FUNCTION_END"]]
            if ends:
                i = c.pick(ends)
                t.types[i] = word(OPS["FUNCTION_END"], c.pick([0, 1, 2, 3, 4, 5, 255, 256, -1]))
        elif kind == 22 and t.types:  # an array length
            arrays = [i for i, w in enumerate(t.types[:-1]) if w & 0xFF == OPS["ARRAY"]]
            if arrays:
                t.types[c.pick(arrays) + 1] = c.pick(EDGE_INTS)
        elif kind == 23:  # a record of another table's kind put in
            rec = c.pick([t.globals[0][0] if t.globals else b"", t.enums[0] if t.enums else b"",
                          t.typenames[0] if t.typenames else b"", b"\0" * c.below(12)])
            target = c.below(3)
            if target == 0 and t.enums:
                t.enums[c.below(len(t.enums))] = rec
            elif target == 1 and t.typenames:
                t.typenames[c.below(len(t.typenames))] = rec
            elif t.structs:
                t.structs[c.below(len(t.structs))][0] = rec

    def apply(self):
        while not self.c.exhausted and len(self.steps) < MAX_STEPS:
            self.step()
        return self.t


def op_of_record(rec):
    return rec[3] if len(rec) >= 4 else -1


def build(t):
    kw = t.kwargs()
    if t.includes is not None:
        kw["_includes"] = t.includes
    if not t.two_step:
        return FFI(**kw), None
    ffi = FFI.__new__(FFI)
    if t.self_include:
        kw["_includes"] = (t.includes or ()) + (ffi,)
    # Looked up before the tables come: what the tables name must win after.
    ffi.typeof("bool")
    ffi.typeof("int *")
    try:
        ffi.__init__(**kw)
    except EXPECTED as exc:
        # A refused __init__ leaves the FFI to its caller: it must still
        # answer as an FFI does, tables or not. (The name only: the
        # exception's frames would keep the records alive.)
        return ffi, type(exc).__name__
    return ffi, None


# ---- touching what was built ----

def cstring(rec, start):
    name = rec[start:].split(b"\0", 1)[0]
    try:
        return name.decode("utf-8")
    except UnicodeDecodeError:
        return None


def texts_of(t):
    """The type texts the tables name, as their generator would spell them."""
    texts = []
    for r in t.typenames:
        texts.append(cstring(r, 4))
    for s in t.structs:
        if len(s[0]) >= 8:
            name = cstring(s[0], 8)
            union = s[0][7] & SU_UNION
            if name is not None:
                texts.append(("union " if union else "struct ") + name)
                if name.startswith("$"):
                    texts.append(name[1:])
    for e in t.enums:
        if len(e) >= 8:
            name = cstring(e, 8)
            if name is not None:
                texts.append("enum " + name)
    return [x for x in dict.fromkeys(texts) if x]


def touch_type(ffi, text):
    ct = ffi.typeof(text)
    if ffi.typeof(text) is not ct:
        raise Mismatch("the same text gives two types")
    ffi.getctype(ct, "*p")
    try:
        size = ffi.sizeof(ct)
    except EXPECTED:
        size = None
    try:
        ffi.alignof(ct)
    except EXPECTED:
        pass
    if ct.kind in ("struct", "union"):
        fields = ct.fields
        for name, field in (fields or [])[:8]:
            field.type, field.offset, field.bitsize  # noqa: B018 (the reads are the test)
        if fields and fields[0][0]:
            ffi.offsetof(ct, fields[0][0])
        if size is not None and 0 < size <= BIG:
            p = ffi.new(ffi.getctype(ct, "*"))
            for name, _ in (fields or [])[:8]:
                if name:
                    try:
                        getattr(p, name)
                    except EXPECTED:
                        pass
            bytes(backend.buffer(p))
    elif ct.kind == "enum":
        ct.elements  # noqa: B018
        ffi.cast(ct, 0)
    elif ct.kind in ("array", "pointer"):
        ct.item  # noqa: B018
    for derived in (" *", "[2]"):
        try:
            ffi.typeof(text + derived)
        except EXPECTED:
            pass
    return ct.kind


def touch_lib(ffi, t, outcome):
    lib = ffi.dlopen(None)
    names = [cstring(g[0], 4) for g in t.globals]
    names = [n for n in dict.fromkeys(names) if n]
    for name in names[:16]:
        try:
            ffi.integer_const(name)
        except EXPECTED:
            pass
        try:
            value = getattr(lib, name)
        except EXPECTED as exc:
            outcome.append(type(exc).__name__)
            continue
        outcome.append(type(value).__name__)
        try:
            ffi.addressof(lib, name)
        except EXPECTED:
            pass
        check_call(ffi, lib, name, value)
    dir(lib)
    lib.__all__  # noqa: B018
    ffi.dlclose(lib)


def check_call(ffi, lib, name, value):
    """libc's functions called only through their own types. Those are built
    from the backend's primitives: a text parsed by the FFI reads the damaged
    tables' typedefs, and a module may name a type of its own "size_t"."""
    if name not in ("abs", "strlen"):
        return
    prim = backend.new_primitive_type
    args, result, call, answer = {
        "abs": ((prim("int"),), prim("int"), (-3,), 3),
        "strlen": ((backend.new_pointer_type(prim("char")),), prim("size_t"), (b"hello",), 5)}[name]
    try:
        intact = ffi.typeof(value) is backend.new_function_type(args, result)
    except EXPECTED:
        return
    if intact and value(*call) != answer:
        raise Mismatch(f"{name}() through an intact type gives a wrong answer")


def same_as_one_step(ffi, t):
    """An FFI made in two steps reads its names as one made at once from
    the same tables does."""
    kw = t.kwargs()
    if t.includes is not None:
        kw["_includes"] = t.includes
    other = FFI(**kw)
    for text in ["bool"] + texts_of(t)[:8]:
        try:
            mine = ffi.getctype(text)
        except EXPECTED as exc:
            mine = type(exc)
        try:
            theirs = other.getctype(text)
        except EXPECTED as exc:
            theirs = type(exc)
        if mine != theirs:
            raise Mismatch("an FFI made in two steps reads a name otherwise than one made at once")


def run(data):
    damage = Damage(data)
    t = damage.apply()
    ffi, refused = build(t)
    if t.two_step and not t.self_include and not refused:
        same_as_one_step(ffi, t)
    kinds = []
    ffi.list_types()
    for text in texts_of(t)[:24]:
        try:
            kinds.append(touch_type(ffi, text))
        except EXPECTED as exc:
            kinds.append(type(exc).__name__)
    for text in ("int", "struct point *", "point_t[K]", "int[NEGK]", "struct shared", "enum color"):
        try:
            ffi.typeof(text)
        except EXPECTED:
            pass
    for name in ("BASE_K", "K", "RED"):
        try:
            ffi.integer_const(name)
        except EXPECTED:
            pass
    attrs = []
    touch_lib(ffi, t, attrs)
    # What was reached, not how often: the shape of the outcome is what
    # tells inputs apart.
    return (refused, tuple(sorted(set(kinds))), tuple(sorted(set(attrs))))


def generate(rng):
    return bytes(rng.randrange(256) for _ in range(rng.randint(4, 160)))


def describe(data):
    return ("import sys; sys.path[:0] = ['tools', 'ffi-backend/fuzz']\n"
            "import ffi_abi_tables as d\n"
            f"damage = d.Damage({data!r})\n"
            "t = damage.apply()\n"
            "print('steps', damage.steps)\n"
            "print(t.kwargs(), t.includes, 'two-step' if t.two_step else '', 'self-include' if t.self_include else '')\n"
            f"d.run({data!r})\n")


TARGET = Target(run=run, generate=generate, describe=describe, max_len=2048, generate_share=0.3,
                expected=EXPECTED, setup=setup)
