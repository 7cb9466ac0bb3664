"""The package cache and its records, checked against the C++ walker and
the machine's own tools."""

import gc
import weakref

import pytest


@pytest.fixture(scope="module")
def walker_cache_lines(run_tool, walker):
    """What `apt_walker cache` prints, read once for the tests that need it."""
    return run_tool(walker, "cache").stdout.splitlines()


def walker_graph(lines):
    """counts, then per package its line and per version its line with the
    sorted dependency lines (the walker prints dependencies in cache order)."""
    counts = tuple(map(int, lines[0].split()[1:]))
    graph = []
    for line in lines[1:]:
        kind = line[0]
        if kind == "P":
            graph.append([line, []])
        elif kind == "V":
            graph[-1][1].append([line, []])
        else:
            graph[-1][1][-1][1].append(line)
    for _, versions in graph:
        for version in versions:
            version[1].sort()
    return counts, graph


def dash(text):
    return text or "-"


def python_graph(cache):
    graph = []
    for pkg in cache.packages:
        current = pkg.current_ver
        versions = []
        for ver in pkg.version_list:
            deps = []
            for groups in ver.depends_list.values():
                for group in groups:
                    for dep in group:
                        target = dep.target_pkg
                        deps.append(f"D {dep.dep_type_untranslated} {target.name}:{target.architecture} "
                                    f"{dash(dep.comp_type)} {dash(dep.target_ver)}")
            deps.sort()
            versions.append([f"V {ver.ver_str} {ver.arch} {ver.id}", deps])
        graph.append([f"P {pkg.name} {pkg.architecture} {pkg.id} {current.ver_str if current else '-'}",
                      versions])
    return graph


def test_counts_equal_the_walkers(cache, run_tool, walker):
    out = run_tool(walker, "open").stdout.split()
    expected = tuple(map(int, out[1:]))
    assert (cache.package_count, cache.version_count, cache.depends_count, cache.group_count,
            cache.package_file_count, cache.ver_file_count, cache.provides_count) == expected
    assert len(cache) == len(cache.packages) == cache.package_count
    assert len(cache.groups) == cache.group_count
    assert len(cache.file_list) == cache.package_file_count


def test_walking_the_cache_gives_the_walkers_graph(cache, walker_cache_lines):
    counts, expected = walker_graph(walker_cache_lines)
    assert python_graph(cache) == expected


def test_current_versions_agree_with_dpkg_query(cache, run_tool):
    out = run_tool("dpkg-query", "-W", "-f=${Package} ${Architecture} ${Version} ${db:Status-Status}\n").stdout
    checked = 0
    for line in out.splitlines():
        name, arch, version, status = line.split(" ")
        pkg = cache[name, arch]
        if status == "installed":
            assert pkg.current_ver is not None, name
            assert pkg.current_ver.ver_str == version, name
            assert pkg.current_state == 6
            checked += 1
        elif status == "not-installed":
            assert pkg.current_ver is None
    assert checked > 50


def test_versions_agree_with_apt_cache_show(cache, run_tool):
    out = run_tool("apt-cache", "show", "--no-all-versions", "apt").stdout
    fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line and not line.startswith(" "))
    candidates = {v.ver_str: v for v in cache["apt"].version_list}
    ver = candidates[fields["Version"]]
    assert ver.section == fields["Section"]
    assert ver.priority_str == fields["Priority"]
    assert ver.size == int(fields["Size"])
    assert ver.installed_size == int(fields["Installed-Size"]) * 1024
    assert ver.translated_description.md5 == fields["Description-md5"]
    assert ver.parent_pkg.name == "apt"
    assert ver.arch == fields["Architecture"]


def test_installed_version_agrees_with_apt_cache_policy(cache, run_tool):
    out = run_tool("apt-cache", "policy", "dpkg").stdout
    installed = next(l.split(":", 1)[1].strip() for l in out.splitlines() if l.strip().startswith("Installed:"))
    assert cache["dpkg"].current_ver.ver_str == installed


def test_lookups(cache, apt_pkg):
    arch = apt_pkg.get_architectures()[0]
    pkg = cache["apt"]
    assert cache[f"apt:{arch}"].id == pkg.id == cache["apt", arch].id
    assert "apt" in cache
    assert ("apt", arch) in cache
    assert 1 not in cache
    assert ("apt",) not in cache
    for key in (1, ("apt",), ("a", "b", "c"), None):
        with pytest.raises(TypeError, match="^Expected a string or a pair of strings$"):
            cache[key]
    with pytest.raises(KeyError) as info:
        cache["no-such-package-here"]
    assert info.value.args == ("no-such-package-here",)
    assert repr(pkg) == f"<apt_pkg.Package object: name:'apt' id:{pkg.id}>"
    assert pkg.get_fullname() == f"apt:{arch}"
    assert pkg.get_fullname(pretty=True) == "apt"


