// The C declaration parser: a tokenizer and a recursive descent over one
// NUL-terminated type text, writing type opcodes into a fixed array and
// resolving names through a type context. One pass, no allocation; the first
// error wins and carries the byte offset of the token it was found at.
#include "type_tables.h"

#include <cstring>

namespace ligo {

namespace {

// The order is the PRIM_ numbering: primitive_name() indexes this array and parse_named_type()
// puts the index it finds into the opcode, so a name that moves is read as another type. A number
// left without a name would be a null pointer, which strlen() in that search would then read.
const char *const primitive_names[PRIM_COUNT] = {
    "void", "_Bool", "char", "signed char", "unsigned char", "short", "unsigned short", "int",
    "unsigned int", "long", "unsigned long", "long long", "unsigned long long", "float", "double",
    "long double", "wchar_t", "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t",
    "int64_t", "uint64_t", "intptr_t", "uintptr_t", "ptrdiff_t", "size_t", "ssize_t",
    "int_least8_t", "uint_least8_t", "int_least16_t", "uint_least16_t", "int_least32_t",
    "uint_least32_t", "int_least64_t", "uint_least64_t", "int_fast8_t", "uint_fast8_t",
    "int_fast16_t", "uint_fast16_t", "int_fast32_t", "uint_fast32_t", "int_fast64_t",
    "uint_fast64_t", "intmax_t", "uintmax_t", "_ligo_float_complex_t", "_ligo_double_complex_t",
    "char16_t", "char32_t",
};

enum Token : uint32_t {
    // Kinds start above 255 because next() uses the character code itself as the kind of a
    // one-character token such as '*' or '['. The two ranges must not meet.
    TK_BEGIN = 256,
    TK_EOF,
    // This kind is sticky: once error() sets it, next() stops moving, so loops and tests that wait
    // for a certain token end by themselves and the failure unwinds to parse_whole().
    TK_BAD,
    TK_NAME,
    TK_NUMBER,
    TK_ELLIPSIS,
    KW_BOOL,
    KW_CHAR,
    KW_COMPLEX,
    KW_CONST,
    KW_DOUBLE,
    KW_ENUM,
    KW_FLOAT,
    KW_INT,
    KW_LONG,
    KW_SHORT,
    KW_SIGNED,
    KW_STRUCT,
    KW_UNION,
    KW_UNSIGNED,
    KW_VOID,
    KW_VOLATILE,
    KW_CDECL,
    KW_STDCALL,
};

struct Keyword {
    const char *text;
    Token kind;
};

// A name token must match a keyword in full, so "integer" stays a name. "bool" and "FILE" are left
// to parse_named_type(), where a typedef of the same name in the context comes first.
const Keyword keywords[] = {
    {"_Bool", KW_BOOL},       {"char", KW_CHAR},     {"_Complex", KW_COMPLEX},
    {"const", KW_CONST},      {"double", KW_DOUBLE}, {"enum", KW_ENUM},
    {"float", KW_FLOAT},      {"int", KW_INT},       {"long", KW_LONG},
    {"short", KW_SHORT},      {"signed", KW_SIGNED}, {"struct", KW_STRUCT},
    {"union", KW_UNION},      {"unsigned", KW_UNSIGNED}, {"void", KW_VOID},
    {"volatile", KW_VOLATILE}, {"__cdecl", KW_CDECL}, {"__stdcall", KW_STDCALL},
};

// Codes 9 to 13 are tab, newline, vertical tab, form feed and carriage return. NUL is not among
// them, so the loops that skip spaces stop at the end of the text.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
// Counting '$' as a letter lets a type text spell the tables' names for anonymous types, such as
// "$x".
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident(char c) { return is_letter(c) || is_digit(c); }

// The integer types by their words: index = 1 + (-1 short, 0, 1 long,
// 2 long long), then + 1 when unsigned.
constexpr int integer_prim(int size_words, bool is_unsigned) {
    // This needs short, int, long and long long to be neighbours in the numbering, each followed
    // by its unsigned form. "unsigned long" gives PRIM_INT + 2 * 1 + 1, three after int; "unsigned
    // short" gives PRIM_INT - 2 + 1, the one just before int.
    return PRIM_INT + 2 * size_words + (is_unsigned ? 1 : 0);
}

// Holds one current token (pos_, len_, kind_) and no further lookahead. A parse method is entered
// with its first token current and, on success, leaves the first token it did not use; the two
// array length helpers are the exception and stay on theirs. Types refer to each other by slot
// index in out_.
class Parser {
public:
    // No token is read here: the caller must call next() first, and with len_ at 0 that call
    // starts at the first character. A nested parser passes the outer one's index so that its
    // opcodes follow those already written.
    Parser(ParseInfo *info, const char *text, uint32_t out_index)
        : info_(info), text_(text), pos_(text), out_(info->opcodes), index_(out_index) {}

