"""The module itself: constants, version attributes, the capsule, error import."""

import os

import pytest

import _relaycore as r


def test_constants():
    assert r.TYPE_UNIX_FD == ord("h")
    assert r.WATCH_HANGUP == 8
    assert r.WATCH_ERROR == 4
    assert r.BUS_DAEMON_IFACE == r.BUS_DAEMON_NAME == "org.freedesktop.DBus"
    assert r.BUS_DAEMON_PATH == "/org/freedesktop/DBus"
    assert (r.BUS_SESSION, r.BUS_SYSTEM, r.BUS_STARTER) == (0, 1, 2)
    assert (r.MESSAGE_TYPE_METHOD_CALL, r.MESSAGE_TYPE_SIGNAL) == (1, 4)
    assert (r.STRUCT_BEGIN, r.DICT_ENTRY_END) == (ord("("), ord("}"))
    assert r.HANDLER_RESULT_NEED_MEMORY == 2
    assert r.NAME_FLAG_DO_NOT_QUEUE == 4
    assert r.DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE == (
        '<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
        '"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n')


def test_version_attributes():
    import sys
    assert r.__version__ == "1.5.1"
    assert r.__docformat__ == "restructuredtext"
    assert r._python_version >> 16 == sys.hexversion >> 16
    assert r.__doc__.startswith("Low-level Python bindings for libdbus.")


def test_type_names():
    assert r.Message.__module__ == "dbus.lowlevel"
    assert r.Message.__name__ == "Message"
    assert r.NativeMainLoop.__module__ == "dbus.mainloop"
    assert r.String.__module__ == "dbus"
    assert r._LongBase.__module__ == "_relaycore"
    assert issubclass(r.Int32, r._LongBase)
    assert issubclass(r.Double, r._FloatBase)
    assert issubclass(r.ObjectPath, r._StrBase)
    assert issubclass(r.ByteArray, r._BytesBase)
    assert r.String.__base__ is str
    assert issubclass(r.MethodCallMessage, r.Message)


def test_capsule_and_null_main_loop():
    assert "_relaycore._C_API" in repr(r._C_API)
    assert type(r.NULL_MAIN_LOOP) is r.NativeMainLoop
    with pytest.raises(TypeError):
        r.NativeMainLoop()


def test_second_import_is_cached(run_isolated):
    result = run_isolated("""
import sys, _relaycore
first = _relaycore
del sys.modules['_relaycore']
import _relaycore
print(_relaycore.Int32 is first.Int32)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True", result.stderr


def test_isolated_subinterpreter_is_refused(run_isolated):
    result = run_isolated("""
import _interpreters
interp = _interpreters.create()
err = _interpreters.exec(interp, 'import _relaycore')
print(err.type.__name__)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


SUBINTERPRETER_REFUSED = ("_relaycore can only be loaded in the main interpreter: its state is shared by "
                          "the whole process")


# The module's state is process-wide and belongs to the main interpreter: a
# legacy subinterpreter is refused whether it imports before or after the
# main one, and the main interpreter's DBusException is still its own once
# the subinterpreter is gone.
@pytest.mark.parametrize("main_first", [True, False])
def test_legacy_subinterpreter_is_refused(run_isolated, main_first):
    result = run_isolated(f"""
import _interpreters
def raise_from_main():
    import _relaycore
    from dbus.exceptions import DBusException
    m = _relaycore.MethodCallMessage(None, "/", None, "M")
    try:
        m.append(256, signature="y")
    except ValueError:
        pass
    try:
        m.get_args_list()
    except DBusException as e:
        print("main:", type(e).__name__)
if {main_first}:
    raise_from_main()
interp = _interpreters.create("legacy")
_interpreters.run_string(interp, '''
try:
    import _relaycore
except ImportError as e:
    print("sub:", e)
''')
_interpreters.destroy(interp)
raise_from_main()
""")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["main: DBusException"] * main_first + [f"sub: {SUBINTERPRETER_REFUSED}",
                                                             "main: DBusException"]


# The first import fails half-way through the set-up: libdbus refuses the
# server data slot (as it does only for want of memory), after the interpreter
# claimed the module and most types were readied.
FAILED_SET_UP = """
try:
    import _relaycore
except MemoryError as e:
    print("first import:", type(e).__name__)
"""


@pytest.fixture
def failing_slot_env(build_dir):
    library = build_dir / "lib" / "librelay_failing_slot.so"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    return {"LD_PRELOAD": preload}


def test_failed_set_up_is_retried_by_the_same_interpreter(run_isolated, failing_slot_env):
    result = run_isolated(FAILED_SET_UP + """
import _relaycore
print("retry:", _relaycore.Int32(5), _relaycore._Server.__name__)
""", env=failing_slot_env)
    lines = result.stdout.splitlines()
    assert lines == ["first import: MemoryError", "retry: 5 _Server"], result.stderr


def test_failed_set_up_still_refuses_other_interpreters(run_isolated, failing_slot_env):
    # The import system runs a single-phase init function with the main
    # interpreter current, whoever imports; calling it directly from a
    # subinterpreter is what reaches the guard as another interpreter.
    result = run_isolated(FAILED_SET_UP + """
import _interpreters, importlib.util
path = importlib.util.find_spec("_relaycore").origin
interp = _interpreters.create("legacy")
_interpreters.exec(interp, f'''
import ctypes
init = ctypes.PyDLL({path!r}).PyInit__relaycore
init.restype = ctypes.py_object
try:
    init()
except ImportError as e:
    print("other:", e)
''')
import _relaycore
print("owner:", _relaycore.Int32(5))
""", env=failing_slot_env)
    lines = result.stdout.splitlines()
    assert lines[0] == "first import: MemoryError", result.stderr
    assert lines[1] == f"other: {SUBINTERPRETER_REFUSED}"
    assert lines[2] == "owner: 5", result.stderr


def test_exception_class_is_imported_on_first_raise_and_retried(run_isolated):
    result = run_isolated("""
import sys
sys.modules['dbus.exceptions'] = None
import _relaycore as r
try:
    r.Message().copy()
except ImportError:
    print('import error')
del sys.modules['dbus.exceptions']
from dbus.exceptions import DBusException
try:
    r.Message().copy()
except DBusException as e:
    print('dbus exception', hasattr(e, '_dbus_error_name'))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["import error", "dbus exception False"]
