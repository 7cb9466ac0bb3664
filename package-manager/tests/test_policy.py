"""Policies: priorities and candidates against apt-cache policy on fixture
roots with and without pins, pins read and made, and their refusals."""

import gc
import re
import warnings

import pytest


def apt_cache_policy(root, names):
    """{package: (candidate, [(version, priority, [file priorities])])} as
    apt-cache policy prints them, and the priorities of its package files."""
    out = root.run("apt-cache", "policy").stdout
    files = [int(m) for m in re.findall(r"^ *(-?\d+) (?:/|file:)", out.split("Pinned packages:")[0], re.M)]
    out = root.run("apt-cache", "policy", *names).stdout
    packages, versions = {}, None
    for line in out.splitlines():
        if not line.startswith(" "):
            versions = []
            packages[line.rstrip(":")] = [None, versions]
        elif line.startswith("  Candidate: "):
            packages[list(packages)[-1]][0] = line.split(": ")[1]
        elif m := re.match(r"^(?: \*\*\*|    ) (\S+) (-?\d+)", line):
            versions.append((m[1], int(m[2]), []))
        elif m := re.match(r"^ {6,}(-?\d+) ", line):
            versions[-1][2].append(int(m[1]))
    return packages, files


def our_policy(policy, cache, names):
    packages = {}
    for name in names:
        pkg = cache[name]
        candidate = policy.get_candidate_ver(pkg)
        versions = [(v.ver_str, policy.get_priority(v), [policy.get_priority(f) for f, _ in v.file_list])
                    for v in pkg.version_list]
        packages[name] = [candidate.ver_str if candidate else "(none)", versions]
    return packages, [policy.get_priority(f) for f in cache.file_list]


@pytest.mark.parametrize("root_name", ["policy_root", "marking_root"], ids=["pinned", "unpinned"])
def test_priorities_and_candidates_equal_apt_cache_policy(request, apt_pkg, open_root, root_name):
    root = request.getfixturevalue(root_name)
    cache = open_root(root)
    names = sorted({p.name for p in cache.packages if p.has_versions})
    assert our_policy(cache.policy, cache, names) == apt_cache_policy(root, names)


def test_depcache_candidates_follow_the_pins(apt_pkg, open_root, policy_root):
    cache = open_root(policy_root)
    depcache = apt_pkg.DepCache(cache)
    candidates = {name: depcache.get_candidate_ver(cache[name]).ver_str
                  for name in ("pinned", "fromtesting", "neg", "origin-pinned", "wild-a", "dpin")}
    assert candidates == {"pinned": "1.0", "fromtesting": "2.0", "neg": "2.0", "origin-pinned": "1.0",
                          "wild-a": "9.0", "dpin": "1.0"}
    assert depcache.marked_keep(cache["pinned"])
    depcache.mark_install(cache["pinned"])
    assert depcache.marked_downgrade(cache["pinned"])


def version(pkg, text):
    return next(v for v in pkg.version_list if v.ver_str == text)


def test_own_policy_starts_without_the_preferences(apt_pkg, open_root, policy_root):
    cache = open_root(policy_root)
    policy = apt_pkg.Policy(cache)
    pinned = cache["pinned"]
    assert policy.get_priority(version(pinned, "1.0")) == 500
    assert policy.get_candidate_ver(pinned).ver_str == "2.0"
    assert policy.read_pinfile(str(policy_root.path / "etc/apt/preferences")) is True
    assert policy.get_priority(version(pinned, "1.0")) == 1001
    assert policy.get_candidate_ver(pinned).ver_str == "1.0"
    # The directory's pins, without the file whose name is not a pin file's.
    dpin = cache["dpin"]
    assert policy.read_pindir(bytes(policy_root.path / "etc/apt/preferences.d")) is True
    assert policy.get_priority(version(dpin, "1.0")) == 990
    assert policy.get_priority(version(dpin, "2.0")) == 500


@pytest.mark.parametrize("kind, data, pinned", [
    ("Version", "1.0", True), ("version", "1.0", True), ("Release", "a=testing", False),
    ("release", "a=stable", True), ("Origin", "", True), ("origin", "elsewhere.invalid", False),
    ("VERSION", "1.0", False), ("", "1.0", False),
])
def test_create_pin_takes_the_match_type_words(apt_pkg, open_root, policy_root, kind, data, pinned):
    cache = open_root(policy_root)
    policy = apt_pkg.Policy(cache)
    ver = version(cache["plain"], "1.0")
    assert policy.create_pin(kind, "plain", data, 990) is None
    assert (policy.get_priority(ver) == 990) is pinned


