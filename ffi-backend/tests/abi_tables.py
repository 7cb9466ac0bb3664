"""The type tables of a module used without a C compiler, packed as the
byte strings FFI() takes: big-endian 32-bit words, names after them.

    t = Tables()
    INT = t.type(prim(7))
    t.struct("point", [("x", INT), ("y", INT)])
    ffi = t.ffi()
"""

import struct

import _ligo_backend as backend

OPS = dict(PRIM=1, PTR=3, ARRAY=5, OPEN_ARRAY=7, RECORD=9, ENUM=11, FUNCTION=13, FUNCTION_END=15,
           SKIP=17, BITS=19, TYPEDEF=21, BUILTIN_VARARGS=23, BUILTIN_NOARGS=25, BUILTIN_ONEARG=27,
           CONSTANT=29, INT_CONSTANT=31, GLOBAL=33, DL_FUNC=35, DLOPEN_CONST=37, GLOBAL_FN=39,
           PY_EXTERN=41)
SU_UNION, SU_CHECK_FIELDS, SU_PACKED, SU_EXTERNAL, SU_OPAQUE = 0x1, 0x2, 0x4, 0x8, 0x10
VERSION = 0x2601


def op(name, arg=0):
    """An opcode word as the signed 32-bit value the tables hold."""
    word = (arg << 8) | OPS[name]
    return word - (1 << 32) if word >= 1 << 31 else word


def prim(n):
    return op("PRIM", n)


def words(*values):
    return b"".join(struct.pack(">i", v) for v in values)


def name_bytes(name):
    return name.encode() if isinstance(name, str) else name


def global_record(name, type_op):
    return words(type_op) + name_bytes(name)


def struct_record(name, type_index, flags=0):
    return words(type_index, flags) + name_bytes(name)


def field_record(name, type_op, bits=None):
    if bits is None:
        return words(type_op) + name_bytes(name)
    return words(type_op, bits) + name_bytes(name)


def enum_record(name, type_index, type_prim, enumerators):
    return words(type_index, type_prim) + name_bytes(name) + b"\0" + ",".join(enumerators).encode()


def typedef_record(name, type_index):
    return words(type_index) + name_bytes(name)


class Tables:
    """Collects entries and packs them sorted by name, as a generator does."""

    def __init__(self):
        self.types = []
        self.globals = {}
        self.structs = {}
        self.enums = {}
        self.typedefs = {}

    def type(self, *opcodes):
        """Appends opcode words; returns the index of the first."""
        index = len(self.types)
        self.types.extend(opcodes)
        return index

    def function(self, result, args, flags=0):
        return self.type(op("FUNCTION", result), *(op("SKIP", a) for a in args), op("FUNCTION_END", flags))

    def array(self, item, length):
        return self.type(op("ARRAY", item), length)

    def global_(self, name, type_op, value=0):
        self.globals[name] = (type_op, value)

    def constant(self, name, value):
        self.global_(name, op("INT_CONSTANT"), value)

    def struct(self, name, fields=(), flags=0):
        """fields: (name, type index[, bit width]); returns the type index."""
        index = self.type(0)  # the RECORD word, once the struct's index is known
        self.structs[name] = (index, flags, list(fields))
        return index

    def enum(self, name, enumerators, type_prim=7):
        index = self.type(0)
        self.enums[name] = (index, type_prim, [e for e, _ in enumerators])
        for e, value in enumerators:
            self.global_(e, op("ENUM", -1), value)
        return index

    def typedef(self, name, type_index):
        self.typedefs[name] = type_index

    def kwargs(self):
        types = list(self.types)
        struct_names = sorted(self.structs)
        for k, name in enumerate(struct_names):
            types[self.structs[name][0]] = op("RECORD", k)
        for k, name in enumerate(sorted(self.enums)):
            types[self.enums[name][0]] = op("ENUM", k)
        globals_ = []
        for name in sorted(self.globals):
            type_op, value = self.globals[name]
            globals_ += [global_record(name, type_op), value]
        structs = []
        for name in struct_names:
            index, flags, fields = self.structs[name]
            records = [struct_record(name, index, flags)]
            for f in fields:
                fname, ftype, *bits = f
                records.append(field_record(fname, op("BITS" if bits else "SKIP", ftype), *bits))
            structs.append(tuple(records))
        return dict(_version=VERSION, _types=words(*types), _globals=tuple(globals_),
                    _struct_unions=tuple(structs),
                    _enums=tuple(enum_record(n, *self.enums[n]) for n in sorted(self.enums)),
                    _typenames=tuple(typedef_record(n, self.typedefs[n]) for n in sorted(self.typedefs)))

    def ffi(self, **extra):
        return backend.FFI(module_name="tables", **self.kwargs(), **extra)
