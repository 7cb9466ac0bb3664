"""File locks and the package system's lock (on a private admin directory)."""

import os
import subprocess
import sys
import textwrap

import pytest

HOLD_LOCK = """
import sys, time, apt_pkg
fd = apt_pkg.get_lock(sys.argv[1], True)
print(fd, flush=True)
time.sleep(30)
"""


@pytest.fixture
def lock_path(tmp_path):
    return tmp_path / "lock"


@pytest.fixture
def try_lock(run_isolated):
    """Whether another process can take the lock right now."""
    def attempt(path):
        result = run_isolated(f"import apt_pkg; print(apt_pkg.get_lock({str(path)!r}, False))")
        assert result.returncode == 0, result.stderr
        return int(result.stdout.split()[-1]) != -1
    return attempt


@pytest.fixture
def holder(tmp_path):
    """A process holding the lock on a file."""
    procs = []

    def start(path):
        proc = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(path)], stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        assert int(proc.stdout.readline()) >= 0
        return proc
    yield start
    for proc in procs:
        proc.kill()
        proc.wait()
        proc.stdout.close()


def test_nested_file_lock_locks_once(apt_pkg, lock_path, try_lock):
    lock = apt_pkg.FileLock(str(lock_path))
    with lock as entered:
        assert entered is lock
        with lock:
            assert not try_lock(lock_path)
        assert not try_lock(lock_path)  # the inner exit released nothing
    assert try_lock(lock_path)
    assert lock.__exit__(None, None, None) is False  # a further exit closes nothing
    with lock:
        assert not try_lock(lock_path)


def test_exit_of_a_never_entered_lock_leaves_descriptor_0_alone(apt_pkg, lock_path):
    before = os.fstat(0)
    assert apt_pkg.FileLock(os.fsencode(lock_path)).__exit__(None, None, None) is False
    assert os.fstat(0).st_ino == before.st_ino


def test_failed_enter_keeps_the_count(apt_pkg, tmp_path):
    path = tmp_path / "sub" / "lock"
    lock = apt_pkg.FileLock(str(path))
    with pytest.raises(apt_pkg.Error) as info:
        lock.__enter__()
    assert str(info.value).startswith("E:")
    path.parent.mkdir()
    with lock:
        assert path.exists()


def test_file_lock_arguments(apt_pkg):
    with pytest.raises(TypeError):
        apt_pkg.FileLock(1)
    with pytest.raises(TypeError):
        apt_pkg.FileLock()


def test_get_lock_on_a_file_another_process_holds(apt_pkg, lock_path, holder):
    holder(lock_path)
    assert apt_pkg.get_lock(str(lock_path), False) == -1
    with pytest.raises(apt_pkg.Error):
        apt_pkg.get_lock(str(lock_path), True)
    with pytest.raises(apt_pkg.Error):
        with apt_pkg.FileLock(str(lock_path)):
            pass


def test_get_lock_gives_a_descriptor(apt_pkg, lock_path):
    fd = apt_pkg.get_lock(str(lock_path))
    assert fd >= 0
    os.close(fd)


SYSTEM_LOCK = """
import os, sys
admin = sys.argv[1] if len(sys.argv) > 1 else {admin!r}
os.makedirs(os.path.join(admin, "updates"), exist_ok=True)
open(os.path.join(admin, "status"), "w").close()
apt_pkg.init()
apt_pkg.config.set("Dir::State::status", os.path.join(admin, "status"))
apt_pkg.config.set("Debug::NoLocking", "false")
{body}
"""


def run_system_lock(isolated, tmp_path, body):
    return isolated(SYSTEM_LOCK.format(admin=str(tmp_path / "admin"), body=textwrap.dedent(body))).stdout.split()


def test_package_system_lock_on_a_private_admin_dir(isolated, tmp_path):
    out = run_system_lock(isolated, tmp_path, """
        print(apt_pkg.pkgsystem_is_locked())
        print(apt_pkg.pkgsystem_lock())
        print(apt_pkg.pkgsystem_is_locked())
        print(os.path.exists(os.path.join(admin, "lock")))
        print(apt_pkg.pkgsystem_unlock_inner())
        print(apt_pkg.pkgsystem_lock_inner())
        print(apt_pkg.pkgsystem_unlock())
        print(apt_pkg.pkgsystem_is_locked())
    """)
    assert out == ["False", "True", "True", "True", "True", "True", "True", "False"]


def test_system_lock_context_manager(isolated, tmp_path):
    out = run_system_lock(isolated, tmp_path, """
        lock = apt_pkg.SystemLock()
        with lock as entered:
            print(entered is lock, apt_pkg.pkgsystem_is_locked())
        print(apt_pkg.pkgsystem_is_locked())
        try:
            lock.__exit__(None, None, None)
        except apt_pkg.Error as e:
            print("raised")
        seen = []
        sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
        try:
            with lock:
                apt_pkg.pkgsystem_unlock()
                raise KeyError("inner")
        except KeyError:
            print("inner-propagated", seen)
        try:
            lock.__exit__(None)
        except TypeError:
            print("TypeError")
    """)
    assert out == ["True", "True", "False", "raised", "inner-propagated", "['Error']", "TypeError"]
