"""gi._gi against the introspection library in C and against ctypes.

Repository look-ups: find_by_name + get_name over every info of GLib, GObject
and Gio, against the same loop in C over libgirepository
(gi/bench/gi_bench.cpp). Calls: introspected GLib functions against the
stdlib ctypes calling the same libglib symbols with declared argument types,
the conversions a ctypes caller has to write included: scalars, a string in
and out, an array of strings in (build_filenamev), and a callback round trip
(MainContext.invoke_full on the default context, which calls back at once;
either side wraps the Python function into a C function pointer for each
call). Containers: byte, string and int arrays through calls against the
stdlib doing the same work. Python subclasses: instances made and a property
read against ctypes doing the same with a C type of the same shape; a property
read against both a GValue with g_object_get_property and the one call
g_object_get. Signals: emissions to a Python handler of three uints and of a
GVariant against ctypes emitting to a CFUNCTYPE handler.
"""

import base64
import ctypes
import ctypes.util
import os
import shlex

from harness import Case, bench_library, build_dir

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

    c_get, flag = _gobject.g_object_get, ctypes.c_int(1)
    c_get.restype = None  # variadic: (object, name, where, ..., NULL)
    flag_where = ctypes.byref(flag)
    c_set_enabled(False)
    c_get(ctypes.c_void_p(c_action), b"enabled", flag_where, None)  # an int would go as a C int
    assert props.enabled is c_get_enabled() is bool(flag.value) is False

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

    def c_props_reads_one_call():
        target = ctypes.c_void_p(c_action)
        for _ in range(VALUES):
            c_get(target, b"enabled", flag_where, None)
            bool(flag.value)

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
        Case("obj.props.enabled read vs ctypes GValue + g_object_get_property", c_props_reads, props_reads,
             goal=1.0, per=VALUES),
        Case("obj.props.enabled read vs ctypes g_object_get (one call)", c_props_reads_one_call, props_reads,
             goal=1.0, per=VALUES),
        Case("obj.props.enabled = x vs ctypes g_object_set_property", c_props_writes, props_writes, goal=1.0,
             per=VALUES),
        Case("GValue set+get (_gvalue_set/_gvalue_get) vs ctypes", c_value_round_trips, value_round_trips,
             goal=1.0, per=VALUES),
    ]


WORDS = 10_000
INTS = 10_000


def _container_cases():
    """Arrays through calls: 1 MiB lent to GLib.base64_encode against the
    stdlib's encoder, a long command line split by GLib.shell_parse_argv
    against shlex.split, and a list of ints copied into a C int array (the
    fixture's sum) against ctypes building the same array."""
    fixture = str(build_dir() / "gi-fixture")
    _repo.prepend_search_path(fixture)
    _repo.prepend_library_path(fixture)
    from gi.repository import GiFixture

    data = bytes(range(256)) * 4096
    line = " ".join(f"word{i} 'quoted {i}'" if i % 10 == 0 else f"word{i}" for i in range(WORDS))
    values = list(range(INTS))
    encode, parse, total = GLib.base64_encode, GLib.shell_parse_argv, GiFixture.sum
    assert encode(data) == base64.b64encode(data).decode()
    assert parse(line).argvp == shlex.split(line)
    assert total(values) == sum(values)
    c_ints = ctypes.c_int * INTS
    return [
        Case("GLib.base64_encode of 1 MiB vs base64.b64encode", lambda: base64.b64encode(data),
             lambda: encode(data), goal=1.5),
        Case(f"GLib.shell_parse_argv, {WORDS} words, vs shlex.split", lambda: shlex.split(line),
             lambda: parse(line), goal=1.5),
        Case(f"{INTS} ints into a C int array (a call) vs (ctypes.c_int * n)(*list)", lambda: c_ints(*values),
             lambda: total(values), goal=1.5),
    ]


INSTANCES = 100_000
READWRITE = 3


def _subclass_cases():
    """Python subclasses: instances of a class with two int properties (a
    GType of its own, whose properties Python's do_get_property and
    do_set_property hold) made and one property read through props, against
    ctypes making instances of the fixture's C type of the same shape
    (GifPair) with g_object_new and reading it with g_object_get."""
    from gi.repository import GObject

    fixture = ctypes.CDLL(str(build_dir() / "gi-fixture" / "libgifixture.so"))
    fixture.gif_pair_get_type.restype = ctypes.c_size_t
    pair_type = fixture.gif_pair_get_type()
    new, get, unref = _gobject.g_object_new, _gobject.g_object_get, _gobject.g_object_unref
    new.restype = ctypes.c_void_p
    new.argtypes = [ctypes.c_size_t, ctypes.c_void_p]  # no properties: NULL ends the list
    get.restype = None  # variadic: (object, name, where, ..., NULL)

    class Pair(GObject.Object):
        __gproperties__ = {
            "width": (int, "Width", "Across", 0, 1000, 3, READWRITE),
            "height": (int, "Height", "Down", 0, 1000, 4, READWRITE),
        }
        width, height = 3, 4

        def do_get_property(self, spec):
            return self.width if spec.get_name() == "width" else self.height

        def do_set_property(self, spec, value):
            setattr(self, spec.get_name(), value)

    width = ctypes.c_int()
    where = ctypes.byref(width)

    def c_make_and_read():
        for _ in range(INSTANCES):
            obj = ctypes.c_void_p(new(pair_type, None))
            get(obj, b"width", where, None)
            unref(obj)

    def make_and_read():
        for _ in range(INSTANCES):
            Pair().props.width

    c_make_and_read()
    assert width.value == Pair().props.width == 3
    return [
        Case(f"{INSTANCES} Python subclass instances made + props read vs ctypes g_object_new/get",
             c_make_and_read, make_and_read, goal=2.0, per=INSTANCES),
    ]


