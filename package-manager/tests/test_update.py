"""Cache.update: the root's index files fetched from the loopback server,
against the library's own apt-get update of the same sources."""

import gc
import re

import pytest
from acting_root import acting, acting_root, host_state, loopback, write_sources  # noqa: F401
from test_acquire import DESC_GONE, ITEM_GONE, Raising, Recorder


def http_sources(root, loopback, suite="main"):
    url = loopback.url(suite)
    return write_sources(root.path, [f"deb [trusted=yes] {url} ./", f"deb-src [trusted=yes] {url} ./"],
                         f"http-{suite}.list")


def fresh_lists(root, name):
    lists = root.path / "var/lib/apt" / name
    (lists / "partial").mkdir(parents=True)
    return lists


def list_files(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file() and p.name != "lock"}


def test_update_fills_the_lists_as_apt_get_does(apt_pkg, acting, acting_root, loopback):
    sources = http_sources(acting_root, loopback)
    ours, theirs = fresh_lists(acting_root, "lists-ours"), fresh_lists(acting_root, "lists-theirs")
    options = {"Dir::Etc::sourcelist": str(sources), "Dir::State::lists": f"{ours}/"}
    cache = acting(**options)
    source_list = apt_pkg.SourceList()
    source_list.read_main_list()
    progress = Recorder()
    assert cache.update(progress, source_list) is True
    acting_root.run("apt-get", "update", "-qq", options={**options, "Dir::State::lists": f"{theirs}/"})
    fetched = list_files(ours)
    assert fetched == list_files(theirs)
    assert any(name.endswith("_Packages") and name.startswith("127.0.0.1") for name in fetched)
    assert ("start",) in progress.calls
    assert progress.calls[-1] == ("stop",)
    # The new lists are read by a new cache.
    updated = apt_pkg.Cache(progress=None)
    sites = {f.site for f in updated.file_list}
    assert "127.0.0.1" in sites


def test_what_an_update_handed_out_raises_after_it(apt_pkg, acting, acting_root, loopback):
    sources = http_sources(acting_root, loopback)
    lists = fresh_lists(acting_root, "lists-kept")
    cache = acting(**{"Dir::Etc::sourcelist": str(sources), "Dir::State::lists": f"{lists}/"})
    source_list = apt_pkg.SourceList()
    source_list.read_main_list()
    progress = Recorder()
    cache.update(progress, source_list, 10000)
    assert progress.kept
    for desc in progress.kept:
        with pytest.raises(ValueError, match=f"^{DESC_GONE}$"):
            desc.uri
        item = desc.owner
        with pytest.raises(ValueError, match=f"^{re.escape(ITEM_GONE)}$"):
            item.status
    if hasattr(progress, "acquire"):
        with pytest.raises(ValueError, match="the download it belonged to has ended"):
            progress.acquire.items
    del progress
    gc.collect()


def test_a_missing_repository_fails_the_update(apt_pkg, acting, acting_root, loopback):
    sources = http_sources(acting_root, loopback, suite="no-such-suite")
    lists = fresh_lists(acting_root, "lists-missing")
    cache = acting(**{"Dir::Etc::sourcelist": str(sources), "Dir::State::lists": f"{lists}/"})
    source_list = apt_pkg.SourceList()
    source_list.read_main_list()
    with pytest.raises(apt_pkg.Error, match="404"):
        cache.update(Recorder(), source_list)


def test_update_takes_a_source_list_only(apt_pkg, acting):
    cache = acting()
    with pytest.raises(TypeError):
        cache.update(Recorder(), object())


# A report that raises cancels the update, which raises it; the lists are
# left as they were.
def test_an_exception_of_the_progress_cancels_the_update(apt_pkg, acting, acting_root, loopback):
    sources = write_sources(acting_root.path, [f"deb [trusted=yes] {loopback.url('slow/main')} ./"],
                            "http-slow.list")
    lists = fresh_lists(acting_root, "lists-cancelled")
    cache = acting(**{"Dir::Etc::sourcelist": str(sources), "Dir::State::lists": f"{lists}/"})
    source_list = apt_pkg.SourceList()
    source_list.read_main_list()
    error = KeyboardInterrupt()
    progress = Raising("pulse", error)
    with pytest.raises(KeyboardInterrupt) as raised:
        cache.update(progress, source_list, 10000)
    assert raised.value is error
    assert progress.calls[-1] == ("stop",)
    assert not [name for name in list_files(lists) if name.endswith("_Packages")]
