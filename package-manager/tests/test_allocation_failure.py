"""apt_pkg when memory runs out on a path whose errors it translates: every
failed allocation ends in MemoryError, never in the exception that stands for
the caller's mistake."""

import dataclasses

# A name that is not ASCII makes the interpreter allocate its UTF-8 form; the
# look-up took any failure there for a key of the wrong kind (TypeError).
LOOKUPS = """
    for key in ("w\\u00e9b", ("w\\u00e9b", "amd64")):
        try:
            cache[key]
        except KeyError:
            pass
        assert ("w\\u00e9b" in cache) is False
"""


def test_lookups_out_of_memory_are_memory_error(sweep_allocations, declared_sweeps):
    cache_path = declared_sweeps["apt-cache"]  # its fixture root and configuration
    sweep = dataclasses.replace(cache_path, name="apt-lookups", body=LOOKUPS,
                                prepare=cache_path.prepare + "\ncache = apt_pkg.Cache(progress=None)\n")
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
    assert [(o.n, o.detail) for o in result.outcomes if o.kind == "exception"] == []
    assert result.tally().get("memory-error", 0) > 0
