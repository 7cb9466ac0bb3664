"""Configuration text in both syntaxes (the option file and the sectional
one), read into a fresh tree, walked, dumped and the dump read back, which
must give the same tree."""

import re

import apt_pkg
from fuzz import KnownHang, Mismatch, Target
import _apt

_path = None

# What the library's dump() writes back unquoted: a key of other characters
# (a '/' may start a comment), or a value holding a quote or a line break,
# reads back as another tree. The reader decodes %xx escapes in values, and
# the dump writes what they gave raw: a NUL the reader then takes for the end
# of the text ("Extra junk at end of file"), other control characters it
# reads as something else, a '%' it decodes a second time. And the library reads a file through a 4 KiB
# line buffer: a longer line is parsed in pieces, which judges quotes and
# what follows them per piece, and a line of 4095 bytes with its newline is
# dropped whole.
SAFE_KEY = re.compile(r"[A-Za-z0-9_.+-]+(?:::[A-Za-z0-9_.+-]+)*(?:::)?")
UNSAFE_VALUE = re.compile(r'["\\%\x00-\x1f\x7f]')
LONG_LINE = 4000
COLON_SCOPE = re.compile(rb'(?<![A-Za-z0-9_.+/:-])(?:"")?\s*:+\s*\{')

KNOWN_HANGS = [
    KnownHang(
        "#include of a directory or device",
        "libapt-pkg opens whatever path an #include (or #clear-free include) directive names and "
        "reads it to the end: a directory, a FIFO or a device such as /dev/zero makes the read wait "
        "or run forever, inside the library, before any option is parsed",
        re.compile(rb"#\s*include", re.I).search),
    KnownHang(
        "thousands of levels of keys",
        "every '::' level of a key is a tree node whose full name repeats the path above it, so n "
        "levels make n full names of up to n parts: keys() over such a tree is quadratic in time and "
        "memory by the library's design",
        lambda data: data.count(b"::") + data.count(b"{") > 2000),
    KnownHang(
        "hundreds of scopes named by colons alone",
        "a scope whose name is nothing but colons (':{', '\"\":{', ': {') names no level of its own, "
        "and the library's parser files what follows it again under every scope above: n such "
        "scopes make a tree of about n*n/2 nodes with names up to n levels long, so keys() and "
        "find() over a few kilobytes of text take minutes",
        lambda data: len(COLON_SCOPE.findall(data)) > 200),
]


def tree(cnf):
    return [(key, cnf.find(key)) for key in cnf.keys()]


def run(data):
    global _path
    if _path is None:
        _path = _apt.scratch_file("conf")
    with open(_path, "wb") as f:
        f.write(data)
    cnf = apt_pkg.Configuration()
    isc = data[:1] == b"\x01"
    read = apt_pkg.read_config_file_isc if isc else apt_pkg.read_config_file
    try:
        read(cnf, _path)
    except apt_pkg.Error:
        return "refused"
    before = tree(cnf)
    for key, _ in before[:50]:
        cnf.value_list(key)
        cnf.list(key)
        cnf.find_b(key)
        cnf.find_i(key)
        cnf.exists(key)
        cnf.subtree(key).keys()
    dump = cnf.dump()
    if not isc and max(map(len, data.split(b"\n"))) < LONG_LINE and max(
            map(len, dump.split("\n"))) < LONG_LINE and all(
            SAFE_KEY.fullmatch(k) and not UNSAFE_VALUE.search(v) for k, v in before):
        with open(_path, "w") as f:
            f.write(dump)
        again = apt_pkg.Configuration()
        try:
            apt_pkg.read_config_file(again, _path)
        except apt_pkg.Error:
            raise Mismatch("the dump of a tree that was read is refused") from None
        if tree(again) != before:
            raise Mismatch("the dump read back is another tree")
    return min(len(before), 4)


WORDS = ["APT", "Dir", "Cache", "Acquire::http::Proxy", "Debug", "List", "a::b::c", "x", "DPkg::Pre-Invoke",
         "Unattended-Upgrade::Allowed-Origins", "Binary::apt", "quote\"d", "sp ace"]
VALUES = ['"value"', '"a b"', "true", "0", '"/var/lib"', '""', '"::"', '"{"', "1234567890123456789",
          '"é"', '"a\\"b"']


def option(rng, depth):
    key = rng.choice(WORDS)
    if depth < 3 and rng.random() < 0.3:
        body = " ".join(option(rng, depth + 1) for _ in range(rng.randint(0, 3)))
        return f"{key} {{ {body} }};"
    if rng.random() < 0.15:
        items = " ".join(f"{rng.choice(VALUES)};" for _ in range(rng.randint(0, 3)))
        return f"{key} {{ {items} }};"
    if rng.random() < 0.1:
        return f"#clear {key};"
    return f"{key} {rng.choice(VALUES)};"


def generate(rng):
    lines = [option(rng, 0) for _ in range(rng.randint(1, 6))]
    if rng.random() < 0.2:
        lines.insert(rng.randrange(len(lines) + 1), rng.choice(["// comment", "/* block */", "# hash"]))
    text = "\n".join(lines).encode()
    return (b"\x01" + text) if rng.random() < 0.2 else text


def describe(data):
    return ("import apt_pkg\napt_pkg.init()\nopen('/tmp/c.conf', 'wb').write(" + repr(data) + ")\n"
            "cnf = apt_pkg.Configuration()\napt_pkg.read_config_file(cnf, '/tmp/c.conf')\nprint(cnf.dump())")


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 16, describe=describe,
                known_hangs=KNOWN_HANGS, expected=(ValueError, TypeError, KeyError, apt_pkg.Error))
