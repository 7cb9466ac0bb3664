"""apt_pkg when memory runs out on a path whose errors it translates: every
failed allocation ends in MemoryError, never in the exception that stands for
the caller's mistake."""

from alloc_sweep import CONFIGURED, fixture_root
from allocfail import Sweep

# A name that is not ASCII makes the interpreter allocate its UTF-8 form; the
# look-up took any failure there for a key of the wrong kind (TypeError).
LOOKUPS = Sweep("apt-lookups", setup=fixture_root,
                prepare=CONFIGURED + "import apt_pkg\napt_pkg.init()\ncache = apt_pkg.Cache(progress=None)",
                body="""
    for key in ("w\\u00e9b", ("w\\u00e9b", "amd64")):
        try:
            cache[key]
        except KeyError:
            pass
        assert ("w\\u00e9b" in cache) is False
""")


def test_lookups_out_of_memory_are_memory_error(sweep_allocations):
    result = sweep_allocations(LOOKUPS)
    assert not result.findings, result.describe(result.findings)
    assert [(o.n, o.detail) for o in result.outcomes if o.kind == "exception"] == []
    assert result.tally().get("memory-error", 0) > 0
