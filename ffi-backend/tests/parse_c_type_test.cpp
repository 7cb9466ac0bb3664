// The declaration parser against a small type context: the opcodes each
// text gives, and the message and byte offset of each refusal.
#include "type_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ligo {
namespace {

// A getter reports in two parts: the 64 value bits go into the query, and the return value tells
// how to read them. 0 stands for a value above zero and 1 for zero or below, as in the getters of
// compiled modules; the 2 used below is neither, and makes the parser refuse the constant.
int answer_value(ConstantQuery *q, uint64_t value, int answer) {
    q->value = value;
    return answer;
}
int get_ten(ConstantQuery *q) { return answer_value(q, 10, 0); }
int get_three(ConstantQuery *q) { return answer_value(q, 3, 0); }
// One more than INT64_MAX: positive by its answer, yet too large for an array length, so int[BIG]
// is refused with a message of its own.
int get_big(ConstantQuery *q) { return answer_value(q, 1ULL << 63, 0); }
// The bits are those of 2^64 - 5, so only the answer 1 tells the parser that this is a negative
// number and not a huge positive one.
int get_negative(ConstantQuery *q) { return answer_value(q, static_cast<uint64_t>(-5), 1); }
// Zero shares the answer 1 with negative values, so the answer alone must not cause a refusal:
// int[ZERO] has to parse as an array of length 0, while int[NEG] fails.
int get_negative_zero(ConstantQuery *q) { return answer_value(q, 0, 1); }
int get_disagreeing(ConstantQuery *q) { return answer_value(q, 7, 2); }
// The index the query names, so that a test sees the parser passed it.
int get_own_index(ConstantQuery *q) { return answer_value(q, static_cast<uint64_t>(q->global_index), 0); }

// The table keeps getters as plain data addresses, and C++ leaves it to the platform whether a
// function pointer may be cast to one.
void *getter(ConstantGetter g) { return reinterpret_cast<void *>(g); }

// Sorted by name, as compiled modules deliver them.
const GlobalEntry globals[] = {
    {"A", getter(get_three), make_op(OP_ENUM, -1), nullptr},
    {"BAD", getter(get_disagreeing), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"BIG", getter(get_big), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"N", getter(get_ten), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"NEG", getter(get_negative), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"SELF", getter(get_own_index), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"ZERO", getter(get_negative_zero), make_op(OP_INT_CONSTANT, 0), nullptr},
    {"f", nullptr, make_op(OP_BUILTIN_NOARGS, 0), nullptr},
};
// The position of an entry here is the number that Record(k) carries in the expected words: foo is
// 1 and u is 2. An entry added before them in name order would shift those rows.
const StructUnionEntry struct_unions[] = {
    {"$anon", 0, 0, 8, 4, -1, 0, 0},
    {"foo", 1, 0, 8, 4, -1, 0, 0},
    {"u", 2, SU_UNION, 8, 4, -1, 0, 0},
};
const EnumEntry enums[] = {{"e", 3, PRIM_INT, "A"}};
// Opcodes name an entry by its position and not by the type index stored in it: myint holds 4 but
// parses to OP_TYPEDEF with 1, and foo_t holds 1 but gives 0. The enum above likewise holds 3 and
// gives OP_ENUM with 0.
const TypenameEntry typenames[] = {{"foo_t", 1, 0}, {"myint", 4, 0}};

// Value initialization leaves the members not set here null or zero. Each count is taken from its
// array, so a table can grow without a second edit.
TypeContext make_context() {
    TypeContext ctx{};
    ctx.globals = globals;
    ctx.count_globals = std::size(globals);
    ctx.struct_unions = struct_unions;
    ctx.count_struct_unions = std::size(struct_unions);
    ctx.enums = enums;
    ctx.count_enums = std::size(enums);
    ctx.typenames = typenames;
    ctx.count_typenames = std::size(typenames);
    return ctx;
}

const TypeContext context = make_context();

// On success, result is the index in words of the opcode that stands for the whole type, which
// need not be the first or the last: int x[2][3] gives 1 out of five words. On a refusal it is -1,
// and error and offset tell why and where.
struct Parsed {
    int result;
    std::vector<OpWord> words;
    std::string error;
    uint64_t offset;
};

// The parser writes into out through a raw pointer, so the vector gets its full size first and is
// cut to the words used only after the call. A null error text becomes an empty string, which is
// what the tests of accepted texts compare with.
Parsed parse(const std::string &text, const TypeContext &ctx = context, uint32_t capacity = 1200) {
    std::vector<OpWord> out(capacity);
    ParseInfo info{&ctx, out.data(), capacity, 0, nullptr};
    uint32_t used = 0;
    int r = parse_type_text(&info, text.c_str(), &used);
    out.resize(used);
    return {r, out, info.error_text ? info.error_text : "", info.error_offset};
}

constexpr OpWord Prim(int n) { return make_op(OP_PRIM, n); }
constexpr OpWord Ptr(int k) { return make_op(OP_PTR, k); }
// The length is not part of this opcode but follows as a bare word: int[0x10] gives Arr(0), 16. An
// open array has no such word.
constexpr OpWord Arr(int k) { return make_op(OP_ARRAY, k); }
constexpr OpWord OpenArr(int k) { return make_op(OP_OPEN_ARRAY, k); }
// Sends the reader on to slot k, which lets a declarator be written before what it applies to. In
// int (*x)[5] the result is Ptr(1) at word 2; word 1 is Skip(3), and word 3 is the array of 5 over
// the int at word 0.
constexpr OpWord Skip(int k) { return make_op(OP_SKIP, k); }
// k is the slot of the result type; the parameters follow one word each, up to the End word.
constexpr OpWord Func(int k) { return make_op(OP_FUNCTION, k); }
// The flags are 1 for a trailing ellipsis and 2 for __stdcall, while __cdecl leaves 0. A lone void
// or an ellipsis takes up a slot but gives no opcode, so End comes one word earlier and a 0 word
// is left after it, as in int(void).
constexpr OpWord End(int flags) { return make_op(OP_FUNCTION_END, flags); }
constexpr OpWord Record(int k) { return make_op(OP_RECORD, k); }

struct Good {
    const char *text;
    int result;
    std::vector<OpWord> words;
};

class ParsesTo : public ::testing::TestWithParam<Good> {};

TEST_P(ParsesTo, Opcodes) {
    const Good &g = GetParam();
    Parsed p = parse(g.text);
    EXPECT_EQ(p.error, "") << g.text;
    EXPECT_EQ(p.result, g.result) << g.text;
    EXPECT_EQ(p.words, g.words) << g.text;
}

// Rows that name constants depend on the tables above: int[SELF] gives 5 because SELF is the sixth
// global. An alias such as bool leaves its own words first and then a Skip to them, so its result
// is 1 and not 0. In the row with int[3] as a parameter, Ptr(5) points at the element type, and
// the array's own words stay behind at 6 and 7 with nothing referring to them.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsesTo,
    ::testing::Values(
        Good{"int", 0, {Prim(7)}}, Good{"unsigned", 0, {Prim(8)}},
        Good{"long unsigned long int", 0, {Prim(12)}}, Good{"signed char", 0, {Prim(3)}},
        Good{"char", 0, {Prim(2)}}, Good{"unsigned char", 0, {Prim(4)}},
        Good{"short int", 0, {Prim(5)}}, Good{"unsigned short", 0, {Prim(6)}},
        Good{"signed", 0, {Prim(7)}}, Good{"long", 0, {Prim(9)}},
        Good{"unsigned long", 0, {Prim(10)}}, Good{"long long", 0, {Prim(11)}},
        Good{"long double", 0, {Prim(15)}}, Good{"float", 0, {Prim(13)}},
        Good{"double", 0, {Prim(14)}}, Good{"float _Complex", 0, {Prim(48)}},
        Good{"double _Complex", 0, {Prim(49)}}, Good{"_Bool", 0, {Prim(1)}},
        Good{"void", 0, {Prim(0)}}, Good{"const volatile int", 0, {Prim(7)}},
        Good{"int8_t", 0, {Prim(17)}}, Good{"wchar_t", 0, {Prim(16)}},
        Good{"char32_t", 0, {Prim(51)}}, Good{"_ligo_double_complex_t", 0, {Prim(49)}},
        Good{"int *", 1, {Prim(7), Ptr(0)}},
        Good{"const int * volatile * const", 2, {Prim(7), Ptr(0), Ptr(1)}},
        Good{"int x", 0, {Prim(7)}},
        Good{"int *x[5]", 2, {Prim(7), Ptr(0), Arr(1), 5}},
        Good{"int (*x)[5]", 2, {Prim(7), Skip(3), Ptr(1), Arr(0), 5}},
        Good{"int x[2][3]", 1, {Prim(7), Arr(3), 2, Arr(0), 3}},
        Good{"int (*)(char, ...)", 2, {Prim(7), Skip(3), Ptr(1), Func(0), Skip(7), End(1), 0, Prim(2)}},
        Good{"int(void)", 1, {Prim(7), Func(0), End(0), 0}},
        Good{"int(void *)", 1, {Prim(7), Func(0), Skip(5), End(0), Prim(0), Ptr(4)}},
        Good{"int(int, ...)", 1, {Prim(7), Func(0), Skip(5), End(1), 0, Prim(7)}},
        Good{"int(...)", 1, {Prim(7), Func(0), End(1), 0}},
        Good{"int(__stdcall *)(int)", 2, {Prim(7), Skip(3), Ptr(1), Func(0), Skip(6), End(2), Prim(7)}},
        Good{"int(__cdecl *)(int)", 2, {Prim(7), Skip(3), Ptr(1), Func(0), Skip(6), End(0), Prim(7)}},
        // Array and function parameters become pointers.
        Good{"void(int[3], int(int))", 1,
             {Prim(0), Func(0), Ptr(5), Ptr(9), End(0), Prim(7), Arr(5), 3, Prim(7), Func(8), Skip(12), End(0),
              Prim(7)}},
        Good{"int[0x10]", 1, {Prim(7), Arr(0), 16}}, Good{"int[010]", 1, {Prim(7), Arr(0), 8}},
        Good{"int[0]", 1, {Prim(7), Arr(0), 0}}, Good{"int[]", 1, {Prim(7), OpenArr(0)}},
        Good{"int[N]", 1, {Prim(7), Arr(0), 10}}, Good{"int[A]", 1, {Prim(7), Arr(0), 3}},
        Good{"int[ZERO]", 1, {Prim(7), Arr(0), 0}}, Good{"int[SELF]", 1, {Prim(7), Arr(0), 5}},
        Good{"int[0x7fffffffffffffff]", 1, {Prim(7), Arr(0), INT64_MAX}},
        Good{"struct foo *", 1, {Record(1), Ptr(0)}}, Good{"struct $anon", 0, {Record(0)}},
        Good{"union u", 0, {Record(2)}}, Good{"struct _IO_FILE", 0, {Record(-1)}},
        Good{"enum e", 0, {make_op(OP_ENUM, 0)}}, Good{"foo_t", 0, {make_op(OP_TYPEDEF, 0)}},
        Good{"myint *", 1, {make_op(OP_TYPEDEF, 1), Ptr(0)}},
        Good{"bool", 1, {Prim(1), Skip(0)}}, Good{"FILE *", 2, {Record(-1), Skip(0), Ptr(1)}},
        // The second parameter list makes the first function's result a function.
        Good{"int(int)(int)", 1, {Prim(7), Func(5), Skip(4), End(0), Prim(7), Func(0), Skip(8), End(0), Prim(7)}}));

