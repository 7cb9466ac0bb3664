"""gi._gi against the introspection library in C and against ctypes.

Repository look-ups: find_by_name + get_name over every info of GLib, GObject
and Gio, against the same loop in C over libgirepository
(gi/bench/gi_bench.cpp). Calls: introspected GLib functions against the
stdlib ctypes calling the same libglib symbols with declared argument types,
the conversions a ctypes caller has to write included: scalars, a string in
and out, an array of strings in (build_filenamev), and a callback round trip
(MainContext.invoke_full on the default context, which calls back at once;
either side wraps the Python function into a C function pointer for each
call).
"""

import ctypes
import ctypes.util
import os

from harness import Case, bench_library

from gi import _gi
from gi.repository import GLib

CALLS = 20_000
PARTS = ["usr", "share", "doc", "package", "changelog.gz"]

_repo = _gi.Repository.get_default()
_namespaces = ("GLib", "GObject", "Gio")
for _ns in _namespaces:
    _repo.require(_ns)
_names = [(ns, info.get_name_unescaped()) for ns in _namespaces for info in _repo.get_infos(ns)]


def _c_lookup():
    lib = bench_library("gi_bench")
    lib.gi_bench_lookup.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p),
                                    ctypes.c_int]
    n = len(_names)
    namespaces = (ctypes.c_char_p * n)(*[ns.encode() for ns, _ in _names])
    names = (ctypes.c_char_p * n)(*[name.encode() for _, name in _names])
    return lambda: lib.gi_bench_lookup(namespaces, names, n)


def _python_lookup():
    find = _repo.find_by_name
    for ns, name in _names:
        find(ns, name).get_name()


_glib = ctypes.CDLL(ctypes.util.find_library("glib-2.0"))
_glib.g_get_monotonic_time.argtypes = []
_glib.g_get_monotonic_time.restype = ctypes.c_int64
_glib.g_unichar_toupper.argtypes = [ctypes.c_uint32]
_glib.g_unichar_toupper.restype = ctypes.c_uint32
_glib.g_markup_escape_text.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t]
_glib.g_markup_escape_text.restype = ctypes.c_void_p
_glib.g_build_filenamev.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
_glib.g_build_filenamev.restype = ctypes.c_void_p
_glib.g_free.argtypes = [ctypes.c_void_p]
_glib.g_free.restype = None
_SourceFunc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_glib.g_main_context_invoke_full.argtypes = [ctypes.c_void_p, ctypes.c_int, _SourceFunc,
                                             ctypes.c_void_p, ctypes.c_void_p]
_glib.g_main_context_invoke_full.restype = None


def _ctypes_escape(text):
    pointer = _glib.g_markup_escape_text(text.encode(), -1)
    result = ctypes.string_at(pointer).decode()
    _glib.g_free(pointer)
    return result


def _ctypes_build_filename(parts):
    array = (ctypes.c_char_p * (len(parts) + 1))(*map(os.fsencode, parts))
    pointer = _glib.g_build_filenamev(array)
    result = os.fsdecode(ctypes.string_at(pointer))
    _glib.g_free(pointer)
    return result


ITEMS = 10_000
VALUES = 20_000

_gobject = ctypes.CDLL(ctypes.util.find_library("gobject-2.0"))
_gio = ctypes.CDLL(ctypes.util.find_library("gio-2.0"))
_gio.g_list_model_get_item.argtypes = [ctypes.c_void_p, ctypes.c_uint]
_gio.g_list_model_get_item.restype = ctypes.c_void_p
_gobject.g_object_unref.argtypes = [ctypes.c_void_p]
_gobject.g_object_unref.restype = None
_gobject.g_value_init.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_gobject.g_value_init.restype = ctypes.c_void_p
_gobject.g_value_unset.argtypes = [ctypes.c_void_p]
_gobject.g_value_unset.restype = None
_gobject.g_value_set_boolean.argtypes = [ctypes.c_void_p, ctypes.c_int]
_gobject.g_value_set_boolean.restype = None
_gobject.g_value_get_boolean.argtypes = [ctypes.c_void_p]
_gobject.g_value_get_boolean.restype = ctypes.c_int
_gobject.g_value_set_int.argtypes = [ctypes.c_void_p, ctypes.c_int]
_gobject.g_value_set_int.restype = None
_gobject.g_value_get_int.argtypes = [ctypes.c_void_p]
_gobject.g_value_get_int.restype = ctypes.c_int
_gobject.g_object_get_property.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_gobject.g_object_get_property.restype = None
_gobject.g_object_set_property.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_gobject.g_object_set_property.restype = None
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_pointer.restype = ctypes.c_void_p
G_TYPE_BOOLEAN = 5 << 2


def _address(obj):
    """The C address of a GObject wrapper's object, for the ctypes side."""
    return _capsule_pointer(obj.__gpointer__, None)


