"""The login module. Login state is made in a private mount namespace, over a
tmpfs on /run, so the host's own is neither read for results nor changed."""

import json

import pytest

LISTS = """
import json
from systemd import login
out = {}
for name in ("seats", "sessions", "machine_names", "uids"):
    try:
        out[name] = sorted(getattr(login, name)())
    except OSError as e:
        out[name] = [type(e).__name__, e.errno, e.filename]
print(json.dumps(out))
"""


def run_json(private_namespace, code, setup=""):
    result = private_namespace(code, setup=setup)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_module_attributes():
    from systemd import login
    assert login.__version__ == "235"
    assert login.__doc__ == "Python interface to the libsystemd-login library."
    assert login.Monitor.__name__ == "Monitor"
    assert login.Monitor.__module__ == "login"
    assert login.Monitor.__doc__.startswith("Monitor([category]) -> ...")
    for name in ("seats", "sessions", "machine_names", "uids"):
        assert getattr(login, name).__doc__.startswith(f"{name}() -> list")


def test_lists_are_empty_without_a_login_manager(private_namespace):
    assert run_json(private_namespace, LISTS) == {
        "seats": [], "sessions": [], "machine_names": [], "uids": []}


def test_lists_read_the_login_records(private_namespace):
    setup = """
        touch /run/systemd/seats/seat0 /run/systemd/seats/seat1
        touch /run/systemd/sessions/1 /run/systemd/sessions/c2
        touch /run/systemd/users/0 /run/systemd/users/1000
        touch /run/systemd/machines/vm1 /run/systemd/machines/unit:vm1.scope
        """
    assert run_json(private_namespace, LISTS, setup) == {
        "seats": ["seat0", "seat1"], "sessions": ["1", "c2"],
        "machine_names": ["vm1"], "uids": [0, 1000]}


def test_list_failures_are_oserrors_from_errno(private_namespace):
    setup = """
        rmdir /run/systemd/sessions /run/systemd/users
        touch /run/systemd/sessions /run/systemd/users
        """
    out = run_json(private_namespace, LISTS, setup)
    assert out["sessions"] == out["uids"] == ["NotADirectoryError", 20, None]
    assert out["seats"] == []


MONITOR = """
import json, os, select
from systemd import login

def readable(m, timeout=0):
    p = select.poll()
    p.register(m.fileno(), m.get_events())
    return bool(p.poll(timeout))

def arrive(folder, name):
    # Login records appear by being moved into place.
    os.makedirs("/run/staging", exist_ok=True)
    open("/run/staging/" + name, "w").close()
    os.rename("/run/staging/" + name, "/run/systemd/%s/%s" % (folder, name))

out = {}
every, seats = login.Monitor(), login.Monitor("seat")
out["quiet"] = [readable(every), readable(seats)]
arrive("sessions", "5")
out["session"] = [readable(every, 2000), readable(seats, 200)]
every.flush(); seats.flush()
out["flushed"] = [readable(every), readable(seats)]
arrive("seats", "seat9")
out["seat"] = [readable(every, 2000), readable(seats, 2000)]
every.flush()
os.unlink("/run/systemd/users/1000")
out["user_gone"] = readable(every, 2000)
with login.Monitor("uid") as m:
    out["with"] = [m.get_timeout(), m.get_timeout_ms(), m.fileno() >= 0]
    entered = m
out["closed"] = []
for call in (entered.fileno, entered.get_events, entered.get_timeout, entered.get_timeout_ms):
    try:
        call()
        out["closed"].append("ok")
    except OSError as e:
        out["closed"].append(e.errno)
out["closed"] += [entered.flush(), entered.close(), entered.__exit__(None, None, None)]
for bad in ("bogus", ""):
    try:
        login.Monitor(bad)
    except ValueError as e:
        out.setdefault("invalid", []).append(str(e))
try:
    login.Monitor(category=5)
except TypeError:
    out["typeerror"] = True
every.close(); seats.close()
print(json.dumps(out))
"""


def test_monitor_events_categories_and_closing(private_namespace):
    out = run_json(private_namespace, MONITOR, "touch /run/systemd/users/1000")
    assert out["quiet"] == [False, False]
    assert out["session"] == [True, False]
    assert out["flushed"] == [False, False]
    assert out["seat"] == [True, True]
    assert out["user_gone"] is True
    assert out["with"] == [None, -1, True]
    assert out["closed"] == [22, 22, 22, 22, None, None, None]
    assert out["invalid"] == ["Invalid category", "Invalid category"]
    assert out["typeerror"] is True


def test_monitor_on_host_without_changing_it():
    # Watching alone changes nothing; the host may or may not have the folders.
    from systemd import login
    try:
        m = login.Monitor()
    except OSError:
        pytest.skip("no login record folders on this host")
    with m:
        assert m.fileno() >= 0
        m.flush()
    assert m.close() is None


def test_second_init_replaces_the_monitor(private_namespace):
    out = run_json(private_namespace, """
        import json, os
        from systemd import login
        m = login.Monitor()
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(20):
            m.__init__("seat")
        after = len(os.listdir("/proc/self/fd"))
        fd = m.fileno()
        m.close()
        print(json.dumps([before, after, fd >= 0]))
        """)
    assert out[0] == out[1]
    assert out[2]


def test_dropped_monitors_release_their_descriptors(private_namespace):
    out = run_json(private_namespace, """
        import json, os
        from systemd import login

        class Sub(login.Monitor):
            pass

        before = len(os.listdir("/proc/self/fd"))
        for cls in (login.Monitor, Sub) * 10:
            cls("seat").fileno()
        print(json.dumps([before, len(os.listdir("/proc/self/fd"))]))
        """)
    assert out[0] == out[1]


def test_monitor_subclass_and_uninitialised():
    from systemd import login

    class Sub(login.Monitor):
        pass

    fresh = Sub.__new__(Sub)
    with pytest.raises(OSError):
        fresh.fileno()
    assert fresh.flush() is None
    assert fresh.close() is None
