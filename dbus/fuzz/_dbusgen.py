"""Random D-Bus type trees, values that match them (and values that do not),
and the plain form a value and what was read back are compared in.

An append input is a signature line, then the bytes the values are drawn
from: the structure is the signature's, the choices the bytes', so that a
byte-level mutation of either part still gives a well-formed test."""

import ctypes
import ctypes.util
import math

import _relaycore as r
from fuzz import Choices

BASIC = "ybnqiuxtdsog"
INT_RANGES = {"y": (0, 255), "n": (-2**15, 2**15 - 1), "q": (0, 2**16 - 1), "i": (-2**31, 2**31 - 1),
              "u": (0, 2**32 - 1), "x": (-2**63, 2**63 - 1), "t": (0, 2**64 - 1)}
WRAPPERS = {"y": r.Byte, "b": r.Boolean, "n": r.Int16, "q": r.UInt16, "i": r.Int32, "u": r.UInt32,
            "x": r.Int64, "t": r.UInt64, "d": r.Double, "s": r.String, "o": r.ObjectPath, "g": r.Signature}
STRINGS = ["", "a", "héllo", "日本語", "e\u0301", "\U0001F600", "x" * 300, "tab\tnl\n", "\u2028", "\ufeff"]
BAD_STRINGS = ["\ud800", "a\0b", b"\xff\xfe", b"\xc0\x80", "\udfff\ud800", b"a\0"]
PATHS = ["/", "/a", "/a/b_1/C", "/" + "x/" * 50 + "y"]
BAD_PATHS = ["", "a", "//", "/a/", "/a-b", "/a//b", "/\u00e9"]
SIGNATURES = ["", "i", "a{sv}", "(ii)", "aai", "v", "a(sa{ss})"]
BAD_SIGNATURES = ["a", "(", "{sv}", "a{vs}", "()", "a" * 40 + "i", "z", "(" * 40 + "i" + ")" * 40]


# ---- type trees ----

def random_signature(rng, depth=0):
    """One complete type."""
    roll = rng.random()
    if depth > 4 or roll < 0.55:
        return rng.choice(BASIC + "v")
    if roll < 0.75:
        return "a" + random_signature(rng, depth + 1)
    if roll < 0.87:
        return "a{" + rng.choice(BASIC) + random_signature(rng, depth + 1) + "}"
    return "(" + "".join(random_signature(rng, depth + 1) for _ in range(rng.randint(1, 4))) + ")"


def parse(signature):
    """The list of type trees of a signature, or None when it is not one:
    a tree is a code, ('a', tree), ('{', key, value) or ('(', [trees])."""
    trees = []
    pos = 0

    def one(depth):
        nonlocal pos
        if pos >= len(signature) or depth > 64:
            raise ValueError
        c = signature[pos]
        pos += 1
        if c in BASIC or c in "vh":
            return c
        if c == "a":
            if pos < len(signature) and signature[pos] == "{":
                pos += 1
                key = one(depth + 1)
                if not isinstance(key, str) or key not in BASIC + "h":
                    raise ValueError
                value = one(depth + 1)
                if pos >= len(signature) or signature[pos] != "}":
                    raise ValueError
                pos += 1
                return ("{", key, value)
            return ("a", one(depth + 1))
        if c == "(":
            fields = []
            while pos < len(signature) and signature[pos] != ")":
                fields.append(one(depth + 1))
            if pos >= len(signature) or not fields:
                raise ValueError
            pos += 1
            return ("(", fields)
        raise ValueError

    try:
        while pos < len(signature):
            trees.append(one(0))
    except (ValueError, RecursionError):
        return None
    return trees


def text_of(tree):
    if isinstance(tree, str):
        return tree
    if tree[0] == "a":
        return "a" + text_of(tree[1])
    if tree[0] == "{":
        return "a{" + text_of(tree[1]) + text_of(tree[2]) + "}"
    return "(" + "".join(text_of(t) for t in tree[1]) + ")"


# ---- values ----

