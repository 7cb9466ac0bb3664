"""The dependency cache, the problem resolver and action groups, on a fixture
root, against apt-get -s on the same root."""

import gc
import re

import pytest


def marked(cache, depcache):
    """(installed, removed) names, as apt-get -s lists them."""
    installs, removals = set(), set()
    for pkg in cache.packages:
        if (depcache.marked_install(pkg) or depcache.marked_upgrade(pkg) or depcache.marked_downgrade(pkg)
                or depcache.marked_reinstall(pkg)):
            installs.add(pkg.name)
        if pkg.current_ver is not None and depcache.marked_delete(pkg):
            removals.add(pkg.name)
    return installs, removals


def install_as_apt_get_does(apt_pkg, cache, names, depcache=None):
    """apt-get install's steps: every package marked without its dependencies
    and protected, then marked with them, then the resolver."""
    depcache = depcache or apt_pkg.DepCache(cache)
    fix = apt_pkg.ProblemResolver(depcache)
    pkgs = [cache[name] for name in names]
    with apt_pkg.ActionGroup(depcache):
        for pkg in pkgs:
            fix.clear(pkg)
            fix.protect(pkg)
            depcache.mark_install(pkg, False)
        for pkg in pkgs:
            depcache.mark_install(pkg)
        fix.resolve(True)
    return depcache


def remove_as_apt_get_does(apt_pkg, cache, names, purge):
    depcache = apt_pkg.DepCache(cache)
    fix = apt_pkg.ProblemResolver(depcache)
    with apt_pkg.ActionGroup(depcache):
        for name in names:
            pkg = cache[name]
            fix.clear(pkg)
            fix.protect(pkg)
            fix.remove(pkg)
            depcache.mark_delete(pkg, purge)
        fix.resolve(True)
    return depcache


def counts(depcache):
    """(upgraded + newly installed + reinstalled, removed) as apt-get counts."""
    return depcache.inst_count, depcache.del_count


def apt_get_counts(simulation):
    upgraded, new, reinstalled, removed = simulation.counts
    return upgraded + new + reinstalled, removed


INSTALLS = [
    ["newlib"], ["app"], ["tool"], ["newtool"], ["breaker"], ["mail-client"], ["web"], ["rec"], ["pre"],
    ["pair-x"], ["replacer"], ["held"], ["multi"], ["app", "tool", "mail-client", "web", "rec"],
]
UNSOLVABLE = [["a-conf", "b-conf"], ["needs-missing"], ["mta-a", "mta-b"]]


@pytest.mark.parametrize("names", INSTALLS, ids="+".join)
def test_install_marks_what_apt_get_installs(apt_pkg, open_root, marking_root, names):
    cache = open_root(marking_root)
    depcache = install_as_apt_get_does(apt_pkg, cache, names)
    expected = marking_root.simulate("install", *names)
    assert expected.returncode == 0, expected.output
    assert marked(cache, depcache) == (expected.installs, expected.removals)
    assert counts(depcache) == apt_get_counts(expected)
    assert depcache.broken_count == 0


@pytest.mark.parametrize("names", UNSOLVABLE, ids="+".join)
def test_unsolvable_install_stays_broken_as_apt_get_says(apt_pkg, open_root, marking_root, names):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    with pytest.raises(apt_pkg.Error, match="E:Unable to correct problems, you have held broken packages"):
        install_as_apt_get_does(apt_pkg, cache, names, depcache)
    assert depcache.broken_count > 0
    expected = marking_root.simulate("install", *names)
    assert expected.returncode != 0
    assert "Unable to correct problems, you have held broken packages" in expected.output


@pytest.mark.parametrize("command, dist_upgrade", [("upgrade", False), ("dist-upgrade", True)])
def test_upgrade_marks_what_apt_get_upgrades(apt_pkg, open_root, marking_root, command, dist_upgrade):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    assert depcache.upgrade(dist_upgrade) is True
    expected = marking_root.simulate(command)
    assert marked(cache, depcache) == (expected.installs, expected.removals)
    assert counts(depcache) == apt_get_counts(expected)
    kept = {p.name for p in cache.packages if p.current_ver and depcache.is_upgradable(p) and depcache.marked_keep(p)}
    assert kept == expected.kept_back
    assert depcache.keep_count == len(expected.kept_back)


