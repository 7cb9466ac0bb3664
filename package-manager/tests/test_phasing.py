"""Phased updates: which updates phasing holds back on fixture roots with and
without a machine id and under the options that change the rule, against
apt-get -s upgrade on the same root."""

import pytest

# (root fixture, options): without a machine id nothing is held back; with
# one (from the root's etc/machine-id or APT::Machine-ID) the machine draws
# a number per source version; the always/never options override both.
SETTINGS = {
    "no machine id": ("phasing_root", {}),
    "machine id file": ("phasing_root_with_id", {}),
    "machine id option": ("phasing_root", {"APT::Machine-ID": "0123456789abcdef0123456789abcdef"}),
    "other machine id": ("phasing_root", {"APT::Machine-ID": "fedcba9876543210fedcba9876543210"}),
    "always": ("phasing_root_with_id", {"APT::Get::Always-Include-Phased-Updates": "true"}),
    "always by update manager": ("phasing_root_with_id", {"Update-Manager::Always-Include-Phased-Updates": "1"}),
    "never without machine id": ("phasing_root", {"APT::Get::Never-Include-Phased-Updates": "true"}),
    "never by update manager": ("phasing_root", {"Update-Manager::Never-Include-Phased-Updates": "yes"}),
    "always beats never": ("phasing_root_with_id", {"APT::Get::Always-Include-Phased-Updates": "true",
                                                    "APT::Get::Never-Include-Phased-Updates": "true"}),
    "chroot": ("phasing_root_with_id", {"Dir::Bin::ischroot": "/bin/true"}),
    "never in a chroot": ("phasing_root_with_id", {"Dir::Bin::ischroot": "/bin/true",
                                                   "APT::Get::Never-Include-Phased-Updates": "true"}),
}

# The rules here leave security updates alone; this machine's apt-get
# (libapt-pkg 6.0) phases them as any other update.
SECURITY_UPDATES = {"secure"}


def held_back(cache, depcache):
    return {p.name for p in cache.packages if p.current_ver is not None and depcache.phasing_applied(p)}


@pytest.fixture(params=SETTINGS, ids=list(SETTINGS))
def setting(request):
    name, options = SETTINGS[request.param]
    return request.getfixturevalue(name), options


def test_phasing_holds_back_what_apt_get_keeps_back(apt_pkg, open_root, setting):
    root, options = setting
    cache = open_root(root, options)
    depcache = apt_pkg.DepCache(cache)
    expected = root.simulate("upgrade", options=options)
    assert held_back(cache, depcache) == expected.kept_back - SECURITY_UPDATES


@pytest.mark.parametrize("name", [n for n in SETTINGS if "chroot" not in n])
def test_library_upgrade_in_the_root_is_apt_gets(apt_pkg, open_root, request, name):
    """The library answers whether it runs in a chroot once per process, so
    the settings that change the answer are left to apt-get's processes."""
    root, options = request.getfixturevalue(SETTINGS[name][0]), SETTINGS[name][1]
    cache = open_root(root, options)
    depcache = apt_pkg.DepCache(cache)
    depcache.upgrade()
    upgraded = {p.name for p in cache.packages if depcache.marked_upgrade(p)}
    assert upgraded == root.simulate("upgrade", options=options).installs


def test_zero_percent_update_is_held_back_with_a_machine_id(apt_pkg, open_root, phasing_root_with_id):
    cache = open_root(phasing_root_with_id)
    depcache = apt_pkg.DepCache(cache)
    assert depcache.phasing_applied(cache["zero"])
    assert not depcache.phasing_applied(cache["whole"])
    assert not depcache.phasing_applied(cache["fresh"])  # nothing installed to hold back
    held = held_back(cache, depcache)
    assert 1 < len(held) < 21  # some of the half-phased sources, and zero


def test_security_updates_are_not_held_back_unlike_this_library(apt_pkg, open_root, phasing_root_with_id):
    cache = open_root(phasing_root_with_id)
    assert not apt_pkg.DepCache(cache).phasing_applied(cache["secure"])
    assert "secure" in phasing_root_with_id.simulate("upgrade").kept_back


@pytest.mark.parametrize("name", ["machine id file", "no machine id", "never without machine id", "chroot"])
def test_keep_phased_updates_keeps_and_protects_them(apt_pkg, open_root, request, name):
    root, options = request.getfixturevalue(SETTINGS[name][0]), SETTINGS[name][1]
    cache = open_root(root, options)
    depcache = apt_pkg.DepCache(cache)
    upgradable = [p for p in cache.packages if p.current_ver is not None and depcache.is_upgradable(p)]
    with apt_pkg.ActionGroup(depcache):
        for pkg in upgradable:
            depcache.mark_install(pkg, False)
    fix = apt_pkg.ProblemResolver(depcache)
    assert fix.keep_phased_updates() is True
    held = {p.name for p in upgradable if depcache.marked_keep(p)}
    assert held == held_back(cache, depcache)
    assert fix.resolve(True) is True
    upgraded = {p.name for p in upgradable if depcache.marked_upgrade(p)}
    expected = root.simulate("upgrade", options=options)
    assert upgraded == expected.installs | (SECURITY_UPDATES - held)