// The text is a std::string, unlike in Good, because the last row builds its text at run time.
struct Bad {
    std::string text;
    uint64_t offset;
    const char *message;
};

class Refuses : public ::testing::TestWithParam<Bad> {};

// The offset counts bytes to the start of the offending token, or to the end of the text when a
// token is missing: int x y fails at 6, where y begins, and int(int at 7, just past the last
// character.
TEST_P(Refuses, WithPositionAndMessage) {
    const Bad &b = GetParam();
    Parsed p = parse(b.text);
    EXPECT_EQ(p.result, -1) << b.text;
    EXPECT_EQ(p.error, b.message) << b.text;
    EXPECT_EQ(p.offset, b.offset) << b.text;
}

// A literal and a named constant that are too large get different messages: 0x8000000000000000,
// one past the largest accepted literal, is refused as a number, and BIG, of the same value, as a
// constant. The name _IO_FILE is accepted without a table entry after struct but not after union.
INSTANTIATE_TEST_SUITE_P(
    Texts, Refuses,
    ::testing::Values(
        Bad{"", 0, "identifier expected"}, Bad{"*", 0, "identifier expected"},
        Bad{"int x y", 6, "unexpected symbol"}, Bad{"int\t*\x80", 5, "unexpected symbol"},
        Bad{"short long", 6, "'long' after 'short'"},
        Bad{"short short", 6, "'short' after another 'short' or 'long'"},
        Bad{"long short", 5, "'short' after another 'short' or 'long'"},
        Bad{"long long long", 10, "'long long long' is too long"},
        Bad{"unsigned signed", 9, "multiple 'signed' or 'unsigned'"},
        Bad{"long char", 5, "invalid combination of types"},
        Bad{"unsigned double", 9, "invalid combination of types"},
        Bad{"long long double", 10, "invalid combination of types"},
        Bad{"short void", 6, "invalid combination of types"},
        Bad{"unsigned struct foo", 9, "invalid combination of types"},
        Bad{"int _Complex", 4, "_Complex type combination unsupported"},
        Bad{"float _Complex _Complex", 15, "_Complex type combination unsupported"},
        Bad{"nosuch", 0, "undefined type name"}, Bad{"int(nosuch)", 4, "undefined type name"},
        Bad{"enum nosuch", 5, "undefined enum name"}, Bad{"enum *", 5, "enum name expected"},
        Bad{"struct nosuch", 7, "undefined struct/union name"},
        Bad{"union _IO_FILE", 6, "undefined struct/union name"},
        Bad{"struct", 6, "struct or union name expected"},
        Bad{"struct u", 7, "wrong kind of tag: struct vs union"},
        Bad{"union foo", 6, "wrong kind of tag: struct vs union"},
        Bad{"int(int", 7, "expected ')'"}, Bad{"int (*x", 7, "expected ')'"},
        Bad{"int(", 4, "identifier expected"},
        Bad{"int __stdcall", 13, "expected '('"}, Bad{"int[5", 5, "expected ']'"},
        Bad{"int[08]", 4, "invalid number"}, Bad{"int[0x]", 4, "invalid number"},
        Bad{"int[12ab]", 4, "invalid number"},
        Bad{"int[99999999999999999999]", 4, "number too large"},
        Bad{"int[0x8000000000000000]", 4, "number too large"},
        Bad{"int[-1]", 4, "expected a positive integer constant"},
        Bad{"int[NEG]", 4, "expected a positive integer constant"},
        Bad{"int[f]", 4, "expected a positive integer constant"},
        Bad{"int[nosuch]", 4, "expected a positive integer constant"},
        Bad{"int[int]", 4, "expected a positive integer constant"},
        Bad{"int[BIG]", 4, "integer constant too large"},
        Bad{"int[BAD]", 4, "disagreement about this constant's value"},
        // 1199 pointers fill the 1200 words; the next one is refused.
        Bad{"int" + std::string(1200, '*'), 3 + 1199, "internal type complexity limit reached"}));

