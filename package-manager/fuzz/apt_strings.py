"""The string utilities (quoting, URIs, domain lists, booleans, sizes, times)
on two arguments, one a line, with the round trips that must hold."""

import re

import apt_pkg
from fuzz import Mismatch, Target
import _apt

NUMBER = re.compile(rb"\s*(-?\d{1,25})\s*$")
# Dates with four-digit years, the range the RFC 1123 form can carry.
DATE_RANGE = range(0, 253402300800)


def run(data):
    x, _, y = data.partition(b"\n")
    apt_pkg.base64_encode(data.replace(b"\0", b""))
    sx = x.decode("utf-8", "replace").replace("\0", "")
    sy = y.decode("utf-8", "replace").replace("\0", "")
    quoted = apt_pkg.quote_string(sx, sy)
    if apt_pkg.dequote_string(quoted) != sx:
        raise Mismatch("dequote_string does not undo quote_string")
    try:
        apt_pkg.dequote_string(sx)
    except UnicodeDecodeError:
        pass
    apt_pkg.uri_to_filename(sx)
    apt_pkg.check_domain_list(sx, sy)
    apt_pkg.string_to_bool(sx)
    apt_pkg.str_to_time(sx)
    m = NUMBER.match(x)
    if m:
        n = int(m.group(1))
        for call in (apt_pkg.size_to_str, apt_pkg.time_to_str, apt_pkg.time_rfc1123):
            try:
                call(n)
            except OverflowError:
                pass
        if n in DATE_RANGE and apt_pkg.str_to_time(apt_pkg.time_rfc1123(n)) != n:
            raise Mismatch("str_to_time does not undo time_rfc1123")
    return None


def generate(rng):
    pick = rng.random()
    if pick < 0.3:
        return str(rng.choice([0, -1, 1, 86399, 2**31, 2**63, 10**12, rng.randrange(2**40)])).encode()
    if pick < 0.6:
        host = ".".join(rng.choice(["deb", "debian", "org", "example", "", "*"]) for _ in range(3))
        return f"{host}\n{host},.org, example.com".encode()
    return (rng.choice(["http://deb.debian.org/debian/dists/x", "yes", "no", "%41%zz%", "a b",
                        "Sun, 06 Nov 1994 08:49:37 GMT", "é ü", "~user:pass@host"])
            + "\n" + rng.choice(["", "/", "%", ":~"])).encode()


def describe(data):
    x, _, y = data.partition(b"\n")
    return (f"import apt_pkg\napt_pkg.init()\nx, y = {x!r}.decode(), {y!r}.decode()\n"
            "apt_pkg.dequote_string(apt_pkg.quote_string(x, y))")


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 15, describe=describe,
                expected=(ValueError, TypeError, OverflowError))
