"""parse_depends: binary dependency fields (Depends, Pre-Depends, Provides...)
with version relations, alternatives and architecture qualifiers."""

import apt_pkg
from fuzz import Target
import _apt


def run(data):
    result = apt_pkg.parse_depends(data)
    apt_pkg.parse_depends(data, False)
    apt_pkg.parse_depends(data, True, "armhf")
    return min(len(result), 4), min(max(map(len, result), default=0), 4)


def generate(rng):
    return _apt.depends_field(rng, source=rng.random() < 0.2).encode()


def describe(data):
    return f"import apt_pkg\napt_pkg.init()\napt_pkg.parse_depends({data!r})"


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 17, describe=describe)
