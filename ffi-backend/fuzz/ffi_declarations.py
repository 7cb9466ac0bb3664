"""Declaration texts through the backend's own C declaration parser: each
input is one type text (UTF-8, or Latin-1 where it is not), read by FFI
objects as their methods read a type argument (typeof, sizeof, alignof,
cast, new, getctype, offsetof, callback), once by an FFI without tables
and once by one whose tables name structs, unions, an enum, typedefs and
integer constants.

What parses must give a type whose cname parses, in the same FFI, to the
same object; getctype() must spell it as its cname; an array's size is its
item's times its length; a text the FFI without tables takes gives the
same object in both. What is refused must be ffi.error with the text
echoed under the message byte for byte and the caret inside it. And the
FFI without tables must agree with a second, textbook reading of the C
grammar (_declref.py): the same texts taken, the same tree of pointers,
arrays, lengths and functions, the same first refusal."""

import sys
from pathlib import Path

import _ligo_backend as backend

from fuzz import Choices, Mismatch, Target

COVERAGE_GUIDED = True

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from abi_tables import SU_OPAQUE, SU_UNION, Tables, op, prim  # noqa: E402  (the tests' packer, shared)
import _declref  # noqa: E402

ECHO_LIMIT = 500        # the longest text a parse error echoes
BIG = 1 << 20           # what new() is asked to allocate at most

_ffis = None


def context_tables():
    """The names the texts may use: a struct, a union, an opaque struct, an
    anonymous struct and enum named through typedefs, a self-referring
    struct, one with a flexible array, an enum, typedefs of every kind
    (a function type among them) and integer constants, small, huge and
    negative."""
    t = Tables()
    INT = t.type(prim(7))
    CHAR = t.type(prim(2))
    DOUBLE = t.type(prim(14))
    FOO = t.struct("foo", [("x", INT), ("c", CHAR), ("bits", INT, 3)])
    t.struct("u", [("i", INT), ("d", DOUBLE)], flags=SU_UNION)
    t.struct("opaque", flags=SU_OPAQUE)
    ANON = t.struct("$anon", [("a", INT)])
    LINK = t.struct("link", [("next", 0), ("v", INT)])
    t.structs["link"][2][0] = ("next", t.type(op("PTR", LINK)))
    OPEN = t.type(op("OPEN_ARRAY", INT))
    t.struct("flex", [("n", INT), ("data", OPEN)])
    t.enum("e", [("A", 3), ("B", -1)])
    ANON_E = t.enum("$anon_e", [("ONLY", 7)])
    FN = t.function(INT, [INT])
    ARR = t.array(INT, 3)
    for name, index in (("foo_t", FOO), ("myint", INT), ("anon", ANON), ("anon_e", ANON_E), ("fnt", FN),
                        ("arr_t", ARR), ("open_t", OPEN)):
        t.typedef(name, index)
    for name, value in (("N", 10), ("ZERO", 0), ("NEG", -5), ("BIG", 1 << 63), ("HUGE", 1 << 62),
                        ("MAXI", (1 << 63) - 1)):
        t.constant(name, value)
    return t


def ffis():
    global _ffis
    if _ffis is None:
        _ffis = (backend.FFI(), context_tables().ffi())
    return _ffis


EXPECTED = (backend.FFI.error, TypeError, ValueError, OverflowError, NotImplementedError, RuntimeError,
            MemoryError, KeyError, IndexError, AttributeError)