def test_safe_upgrade_neither_installs_nor_removes(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.upgrade()
    assert not depcache.marked_install(cache["newlib"])
    assert depcache.del_count == 0
    depcache.upgrade(True)
    assert depcache.marked_install(cache["newlib"])
    assert depcache.marked_delete(cache["legacy"])


@pytest.mark.parametrize("names, purge", [
    (["libfoo"], False), (["libkeep"], False), (["legacy", "tool"], False), (["plain"], True), (["app"], True),
], ids=lambda v: "+".join(v) if isinstance(v, list) else ("purge" if v else "remove"))
def test_removal_marks_what_apt_get_removes(apt_pkg, open_root, marking_root, names, purge):
    cache = open_root(marking_root)
    depcache = remove_as_apt_get_does(apt_pkg, cache, names, purge)
    expected = marking_root.simulate("purge" if purge else "remove", *names)
    assert marked(cache, depcache) == (expected.installs, expected.removals)
    assert counts(depcache) == apt_get_counts(expected)
    if purge:
        assert expected.purges == set(names)


def test_resolver_fixes_a_broken_state(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.mark_delete(cache["libfoo"])
    assert depcache.broken_count == 1
    assert depcache.is_inst_broken(cache["app"])
    assert not depcache.is_now_broken(cache["app"])
    fix = apt_pkg.ProblemResolver(depcache)
    fix.protect(cache["libfoo"])
    assert fix.resolve(True) is True
    assert depcache.broken_count == 0
    assert depcache.marked_delete(cache["app"])


def test_fix_broken_installs_what_apt_get_fix_broken_installs(apt_pkg, open_root, broken_root):
    cache = open_root(broken_root)
    depcache = apt_pkg.DepCache(cache)
    assert depcache.is_now_broken(cache["needy"])
    assert depcache.broken_count == 1
    assert depcache.fix_broken() is True
    expected = broken_root.simulate("install", "--fix-broken")
    assert marked(cache, depcache) == (expected.installs, expected.removals)
    assert depcache.broken_count == 0


def test_minimize_upgrade_keeps_what_nothing_needs(apt_pkg, open_root, marking_root):
    """After a full upgrade no upgrade is needed by another change here:
    every one is undone; the new installation and the removal stay."""
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.upgrade(True)
    assert depcache.marked_upgrade(cache["plain"])
    assert depcache.minimize_upgrade() is True
    # marked_upgrade counts new installations too.
    assert [p.name for p in cache.packages if depcache.marked_upgrade(p) and not depcache.marked_install(p)] == []
    assert depcache.marked_install(cache["newlib"])
    assert depcache.marked_delete(cache["legacy"])
    assert depcache.broken_count == 0


def test_resolve_by_keep_keeps_what_breaks(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.mark_install(cache["app"], False)
    assert depcache.is_inst_broken(cache["app"])
    assert apt_pkg.ProblemResolver(depcache).resolve_by_keep() is True
    assert depcache.broken_count == 0
    assert depcache.marked_keep(cache["app"])


def test_mark_keep_undoes_an_install(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.mark_install(cache["newlib"])
    assert depcache.inst_count == 1
    depcache.mark_keep(cache["newlib"])
    assert depcache.marked_keep(cache["newlib"])
    assert not depcache.marked_install(cache["newlib"])
    assert depcache.inst_count == 0


def test_reinstall_is_what_apt_get_reinstalls(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    legacy = cache["legacy"]
    depcache.set_reinstall(legacy, True)
    expected = marking_root.simulate("install", "--reinstall", "legacy")
    assert depcache.marked_reinstall(legacy)
    assert depcache.marked_keep(legacy)  # the library leaves the mode alone
    assert marked(cache, depcache) == (expected.installs, expected.removals)
    assert counts(depcache) == apt_get_counts(expected)
    assert depcache.deb_size == depcache.get_candidate_ver(legacy).size
    depcache.set_reinstall(legacy, False)
    assert not depcache.marked_reinstall(legacy)
    assert depcache.inst_count == 0


def test_auto_flags_come_from_the_state_file_and_the_marks(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    assert depcache.is_auto_installed(cache["libfoo"])
    assert not depcache.is_auto_installed(cache["app"])
    depcache.mark_install(cache["app"])
    assert depcache.is_auto_installed(cache["newlib"])  # pulled in as a dependency
    depcache.mark_install(cache["webfs"], True, False)
    assert depcache.is_auto_installed(cache["webfs"])
    depcache.mark_auto(cache["libfoo"], False)
    assert not depcache.is_auto_installed(cache["libfoo"])
    depcache.mark_auto(cache["app"], True)
    assert depcache.is_auto_installed(cache["app"])


def test_garbage_is_what_apt_get_autoremoves(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    apt_pkg.ActionGroup(depcache).release()
    garbage = {p.name for p in cache.packages if depcache.is_garbage(p)}
    assert garbage == marking_root.simulate("autoremove").removals
    assert garbage == {"orphan"}


def test_action_group_defers_the_garbage_marks(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    group = apt_pkg.ActionGroup(depcache)
    depcache.mark_delete(cache["keepme"])
    assert not depcache.is_garbage(cache["libkeep"])
    group.release()
    assert depcache.is_garbage(cache["libkeep"])
    depcache.mark_keep(cache["keepme"])  # no group: the marks follow at once
    assert not depcache.is_garbage(cache["libkeep"])


def test_action_group_block_ends_the_group_when_it_raises(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    with pytest.raises(KeyError):
        with apt_pkg.ActionGroup(depcache) as group:
            assert isinstance(group, apt_pkg.ActionGroup)
            depcache.mark_delete(cache["keepme"])
            raise KeyError("out")
    assert depcache.is_garbage(cache["libkeep"])


def index_fields(root, name, version):
    """Size (None for the status file) and Installed-Size of a version as the
    archives' indexes or dpkg's status file have them."""
    files = [*root.path.glob("repo/*/Packages"), root.path / "var/lib/dpkg/status"]
    for block in "\n\n".join(f.read_text() for f in files).split("\n\n"):
        if f"Package: {name}\n" in block and f"Version: {version}\n" in block:
            size = re.search(r"^Size: (\d+)", block, re.M)
            return (int(size[1]) if size else None, int(re.search(r"^Installed-Size: (\d+)", block, re.M)[1]))
    raise KeyError((name, version))


def test_sizes_add_up_the_index_fields(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = install_as_apt_get_does(apt_pkg, cache, ["app"])
    changes = {"app": ("1.0", "2.0"), "libfoo": ("1.0", "2.0"), "newlib": (None, "1.0")}
    download = installed = 0
    for name, (old, new) in changes.items():
        size, new_size = index_fields(marking_root, name, new)
        download += size
        installed += new_size - (index_fields(marking_root, name, old)[1] if old else 0)
    assert depcache.deb_size == download
    assert depcache.usr_size == installed * 1024
    depcache.mark_delete(cache["plain"])
    assert depcache.usr_size == (installed - 10) * 1024


def test_depcaches_of_one_cache_share_their_marks(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    first, second = apt_pkg.DepCache(cache), apt_pkg.DepCache(cache)
    first.mark_install(cache["newlib"])
    assert second.marked_install(cache["newlib"])
    assert first.inst_count == second.inst_count == 1


def test_init_drops_the_marks(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    depcache.mark_install(cache["newlib"])
    calls = []

    class Progress:
        def update(self):
            calls.append("update")

        def done(self):
            calls.append("done")

    assert depcache.init(Progress()) is None
    assert depcache.inst_count == 0
    assert "done" in calls

    class Raising(Progress):
        def done(self):
            raise KeyboardInterrupt

    # What the progress object raised comes once the library is done.
    depcache.mark_install(cache["newlib"])
    with pytest.raises(KeyboardInterrupt):
        depcache.init(Raising())
    assert depcache.inst_count == 0


def test_candidates_and_their_changes(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    multi = cache["multi"]
    assert depcache.get_candidate_ver(multi).ver_str == "1.0"
    testing = next(v for v in multi.version_list if v.ver_str == "2.0")
    assert depcache.set_candidate_ver(multi, testing) is True
    assert depcache.get_candidate_ver(multi).ver_str == "2.0"
    with pytest.raises(ValueError, match="^Version does not belong to package$"):
        depcache.set_candidate_ver(multi, cache["app"].version_list[0])
    app = cache["app"]
    assert depcache.set_candidate_ver(app, app.current_ver) is True
    assert depcache.get_candidate_ver(app) == app.current_ver


def test_candidate_release_follows_apt_get_install_from_a_release(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    app = cache["app"]
    from_testing = next(v for v in app.version_list if v.ver_str == "3.0")
    assert depcache.set_candidate_release(app, from_testing, "testing") is True
    assert depcache.get_candidate_ver(cache["libfoo"]).ver_str == "3.0"
    depcache.mark_install(app)
    expected = marking_root.simulate("install", "app/testing")
    assert marked(cache, depcache)[0] == expected.installs
    assert "Inst libfoo [1.0] (3.0 " in expected.output


def test_candidate_of_a_virtual_package_is_none(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    assert depcache.get_candidate_ver(cache["mail-transport-agent"]) is None


def test_candidate_keeps_its_package_alive(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    pkg = cache["app"]
    ver = apt_pkg.DepCache(cache).get_candidate_ver(pkg)
    assert gc.get_referents(ver) == [pkg]


def test_objects_of_another_cache_are_refused(apt_pkg, open_root, marking_root, cache):
    """cache is the machine's: its package IDs mean nothing here."""
    mine = open_root(marking_root)
    depcache = apt_pkg.DepCache(mine)
    fix = apt_pkg.ProblemResolver(depcache)
    foreign = cache["apt"]
    message = "^Object of different cache passed as argument to apt_pkg.DepCache method$"
    for call in (depcache.mark_install, depcache.is_garbage, depcache.get_candidate_ver, depcache.marked_keep,
                 depcache.phasing_applied, fix.protect, fix.remove, fix.clear):
        with pytest.raises(apt_pkg.CacheMismatchError, match=message):
            call(foreign)
    with pytest.raises(apt_pkg.CacheMismatchError, match=message):
        depcache.set_candidate_ver(foreign, foreign.current_ver)
    with pytest.raises(apt_pkg.CacheMismatchError, match=message):
        depcache.set_candidate_ver(mine["app"], foreign.current_ver)
    with pytest.raises(apt_pkg.CacheMismatchError, match=message):
        depcache.set_candidate_release(mine["app"], foreign.current_ver, "stable")


@pytest.mark.parametrize("kind, argument", [
    ("DepCache", lambda apt_pkg, cache: cache),
    ("ProblemResolver", lambda apt_pkg, cache: apt_pkg.DepCache(cache)),
    ("ActionGroup", lambda apt_pkg, cache: apt_pkg.DepCache(cache)),
])
def test_constructors_take_their_owner_type_and_make_subclasses(apt_pkg, cache, kind, argument):
    made = getattr(apt_pkg, kind)
    with pytest.raises(TypeError):
        made(object())
    sub = type("Sub", (made,), {})
    assert type(sub(argument(apt_pkg, cache))) is sub


def test_policy_of_depcache_and_cache_is_one(apt_pkg, open_root, marking_root):
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)
    app = cache["app"]
    cache.policy.create_pin("Version", "app", "1.0", 1001)
    assert depcache.policy.get_candidate_ver(app).ver_str == "1.0"
    assert gc.get_referents(depcache.policy) == [cache]


def test_group_cleared_by_the_collector_ends_first(apt_pkg, open_root, marking_root):
    """The collector's clear of a group in a cycle ends the group (running
    the dependency cache's clean-up) while its cache is still there."""
    cache = open_root(marking_root)
    depcache = apt_pkg.DepCache(cache)

    class Group(apt_pkg.ActionGroup):
        pass

    group = Group(depcache)
    group.me = group
    depcache.mark_delete(cache["keepme"])
    assert not depcache.is_garbage(cache["libkeep"])
    del group
    gc.collect()
    assert depcache.is_garbage(cache["libkeep"])


@pytest.mark.parametrize("kind", ["ActionGroup", "ProblemResolver", "DepCache"])
def test_cycles_through_the_whole_chain_are_collected_safely(isolated, marking_root, kind):
    """Every object of the chain unreachable at once: the collector clears
    them in the order they were made, the Cache first; the group must still
    find its dependency cache when it ends."""
    out = isolated(f"""
        import gc, os, weakref
        os.environ["APT_CONFIG"] = {str(marking_root.config)!r}
        apt_pkg.init()
        class Mine(apt_pkg.{kind}):
            pass
        cache = apt_pkg.Cache(None)
        depcache = apt_pkg.DepCache(cache)
        group = apt_pkg.ActionGroup(depcache)
        made = Mine(depcache) if Mine.__base__ is not apt_pkg.DepCache else Mine(cache)
        made.me = made
        made.group = group
        made.cache = cache
        depcache.mark_delete(cache["keepme"])
        ref = weakref.ref(made)
        del cache, depcache, group, made
        gc.collect()
        print(ref() is None)
    """).stdout
    assert out.split() == ["True"]
