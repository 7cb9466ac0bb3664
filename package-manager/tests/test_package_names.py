"""Package.name as each Cache keeps it: one str per package of that cache,
made on its first read, whatever reached the package; and the attribute
look-up of the cache's views."""

import gc

import pytest

from apt_private_root import Archive, package


def names_by_id(cache):
    return {pkg.id: pkg.name for pkg in cache.packages}


def walked_names(cache):
    """(id, name) of every package and every dependency target, as a walk
    reads them."""
    seen = []
    for pkg in cache.packages:
        seen.append((pkg.id, pkg.name))
        for ver in pkg.version_list:
            for groups in ver.depends_list.values():
                for group in groups:
                    for dep in group:
                        target = dep.target_pkg
                        seen.append((target.id, target.name))
    return seen


@pytest.fixture(scope="module")
def two_roots(make_root):
    """Two systems whose packages share IDs and no names."""
    first = make_root("names-first", [Archive("stable", [
        package("alpha", "1.0", depends="beta, gamma | delta"), package("beta", "1.0"),
        package("gamma", "1.0", depends="alpha")])])
    second = make_root("names-second", [Archive("stable", [
        package("one", "1.0", depends="two"), package("two", "1.0", depends="three | one"),
        package("three", "1.0"), package("four", "1.0")])])
    return first, second


def test_two_caches_at_once_keep_their_own_names(open_root, two_roots):
    first, second = (open_root(root) for root in two_roots)
    expected = [{pkg.id: pkg.get_fullname().rsplit(":", 1)[0] for pkg in cache.packages} for cache in (first, second)]
    assert set(expected[0].values()) >= {"alpha", "beta", "gamma", "delta"}
    assert set(expected[1].values()) >= {"one", "two", "three", "four"}
    assert set(expected[0]) & set(expected[1])  # IDs the two caches share
    # Read in turns, each read filling the names of one cache or the other.
    for _ in range(2):
        for cache, by_id in zip((first, second), expected):
            assert all(by_id[i] == name for i, name in walked_names(cache))
            assert names_by_id(cache) == by_id
    assert first["alpha"].name == "alpha" and second["one"].name == "one"
    with pytest.raises(KeyError):
        first["one"]


def test_a_name_read_after_its_cache_is_dropped_and_another_opened(open_root, two_roots):
    first = open_root(two_roots[0])
    alpha = first["alpha"]
    target = alpha.version_list[0].depends_list["Depends"][0][0].target_pkg
    assert (alpha.name, target.name) == ("alpha", "beta")
    del first
    gc.collect()
    # The packages keep their cache, and with it its names.
    assert (alpha.name, target.name) == ("alpha", "beta")
    second = open_root(two_roots[1])
    same_id = next(pkg for pkg in second.packages if pkg.id == alpha.id)
    assert same_id.name != "alpha"
    assert same_id.name == same_id.get_fullname().rsplit(":", 1)[0]
    assert alpha.name == "alpha"


def test_packages_reached_other_ways_have_the_same_names(apt_pkg, cache):
    depcache = apt_pkg.DepCache(cache)
    pkg = next(p for p in cache.packages if p.has_versions and depcache.get_candidate_ver(p))
    # A candidate version is owned by its package, and so is its parent.
    parent = depcache.get_candidate_ver(pkg).parent_pkg
    group_member = apt_pkg.Group(cache, pkg.name)[0]
    assert parent.name == group_member.name == pkg.name == cache[pkg.name].name
    assert pkg.name is cache[pkg.name].name


def test_names_agree_with_the_full_names(cache):
    for pkg in cache.packages:
        assert pkg.get_fullname() == f"{pkg.name}:{pkg.architecture}"


def test_attributes_of_the_views(cache):
    pkg = cache["apt"]
    ver = pkg.version_list[0]
    dep = next(d for groups in ver.depends_list.values() for g in groups for d in g)
    # Names made at run time are not the interned ones the interpreter passes.
    name = "".join(["na", "me"])
    assert getattr(pkg, name) == pkg.name == "apt"
    assert getattr(ver, "ver_" + "str") == ver.ver_str
    assert getattr(dep, "target_" + "pkg").name == dep.target_pkg.name
    assert type(pkg).__name__ == "Package" and pkg.__class__ is type(pkg)
    assert "name" in dir(pkg) and hasattr(dep, "all_targets") and callable(ver.__lt__)
    for view, kind in ((pkg, "Package"), (ver, "Version"), (dep, "Dependency")):
        with pytest.raises(AttributeError, match=f"^'apt_pkg.{kind}' object has no attribute 'nope'$"):
            view.nope
        with pytest.raises(AttributeError):
            view.name = "x"
        with pytest.raises(TypeError):
            getattr(view, 1)
