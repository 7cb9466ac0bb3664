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


# pkgDepCache::Init frees its state tables before it allocates new ones and
# sweeps them as its action group ends: a failed allocation there swept freed
# memory and left the cache to free it again (the process crashed later, in
# the collector or at exit).
REINIT = """
    depcache.init()
    depcache.inst_count, depcache.keep_count
    depcache.mark_install(cache["web"])
    del depcache
    import gc
    gc.collect()
"""


def test_a_failed_init_leaves_the_cache_usable(sweep_allocations, declared_sweeps):
    cache_path = declared_sweeps["apt-cache"]
    sweep = dataclasses.replace(cache_path, name="apt-reinit", body=REINIT,
                                prepare=cache_path.prepare + "\ncache = apt_pkg.Cache(progress=None)\n"
                                "depcache = apt_pkg.DepCache(cache)\n")
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
    # libapt-pkg's own ends (a failed allocation in its error list, which
    # may not throw, terminates) are its own; none is a crash.
    assert "crash" not in result.tally()
    assert result.tally().get("memory-error", 0) > 0
