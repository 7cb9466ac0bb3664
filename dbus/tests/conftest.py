"""A private dbus-daemon and a poll main loop for the connection tests."""

import pytest
import relay_testbus
from native_testing import wait_until


@pytest.fixture(scope="session")
def bus_address():
    """A private bus daemon without service activation, on a temporary socket.

    Its address is in the session, system and starter bus variables for the
    whole session, so bus-type connections reach it and never the machine's bus.
    """
    with relay_testbus.private_bus() as address, pytest.MonkeyPatch.context() as env:
        assert address.startswith("unix:"), address
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                     "DBUS_STARTER_ADDRESS"):
            env.setenv(name, address)
        env.setenv("DBUS_STARTER_BUS_TYPE", "session")
        yield address


@pytest.fixture
def loop():
    import relay_testloop
    return relay_testloop.new_loop()


@pytest.fixture
def pump(loop):
    """pump(until, timeout=10): runs the loop until until() is true."""
    import relay_testloop

    def run(until=lambda: False, timeout=10.0):
        if not wait_until(until, timeout, step=lambda: relay_testloop.iterate(loop, 0.05)):
            raise AssertionError("timed out waiting for the main loop")
        return True
    return run


@pytest.fixture
def bus(bus_address, loop):
    """A Connection registered on the private bus, attached to the poll loop."""
    import _relaycore as r
    conn = r.Connection._new_for_bus(bus_address, loop)
    yield conn
    unregister_all(conn)
    conn.close()


def unregister_all(conn, path="/"):
    """Drops every object path a test left registered, so that libdbus does not
    report them, once the Connection is gone, as orphans on stderr."""
    for child in conn.list_exported_child_objects(path):
        unregister_all(conn, path.rstrip("/") + "/" + child)
    try:
        conn._unregister_object_path(path)
    except KeyError:
        pass


@pytest.fixture
def run_tool(bus_address, started_tools):
    """Starts one of the machine's D-Bus tools on the private bus."""
    return lambda *argv: started_tools.start(*argv, env=relay_testbus.clean_env())