def test_package_list_indexing(cache):
    packages = cache.packages
    with pytest.raises(IndexError):
        packages[len(cache)]
    last = packages[-1]
    assert packages[len(cache) - 1].id == last.id
    assert packages[0].id == next(iter(cache.packages)).id  # going back restarts the walk
    groups = cache.groups
    assert groups[len(groups) - 1][0].name
    assert groups[0][0].name


def test_groups(cache, apt_pkg):
    arch = apt_pkg.get_architectures()[0]
    group = apt_pkg.Group(cache, "apt")
    assert group[0].name == "apt"
    with pytest.raises(IndexError, match="^Out of range: -1$"):
        group[-1]
    members = list(group)
    with pytest.raises(IndexError, match=f"^Out of range: {len(members) + 3}$"):
        group[len(members) + 3]
    assert group.find_package(arch).id == cache["apt"].id
    assert group.find_package("no-such-arch") is None
    assert group.find_preferred_package().id == cache["apt"].id
    assert group.find_preferred_package(prefer_non_virtual=False) is not None
    with pytest.raises(KeyError):
        apt_pkg.Group(cache, "no-such-group-here")
    with pytest.raises(TypeError):
        apt_pkg.Group("cache", "apt")


def test_package_outlives_its_cache(apt_pkg):
    own = apt_pkg.Cache(progress=None)
    pkg = own["dpkg"]
    deps = pkg.rev_depends_list
    files = own.file_list
    del own
    gc.collect()
    assert pkg.name == "dpkg"
    assert pkg.current_ver.ver_str
    assert len(deps) > 0
    assert deps[0].parent_pkg.name
    assert all(f.filename for f in files)


def test_subclass_reference_cycles_are_collected(apt_pkg):
    class MyCache(apt_pkg.Cache):
        pass

    cache = MyCache(progress=None)
    assert isinstance(cache, apt_pkg.Cache)
    assert type(cache) is MyCache
    cache.me = cache
    cache.pkg = cache["apt"]
    cache.pkg_list = [cache.packages, cache.groups, cache.pkg.version_list]
    ref = weakref.ref(cache)
    del cache
    gc.collect()
    assert ref() is None


def test_version_comparisons(cache):
    v = cache["apt"].current_ver
    same = cache["apt"].version_list
    assert v == next(x for x in same if x.ver_str == v.ver_str)
    # The version list runs newest first.
    for newer, older in zip(same, same[1:]):
        assert newer >= older
        assert older <= newer
        assert not newer < older
    with pytest.raises(TypeError):
        v < "1.0"
    assert (v == "1.0") is False
    assert v != "1.0"
    with pytest.raises(TypeError):
        hash(v)
    # Different packages with equal version strings are equal.
    other = next(p.current_ver for p in cache.packages
                 if p.current_ver and p.name != "apt" and p.current_ver.ver_str == v.ver_str)
    assert other == v


def test_dependency_attributes(cache, apt_pkg):
    ver = cache["apt"].current_ver
    deps = ver.depends_list
    dep = deps["Depends"][0][0]
    assert dep.parent_ver == ver
    assert dep.parent_pkg.name == "apt"
    assert dep.dep_type_untranslated == "Depends"
    assert dep.dep_type_enum == apt_pkg.Dependency.TYPE_DEPENDS
    assert dep.dep_type == "Depends"
    versioned = next(d for groups in deps.values() for g in groups for d in g if d.target_ver)
    assert versioned.comp_type in ("<", "<=", "=", ">=", ">")
    assert versioned.comp_type_deb in ("<<", "<=", "=", ">=", ">>")
    assert repr(versioned) == (f"<apt_pkg.Dependency object: pkg:'{versioned.target_pkg.name}' "
                               f"ver:'{versioned.target_ver}' comp:'{versioned.comp_type}'>")
    targets = versioned.all_targets()
    assert all(apt_pkg.check_dep(t.ver_str, versioned.comp_type, versioned.target_ver) for t in targets)
    as_str = ver.depends_list_str
    assert [[(d.target_pkg.name, d.target_ver, d.comp_type) for d in g] for g in deps["Depends"]] == \
        as_str["Depends"]
    alternatives = [g for g in as_str["Depends"] if len(g) > 1]
    assert alternatives, "apt depends on gpgv | gpgv2 | ..."


def test_versions_without_dependencies_and_provides(cache):
    bare = next(v for p in cache.packages for v in p.version_list if not v.depends_list_str)
    assert bare.depends_list == {}
    provider = next(v for p in cache.packages for v in p.version_list
                    if any(version for _, version, _ in v.provides_list))
    name, version, providing = next(t for t in provider.provides_list if t[1])
    assert providing == provider
    assert isinstance(version, str)
    provided = cache[name, provider.parent_pkg.architecture] if (name, provider.parent_pkg.architecture) \
        in cache else None
    if provided is not None:
        assert any(t[2] == provider for t in provided.provides_list)
    unversioned = next(t for p in cache.packages for v in p.version_list for t in v.provides_list
                       if t[1] is None)
    assert unversioned[1] is None


