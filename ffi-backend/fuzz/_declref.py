"""A second reading of declaration texts, for the declarations driver: the
C grammar the backend's parser takes (base words, pointers, a declared
name, one grouping parenthesis, parameter lists, then array brackets),
over the names an FFI without tables knows, read the textbook way (a
declarator is a function from its base type to the full type) rather than
by patching opcodes in place. It answers a tree or a refusal; the driver
compares the tree with the CType the backend made."""

import re

PRIMITIVE_NAMES = {
    "wchar_t", "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t",
    "intptr_t", "uintptr_t", "ptrdiff_t", "size_t", "ssize_t", "int_least8_t", "uint_least8_t",
    "int_least16_t", "uint_least16_t", "int_least32_t", "uint_least32_t", "int_least64_t", "uint_least64_t",
    "int_fast8_t", "uint_fast8_t", "int_fast16_t", "uint_fast16_t", "int_fast32_t", "uint_fast32_t",
    "int_fast64_t", "uint_fast64_t", "intmax_t", "uintmax_t", "_ligo_float_complex_t", "_ligo_double_complex_t",
    "char16_t", "char32_t",
}
KEYWORDS = {"_Bool", "char", "_Complex", "const", "double", "enum", "float", "int", "long", "short", "signed",
            "struct", "union", "unsigned", "void", "volatile", "__cdecl", "__stdcall"}
INTEGERS = {(-1, False): "short", (-1, True): "unsigned short", (0, False): "int", (0, True): "unsigned int",
            (1, False): "long", (1, True): "unsigned long", (2, False): "long long",
            (2, True): "unsigned long long"}
INT64_MAX = (1 << 63) - 1

_SPACE = re.compile(rb"[ \t\n\v\f\r]*")
_TOKEN = re.compile(rb"([A-Za-z_$][A-Za-z0-9_$]*)|([0-9](?:[xX])?[0-9A-Fa-f]*)|(\.\.\.)|(.)", re.S)


class Refused(Exception):
    pass


def tokens(raw):
    """(kind, text): 'name', 'number', '...', a single byte, and 'eof'
    at the first NUL or the end."""
    out = []
    pos = 0
    end = raw.find(b"\0")
    if end < 0:
        end = len(raw)
    raw = raw[:end]
    while True:
        pos = _SPACE.match(raw, pos).end()
        if pos >= len(raw):
            break
        m = _TOKEN.match(raw, pos)
        pos = m.end()
        name, number, ellipsis, other = m.groups()
        if name is not None:
            text = name.decode()
            out.append((text if text in KEYWORDS else "name", text))
        elif number is not None:
            out.append(("number", number.decode()))
        elif ellipsis is not None:
            out.append(("...", "..."))
        else:
            out.append((other.decode("latin-1"), None))
    out.append(("eof", None))
    return out


