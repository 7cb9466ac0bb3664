"""The package manager, its order list and DepCache.commit: installs of
fixture packages into fixture roots of their own, with dpkg pointed at the
root; the machine's dpkg state stays as it was (host_state)."""

import gc
import os
import signal
import subprocess
import time
import weakref

import pytest
from acting_root import GREETING, acting, acting_archive, acting_root, guard, host_state, prepare, root_options  # noqa: F401
from test_acquire import Recorder

MISMATCH = "Object of different cache passed as argument to apt_pkg.DepCache method"


@pytest.fixture
def install_root(make_root):
    """A root of its own for each test that installs."""
    root = make_root("install", [acting_archive()])
    prepare(root.path)
    return root


@pytest.fixture
def open_install_root(apt_pkg, open_root, install_root):
    """The install root's cache, with dpkg pointed at the root."""
    def open_(**options):
        cache = open_root(install_root, root_options(install_root.path, **options))
        guard(apt_pkg, install_root.path, installs=True)
        return cache
    return open_


def dpkg_status(root):
    """What dpkg itself says is installed in the root."""
    result = subprocess.run(["dpkg-query", f"--admindir={root.path}/var/lib/dpkg", "-W", "-f=${Package} ${Status}\n"],
                            capture_output=True, text=True)
    return {line.split()[0]: line.split(maxsplit=1)[1] for line in result.stdout.splitlines()}


def marked_for(apt_pkg, cache, *names):
    depcache = apt_pkg.DepCache(cache)
    for name in names:
        depcache.mark_install(cache[name])
    return depcache


# OrderList ----------------------------------------------------------------


@pytest.fixture
def order(apt_pkg, acting):
    cache = acting()
    return cache, apt_pkg.OrderList(apt_pkg.DepCache(cache))


def test_a_new_order_list_is_empty(order):
    _, ol = order
    assert len(ol) == 0
    with pytest.raises(IndexError, match="^Out of range: 0$"):
        ol[0]


def test_appended_packages_are_listed(apt_pkg, order):
    cache, ol = order
    ol.append(cache["hello-fixture"])
    ol.append(cache["hello-lib"])
    assert [pkg.name for pkg in ol] == ["hello-fixture", "hello-lib"]
    assert ol[-1].name == "hello-lib"


def test_flags_set_clear_and_test(apt_pkg, order):
    cache, ol = order
    pkg = cache["hello-fixture"]
    assert ol.is_flag(pkg, 0)
    assert ol.is_now(pkg)
    ol.flag(pkg, ol.FLAG_UNPACKED | ol.FLAG_IMMEDIATE)
    assert ol.is_flag(pkg, ol.FLAG_UNPACKED)
    assert not ol.is_now(pkg)
    ol.flag(pkg, ol.FLAG_CONFIGURED, ol.FLAG_UNPACKED)
    assert not ol.is_flag(pkg, ol.FLAG_UNPACKED)
    assert ol.is_flag(pkg, ol.FLAG_CONFIGURED | ol.FLAG_IMMEDIATE)
    ol.wipe_flags(ol.FLAG_STATES_MASK)
    assert ol.is_now(pkg)
    assert ol.is_flag(pkg, ol.FLAG_IMMEDIATE)
    ol.flag(pkg, 511)
    assert ol.is_flag(pkg, 511)


@pytest.mark.parametrize("call, message", [
    (lambda ol, pkg: ol.flag(pkg, 512), "flags (512) is not a valid combination of flags."),
    (lambda ol, pkg: ol.flag(pkg, 1, 512), "unset_flags (512) is not a valid combination of flags."),
    (lambda ol, pkg: ol.is_flag(pkg, 1024), "flags (1024) is not a valid combination of flags."),
    (lambda ol, pkg: ol.wipe_flags(512), "flags (512) is not a valid combination of flags."),
])
def test_flags_beyond_the_nine_bits_are_refused(order, call, message):
    cache, ol = order
    with pytest.raises(ValueError, match=f"^{message.replace('(', '.').replace(')', '.')}$"):
        call(ol, cache["hello-fixture"])


@pytest.mark.parametrize("method", ["append", "score", "is_now", "is_missing", "flag", "is_flag"])
def test_a_package_of_another_cache_is_refused(apt_pkg, order, cache, method):
    _, ol = order
    other = next(iter(cache.packages))
    args = (other, 1) if method in ("flag", "is_flag") else (other,)
    with pytest.raises(apt_pkg.CacheMismatchError, match=f"^{MISMATCH}$"):
        getattr(ol, method)(*args)


def test_the_list_holds_each_package_once_at_most(apt_pkg, order):
    cache, ol = order
    for pkg in cache.packages:
        ol.append(pkg)
    assert len(ol) == len(cache)
    with pytest.raises(IndexError, match="full"):
        ol.append(cache["hello-fixture"])