def _object_model_cases():
    """The object model: wrappers of a list's items, a property read and
    written through props, a GValue set and read; ctypes makes the same
    GLib calls (and drops the reference get_item hands over)."""
    from gi.repository import GObject, Gio

    store = Gio.ListStore(item_type=GObject.Object)
    items = [GObject.Object() for _ in range(ITEMS)]  # their wrappers live on
    for item in items:
        store.append(item)
    get_item, c_get_item, c_unref = store.get_item, _gio.g_list_model_get_item, _gobject.g_object_unref
    c_store = _address(store)
    assert get_item(7) is items[7]

    def wraps():
        for i in range(ITEMS):
            get_item(i)

    def c_wraps():
        for i in range(ITEMS):
            c_unref(c_get_item(c_store, i))

    action = Gio.SimpleAction(name="bench")
    props, c_action = action.props, _address(action)
    buffer = (ctypes.c_byte * 24)()
    init, unset = _gobject.g_value_init, _gobject.g_value_unset
    get_property, set_property = _gobject.g_object_get_property, _gobject.g_object_set_property
    set_boolean, get_boolean = _gobject.g_value_set_boolean, _gobject.g_value_get_boolean

    def c_get_enabled():
        init(buffer, G_TYPE_BOOLEAN)
        get_property(c_action, b"enabled", buffer)
        value = bool(get_boolean(buffer))
        unset(buffer)
        return value

    def c_set_enabled(flag):
        init(buffer, G_TYPE_BOOLEAN)
        set_boolean(buffer, flag)
        set_property(c_action, b"enabled", buffer)
        unset(buffer)

    c_set_enabled(False)
    assert props.enabled is c_get_enabled() is False

    value = GObject.Value()
    value.init(int)
    gvalue_set, gvalue_get = _gi._gvalue_set, _gi._gvalue_get
    c_value = int(repr(value).rsplit(" at ", 1)[1].rstrip(")>"), 16)
    set_int, get_int = _gobject.g_value_set_int, _gobject.g_value_get_int
    gvalue_set(value, 41)
    assert get_int(c_value) == 41

    def props_reads():
        for _ in range(VALUES):
            action.props.enabled

    def c_props_reads():
        for _ in range(VALUES):
            c_get_enabled()

    def props_writes():
        for i in range(VALUES):
            action.props.enabled = i & 1

    def c_props_writes():
        for i in range(VALUES):
            c_set_enabled(i & 1)

    def value_round_trips():
        for i in range(VALUES):
            gvalue_set(value, i)
            gvalue_get(value)

    def c_value_round_trips():
        for i in range(VALUES):
            set_int(c_value, i)
            get_int(c_value)

    return [
        Case(f"ListStore.get_item(i), {ITEMS} items, vs ctypes get+unref", c_wraps, wraps, goal=1.0,
             per=ITEMS),
        Case("obj.props.enabled read vs ctypes g_object_get_property", c_props_reads, props_reads, goal=1.0,
             per=VALUES),
        Case("obj.props.enabled = x vs ctypes g_object_set_property", c_props_writes, props_writes, goal=1.0,
             per=VALUES),
        Case("GValue set+get (_gvalue_set/_gvalue_get) vs ctypes", c_value_round_trips, value_round_trips,
             goal=1.0, per=VALUES),
    ]


def cases():
    monotonic, toupper, escape = GLib.get_monotonic_time, GLib.unichar_toupper, GLib.markup_escape_text
    build_filenamev = GLib.build_filenamev
    c_monotonic, c_toupper = _glib.g_get_monotonic_time, _glib.g_unichar_toupper
    c_invoke = _glib.g_main_context_invoke_full
    context = GLib.MainContext.default()
    invoke = context.invoke_full
    calls = []

    def callback(*data):
        calls.append(data)
        return False

    def c_callback(data):
        calls.append(())
        return 0

    assert escape("a<b>&c", -1) == _ctypes_escape("a<b>&c")
    assert build_filenamev(PARTS) == _ctypes_build_filename(PARTS)
    invoke(GLib.PRIORITY_DEFAULT, callback)
    c_invoke(None, GLib.PRIORITY_DEFAULT, _SourceFunc(c_callback), None, None)
    assert calls == [(), ()]  # both called back before returning

    def round_trips():
        calls.clear()
        for _ in range(CALLS):
            invoke(0, callback)

    def c_round_trips():
        calls.clear()
        for _ in range(CALLS):
            c_invoke(None, 0, _SourceFunc(c_callback), None, None)

    return [
        Case(f"find_by_name+get_name ({len(_names)} names) vs C loop", _c_lookup(), _python_lookup,
             per=len(_names)),
        Case("GLib.get_monotonic_time vs ctypes",
             lambda: [c_monotonic() for _ in range(CALLS)],
             lambda: [monotonic() for _ in range(CALLS)], per=CALLS),
        Case("GLib.unichar_toupper vs ctypes",
             lambda: [chr(c_toupper(ord("a"))) for _ in range(CALLS)],
             lambda: [toupper("a") for _ in range(CALLS)], per=CALLS),
        Case("GLib.markup_escape_text vs ctypes",
             lambda: [_ctypes_escape("a<b>&c") for _ in range(CALLS)],
             lambda: [escape("a<b>&c", -1) for _ in range(CALLS)], per=CALLS),
        Case(f"GLib.build_filenamev, an array of {len(PARTS)} in, vs ctypes",
             lambda: [_ctypes_build_filename(PARTS) for _ in range(CALLS)],
             lambda: [build_filenamev(PARTS) for _ in range(CALLS)], per=CALLS),
        Case("MainContext.invoke_full, a callback round trip, vs ctypes",
             c_round_trips, round_trips, per=CALLS),
    ] + _object_model_cases()