    int parse_whole();
    uint32_t index() const { return index_; }
    bool failed() const { return kind_ == TK_BAD; }

private:
    void next();
    void error(const char *message);
    int write(OpWord word);
    // Keeps the opcode and replaces the argument, which is how a slot written early is linked to a
    // type that is parsed later.
    void set_arg(OpWord *slot, int64_t arg) { *slot = make_op(op_of(*slot), arg); }

    // "none" means that no token was used and another kind of base type may still fit; "failed"
    // means that the error is already set.
    enum class Words { none, found, failed };

    int parse_full_type();
    bool parse_base_type(OpWord *word);
    Words parse_integer_words(OpWord *word);
    bool parse_enum(OpWord *word);
    bool parse_record(OpWord *word);
    bool parse_named_type(OpWord *word);
    bool parse_alias(const char *alias, OpWord *word);
    int parse_sequel(int outer);
    int parse_parameters(OpWord *current, int flags);
    int parse_array_length(uint64_t *length);
    int number_value(uint64_t *value);
    int constant_value(uint64_t *value);
    int count_commas() const;

    ParseInfo *info_;
    const char *text_;
    const char *pos_;  // the current token's start
    // Zero before the first token and at the end of the text, so next() at the end finds the same
    // NUL again instead of stepping past it.
    size_t len_ = 0;
    uint32_t kind_ = TK_BEGIN;
    OpWord *out_;
    // The next free slot, and therefore also the number of slots used so far.
    uint32_t index_;
};

void Parser::next() {
    if (kind_ == TK_BAD)
        return;
    const char *p = pos_ + len_;
    while (is_space(*p))
        p++;
    pos_ = p;
    len_ = 1;
    char c = *p;
    if (c == '\0') {
        kind_ = TK_EOF;
        len_ = 0;
    } else if (is_letter(c)) {
        while (is_ident(p[len_]))
            len_++;
        kind_ = TK_NAME;
        // Both length and bytes are compared because the token is a piece of the text without a
        // NUL of its own.
        for (const Keyword &kw : keywords) {
            if (strlen(kw.text) == len_ && memcmp(kw.text, p, len_) == 0) {
                kind_ = kw.kind;
                break;
            }
        }
    } else if (is_digit(c)) {
        // The 'x' is stepped over here because it is not a hex digit and would end the loop below.
        // The first digit is not checked: "5x1" becomes one token, and number_value() refuses it
        // because 'x' is no decimal digit.
        if (p[1] == 'x' || p[1] == 'X')
            len_ = 2;
        // Hex digits are taken whatever the base, so "12ab" is one bad number and not the number
        // 12 followed by a name.
        while (is_hex_digit(p[len_]))
            len_++;
        kind_ = TK_NUMBER;
    } else if (c == '.' && p[1] == '.' && p[2] == '.') {
        len_ = 3;
        kind_ = TK_ELLIPSIS;
    } else {
        // Without the cast to unsigned char, a byte above 127 could be negative where char is
        // signed and turn into a huge kind outside the 0 to 255 range.
        kind_ = static_cast<unsigned char>(c);
    }
}

void Parser::error(const char *message) {
    // Keeps the first error: later ones are mostly consequences of it and would overwrite its
    // offset.
    if (kind_ == TK_BAD)
        return;
    kind_ = TK_BAD;
    info_->error_offset = static_cast<uint64_t>(pos_ - text_);
    info_->error_text = message;
}

int Parser::write(OpWord word) {
    // A full array is an ordinary parse error. Callers may go on after the -1, since the kind is
    // now TK_BAD and parse_sequel() ends with -1 in that state.
    if (index_ >= info_->capacity) {
        error("internal type complexity limit reached");
        return -1;
    }
    out_[index_] = word;
    return static_cast<int>(index_++);
}

int Parser::parse_whole() {
    next();
    int result = parse_full_type();
    // This also catches each earlier failure, because the kind is then TK_BAD; error() keeps the
    // first message in that case. A result other than -1 thus means that the whole text was used.
    if (kind_ != TK_EOF) {
        error("unexpected symbol");
        return -1;
    }
    return result;
}

int Parser::parse_full_type() {
    // Qualifiers are accepted and dropped, here before the base type and in parse_sequel() after
    // it: "const int" and "int const" give the same opcodes as "int".
    while (kind_ == KW_CONST || kind_ == KW_VOLATILE)
        next();
    OpWord base;
    int at = -1;
    if (parse_base_type(&base)) {
        // parse_base_type() has already taken the _Complex that follows float or double, so one
        // still standing here belongs to another type, as in "int _Complex" or "long double
        // _Complex".
        if (kind_ == KW_COMPLEX)
            error("_Complex type combination unsupported");
        else
            at = write(base);
    }
    // After a failure the declarator ends at once: the kind is TK_BAD.
    return parse_sequel(at);
}

bool Parser::parse_base_type(OpWord *word) {
    // The size and sign words go first because they can be a whole type alone ("unsigned") or
    // change the word after them ("long double"). A plain "char" or "int" has none of them and is
    // handled by the switch below.
    switch (parse_integer_words(word)) {
    case Words::found: return true;
    case Words::failed: return false;
    case Words::none: break;
    }
    int prim;
    switch (kind_) {
    case KW_VOID: prim = PRIM_VOID; break;
    case KW_BOOL: prim = PRIM_BOOL; break;
    case KW_CHAR: prim = PRIM_CHAR; break;
    case KW_INT: prim = PRIM_INT; break;
    case KW_FLOAT:
    case KW_DOUBLE: {
        // Remembered before next() replaces the kind; the token after it decides between the real
        // and the complex type.
        bool is_float = kind_ == KW_FLOAT;
        next();
        bool complex = kind_ == KW_COMPLEX;
        if (complex)
            next();
        *word = make_op(OP_PRIM, is_float ? (complex ? PRIM_FLOATCOMPLEX : PRIM_FLOAT)
                                          : (complex ? PRIM_DOUBLECOMPLEX : PRIM_DOUBLE));
        return true;
    }
    case KW_ENUM: return parse_enum(word);
    case KW_STRUCT:
    case KW_UNION: return parse_record(word);
    case TK_NAME: return parse_named_type(word);
    case TK_BAD: return false;
    default:
        error("identifier expected");
        return false;
    }
    next();
    *word = make_op(OP_PRIM, prim);
    return true;
}

Parser::Words Parser::parse_integer_words(OpWord *word) {
    int sign = 0;  // 0 none, 1 signed, 2 unsigned
    int size = 0;  // -1 short, 0, 1 long, 2 long long
    bool any = false;
    // The words may come in any order. "long unsigned long int" sets size to 1, sign to 2 and size
    // to 2, and then gives PRIM_INT + 2 * 2 + 1, unsigned long long.
    for (;; next()) {
        const char *refusal = nullptr;
        if (kind_ == KW_SIGNED || kind_ == KW_UNSIGNED) {
            if (sign != 0)
                refusal = "multiple 'signed' or 'unsigned'";
            sign = kind_ == KW_SIGNED ? 1 : 2;
        } else if (kind_ == KW_SHORT) {
            if (size != 0)
                refusal = "'short' after another 'short' or 'long'";
            size = -1;
        } else if (kind_ == KW_LONG) {
            if (size < 0)
                refusal = "'long' after 'short'";
            else if (size == 2)
                refusal = "'long long long' is too long";
            size++;
        } else {
            break;
        }
        // The error is raised before next(), so its offset is that of the word that does not fit,
        // not of the one after it.
        if (refusal) {
            error(refusal);
            return Words::failed;
        }
        any = true;
    }
    if (!any)
        return Words::none;
    int prim = integer_prim(size, sign == 2);
    switch (kind_) {
    case KW_INT:
        next();
        break;
    case KW_CHAR:
        // A size word cannot go with char; a sign word picks one of the two signed variants, which
        // are types of their own beside plain char.
        if (size != 0) {
            error("invalid combination of types");
            return Words::failed;
        }
        next();
        prim = sign == 2 ? PRIM_UCHAR : sign == 1 ? PRIM_SCHAR : PRIM_CHAR;
        break;
    case KW_DOUBLE:
        // The one accepted form is a single "long" without a sign word: "long long double" and
        // "unsigned double" are refused.
        if (size != 1 || sign != 0) {
            error("invalid combination of types");
            return Words::failed;
        }
        next();
        prim = PRIM_LONGDOUBLE;
        break;
    case KW_BOOL:
    case KW_COMPLEX:
    case KW_ENUM:
    case KW_FLOAT:
    case KW_STRUCT:
    case KW_UNION:
    case KW_VOID:
        error("invalid combination of types");
        return Words::failed;
    default:
        break;  // an implicit int
    }
    *word = make_op(OP_PRIM, prim);
    return Words::found;
}

bool Parser::parse_enum(OpWord *word) {
    next();
    if (kind_ != TK_NAME) {
        error("enum name expected");
        return false;
    }
    const TypeContext *ctx = info_->context;
    // The lookup must come before next(), because the name is known only as the current token's
    // pos_ and len_.
    int n = search_by_name(ctx->enums, ctx->count_enums, pos_, len_);
    if (n < 0) {
        error("undefined enum name");
        return false;
    }
    next();
    *word = make_op(OP_ENUM, n);
    return true;
}

bool Parser::parse_record(OpWord *word) {
    // Saved before next() moves on, to be compared with the table entry's own flag.
    bool is_union = kind_ == KW_UNION;
    next();
    if (kind_ != TK_NAME) {
        error("struct or union name expected");
        return false;
    }
    const TypeContext *ctx = info_->context;
    int n = search_by_name(ctx->struct_unions, ctx->count_struct_unions, pos_, len_);
    if (n >= 0 && ((ctx->struct_unions[n].flags & SU_UNION) != 0) != is_union) {
        error("wrong kind of tag: struct vs union");
        return false;
    }
    // "struct _IO_FILE" is accepted without a table entry and keeps n at -1, which
    // realize_struct_or_union() takes as its sign for FILE. An entry of that name in the tables is
    // found first and gives its own index instead.
    if (n < 0 && (is_union || len_ != 8 || memcmp(pos_, "_IO_FILE", 8) != 0)) {
        error("undefined struct/union name");
        return false;
    }
    next();
    *word = make_op(OP_RECORD, n);  // -1: C's FILE
    return true;
}

bool Parser::parse_named_type(OpWord *word) {
    const TypeContext *ctx = info_->context;
    // The context's typedefs win over the built-in names below, so a module may declare its own
    // "size_t" or "bool".
    int n = search_by_name(ctx->typenames, ctx->count_typenames, pos_, len_);
    if (n >= 0) {
        next();
        *word = make_op(OP_TYPEDEF, n);
        return true;
    }
    // A cheap filter before the linear scan: the shortest names it is meant for, like "int8_t" and
    // "size_t", have six characters. A new standard name that is shorter or lacks the "_t" would
    // not be found here.
    if (len_ > 5 && pos_[len_ - 2] == '_' && pos_[len_ - 1] == 't') {
        for (int prim = PRIM_FIRST_NAMED; prim < PRIM_COUNT; prim++) {
            const char *name = primitive_names[prim];
            if (strlen(name) == len_ && memcmp(name, pos_, len_) == 0) {
                next();
                *word = make_op(OP_PRIM, prim);
                return true;
            }
        }
    }
    if (len_ == 4 && memcmp(pos_, "FILE", 4) == 0)
        return parse_alias("struct _IO_FILE", word);
    if (len_ == 4 && memcmp(pos_, "bool", 4) == 0)
        return parse_alias("_Bool", word);
    error("undefined type name");
    return false;
}

// A built-in alias: the text it stands for is parsed into the same output
// array, and the base type refers to what that parse wrote.
bool Parser::parse_alias(const char *alias, OpWord *word) {
    // The nested parser writes from index_ on while this one still holds the old value, so nothing
    // may be written here until index_ is copied back below.
    Parser nested(info_, alias, index_);
    nested.next();
    int inner = nested.parse_full_type();
    if (nested.failed()) {
        // The nested parse recorded an offset into the alias text; the
        // outer token's is the one that means something to the caller.
        error(info_->error_text);
        return false;
    }
    if (nested.kind_ != TK_EOF) {
        error("internal error, please report!");
        return false;
    }
    // For "FILE *" the nested parse writes RECORD -1 into slot 0; the caller then writes SKIP 0
    // into slot 1, and parse_sequel() writes PTR 1 into slot 2, which is the result.
    index_ = nested.index_;
    next();
    *word = make_op(OP_SKIP, inner);
    return true;
}

// The commas at parenthesis depth 0 from here to the matching ')' or the
// end of the text.
int Parser::count_commas() const {
    // This reads the raw text and not tokens, since the parser cannot go back. Commas inside
    // nested parentheses belong to inner parameter lists: "int, int(*)(int, char))" counts 1.
    int depth = 0, commas = 0;
    for (const char *p = pos_; *p; p++) {
        if (*p == '(') {
            depth++;
        } else if (*p == ')') {
            if (depth == 0)
                break;
            depth--;
        } else if (*p == ',' && depth == 0) {
            commas++;
        }
    }
    return commas;
}

int Parser::parse_sequel(int outer) {
    // C declarators read inside out: `current` is the word whose argument is still open, and
    // `result` keeps the outermost type. For "int(*)[5]" with int in slot 0, the group writes SKIP
    // in 1 and PTR 1 in 2; the array goes to 3, its length to 4. Slot 1 is then linked to 3 and
    // slot 3 to 0, and 2 is returned.
    uint32_t pending_abi = 0;
    for (;;) {
        if (kind_ == '*') {
            // A star binds to what stands on its left, so it wraps `outer` at once, unlike the
            // suffixes below.
            outer = write(make_op(OP_PTR, outer));
            next();
        } else if (kind_ == KW_CONST || kind_ == KW_VOLATILE) {
            next();
        } else if (kind_ == KW_CDECL || kind_ == KW_STDCALL) {
            // Kept until a parameter list uses it. In "int(__stdcall *)(int)" it is read in the
            // first parentheses and applies to the second.
            pending_abi = kind_;
            next();
        } else {
            break;
        }
    }
    bool may_group = true;
    // A declared name, as of a parameter, is skipped. A '(' after it can only open a parameter
    // list, hence may_group.
    if (kind_ == TK_NAME) {
        next();
        may_group = false;
    }
    OpWord result = 0;
    OpWord *current = &result;
    while (kind_ == '(') {
        next();
        if (kind_ == KW_CDECL || kind_ == KW_STDCALL) {
            pending_abi = kind_;
            next();
        }
        if (may_group && (kind_ == '*' || kind_ == '[' || kind_ == KW_CONST || kind_ == KW_VOLATILE)) {
            // The inner declarator needs a slot to point to before the type around it is known.
            // This SKIP is that slot, and what follows the ')' fills in its argument.
            int x = write(make_op(OP_SKIP, 0));
            if (x < 0)
                return -1;
            int inner = parse_sequel(x);
            if (inner < 0)
                return -1;
            set_arg(&result, inner);
            current = &out_[x];
        } else {
            int flags = pending_abi == KW_STDCALL ? 2 : 0;
            pending_abi = 0;
            if (parse_parameters(current, flags) < 0)
                return -1;
            // parse_parameters() made `current` refer to the FUNCTION slot; that slot's argument,
            // the result type, is now the open one.
            current = &out_[arg_of(*current)];
        }
        may_group = false;
        if (kind_ != ')') {
            error("expected ')'");
            return -1;
        }
        next();
    }
    // A calling convention that no parameter list has used is an error, as in "int __stdcall".
    if (pending_abi != 0) {
        error("expected '('");
        return -1;
    }
    while (kind_ == '[') {
        // The link can be set before the length is parsed because reading a length writes no slot:
        // the array opcode still lands at index_. "int[2][3]" becomes an array of 2 in slot 1
        // whose item is the array of 3 in slot 3.
        set_arg(current, index_);
        next();
        int at;
        if (kind_ == ']') {
            at = write(make_op(OP_OPEN_ARRAY, 0));
        } else {
            uint64_t length;
            if (parse_array_length(&length) < 0)
                return -1;
            // The length token stays current until its value is accepted, so errors about it carry
            // its offset.
            next();
            at = write(make_op(OP_ARRAY, 0));
            // The length is stored raw in the slot after the opcode. It is not an opcode, and a
            // reader must take it together with the ARRAY before it.
            if (at >= 0 && write(static_cast<OpWord>(length)) < 0)
                return -1;
        }
        if (at < 0)
            return -1;
        current = &out_[at];
        if (kind_ != ']') {
            error("expected ']'");
            return -1;
        }
        next();
    }
    if (kind_ == TK_BAD)
        return -1;
    // Closes the chain. Without parentheses or brackets `current` is still `result`, and `outer`
    // itself is returned.
    set_arg(current, outer);
    return static_cast<int>(arg_of(result));
}

// At the token after '(': the parameters up to the ')'. The FUNCTION opcode
// goes where `current` will point, its argument slots right after it.
int Parser::parse_parameters(OpWord *current, int flags) {
    // "(void)" means no parameters, but "(void *p)" starts with the same token. Looking at the raw
    // text for the ')' tells them apart without using up the "void".
    if (kind_ == KW_VOID) {
        const char *p = pos_ + len_;
        while (is_space(*p))
            p++;
        if (*p == ')')
            next();
    }
    // The argument slots must be consecutive, yet parsing an argument writes slots too, so they
    // are reserved first. "int(int, char)" puts FUNCTION in 1, reserves 2 to 4 for two arguments
    // and the end mark, and writes the arguments' own types to 5 and 6.
    int slots = count_commas() + 1;
    set_arg(current, index_);
    int function = write(make_op(OP_FUNCTION, 0));
    if (function < 0)
        return -1;
    int first = static_cast<int>(index_);
    for (int i = 0; i <= slots; i++)
        if (write(0) < 0)
            return -1;
    int used = 0;
    if (kind_ != ')') {
        for (;;) {
            if (kind_ == TK_ELLIPSIS) {
                // This replaces the flags, so a variadic function does not keep the stdcall bit.
                // The ellipsis must come last: the caller expects ')' next.
                flags = 1;
                next();
                break;
            }
            int arg = parse_full_type();
            if (arg < 0)
                return -1;
            if (used >= slots) {
                error("internal error, please report!");
                return -1;
            }
            // Parameters decay as in C: "int[5]" is passed as a pointer to its item and a function
            // as a pointer to it. Anything else is referred to by a SKIP.
            OpWord w = out_[arg];
            int op = op_of(w);
            if (op == OP_ARRAY || op == OP_OPEN_ARRAY)
                w = make_op(OP_PTR, arg_of(w));
            else if (op == OP_FUNCTION)
                w = make_op(OP_PTR, arg);
            else
                w = make_op(OP_SKIP, arg);
            out_[first + used++] = w;
            if (kind_ != ',')
                break;
            next();
        }
    }
    if (kind_ == TK_BAD)
        return -1;
    // The end mark goes right after the last argument and not into the last reserved slot. With
    // "()" or an ellipsis, reserved slots stay unused behind it.
    out_[first + used] = make_op(OP_FUNCTION_END, flags);
    return 0;
}

int Parser::parse_array_length(uint64_t *length) {
    if (kind_ == TK_NUMBER)
        return number_value(length);
    if (kind_ == TK_NAME)
        return constant_value(length);
    error("expected a positive integer constant");
    return -1;
}

// The number token with the automatic base of C: 0x hexadecimal, a leading 0
// octal. It must be used whole.
int Parser::number_value(uint64_t *value) {
    const char *p = pos_;
    const char *end = pos_ + len_;
    unsigned base = 10;
    // The length test sends a lone "0" to the octal branch, where p does not move and the value is
    // 0. "010" gives 8, and "0x" alone leaves no digits and is refused.
    if (len_ >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    if (p == end) {
        error("invalid number");
        return -1;
    }
    // The digits are checked in a pass of their own, so a long number with a bad digit is reported
    // as invalid and not as too large. OR with 0x20 turns an upper-case letter into lower case.
    for (const char *q = p; q < end; q++) {
        unsigned d = is_digit(*q) ? unsigned(*q - '0') : unsigned((*q | 0x20) - 'a' + 10);
        if (d >= base) {
            error("invalid number");
            return -1;
        }
    }
    uint64_t v = 0;
    for (; p < end; p++) {
        unsigned d = is_digit(*p) ? unsigned(*p - '0') : unsigned((*p | 0x20) - 'a' + 10);
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
            error("number too large");
            return -1;
        }
    }
    // The limit is that of a signed 64-bit value, because realize_array() reads a length as signed
    // and would see a larger one as negative.
    if (v > static_cast<uint64_t>(INT64_MAX)) {
        error("number too large");
        return -1;
    }
    *value = v;
    return 0;
}

int Parser::constant_value(uint64_t *value) {
    const TypeContext *ctx = info_->context;
    int n = search_by_name(ctx->globals, ctx->count_globals, pos_, len_);
    if (n >= 0) {
        const GlobalEntry &g = ctx->globals[n];
        int op = op_of(g.type_op);
        // Integer constants and enumerators have a getter that can be called. Other globals, and
        // entries without an address, get the same error as an unknown name.
        if ((op == OP_INT_CONSTANT || op == OP_ENUM) && g.address) {
            ConstantQuery query = {0, ctx, n};
            int answer = reinterpret_cast<ConstantGetter>(g.address)(&query);
            // Answer 0 means that query.value is to be read as unsigned, answer 1 that it is
            // signed and not above zero. So 1 is accepted here just for the value 0, and any other
            // answer means that the declaration and the compiler differ.
            if (answer == 0) {
                if (query.value > static_cast<uint64_t>(INT64_MAX)) {
                    error("integer constant too large");
                    return -1;
                }
                *value = query.value;
                return 0;
            }
            if (answer == 1) {
                if (query.value != 0) {
                    error("expected a positive integer constant");
                    return -1;
                }
                *value = 0;
                return 0;
            }
            error("disagreement about this constant's value");
            return -1;
        }
    }
    error("expected a positive integer constant");
    return -1;
}

}  // namespace

// There is no range check: n must be from 0 to PRIM_COUNT - 1.
const char *primitive_name(int n) { return primitive_names[n]; }

// Returns the slot of the outermost type, or -1 with the error fields of `info` set; they are left
// untouched on success. The result is often not slot 0, because a base type is written before what
// is built on it.
int parse_type_text(ParseInfo *info, const char *text, uint32_t *used) {
    Parser parser(info, text, 0);
    int result = parser.parse_whole();
    if (used)
        *used = parser.index();
    return result;
}

}  // namespace ligo