def text_of(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def check_refusal(exc, text):
    """The parse error's echo: the text's bytes one for one, the caret
    under a byte of it or just past its end."""
    message = str(exc)
    raw = text.encode("utf-8", "surrogatepass")
    lines = message.split("\n")
    if len(raw) > ECHO_LIMIT:
        if len(lines) != 1:
            raise Mismatch("a parse error echoes a text longer than the echo limit")
        return lines[0]
    if len(lines) == 1:
        return lines[0]  # not the parser's refusal (realize, a function type, ...)
    if len(lines) != 3:
        raise Mismatch("a parse error has neither one line nor three")
    if len(lines[1]) != len(raw):
        raise Mismatch("a parse error's echo is not as long as the text")
    caret = lines[2]
    if caret.strip() != "^" or not caret.endswith("^") or len(caret) - 1 > len(raw):
        raise Mismatch("a parse error's caret is outside the text")
    return lines[0]


def sized(ffi, ct):
    try:
        return ffi.sizeof(ct)
    except EXPECTED:
        return None


def exercise(ffi, text, ct):
    """The oracle over a parsed non-function type, then the other methods."""
    again = ffi.typeof(text)
    if again is not ct:
        raise Mismatch("the same text parsed twice gives two objects")
    try:
        back = ffi.typeof(ct.cname)
    except EXPECTED as exc:
        raise Mismatch(f"the cname of a parsed type does not parse ({type(exc).__name__})") from None
    if back is not ct:
        raise Mismatch("the cname of a parsed type parses to another type")
    if ffi.getctype(text) != ct.cname:
        raise Mismatch("getctype() spells a type otherwise than its cname")
    ffi.getctype(ct, "*x")
    ffi.getctype(ct, "[3]")
    size = sized(ffi, ct)
    try:
        ffi.alignof(ct)
    except EXPECTED:
        pass
    kind = ct.kind
    if kind == "array" and ct.length is not None:
        item_size = sized(ffi, ct.item)
        if item_size is not None and size is not None and size != item_size * ct.length:
            raise Mismatch("an array's size is not its item's size times its length")
    if kind in ("pointer", "array"):
        item = ct.item
        if item.kind not in ("function",):
            try:
                again = ffi.typeof(item.cname)
            except EXPECTED as exc:
                raise Mismatch(f"the cname of an item type does not parse ({type(exc).__name__})") from None
            if again is not item:
                raise Mismatch("the cname of an item type parses to another type")
        item_size = sized(ffi, item)
        if kind == "pointer" and item_size is not None and 0 < item_size <= BIG:
            p = ffi.new(text)
            if ffi.typeof(p) is not ct:
                raise Mismatch("new() of a pointer type gives a cdata of another type")
        elif kind == "array" and ct.length is None and item_size is not None and 0 < item_size <= BIG // 4:
            p = ffi.new(text, 3)
            if len(p) != 3:
                raise Mismatch("new() of an open array of 3 items has another length")
        elif kind == "array" and size is not None and 0 < size <= BIG:
            p = ffi.new(text)
            if len(p) != ct.length:
                raise Mismatch("new() of an array has another length than its type")
    if kind in ("pointer", "array") and size is not None and 0 <= size <= BIG:
        try:
            ffi.from_buffer(text, bytearray(max(size, 16)))
        except EXPECTED:
            pass
        item_size = sized(ffi, ct.item) if kind == "pointer" else size
        if item_size is not None and item_size <= BIG:
            try:
                ffi.new_allocator(should_clear_after_alloc=False)(text)
            except EXPECTED:
                pass
    if kind in ("primitive", "pointer", "enum", "function"):
        try:
            ffi.cast(text, 0)
        except EXPECTED:
            pass
    if kind in ("struct", "union"):
        fields = ct.fields
        if fields:
            ffi.offsetof(text, fields[0][0])
    return kind


def one_ffi(ffi, text):
    try:
        ct = ffi.typeof(text)
    except EXPECTED as exc:
        first = check_refusal(exc, text) if isinstance(exc, ffi.error) else str(exc)
        if isinstance(exc, ffi.error) and "is a function type" in first:
            # The text names a function type (or one of its parameters is
            # one): what takes a function type is callback().
            try:
                ffi.callback(text)
                ffi.callback(text, lambda *args: 0)
            except EXPECTED:
                pass
            return None, "function type"
        for method in (ffi.sizeof, ffi.alignof):
            try:
                method(text)
            except EXPECTED:
                pass
            else:
                raise Mismatch("sizeof() or alignof() takes a text typeof() refuses")
        return None, (type(exc).__name__, first[:60])
    return ct, exercise(ffi, text, ct)


# The parser's own refusals, as its first line names them.
PARSE_ERRORS = {
    "internal type complexity limit reached", "unexpected symbol", "identifier expected",
    "invalid combination of types", "multiple 'signed' or 'unsigned'", "'long' after 'short'",
    "'short' after another 'short' or 'long'", "'long long long' is too long",
    "_Complex type combination unsupported", "undefined type name", "undefined enum name", "enum name expected",
    "undefined struct/union name", "struct or union name expected", "wrong kind of tag: struct vs union",
    "expected ')'", "expected '('", "expected ']'", "invalid number", "number too large",
    "integer constant too large", "expected a positive integer constant",
    "disagreement about this constant's value", "internal error, please report!",
}


def parse_error_of(ffi, text):
    """The parser's message when it refuses the text, else None (taken, or
    refused later by the realize step)."""
    try:
        ffi.typeof(text)
    except ffi.error as exc:
        first = str(exc).split("\n", 1)[0]
        return first if first in PARSE_ERRORS else None
    except EXPECTED:
        return None
    return None


def against_grammar(plain, text, bare):
    """The FFI without tables against the textbook reading of the text."""
    raw = text.encode("utf-8")
    try:
        tree = _declref.read(raw)
    except RecursionError:
        return  # parameter lists nested past Python's own limit
    except _declref.Refused as refusal:
        if bare is not None:
            raise Mismatch("the parser takes a text the grammar refuses") from None
        message = parse_error_of(plain, text)
        if message is not None and message != "internal type complexity limit reached" \
                and message != str(refusal):
            raise Mismatch("the parser refuses a text with another message than the grammar") from None
        return
    message = parse_error_of(plain, text)
    if message is not None and message != "internal type complexity limit reached":
        raise Mismatch("the parser refuses a text the grammar takes")
    try:
        same = bare is None or _declref.matches(plain, bare, tree)
    except RecursionError:
        return
    if not same:
        raise Mismatch("the parsed type is not the one the grammar reads")


def run(data):
    text = text_of(data)
    plain, tables = ffis()
    bare, bare_outcome = one_ffi(plain, text)
    full, full_outcome = one_ffi(tables, text)
    if bare is not None and full is not bare:
        raise Mismatch("a text the FFI without tables takes gives another type in one with tables")
    against_grammar(plain, text, bare)
    return bare_outcome, full_outcome


# ---- structure-aware generation ----

WORDS = ["void", "_Bool", "bool", "char", "signed char", "unsigned char", "short", "unsigned short", "int",
         "unsigned", "signed", "long", "unsigned long", "long long", "unsigned long long", "long int",
         "long unsigned long int", "short int", "float", "double", "long double", "float _Complex",
         "double _Complex", "wchar_t", "char16_t", "char32_t", "int8_t", "uint8_t", "int16_t", "uint16_t",
         "int32_t", "uint32_t", "int64_t", "uint64_t", "intptr_t", "uintptr_t", "ptrdiff_t", "size_t",
         "ssize_t", "int_least8_t", "uint_fast64_t", "intmax_t", "uintmax_t", "_ligo_float_complex_t",
         "FILE", "struct _IO_FILE"]
NAMED = ["struct foo", "union u", "struct opaque", "struct $anon", "struct link", "struct flex", "enum e",
         "enum $anon_e", "foo_t", "myint", "anon", "anon_e", "fnt", "arr_t", "open_t"]
WRONG = ["short long", "long long long", "unsigned signed", "long char", "unsigned double", "int _Complex",
         "short void", "unsigned struct foo", "struct u", "union foo", "struct nosuch", "union _IO_FILE",
         "enum nosuch", "nosuch_t", "enum", "struct", "x_t", "int int", "const", "__cdecl int"]
LENGTHS = ["0", "1", "3", "5", "16", "0x10", "0X7f", "010", "0", "08", "0x", "12ab", "1e5", "-1", "N", "ZERO",
           "NEG", "BIG", "HUGE", "MAXI", "A", "B", "ONLY", "foo_t", "int", "nosuch", "4294967296",
           "9223372036854775807", "9223372036854775808", "0x7fffffffffffffff", "0x8000000000000000",
           "18446744073709551616", "99999999999999999999", "0777777777777777777777", "00", "1152921504606846976"]
QUALIFIERS = ["const", "volatile", "const volatile"]
SPACES = ["", " ", " ", " ", "  ", "\t", "\n", "\r\n", "\v", "\f"]
ODD = ["\x00", "\x80", "\u00e9", "\u20ac", "\U0001F600", "@", "#", "`", "\\", "$", "'", "\"", ";", ":", "{", "}",
       "..", "....", "?", "~", "\x7f", "\x01"]


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def space(self):
        return self.rng.choice(SPACES)

    def base(self):
        r = self.rng.random()
        if r < 0.55:
            word = self.rng.choice(WORDS)
        elif r < 0.9:
            word = self.rng.choice(NAMED)
        else:
            word = self.rng.choice(WRONG)
        if self.rng.random() < 0.2:
            word = self.rng.choice(QUALIFIERS) + " " + word
        if self.rng.random() < 0.1:
            word += " " + self.rng.choice(QUALIFIERS)
        return word

    def length(self):
        r = self.rng.random()
        if r < 0.15:
            return ""
        if r < 0.8:
            return self.rng.choice(LENGTHS)
        return str(self.rng.randrange(1 << self.rng.choice((2, 8, 16, 31, 40, 63, 64))))

    def params(self, depth):
        r = self.rng.random()
        if r < 0.15:
            return "void"
        if r < 0.22:
            return "..."
        if r < 0.27:
            return ""
        n = self.rng.randint(1, 4)
        parts = [self.full(depth + 1) for _ in range(n)]
        if self.rng.random() < 0.2:
            parts.append("...")
        return ("," + self.space()).join(parts)

    def declarator(self, depth):
        """An abstract declarator, perhaps named, in the C grammar: pointers,
        then a group or a name, then array and parameter suffixes."""
        out = ""
        for _ in range(self.rng.choice((0, 0, 0, 1, 1, 2, 3))):
            out += "*" + self.space()
            if self.rng.random() < 0.15:
                out += self.rng.choice(QUALIFIERS + ["__cdecl", "__stdcall"]) + " "
        if depth < 4 and self.rng.random() < 0.25:
            abi = self.rng.choice(["", "", "", "__cdecl ", "__stdcall "])
            out += "(" + abi + "*" + self.space() + self.declarator(depth + 1) + ")"
        elif self.rng.random() < 0.1:
            out += self.rng.choice(["x", "name", "_a1", "$x"]) + " "
        for _ in range(self.rng.choice((0, 0, 1, 1, 2))):
            if depth < 4 and self.rng.random() < 0.4:
                out += "(" + self.params(depth) + ")"
            else:
                out += "[" + self.length() + "]"
        return out

    def full(self, depth=0):
        return self.base() + self.space() + self.declarator(depth)

    def text(self):
        r = self.rng.random()
        if r < 0.05:  # the complexity limit and the realize recursion limit
            n = self.rng.choice((998, 999, 1000, 1001, 1198, 1199, 1200, 1500))
            return self.rng.choice(["int", "char", "struct foo"]) + "*" * n
        if r < 0.08:
            n = self.rng.choice((100, 300, 399, 400, 401, 600))
            return "int" + "(*" * n + ")" * n
        if r < 0.1:
            n = self.rng.choice((50, 200, 400))
            return "int" + "(int" * n + ")" * n
        if r < 0.12:
            return "int" + " " * self.rng.choice((495, 496, 497, 498, 499, 500)) + self.rng.choice(["x y", "*", "]"])
        text = self.full()
        if self.rng.random() < 0.15:
            i = self.rng.randrange(len(text) + 1)
            text = text[:i] + self.rng.choice(ODD) + text[i:]
        return self.space() + text + self.space()


def generate(rng):
    return Gen(rng).text().encode("utf-8")


def _tokens(text):
    import re
    return re.findall(r"[A-Za-z_$][A-Za-z0-9_$]*|[0-9][0-9A-Za-z]*|\.\.\.|\s+|.", text, re.S)


def mutate(rng, data):
    """A change at token level that keeps the text close to a declaration:
    a length, a base type or a name swapped, a pointer, a group, a suffix
    or a parameter list put in, a token dropped or repeated."""
    text = text_of(data)
    tokens = _tokens(text)
    gen = Gen(rng)
    if not tokens:
        return generate(rng)
    i = rng.randrange(len(tokens))
    tok = tokens[i]
    choice = rng.randrange(9)
    if choice == 0 and tok[:1].isdigit() or choice == 0 and tokens[i - 1:i] == ["["]:
        tokens[i] = gen.length()
    elif choice == 1 and (tok[:1].isalpha() or tok[:1] in "_$"):
        tokens[i] = gen.base()
    elif choice == 2:
        tokens.insert(i, "*")
    elif choice == 3:
        tokens.insert(i, "[" + gen.length() + "]")
    elif choice == 4:
        tokens.insert(i, "(" + gen.params(2) + ")")
    elif choice == 5:
        j = rng.randrange(i, len(tokens) + 1)
        tokens[i:j] = ["(*"] + tokens[i:j] + [")"]
    elif choice == 6:
        del tokens[i]
    elif choice == 7:
        tokens.insert(i, tok * rng.choice((2, 3, 50)))
    else:
        tokens.insert(i, rng.choice(QUALIFIERS + ["__stdcall", "...", ",", gen.space(), rng.choice(ODD)]))
    return "".join(tokens).encode("utf-8", "surrogatepass")


def describe(data):
    text = text_of(data)
    return ("import sys; sys.path[:0] = ['tools', 'ffi-backend/fuzz']\n"
            "import ffi_declarations as d\n"
            "plain, tables = d.ffis()\n"
            f"text = {text!r}\n"
            "for ffi in (plain, tables):\n"
            "    try:\n"
            "        ct = ffi.typeof(text)\n"
            "        print(ct, ct.cname, ffi.typeof(ct.cname) is ct)\n"
            "    except Exception as exc:\n"
            "        print(type(exc).__name__, exc)\n"
            f"d.run({data!r})\n")


TARGET = Target(run=run, generate=generate, mutate=mutate, describe=describe, max_len=8192,
                generate_share=0.4, expected=EXPECTED, setup=ffis)