def test_orderings_of_marked_packages(apt_pkg, acting):
    cache = acting()
    depcache = marked_for(apt_pkg, cache, "hello-fixture")
    ol = apt_pkg.OrderList(depcache)
    for name in ("hello-fixture", "hello-lib"):
        ol.append(cache[name])
        assert isinstance(ol.score(cache[name]), int)
        assert ol.is_missing(cache[name]) is False
    assert ol.order_critical() is None
    assert ol.order_unpack() is None
    assert ol.order_configure() is None
    assert sorted(pkg.name for pkg in ol) == ["hello-fixture", "hello-lib"]


def test_an_order_list_in_a_cycle_is_collected(apt_pkg, acting):
    cache = acting()

    class Held(apt_pkg.DepCache):
        pass

    depcache = Held(cache)
    depcache.order = apt_pkg.OrderList(depcache)
    depcache.manager = apt_pkg.PackageManager(depcache)
    ref = weakref.ref(depcache)
    del depcache
    gc.collect()
    assert ref() is None


# PackageManager -----------------------------------------------------------


class Watching:
    """What a PackageManager subclass is asked to do, handed on to the
    library's own steps."""

    @staticmethod
    def of(apt_pkg, calls):
        class Manager(apt_pkg.PackageManager):
            def install(self, pkg, filename):
                calls.append(("Inst", pkg.name, os.path.basename(filename)))
                return super().install(pkg, filename)

            def configure(self, pkg):
                calls.append(("Conf", pkg.name))
                return super().configure(pkg)

            def remove(self, pkg, purge):
                calls.append(("Remv", pkg.name, purge))
                return super().remove(pkg, purge)

        return Manager


def fetch_archives(apt_pkg, cache, manager):
    acquire = apt_pkg.Acquire()
    sources = apt_pkg.SourceList()
    sources.read_main_list()
    assert manager.get_archives(acquire, sources, apt_pkg.PackageRecords(cache)) is True
    assert acquire.run() == apt_pkg.Acquire.RESULT_CONTINUE
    return acquire


# Configured one by one, as the package manager unpacks them: by default the
# library leaves configuring to one dpkg --configure --pending at the end.
CONFIGURE_EACH = {"PackageManager::Configure": "all"}


def simulated_steps(root, *names):
    lines = root.run("apt-get", "-s", "install", *names, options=CONFIGURE_EACH).stdout.splitlines()
    return [tuple(line.split()[:2]) for line in lines if line.startswith(("Inst ", "Conf "))]


def test_a_subclass_sees_the_install_and_configure_steps(apt_pkg, open_install_root, install_root):
    cache = open_install_root(**CONFIGURE_EACH)
    expected = simulated_steps(install_root, "hello-fixture")
    calls = []
    manager = Watching.of(apt_pkg, calls)(marked_for(apt_pkg, cache, "hello-fixture"))
    acquire = fetch_archives(apt_pkg, cache, manager)
    read, write = os.pipe()
    try:
        assert manager.do_install(write) == apt_pkg.PackageManager.RESULT_COMPLETED
    finally:
        os.close(write)
        with os.fdopen(read) as f:
            status = f.read()
    assert [call[:2] for call in calls] == expected
    assert ("Inst", "hello-fixture", "hello-fixture_1.0_all.deb") in calls
    assert "pmstatus:hello-fixture:" in status
    assert dpkg_status(install_root)["hello-fixture"] == "install ok installed"
    assert (install_root.path / "usr/share/hello-fixture/greeting.txt").read_text() == GREETING
    del acquire


def refuse(*args):
    raise RuntimeError("no installing today")


# None is success, other answers count by their truth, an exception is
# reported and counts as failure.
@pytest.mark.parametrize("answer, expected", [(None, 0), (True, 0), (0, 1), ("", 1), (refuse, 1)], ids=lambda value: getattr(value, "__name__", None) or repr(value))
def test_what_an_override_answers_decides(apt_pkg, open_install_root, install_root, capfd, answer, expected):
    cache = open_install_root()

    def step(self, *args):
        return answer(*args) if callable(answer) else answer

    manager_type = type("Answering", (apt_pkg.PackageManager,), {"install": step, "configure": step})
    manager = manager_type(marked_for(apt_pkg, cache, "hello-lib"))
    acquire = fetch_archives(apt_pkg, cache, manager)
    assert manager.do_install() == expected
    assert "hello-lib" not in dpkg_status(install_root)
    if answer is refuse:
        err = capfd.readouterr().err
        assert "Error in function: install" in err
        assert "no installing today" in err
    del acquire


