"""version_compare, check_dep and upstream_version on pairs of versions (one
a line), with the algebra they must keep: the comparison is antisymmetric
and reflexive, and check_dep agrees with it for every relation."""

import apt_pkg
from fuzz import Mismatch, Target
import _apt

RELATIONS = {"<": lambda c: c < 0, "<<": lambda c: c < 0, "<=": lambda c: c <= 0, "=": lambda c: c == 0,
             ">=": lambda c: c >= 0, ">": lambda c: c > 0, ">>": lambda c: c > 0}


def sign(n):
    return (n > 0) - (n < 0)


def split(data):
    a, _, b = data.partition(b"\n")
    return a, b


def run(data):
    a, b = split(data)
    ab = apt_pkg.version_compare(a, b)
    if sign(apt_pkg.version_compare(b, a)) != -sign(ab):
        raise Mismatch("version_compare is not antisymmetric")
    if apt_pkg.version_compare(a, a) != 0:
        raise Mismatch("version_compare(a, a) is not 0")
    # An empty version on either side is the library's special case (no
    # version required, no version there), not a comparison.
    if b"\0" not in data and a and b:
        ta, tb = a.decode("utf-8", "replace"), b.decode("utf-8", "replace")
        c = apt_pkg.version_compare(ta, tb)
        for op, holds in RELATIONS.items():
            if apt_pkg.check_dep(ta, op, tb) != holds(c):
                raise Mismatch(f"check_dep {op} disagrees with version_compare")
        apt_pkg.upstream_version(ta)
    return sign(ab)


def generate(rng):
    return f"{_apt.version(rng)}\n{_apt.version(rng)}".encode()


def describe(data):
    a, b = split(data)
    return (f"import apt_pkg\napt_pkg.init()\na, b = {a!r}, {b!r}\n"
            "print(apt_pkg.version_compare(a, b), apt_pkg.version_compare(b, a))")


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 16, describe=describe)