// The counterpart of the last refused row, with one star fewer: the int takes word 0 and the
// pointers words 1 to 1199, so a full array is still a success.
TEST(Parser, FillsTheArrayToItsCapacity) {
    Parsed p = parse("int" + std::string(1199, '*'));
    EXPECT_EQ(p.result, 1199);
    EXPECT_EQ(p.words.size(), 1200u);
}

// The same two names parse as built-in aliases in the shared context, which has no typedefs for
// them. Here each must give a single OP_TYPEDEF word with its position, 0 or 1, and not the stored
// 7 or 8.
TEST(Parser, AliasesGiveWayToTypedefsOfTheirName) {
    const TypenameEntry own[] = {{"FILE", 7, 0}, {"bool", 8, 0}};
    TypeContext ctx{};
    ctx.typenames = own;
    ctx.count_typenames = 2;
    EXPECT_EQ(parse("FILE", ctx).words, std::vector<OpWord>{make_op(OP_TYPEDEF, 0)});
    EXPECT_EQ(parse("bool", ctx).words, std::vector<OpWord>{make_op(OP_TYPEDEF, 1)});
}

TEST(Parser, AliasReportsItsErrorAtTheOuterToken) {
    // Room for the outer int and nothing of the alias.
    Parsed p = parse("int(bool)", context, 4);
    EXPECT_EQ(p.error, "internal type complexity limit reached");
    // Byte 4 is where bool starts in the text the caller passed. The four words are already taken
    // by the int, the function, its parameter slot and its end, so the alias fails on its first
    // word.
    EXPECT_EQ(p.offset, 4u);
}

// The names are prefixes of one another, so a comparison that stopped at the shorter name would
// return a neighbour. The length argument bounds the key: abcd with length 3 must match abc, as
// the parser looks up tokens inside a longer text. The misses cover a key that falls between two
// entries, an empty key and an empty table.
TEST(Parser, SearchComparesWholeNames) {
    const TypenameEntry names[] = {{"a", 0, 0}, {"ab", 0, 0}, {"abc", 0, 0}, {"b", 0, 0}};
    EXPECT_EQ(search_by_name(names, 4, "ab", 2), 1);
    EXPECT_EQ(search_by_name(names, 4, "abcd", 3), 2);
    EXPECT_EQ(search_by_name(names, 4, "abd", 3), -1);
    EXPECT_EQ(search_by_name(names, 4, "", 0), -1);
    EXPECT_EQ(search_by_name(names, 0, "a", 1), -1);
}

}  // namespace
}  // namespace ligo