def test_do_install_takes_the_fancy_progress_only(apt_pkg, acting):
    cache = acting()
    manager = apt_pkg.PackageManager(apt_pkg.DepCache(cache))
    with pytest.raises(TypeError, match="PackageManagerProgressFancy"):
        manager.do_install(progress=Recorder())
    assert isinstance(apt_pkg.PackageManagerProgressFancy(), apt_pkg.PackageManagerProgressFancy)
    with pytest.raises(TypeError):
        apt_pkg.PackageManagerProgressFancy(1)


def test_do_install_with_nothing_marked(apt_pkg, open_install_root):
    cache = open_install_root()
    manager = apt_pkg.PackageManager(apt_pkg.DepCache(cache))
    assert manager.do_install() in (0, 1, 2)
    assert manager.fix_missing() is True


def test_the_manager_takes_packages_of_its_cache_only(apt_pkg, acting, cache):
    manager = apt_pkg.PackageManager(apt_pkg.DepCache(acting()))
    other = next(iter(cache.packages))
    with pytest.raises(apt_pkg.CacheMismatchError, match=f"^{MISMATCH}$"):
        manager.configure(other)
    with pytest.raises(TypeError):
        apt_pkg.PackageManager(object())


# DepCache.commit ------------------------------------------------------------


class InstallRecorder:
    """An install progress object that has dpkg's status lines written to a
    pipe, the adaptor forking the installer."""

    def __init__(self, writefd):
        self.writefd = writefd
        self.calls = []

    def start_update(self):
        self.calls.append("start_update")

    def update_interface(self):
        if self.calls[-1] != "update_interface":
            self.calls.append("update_interface")
        time.sleep(0.005)

    def finish_update(self):
        self.calls.append("finish_update")


class ForkingRecorder(InstallRecorder):
    """One that forks the installer itself: its fork() answers fork_result
    when given, and its children exit at once with the codes of child_exit,
    one per fork, before they would install."""

    def __init__(self, writefd, fork_result=None, child_exit=None):
        super().__init__(writefd)
        self.fork_result = fork_result
        self.child_exit = list(child_exit or [])

    def fork(self):
        self.calls.append("fork")
        if self.fork_result is not None:
            return self.fork_result
        exit_code = self.child_exit.pop(0) if self.child_exit else None
        pid = os.fork()
        if pid == 0 and exit_code is not None:
            os._exit(exit_code)
        return pid


def commit_with_pipe(depcache, progress_args=()):
    read, write = os.pipe()
    progress = ForkingRecorder(write, *progress_args)
    try:
        result = depcache.commit(Recorder(), progress)
    finally:
        os.close(write)
        with os.fdopen(read) as f:
            status = f.read()
    return result, progress, status