def test_reverse_dependencies(cache, walker_cache_lines):
    pkg = cache["dpkg"]
    rdeps = pkg.rev_depends_list
    n = len(rdeps)
    assert n > 0
    with pytest.raises(IndexError):
        rdeps[n]
    forward = [rdeps[i].parent_ver.id for i in range(n)]
    backward = [rdeps[i].parent_ver.id for i in reversed(range(n))]
    assert forward == backward[::-1]
    assert all(d.target_pkg.id == pkg.id for d in rdeps)
    target = f" dpkg:{pkg.architecture} "
    assert n == sum(1 for line in walker_cache_lines if line.startswith("D ") and target in line)


def test_package_files(cache):
    files = {f.filename: f for f in cache.file_list}
    status = next(f for f in files.values() if f.index_type == "Debian dpkg status file")
    assert (status.archive, status.component, status.origin, status.label) == ("now", "now", "", "")
    # Not a source to fetch from, but nothing says "not automatic" about it.
    assert status.not_source
    assert not status.not_automatic
    for f in files.values():
        if f is status:
            continue
        assert not f.not_source
        assert f.site
        assert f.archive
        assert f.architecture
        assert f.size > 0
        assert isinstance(f.id, int)
        assert repr(f).startswith(f"<apt_pkg.PackageFile object: filename:'{f.filename}'  a={f.archive},")


def test_version_files_and_security_updates(cache):
    checked = 0
    for pkg in list(cache.packages)[:5000]:
        for ver in pkg.version_list:
            files = ver.file_list
            assert all(isinstance(index, int) for _, index in files)
            from_security = any(f.archive.endswith("-security") or f.label == "Debian-Security" for f, _ in files)
            assert ver.is_security_update == from_security
            checked += from_security
    desc = cache["apt"].current_ver.translated_description
    assert desc.language_code == ""
    assert len(desc.md5) == 32
    assert desc.file_list
    assert all(f.filename for f, _ in desc.file_list)
    assert repr(desc).endswith(f"md5:'{desc.md5}'>")


def test_version_repr(cache):
    v = cache["apt"].current_ver
    assert repr(v) == (f"<apt_pkg.Version object: Pkg:'apt' Ver:'{v.ver_str}' Section:'{v.section}'  "
                       f"Arch:'{v.arch}' Size:{v.size} ISize:{v.installed_size} Hash:{v.hash} ID:{v.id} "
                       f"Priority:{v.priority}>")


class Progress:
    def __init__(self):
        self.calls = []

    def update(self):
        self.calls.append(("update", self.op, self.percent, self.major_change))

    def done(self):
        self.calls.append(("done",))


def test_progress_objects(apt_pkg):
    progress = Progress()
    apt_pkg.Cache(progress)
    assert ("done",) in progress.calls
    for call in progress.calls:
        if call[0] == "update":
            assert isinstance(call[1], str)
            assert isinstance(call[2], float)
            assert call[3] in (0, 1)


@pytest.mark.parametrize("attrs, message", [
    ({}, "OpProgress object must implement done()"),
    ({"update": lambda: None}, "OpProgress object must implement done()"),
    ({"done": lambda: None}, "OpProgress object must implement update()"),
])
def test_progress_objects_need_done_and_update(apt_pkg, attrs, message):
    progress = type("P", (), {k: staticmethod(v) for k, v in attrs.items()})()
    with pytest.raises(ValueError) as info:
        apt_pkg.Cache(progress)
    assert str(info.value) == message


# The first exception a progress object raises is the caller's once the
# cache is open (the cache is dropped); a later one is printed. A SystemExit
# waits for the library as any other.
def test_an_exception_of_the_progress_is_raised_once_the_open_is_done(isolated):
    result = isolated("""
        apt_pkg.init()
        class Bad:
            def update(self):
                raise SystemExit(3)
            def done(self):
                raise RuntimeError("boom")
        try:
            apt_pkg.Cache(Bad())
        except SystemExit as e:
            print("raised", e.code)
        print(len(apt_pkg.Cache(None)) > 0)
    """)
    assert result.stdout.split() == ["raised", "3", "True"]
    assert "Error in function done" in result.stderr
    assert "RuntimeError: boom" in result.stderr


def test_progress_cannot_replace_the_system_mid_open(isolated):
    result = isolated("""
        apt_pkg.init()
        class Reinit:
            def update(self):
                apt_pkg.init_system()
            def done(self):
                apt_pkg.init()
        try:
            apt_pkg.Cache(Reinit())
        except RuntimeError as e:
            print(e)
        print(len(apt_pkg.Cache(None)) > 0)
        apt_pkg.init()
    """)
    assert result.stdout.splitlines() == ["cannot initialize the package system while a cache is being opened",
                                          "True"]


def test_text_progress_and_silence(isolated):
    loud = isolated("apt_pkg.init(); apt_pkg.Cache()").stdout
    quiet = isolated("apt_pkg.init(); apt_pkg.Cache(None)").stdout
    assert "Reading package lists" in loud
    assert quiet == ""