class Values:
    """Values for type trees, drawn from an input's bytes; one value in
    about twenty does not match its type."""

    def __init__(self, data):
        self.c = Choices(data)
        self.mismatched = False

    def for_tree(self, tree, depth=0):
        c = self.c
        if c.chance(5):
            self.mismatched = True
            return self.mismatch(tree)
        value = self.matching(tree, depth)
        code = tree if isinstance(tree, str) else None
        if code in WRAPPERS and c.chance(25):
            try:
                return WRAPPERS[code](value, variant_level=c.below(3))
            except (TypeError, ValueError, OverflowError, UnicodeError):
                return value
        return value

    def matching(self, tree, depth):
        c = self.c
        if isinstance(tree, str):
            if tree in INT_RANGES:
                low, high = INT_RANGES[tree]
                pick = c.below(6)
                if pick == 0:
                    return low
                if pick == 1:
                    return high
                if tree == "y" and pick == 2:
                    return bytes([c.byte()])
                return low + (c.byte() | c.byte() << 8 | c.byte() << 16) % (high - low + 1)
            if tree == "b":
                return c.pick([True, False, 0, 1, 7])
            if tree == "d":
                return c.pick([0.0, -0.0, 1.5, -1e308, 1e-320, math.inf, -math.inf, 3, 2**53 + 1])
            if tree == "s":
                return c.pick(STRINGS + ["a" * c.below(70000)])
            if tree == "o":
                return c.pick(PATHS)
            if tree == "g":
                return c.pick(SIGNATURES)
            if tree == "v":
                return self.any_value(depth)
            # A Unix descriptor reads back as a new descriptor: nothing to
            # compare.
            self.mismatched = True
            return 0
        if tree[0] == "a":
            if tree[1] == "y" and c.chance(40):
                return c.take(c.below(40))
            items = [self.for_tree(tree[1], depth + 1) for _ in range(c.below(4) if depth < 6 else 0)]
            if c.chance(15):
                return r.Array(items, signature=text_of(tree[1]))
            return items
        if tree[0] == "{":
            result = {}
            for _ in range(c.below(4) if depth < 6 else 0):
                try:
                    result[self.for_tree(tree[1], depth + 1)] = self.for_tree(tree[2], depth + 1)
                except TypeError:  # an unhashable mismatched key
                    pass
            if c.chance(15):
                return r.Dictionary(result, signature=text_of(tree[1]) + text_of(tree[2]))
            return result
        fields = tuple(self.for_tree(t, depth + 1) for t in tree[1])
        if c.chance(15):
            return r.Struct(fields, signature=None)
        return fields

    def mismatch(self, tree):
        c = self.c
        code = tree if isinstance(tree, str) else tree[0]
        if code in INT_RANGES:
            low, high = INT_RANGES[code]
            return c.pick([low - 1, high + 1, 2**64, -2**64, 1.5, "1", None, b"ab"])
        if code == "s":
            return c.pick(BAD_STRINGS + [5, None])
        if code == "o":
            return c.pick(BAD_PATHS + [r.ObjectPath("/ok")])
        if code == "g":
            return c.pick(BAD_SIGNATURES)
        if code == "d":
            return c.pick(["1.0", 10**400, None, math.nan])
        if code in ("a", "{"):
            return c.pick([5, "text", {1: 2}, [1, "mixed"], (), None])
        if code == "(":
            return c.pick([(), (1,), [1, 2], (1, 2, 3, 4, 5, 6), 5])
        return c.pick([object(), [], {}, None, b"\xff"])

    def any_value(self, depth):
        """A value for a variant: any type, its signature guessed."""
        c = self.c
        if depth > 4:
            return c.pick([1, "x", 2.5, True])
        pick = c.below(10)
        if pick < 6:
            tree = c.pick(list(BASIC))
        elif pick < 8:
            tree = ("a", c.pick(list("isv")))
        elif pick < 9:
            tree = ("{", "s", "v")
        else:
            tree = ("(", [c.pick(list(BASIC)), "v"])
        value = self.matching(tree, depth + 1)
        if isinstance(value, bytes):  # a lone bytes value guesses as a string
            value = value[0] if value else 0
        # A guess looks at one item: a list or dict of variants says so, or
        # its other items would be converted to the first one's type.
        if tree == ("a", "v") and type(value) is list:
            value = r.Array(value, signature="v")
        elif tree == ("{", "s", "v") and type(value) is dict:
            value = r.Dictionary(value, signature="sv")
        code = tree if isinstance(tree, str) else None
        if code in WRAPPERS:
            try:
                return WRAPPERS[code](value, variant_level=c.below(3))
            except (TypeError, ValueError, OverflowError, UnicodeError):
                return value
        return value