SORTED = 10_000
EMISSIONS = 100_000
_kept = []

_CompareFunc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
_ItemsChanged = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                 ctypes.c_void_p)
_gio.g_list_store_sort.argtypes = [ctypes.c_void_p, _CompareFunc, ctypes.c_void_p]
_gio.g_list_store_sort.restype = None
_Activate = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
# The handler is a C function pointer of the signal's shape, given as an address.
_gobject.g_signal_connect_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_void_p, ctypes.c_int]
_gobject.g_signal_connect_data.restype = ctypes.c_ulong
_gobject.g_signal_emit_by_name.restype = None


def _event_cases():
    """Callbacks and signals: a list store sorted by a Python comparator
    (each side wraps it into a C function pointer for each sort; both order
    the items by address, so every sort after the first sees the same sorted
    store), and a signal of three unsigned ints emitted to a Python handler,
    by the binding's emit and by ctypes calling g_signal_emit_by_name on a
    store of its own whose handler ctypes connected; the same for
    GSimpleAction::activate, whose parameter is a GVariant (none here)."""
    from gi.repository import GObject, Gio

    store = Gio.ListStore(item_type=GObject.Object)
    items = [GObject.Object() for _ in range(SORTED)]
    for item in items:
        store.append(item)
    c_store, c_sort = _address(store), _gio.g_list_store_sort

    def compare(a, b, *data):
        return (a > b) - (a < b)

    def c_compare(a, b, data):
        return (a > b) - (a < b)

    def sort():
        store.sort(compare)

    def c_sort_store():
        c_sort(c_store, _CompareFunc(c_compare), None)

    sort()
    order = [_address(store.get_item(i)) for i in range(SORTED)]
    c_sort_store()
    assert order == sorted(order) == [_address(store.get_item(i)) for i in range(SORTED)]

    emitter, c_emitter = Gio.ListStore(item_type=GObject.Object), Gio.ListStore(item_type=GObject.Object)
    counts = [0, 0]

    def handler(model, position, removed, added):
        counts[0] += 1

    def c_handler(model, position, removed, added, data):
        counts[1] += 1

    emitter.connect("items-changed", handler)
    c_handler_pointer = _ItemsChanged(c_handler)
    _kept.extend([c_emitter, c_handler_pointer])  # ctypes holds only the address and the connection
    _gobject.g_signal_connect_data(_address(c_emitter), b"items-changed",
                                   ctypes.cast(c_handler_pointer, ctypes.c_void_p), None, None, 0)
    emit, c_emit, c_address = emitter.emit, _gobject.g_signal_emit_by_name, _address(c_emitter)
    zero = ctypes.c_uint(0)
    emit("items-changed", 0, 0, 0)
    c_emit(ctypes.c_void_p(c_address), b"items-changed", zero, zero, zero)
    assert counts == [1, 1]

    def emissions():
        for _ in range(EMISSIONS):
            emit("items-changed", 0, 0, 0)

    def c_emissions():
        target = ctypes.c_void_p(c_address)
        for _ in range(EMISSIONS):
            c_emit(target, b"items-changed", zero, zero, zero)

    # A signal with a GVariant parameter: GSimpleAction::activate with none.
    action, c_action = Gio.SimpleAction(name="bench"), Gio.SimpleAction(name="c-bench")
    activations = [0, 0]

    def on_activate(action, parameter):
        activations[0] += 1

    def c_on_activate(action, parameter, data):
        activations[1] += 1

    action.connect("activate", on_activate)
    c_activate_pointer = _Activate(c_on_activate)
    _kept.extend([c_action, c_activate_pointer])
    _gobject.g_signal_connect_data(_address(c_action), b"activate", ctypes.cast(c_activate_pointer, ctypes.c_void_p),
                                   None, None, 0)
    emit_activate, c_action_address = action.emit, _address(c_action)
    no_parameter = ctypes.c_void_p(None)
    emit_activate("activate", None)
    c_emit(ctypes.c_void_p(c_action_address), b"activate", no_parameter)
    assert activations == [1, 1]

    def activations_emitted():
        for _ in range(EMISSIONS):
            emit_activate("activate", None)

    def c_activations_emitted():
        target = ctypes.c_void_p(c_action_address)
        for _ in range(EMISSIONS):
            c_emit(target, b"activate", no_parameter)

    return [
        Case(f"ListStore.sort, {SORTED} items, Python comparator, vs ctypes", c_sort_store, sort, goal=1.0),
        Case(f"emit (3 uints) to a Python handler, {EMISSIONS} times, vs ctypes g_signal_emit_by_name",
             c_emissions, emissions, goal=1.0, per=EMISSIONS),
        Case(f"emit (a GVariant, None) to a Python handler, {EMISSIONS} times, vs ctypes", c_activations_emitted,
             activations_emitted, goal=1.0, per=EMISSIONS),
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
    ] + _object_model_cases() + _subclass_cases() + _event_cases() + _container_cases()
