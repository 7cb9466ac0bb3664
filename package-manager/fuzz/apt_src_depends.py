"""parse_src_depends: build-dependency fields with architecture and
restriction lists, as they appear in Sources stanzas (its own target: the
source form walks lists the binary form never sees)."""

import random

import apt_pkg
from fuzz import Target
import _apt

ARCHES = ("", "amd64", "armhf", "hurd-i386")


def run(data):
    result = apt_pkg.parse_src_depends(data)
    # Architecture lists are evaluated against the architecture given.
    apt_pkg.parse_src_depends(data, False, ARCHES[len(data) % len(ARCHES)])
    return min(len(result), 4), min(max(map(len, result), default=0), 4)


def generate(rng):
    return _apt.depends_field(rng, source=True).encode()


def describe(data):
    return f"import apt_pkg\napt_pkg.init()\napt_pkg.parse_src_depends({data!r})"


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 17, describe=describe,
                expected=(ValueError, TypeError))