def test_set_priority_of_files(apt_pkg, open_root, policy_root):
    cache = open_root(policy_root)
    policy = apt_pkg.Policy(cache)
    stable = next(f for f in cache.file_list if f.archive == "stable")
    assert policy.set_priority(stable, 77) is None
    assert policy.get_priority(stable) == 77
    policy.init_defaults()
    assert policy.get_priority(stable) == 500
    # libapt-pkg stores a version's priority as a pin of no kind, which its
    # own priority lookup passes over: nothing to see, nothing to fail.
    assert policy.set_priority(version(cache["plain"], "1.0"), 42) is None


def test_wrong_arguments_are_refused(apt_pkg, cache):
    policy = cache.policy
    pkg = cache["apt"]
    with pytest.raises(TypeError, match="^`cache` must be a apt_pkg.Cache\\(\\).$"):
        apt_pkg.Policy(1)
    for call in (policy.get_priority, lambda x: policy.set_priority(x, 1)):
        with pytest.raises(TypeError, match="^Argument must be of Version or PackageFile.$"):
            call(pkg)
    with pytest.raises(TypeError, match="^Argument must be of Package\\(\\).$"):
        policy.get_candidate_ver(pkg.current_ver)
    with pytest.raises(TypeError):
        policy.read_pinfile(1)
    with pytest.raises(OverflowError):
        policy.create_pin("Version", "apt", "1", 100000)


def test_objects_of_another_cache_are_refused(apt_pkg, open_root, policy_root, cache):
    """cache is the machine's: its IDs lie anywhere in the fixture's tables."""
    policy = open_root(policy_root).policy
    foreign = cache["apt"]
    message = "^Object of different cache passed as argument to apt_pkg.DepCache method$"
    for call, argument in [(policy.get_priority, foreign.current_ver), (policy.get_priority, cache.file_list[-1]),
                           (policy.get_candidate_ver, foreign),
                           (lambda x: policy.set_priority(x, 1), foreign.current_ver),
                           (lambda x: policy.set_priority(x, 1), cache.file_list[-1])]:
        with pytest.raises(apt_pkg.CacheMismatchError, match=message):
            call(argument)


def test_own_policy_is_always_a_policy(apt_pkg, cache):
    class Mine(apt_pkg.Policy):
        pass

    assert type(Mine(cache)) is apt_pkg.Policy


@pytest.fixture
def bad_pins(tmp_path):
    """A pin file with an error and one with a warning, in their own folder."""
    (tmp_path / "pins").mkdir()
    error = tmp_path / "pins" / "error.pref"
    error.write_text("Package: plain\nPin: version 1.0\nPin-Priority: abc\n")
    warning = tmp_path / "warning.pref"
    warning.write_text("Package: plain\nPin: bogus words\nPin-Priority: 100\n")
    return error, warning


def test_pin_file_messages_go_with_the_reading(apt_pkg, open_root, policy_root, bad_pins):
    error, warning = bad_pins
    cache = open_root(policy_root)
    policy = apt_pkg.Policy(cache)
    assert policy.read_pinfile(str(error)) is False
    assert policy.read_pinfile(str(warning)) is True
    assert policy.read_pindir(str(error.parent)) is False
    # A later call that reports what the error stack holds finds it empty.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert apt_pkg.DepCache(cache).inst_count == 0


def test_depcache_reports_pin_file_errors_and_warnings(apt_pkg, open_root, policy_root, bad_pins):
    error, warning = bad_pins
    cache = open_root(policy_root)
    depcache = apt_pkg.DepCache(cache)
    with pytest.raises(apt_pkg.Error, match="^E:No priority \\(or zero\\) specified for pin$"):
        depcache.read_pinfile(str(error))
    with pytest.warns(apt_pkg.Warning, match="^W:Did not understand pin type bogus$"):
        assert depcache.read_pinfile(str(warning)) is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert depcache.read_pinfile() is None
        assert apt_pkg.DepCache(cache).inst_count == 0


def test_borrowed_policy_outlives_nothing_and_frees_nothing(apt_pkg, open_root, policy_root):
    cache = open_root(policy_root)
    pinned = cache["pinned"]
    policy = cache.policy
    assert gc.get_referents(policy) == [cache]
    del policy
    gc.collect()
    assert cache.policy.get_candidate_ver(pinned).ver_str == "1.0"
    assert apt_pkg.DepCache(cache).policy.get_priority(version(pinned, "1.0")) == 1001
