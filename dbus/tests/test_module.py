"""The module itself: constants, version attributes, the capsule, error import."""

import pytest

import _relaycore as r


def test_constants():
    assert r.TYPE_UNIX_FD == ord("h") and r.WATCH_HANGUP == 8 and r.WATCH_ERROR == 4
    assert r.BUS_DAEMON_IFACE == r.BUS_DAEMON_NAME == "org.freedesktop.DBus"
    assert r.BUS_DAEMON_PATH == "/org/freedesktop/DBus"
    assert (r.BUS_SESSION, r.BUS_SYSTEM, r.BUS_STARTER) == (0, 1, 2)
    assert (r.MESSAGE_TYPE_METHOD_CALL, r.MESSAGE_TYPE_SIGNAL) == (1, 4)
    assert (r.STRUCT_BEGIN, r.DICT_ENTRY_END) == (ord("("), ord("}"))
    assert r.HANDLER_RESULT_NEED_MEMORY == 2 and r.NAME_FLAG_DO_NOT_QUEUE == 4
    assert r.DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE == (
        '<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
        '"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n')


def test_version_attributes():
    import sys
    assert r.__version__ == "1.5.1" and r.__docformat__ == "restructuredtext"
    assert r._python_version >> 16 == sys.hexversion >> 16
    assert r.__doc__.startswith("Low-level Python bindings for libdbus.")


def test_type_names():
    assert r.Message.__module__ == "dbus.lowlevel" and r.Message.__name__ == "Message"
    assert r.NativeMainLoop.__module__ == "dbus.mainloop"
    assert r.String.__module__ == "dbus" and r._LongBase.__module__ == "_relaycore"
    assert issubclass(r.Int32, r._LongBase) and issubclass(r.Double, r._FloatBase)
    assert issubclass(r.ObjectPath, r._StrBase) and issubclass(r.ByteArray, r._BytesBase)
    assert r.String.__base__ is str and issubclass(r.MethodCallMessage, r.Message)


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
    assert result.returncode == 0 and result.stdout.strip() == "True", result.stderr


def test_isolated_subinterpreter_is_refused(run_isolated):
    result = run_isolated("""
import _interpreters
interp = _interpreters.create()
err = _interpreters.exec(interp, 'import _relaycore')
print(err.type.__name__)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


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
