// The static type tables of compiled foreign-function modules (a binary
// interface: compiled modules lay these records out themselves), the type
// opcode word, and the declaration parser that writes opcodes against them.
// Nothing here touches the interpreter, so the parser can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ligo {

// ---- the opcode word: argument * 256 + opcode, the argument signed ----
// Every opcode is odd: in a compiled module's table an even word is the
// address of what that slot was realized into.
using OpWord = int64_t;

enum : int {
    OP_PRIM = 1,
    OP_PTR = 3,
    OP_ARRAY = 5,
    OP_OPEN_ARRAY = 7,
    OP_RECORD = 9,
    OP_ENUM = 11,
    OP_FUNCTION = 13,
    OP_FUNCTION_END = 15,
    OP_SKIP = 17,
    OP_BITS = 19,
    OP_TYPEDEF = 21,
    OP_BUILTIN_VARARGS = 23,
    OP_BUILTIN_NOARGS = 25,
    OP_BUILTIN_ONEARG = 27,
    OP_CONSTANT = 29,
    OP_INT_CONSTANT = 31,
    OP_GLOBAL = 33,
    OP_DL_FUNC = 35,
    OP_DLOPEN_CONST = 37,
    OP_GLOBAL_FN = 39,
    OP_PY_EXTERN = 41,
};

constexpr OpWord make_op(int op, int64_t arg) {
    return static_cast<OpWord>(static_cast<uint64_t>(arg) << 8 | static_cast<uint64_t>(op));
}
constexpr int op_of(OpWord w) { return static_cast<int>(w & 0xFF); }
constexpr int64_t arg_of(OpWord w) { return w >> 8; }

// The primitive numbers the tables and the parser use.
enum : int {
    PRIM_VOID = 0,
    PRIM_BOOL = 1,
    PRIM_CHAR = 2,
    PRIM_SCHAR = 3,
    PRIM_UCHAR = 4,
    PRIM_SHORT = 5,
    PRIM_INT = 7,
    PRIM_FLOAT = 13,
    PRIM_DOUBLE = 14,
    PRIM_LONGDOUBLE = 15,
    PRIM_FIRST_NAMED = 16,  // 16 to 51: wchar_t, int8_t, ... char32_t
    PRIM_FLOATCOMPLEX = 48,
    PRIM_DOUBLECOMPLEX = 49,
    PRIM_COUNT = 52,
};

// The name of primitive number n, 0 <= n < PRIM_COUNT.
const char *primitive_name(int n);

// ---- the tables ----
struct GlobalEntry {
    const char *name;
    void *address;
    OpWord type_op;
    void *size_or_c_entry;
};

struct FieldEntry {
    const char *name;
    uint64_t field_offset;  // all ones: not determined
    uint64_t field_size;    // all ones: not determined; a bit field's width
    OpWord field_type_op;
};

enum : int {
    SU_UNION = 0x1,
    SU_CHECK_FIELDS = 0x2,
    SU_PACKED = 0x4,
    SU_EXTERNAL = 0x8,
    SU_OPAQUE = 0x10,
};

struct StructUnionEntry {
    const char *name;
    int32_t type_index;
    int32_t flags;
    int64_t size;
    int32_t alignment;
    int32_t first_field_index;
    int32_t count_fields;
    int32_t reserved;
};

struct EnumEntry {
    const char *name;
    int32_t type_index;
    int32_t type_prim;
    const char *enumerators;
};

struct TypenameEntry {
    const char *name;
    int32_t type_index;
    int32_t reserved;
};

struct TypeContext {
    OpWord *types;
    const GlobalEntry *globals;
    const FieldEntry *fields;
    const StructUnionEntry *struct_unions;
    const EnumEntry *enums;
    const TypenameEntry *typenames;
    int32_t count_globals;
    int32_t count_struct_unions;
    int32_t count_enums;
    int32_t count_typenames;
    const char *const *includes;
    int32_t count_types;
    int32_t flags;
};

// The record a constant's getter fills. Answers: 0 the value is
// non-negative, 1 it is negative (read it as signed), 2 and 3 the
// declaration disagrees with the compiler, whose value is unsigned (2) or
// negative (3).
struct ConstantQuery {
    uint64_t value;
    const TypeContext *context;
    int32_t global_index;
};
using ConstantGetter = int (*)(ConstantQuery *);

static_assert(sizeof(GlobalEntry) == 32);
static_assert(sizeof(FieldEntry) == 32);
static_assert(sizeof(StructUnionEntry) == 40 && offsetof(StructUnionEntry, size) == 16 &&
              offsetof(StructUnionEntry, count_fields) == 32);
static_assert(sizeof(EnumEntry) == 24 && offsetof(EnumEntry, enumerators) == 16);
static_assert(sizeof(TypenameEntry) == 16);
static_assert(sizeof(TypeContext) == 80 && offsetof(TypeContext, includes) == 64 &&
              offsetof(TypeContext, count_types) == 72 && offsetof(TypeContext, flags) == 76);
static_assert(sizeof(ConstantQuery) == 24 && offsetof(ConstantQuery, global_index) == 16);

// The entry of a sorted table whose name is `key` (length `len`, not
// necessarily NUL-terminated), or -1.
template <typename Entry>
int search_by_name(const Entry *entries, int count, const char *key, size_t len) {
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        const char *name = entries[mid].name;
        int diff = 0;
        size_t i = 0;
        for (; i < len; i++) {
            unsigned char a = static_cast<unsigned char>(name[i]);
            unsigned char b = static_cast<unsigned char>(key[i]);
            if (a != b) {
                diff = a < b ? -1 : 1;
                break;
            }
        }
        if (diff == 0) {
            if (name[len] == '\0')
                return mid;
            diff = 1;  // the entry's name is longer: it sorts after the key
        }
        if (diff < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// ---- the declaration parser ----
struct ParseInfo {
    const TypeContext *context;
    OpWord *opcodes;
    uint32_t capacity;
    uint64_t error_offset;
    const char *error_text;
};

// The opcodes of the one C type `text` spells, written to info->opcodes.
// Returns the index of the opcode that stands for the whole type, or -1 with
// error_text and error_offset (a byte offset into text) set. `used`, when
// given, receives the number of words written.
int parse_type_text(ParseInfo *info, const char *text, uint32_t *used = nullptr);

}  // namespace ligo