def test_commit_installs_into_the_root(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-fixture")
    result, progress, status = commit_with_pipe(depcache)
    assert result is True
    assert progress.calls[:2] == ["fork", "start_update"]
    assert progress.calls[-1] == "finish_update"
    assert progress.child_pid > 0
    assert "pmstatus:hello-lib:" in status
    assert "pmstatus:hello-fixture:" in status
    assert {name: dpkg_status(install_root)[name] for name in ("hello-fixture", "hello-lib")} == {
        "hello-fixture": "install ok installed", "hello-lib": "install ok installed"}
    assert (install_root.path / "usr/share/hello-fixture/greeting.txt").read_text() == GREETING
    # A new cache of the root sees what dpkg installed.
    assert apt_pkg.Cache(progress=None)["hello-fixture"].current_ver.ver_str == "1.0"


@pytest.mark.parametrize("fork_result, message", [
    ("no pid", "custom fork() result could not be parsed?"),
    # A failed fork: no child to wait for, and never a wait for any child.
    (-1, "fork() failed"),
    # No fork at all: the test's own process must neither install nor exit.
    (0, "custom fork() returned 0 in the parent process"),
])
def test_a_fork_that_gives_no_child_fails_the_install(apt_pkg, open_install_root, install_root, capfd, fork_result,
                                                       message):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")
    result, progress, _ = commit_with_pipe(depcache, (fork_result,))
    assert result is False
    assert progress.calls == ["fork"]
    assert message in capfd.readouterr().err
    assert "hello-lib" not in dpkg_status(install_root)


FORK_HOOKS = {"active": False, "seen": []}


def _before_fork():
    if FORK_HOOKS["active"]:
        FORK_HOOKS["seen"].append("before")


def _after_fork_in_parent():
    if FORK_HOOKS["active"]:
        FORK_HOOKS["seen"].append("parent")


def _after_fork_in_child():
    if FORK_HOOKS["active"]:
        os.write(FORK_HOOKS["pipe"], b"child")


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


def test_the_adaptors_own_fork_runs_the_interpreters_fork_hooks(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")

    read, write = os.pipe()
    FORK_HOOKS.update(active=True, seen=[], pipe=write)
    try:
        progress = InstallRecorder(-1)
        assert depcache.commit(Recorder(), progress) is True
    finally:
        FORK_HOOKS["active"] = False
        os.close(write)
        with os.fdopen(read, "rb") as f:
            child = f.read()
    assert FORK_HOOKS["seen"] == ["before", "parent"]
    assert child == b"child"
    assert progress.child_pid > 0
    assert dpkg_status(install_root)["hello-lib"] == "install ok installed"


def test_signals_while_waiting_do_not_end_the_wait(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")
    alarms = []
    previous = signal.signal(signal.SIGALRM, lambda *_: alarms.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        result, progress, _ = commit_with_pipe(depcache)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert alarms
    assert result is True
    assert dpkg_status(install_root)["hello-lib"] == "install ok installed"


def test_a_child_reporting_a_media_change_is_run_again(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")
    # The first child says "incomplete" (2); the second really installs.
    result, progress, _ = commit_with_pipe(depcache, (None, [2]))
    assert result is True
    assert progress.calls.count("fork") == 2
    assert dpkg_status(install_root)["hello-lib"] == "install ok installed"


# Without the system lock a commit holds no inner lock to give dpkg, nor one
# to take back for the next medium: the descriptors of the process, whatever
# their numbers, survive the commits after one that changed media.
def test_commits_close_no_descriptor_they_do_not_own(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    assert commit_with_pipe(marked_for(apt_pkg, cache, "hello-lib"), (None, [2]))[0] is True
    pipes = [os.pipe() for _ in range(16)]
    try:
        assert commit_with_pipe(apt_pkg.DepCache(cache))[0] is True
        closed = []
        for fd in (fd for pair in pipes for fd in pair):
            try:
                os.fstat(fd)
            except OSError:
                closed.append(fd)
        assert closed == []
    finally:
        for fd in (fd for pair in pipes for fd in pair):
            try:
                os.close(fd)
            except OSError:
                pass


def test_a_wait_method_replaces_the_polling(apt_pkg, open_install_root, install_root):
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")

    class Waiting(ForkingRecorder):
        def wait_child(self):
            self.calls.append("wait_child")
            _, status = os.waitpid(self.child_pid, 0)
            return os.waitstatus_to_exitcode(status)

    read, write = os.pipe()
    progress = Waiting(write)
    try:
        assert depcache.commit(Recorder(), progress) is True
    finally:
        os.close(write)
        os.close(read)
    assert progress.calls == ["fork", "start_update", "wait_child", "finish_update"]


def test_missing_archives_install_nothing(apt_pkg, open_install_root, install_root):
    (install_root.path / "repo/main/hello-lib_1.0_all.deb").unlink()
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")
    with pytest.warns(apt_pkg.Warning, match="Failed to fetch"):
        result, progress, _ = commit_with_pipe(depcache)
    assert result is False
    assert progress.calls == []
    assert "hello-lib" not in dpkg_status(install_root)


class RaisingInstall(ForkingRecorder):
    """A ForkingRecorder whose method `where` raises `error`, once."""

    def __init__(self, writefd, where, error):
        super().__init__(writefd)
        self.where, self.error = where, error

    def _raise_in(self, name):
        if name == self.where:
            self.where = None
            raise self.error

    def fork(self):
        self._raise_in("fork")
        return super().fork()

    def update_interface(self):
        super().update_interface()
        self._raise_in("update_interface")


# A download report that raises cancels the download: nothing is installed,
# and commit() raises it. The install cannot be stopped: what its progress
# object raised comes once it is done. A fork() that raises installs nothing.
@pytest.mark.parametrize("where, installed", [
    ("fetch", False), ("update_interface", True), ("fork", False),
])
def test_commit_raises_what_a_progress_object_raised(apt_pkg, open_install_root, install_root, capfd, where,
                                                     installed):
    from test_acquire import Raising
    cache = open_install_root()
    depcache = marked_for(apt_pkg, cache, "hello-lib")
    error = KeyboardInterrupt() if where == "fetch" else RuntimeError(where)
    download = Raising(where, error)
    read, write = os.pipe()
    install = RaisingInstall(write, where, error)
    try:
        with pytest.raises(type(error)) as raised:
            depcache.commit(download, install)
    finally:
        os.close(write)
        os.close(read)
    assert raised.value is error
    assert download.calls[-1] == ("stop",)
    assert ("hello-lib" in dpkg_status(install_root)) is installed
    if where == "fetch":
        assert install.calls == []
    if where == "fork":
        assert "fork method invalid" in capfd.readouterr().err


def test_commit_of_nothing_completes(apt_pkg, open_install_root):
    cache = open_install_root()
    result, _, _ = commit_with_pipe(apt_pkg.DepCache(cache))
    assert result is True


def test_the_guard_refuses_the_machines_configuration(apt_pkg, acting_root):
    with pytest.raises(RuntimeError, match="refusing to act: Dir::State::status"):
        guard(apt_pkg, acting_root.path)
