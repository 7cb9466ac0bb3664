"""Main-loop handles, the default main loop and the C API capsule."""

import pytest

import _relaycore as r
import relay_testloop


def test_capsule_entries(bus):
    assert relay_testloop.capi_entry_count() == 3
    assert isinstance(relay_testloop.borrow_connection(bus), int)
    with pytest.raises(TypeError, match="^A dbus.Connection is required$"):
        relay_testloop.borrow_connection("not a connection")


def test_free_function_runs_exactly_once():
    before = relay_testloop.free_calls()
    loop = relay_testloop.new_counting_loop()
    assert type(loop) is r.NativeMainLoop
    other = loop
    del loop
    assert relay_testloop.free_calls() == before
    del other
    assert relay_testloop.free_calls() == before + 1
    quiet = relay_testloop.new_counting_loop(False, True)  # no data: nothing to free
    del quiet
    nothing = relay_testloop.new_counting_loop(True, False)  # no free function
    del nothing
    assert relay_testloop.free_calls() == before + 1


def test_failing_set_up_fails_the_connection(bus_address):
    with pytest.raises(RuntimeError, match="^set-up refused$"):
        r.Connection(bus_address, relay_testloop.new_failing_loop())


def test_main_loop_must_be_native(bus_address, tmp_path):
    with pytest.raises(TypeError, match="^A dbus.mainloop.NativeMainLoop instance is required$"):
        r.Connection(bus_address, object())
    with pytest.raises(TypeError, match="^A dbus.mainloop.NativeMainLoop instance is required$"):
        r._Server(f"unix:tmpdir={tmp_path}", r.Connection, object())


def test_null_main_loop_counts_as_a_main_loop(bus_address):
    conn = r.Connection._new_for_bus(bus_address, r.NULL_MAIN_LOOP)
    assert conn._require_main_loop() is None
    conn.close()


def test_default_main_loop(run_isolated, bus_address):
    result = run_isolated(f"""
import _relaycore as r, relay_testloop
print(r.get_default_main_loop())
try:
    r.set_default_main_loop(None)
except TypeError as e:
    print(e)
print(r.get_default_main_loop())
r.set_default_main_loop(r.NULL_MAIN_LOOP)
print(r.get_default_main_loop() is r.NULL_MAIN_LOOP)
before = relay_testloop.free_calls()
r.set_default_main_loop(relay_testloop.new_counting_loop())
r.set_default_main_loop(r.NULL_MAIN_LOOP)
print(relay_testloop.free_calls() - before)
conn = r.Connection._new_for_bus({bus_address!r})
print(conn._require_main_loop())
conn.close()
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:6] == [
        "None", "A dbus.mainloop.NativeMainLoop instance is required", "None", "True", "1",
        "None"]


def test_warning_in_reply_handler_under_W_error(run_isolated, bus_address):
    result = run_isolated(f"""
import warnings, _relaycore as r
conn = r.Connection._new_for_bus({bus_address!r})
def handler(reply):
    warnings.warn("from the handler")
    print("not reached")
pending = conn.send_message_with_reply(
    r.MethodCallMessage("org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer", "Ping"), handler)
pending.block()
print("still running", pending.get_completed())
""", env={"PYTHONWARNINGS": "error"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "still running True"
    assert "UserWarning: from the handler" in result.stderr