# ---- comparison ----

def plain(value, tree=None):
    """The value as plain Python data, following the type tree where there is
    one (bytes for 'ay' and 'y' read as integers, 's' bytes as text, ...)."""
    if isinstance(value, (bool, r.Boolean)) or tree == "b":
        return ("bool", bool(value))
    if tree == "y" and isinstance(value, bytes):
        return ("int", value[0])
    if isinstance(value, float) or tree == "d":
        return ("float", repr(float(value)))
    if isinstance(value, int):
        return ("int", int(value))
    if isinstance(value, (bytes, bytearray)):
        # Without a signature bytes guess as a string, as under 's'.
        if tree == "s" or (tree is None and not isinstance(value, r.ByteArray)):
            return ("str", value.decode("utf-8", "surrogateescape"))
        return ("list", [("int", b) for b in value])
    if isinstance(value, str):
        return ("str", str(value))
    if isinstance(value, dict):
        kt, vt = (tree[1], tree[2]) if isinstance(tree, tuple) and tree[0] == "{" else (None, None)
        # Keys that convert to one D-Bus value (2**53 and 2**53 + 1 as
        # doubles) are one entry read back: the last one written.
        entries = {repr(plain(k, kt)): plain(v, vt) for k, v in value.items()}
        return ("dict", sorted(entries.items()))
    if isinstance(value, tuple):
        fields = tree[1] if isinstance(tree, tuple) and tree[0] == "(" else [None] * len(value)
        return ("struct", [plain(v, t) for v, t in zip(value, fields)])
    if isinstance(value, list):
        item = tree[1] if isinstance(tree, tuple) and tree[0] == "a" else None
        return ("list", [plain(v, item) for v in value])
    return ("other", repr(value))


def render(value):
    """A Python expression that rebuilds the value (for reproducers)."""
    if isinstance(value, r.Struct):
        return f"r.Struct({render(tuple(value))}, signature={value.signature!r})"
    if isinstance(value, r.Array):
        return f"r.Array({render(list(value))}, signature={str(value.signature)!r})"
    if isinstance(value, r.Dictionary):
        return f"r.Dictionary({render(dict(value))}, signature={str(value.signature)!r})"
    for code, wrapper in WRAPPERS.items():
        if type(value) is wrapper:
            base = next((t for t in (str, bytes, float, int) if isinstance(value, t)), int)
            return f"r.{wrapper.__name__}({base(value)!r}, variant_level={value.variant_level})"
    if isinstance(value, list):
        return "[" + ", ".join(render(v) for v in value) + "]"
    if isinstance(value, tuple):
        return "(" + "".join(render(v) + ", " for v in value) + ")"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{render(k)}: {render(v)}" for k, v in value.items()) + "}"
    if isinstance(value, float) and not math.isfinite(value):
        return f"float({str(value)!r})"
    if type(value) in (str, bytes) and len(value) > 40 and value == value[:1] * len(value):
        return f"{value[:1]!r} * {len(value)}"
    if type(value) is object:
        return "object()"
    return repr(value)


# ---- libdbus's own checks, the oracle of the name and signature checks ----

class LibDBus:
    def __init__(self):
        name = ctypes.util.find_library("dbus-1") or "libdbus-1.so.3"
        self.lib = ctypes.CDLL(name)
        for fn in ("dbus_validate_path", "dbus_validate_interface", "dbus_validate_member",
                   "dbus_validate_error_name", "dbus_validate_bus_name", "dbus_validate_utf8"):
            f = getattr(self.lib, fn)
            f.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
            f.restype = ctypes.c_uint
        for fn in ("dbus_signature_validate", "dbus_signature_validate_single"):
            f = getattr(self.lib, fn)
            f.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
            f.restype = ctypes.c_uint

    def check(self, function, text):
        return bool(getattr(self.lib, function)(text.encode("utf-8", "surrogatepass"), None))