class Reader:
    def __init__(self, raw):
        self.toks = tokens(raw)
        self.i = 0

    @property
    def kind(self):
        return self.toks[self.i][0]

    @property
    def text(self):
        return self.toks[self.i][1]

    def next(self):
        if self.kind != "eof":
            self.i += 1

    def peek(self):
        return self.toks[min(self.i + 1, len(self.toks) - 1)][0]

    def base(self):
        """The base type as the name of a primitive an FFI without tables
        knows."""
        while self.kind in ("const", "volatile"):
            self.next()
        sign, size, words = None, 0, False
        while self.kind in ("signed", "unsigned", "short", "long"):
            k = self.kind
            if k in ("signed", "unsigned"):
                if sign is not None:
                    raise Refused("multiple 'signed' or 'unsigned'")
                sign = k
            elif k == "short":
                if size != 0:
                    raise Refused("'short' after another 'short' or 'long'")
                size = -1
            else:
                if size < 0:
                    raise Refused("'long' after 'short'")
                if size == 2:
                    raise Refused("'long long long' is too long")
                size += 1
            words = True
            self.next()
        if words:
            name = INTEGERS[(size, sign == "unsigned")]
            if self.kind == "int":
                self.next()
            elif self.kind == "char":
                if size != 0:
                    raise Refused("invalid combination of types")
                self.next()
                name = {"unsigned": "unsigned char", "signed": "signed char", None: "char"}[sign]
            elif self.kind == "double":
                if size != 1 or sign is not None:
                    raise Refused("invalid combination of types")
                self.next()
                name = "long double"
            elif self.kind in ("_Bool", "_Complex", "enum", "float", "struct", "union", "void"):
                raise Refused("invalid combination of types")
        elif self.kind in ("void", "_Bool", "char", "int"):
            name = self.kind
            self.next()
        elif self.kind in ("float", "double"):
            name = self.kind
            self.next()
            if self.kind == "_Complex":
                name += " _Complex"
                self.next()
        elif self.kind in ("struct", "union"):
            union = self.kind == "union"
            self.next()
            if self.kind != "name":
                raise Refused("struct or union name expected")
            if union or self.text != "_IO_FILE":
                raise Refused("undefined struct/union name")
            name = "FILE"
            self.next()
        elif self.kind == "enum":
            self.next()
            raise Refused("enum name expected" if self.kind != "name" else "undefined enum name")
        elif self.kind == "name":
            text = self.text
            if len(text) > 5 and text.endswith("_t") and text in PRIMITIVE_NAMES:
                name = text
            elif text == "FILE":
                name = "FILE"
            elif text == "bool":
                name = "_Bool"
            else:
                raise Refused("undefined type name")
            self.next()
        else:
            raise Refused("identifier expected")
        if self.kind == "_Complex":
            raise Refused("_Complex type combination unsupported")
        return ("base", name)

    def full(self):
        base = self.base()
        return self.declarator()(base)

    def declarator(self):
        """A function from the base type to the declared type."""
        stars = 0
        pending = False
        while self.kind in ("*", "const", "volatile", "__cdecl", "__stdcall"):
            if self.kind == "*":
                stars += 1
            elif self.kind in ("__cdecl", "__stdcall"):
                pending = True
            self.next()
        may_group = True
        if self.kind == "name":
            self.next()
            may_group = False
        inner = None
        suffixes = []
        while self.kind == "(":
            self.next()
            if self.kind in ("__cdecl", "__stdcall"):
                pending = True
                self.next()
            if may_group and self.kind in ("*", "[", "const", "volatile"):
                inner = self.declarator()
            else:
                pending = False
                suffixes.append(self.parameters())
            may_group = False
            if self.kind != ")":
                raise Refused("expected ')'")
            self.next()
        if pending:
            raise Refused("expected '('")
        while self.kind == "[":
            self.next()
            if self.kind == "]":
                suffixes.append(("array", None))
            else:
                suffixes.append(("array", self.length()))
                self.next()
            if self.kind != "]":
                raise Refused("expected ']'")
            self.next()

        def build(t):
            for _ in range(stars):
                t = ("ptr", t)
            # The suffixes bind from the right: x[2][3] is 2 of 3.
            for suffix in reversed(suffixes):
                t = (suffix[0], suffix[1], t) if suffix[0] == "array" else ("func", suffix[1], suffix[2], t)
            return inner(t) if inner else t
        return build

    def parameters(self):
        if self.kind == "void" and self.peek() == ")":
            self.next()
        args, variadic = [], False
        if self.kind != ")":
            while True:
                if self.kind == "...":
                    variadic = True
                    self.next()
                    break
                arg = self.full()
                if arg[0] == "array":
                    arg = ("ptr", arg[2])
                elif arg[0] == "func":
                    arg = ("ptr", arg)
                args.append(arg)
                if self.kind != ",":
                    break
                self.next()
        return ("func", tuple(args), variadic)

    def length(self):
        if self.kind == "number":
            text = self.text
            base, digits = 10, text
            if text[:2] in ("0x", "0X"):
                base, digits = 16, text[2:]
            elif text.startswith("0"):
                base = 8
            allowed = "0123456789abcdefABCDEF"[:base + 6 * (base == 16)]
            if not digits or any(d not in allowed for d in digits):
                raise Refused("invalid number")
            digits = digits.lstrip("0") or "0"
            # Past 22 digits (octal's longest in 64 bits) it is too large
            # in every base, and int() need not see thousands of digits.
            if len(digits) > 22 or int(digits, base) > INT64_MAX:
                raise Refused("number too large")
            return int(digits, base)
        raise Refused("expected a positive integer constant")


def read(raw):
    """The tree of a text, or Refused with the parser's message."""
    reader = Reader(raw)
    tree = reader.full()
    if reader.kind != "eof":
        raise Refused("unexpected symbol")
    if b"\0" in raw:
        raise Refused("unexpected symbol")
    return tree


def matches(ffi, ct, tree):
    """Whether the CType is the tree: the same kinds, lengths, items,
    results, arguments and variadic flags, down to the base types."""
    # Chains of pointers and arrays are walked, not recursed into: a text
    # may hold a thousand of them.
    while True:
        kind = tree[0]
        if kind == "base":
            return ct is ffi.typeof(tree[1])
        if kind == "ptr":
            if tree[1][0] == "func":
                return ct.kind == "function" and function_matches(ffi, ct, tree[1])
            if ct.kind != "pointer":
                return False
            ct, tree = ct.item, tree[1]
        elif kind == "array":
            if ct.kind != "array" or ct.length != tree[1]:
                return False
            ct, tree = ct.item, tree[2]
        else:
            return False  # a bare function type: typeof() refuses it


def function_matches(ffi, ct, tree):
    _, args, variadic, result = tree
    # `ellipsis` is also true of a type libffi cannot describe (a complex
    # result or argument): only a variadic one must say so.
    return ((ct.ellipsis or not variadic) and matches(ffi, ct.result, result) and len(ct.args) == len(args)
            and all(matches(ffi, a, t) for a, t in zip(ct.args, args)))
