import os

from native_testing import measure_isolated

SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"


def _assert_flat(code, counted, warm, rounds, timeout):
    """work() run warm times, then rounds more, in a child: the reference
    counts named by counted must come out the same, the objects the collector
    tracks at most ten more, and the process's memory under 2 MiB larger."""
    growth = measure_isolated(code, warm=warm, rounds=rounds, counted=counted, timeout=timeout)
    before, after = growth["counted"]
    assert before == after and growth["objects"] <= 10, growth
    if not SANITIZED:
        assert growth["resident"] < 2048, growth


def test_many_calls_leave_references_and_memory_flat(fixture_env):
    code = fixture_env + """
import gc, sys
from gi.repository import GLib, GiFixture as F
from gi._error import GError

text = "some text"
thing = F.Thing.new()
def callback(value, *data):
    return value + len(data)
from gi.repository import Gio
action = Gio.SimpleAction(name="quit")
def handler(source, parameter, *data):
    pass
def work():
    action.connect("activate", handler, text)
    action.activate(None)
    action.disconnect_by_func(handler)
    GLib.environ_setenv(["A=1"], "B", text, True)
    GLib.base64_decode("aGVsbG8=")
    F.range(5)
    F.apply(3, callback, text)
    F.store(callback, text); F.call_stored(2); F.drop_stored()
    F.dup_upper(text)
    F.out_two()
    F.sum([1, 2, 3])
    GLib.markup_escape_text(text, -1)
    GLib.DateTime.new_utc(2021, 1, 2, 3, 4, 5.0).add_days(1)
    thing.self(); thing.copy_ref()
    GLib.filename_to_uri(b"/tmp/x", None)
    try:
        GLib.file_get_contents("/nonexistent/file")
    except GError:
        pass
    try:
        F.echo_uint8(300)
    except OverflowError:
        pass

"""
    counted = ("sys.getrefcount(text), sys.getrefcount(callback) + sys.getrefcount(handler), "
               "sys.getrefcount(F.Thing), sys.getrefcount(GLib.DateTime)")
    _assert_flat(code, counted, 5000, 10000 if SANITIZED else 100000, timeout=600)


def test_object_model_leaves_references_and_memory_flat(fixture_env):
    code = fixture_env + """
import gc, sys
from gi import _gi
from gi.repository import GLib, GObject, Gio, GiFixture as F

store = Gio.ListStore(item_type=GObject.Object)
kept = GObject.Object()
store.append(kept)
action = Gio.SimpleAction(name="a")
thing = F.Thing()
text = "some text"
gint = GObject.Value()
gint.init(int)
nested = GObject.Value()
nested.init(_gi.GType.from_name("GValue"))
array = GObject.Value()
array.init(_gi.GType.from_name("GValueArray"))
strv = GObject.Value()
strv.init(_gi.GType.from_name("GStrv"))
variant = GObject.Value()
variant.init(_gi.GType.from_name("GVariant"))
param = GObject.Value()
param.init(_gi.GType.from_name("GParam"))
spec = GObject.param_spec_int("n", "N", "A number", 0, 10, 5, GObject.ParamFlags.READABLE)
def callback(*args):
    pass

def work():
    store.get_item(0)
    fresh = GObject.Object()
    fresh.extra = text
    store.append(fresh)
    del fresh
    store.get_item(1).extra
    store.remove(1)
    action.props.enabled = not action.props.enabled
    action.get_properties("name", "enabled")
    action.set_properties(enabled=True)
    list(action.props)
    Gio.SimpleAction.props.name
    Gio.SimpleAction(name=text, parameter_type=GLib.VariantType.new("s")).props.parameter_type
    Gio.ThemedIcon(names=[text, text]).props.names
    thing.props.letter = "x"
    thing.props.letter
    _gi._gvalue_set(gint, 5); _gi._gvalue_get(gint)
    _gi._gvalue_set(nested, text); _gi._gvalue_get(nested)
    _gi._gvalue_set(array, [1, text, None]); _gi._gvalue_get(array)
    _gi._gvalue_set(strv, [text, text]); _gi._gvalue_get(strv)
    try:
        _gi._gvalue_set(strv, [text, None, text])
    except TypeError:
        pass
    _gi._gvalue_set(variant, GLib.Variant.new_int32(3)); _gi._gvalue_get(variant).get_int32()
    _gi._gvalue_set(param, spec); _gi._gvalue_get(param)
    GObject.strdup_value_contents(text)
    GLib.Bytes.new(b"abc").copy()
    GLib.VariantType.new("as").copy()
    doomed = GObject.Object()
    doomed.weak_ref(callback, text)
    doomed.weak_ref().unref()
    del doomed
    Gio.ApplicationFlags(5).value_names
    F.foreign_sum((1, 2)); F.foreign_new(1, 2); F.Foreign()
    GObject.Object.__doc__
    try:
        action.props.name = text
    except TypeError:
        pass
    try:
        _gi._gvalue_set(gint, text)
    except TypeError:
        pass

"""
    counted = "sys.getrefcount(text), sys.getrefcount(callback), sys.getrefcount(spec), kept.__grefcount__"
    _assert_flat(code, counted, 2000, 4000 if SANITIZED else 40000, timeout=900)


def test_event_side_leaves_references_and_memory_flat(fixture_env):
    """100,000 connects and disconnects, and the callbacks, sources and helpers
    of the main loop around them."""
    code = fixture_env + """
import gc, os, sys, warnings
from gi import _gi
from gi.repository import GLib, GObject, Gio, GiFixture as F
from gi._error import GError

text = "some text"
store = Gio.ListStore(item_type=GObject.Object)
action = Gio.SimpleAction(name="a")
options = GLib.VariantDict.new(None)
app = Gio.Application(flags=Gio.ApplicationFlags.NON_UNIQUE)
context = GLib.MainContext.new()
kept = []
read_end, write_end = os.pipe()
channel = F.recording_channel(read_end)

def handler(*args):
    pass

def keeping(app, options):
    kept.append(options)
    return -1

def dispatching(callback, args):
    return callback(*args)

class Source(GLib.Source):
    def prepare(self):
        return (True, 0)
    def check(self):
        return True
    dispatch = staticmethod(dispatching)

def refuse(value, *data):
    raise GError(text, "leak-domain", 1)

def work():
    store.connect("items-changed", handler, text)
    action.connect("notify::enabled", handler)
    action.connect_object("activate", handler, store)
    store.append(action)
    store.remove(0)
    action.set_enabled(not action.get_enabled())
    action.activate(None)
    store.disconnect_by_func(handler)
    action.disconnect_by_func(handler)
    action.disconnect_by_func(handler)
    app.connect("handle-local-options", keeping)
    app.emit("handle-local-options", options)
    app.disconnect_by_func(keeping)
    kept.clear()
    GLib.idle_add(GLib.PRIORITY_DEFAULT, handler, text)
    GLib.MainContext.default().iteration(False)
    F.call_twice(handler, text)
    F.split(1, lambda value, *data: (1, 2))
    try:
        F.check(1, refuse)
    except GError:
        pass
    source = _gi.source_new()
    source.__class__ = Source
    _gi.source_set_callback(source, lambda *a: False, text)
    source.attach(context)
    context.iteration(False)
    source.destroy()
    _gi.variant_type_from_string("a{" + "sv}").dup_string()
    os.write(write_end, b"abc")
    _gi.io_channel_read(channel, 3)
    _gi.main_context_query(context, 0)

"""
    counted = "sys.getrefcount(text), sys.getrefcount(handler), sys.getrefcount(keeping), store.__grefcount__"
    _assert_flat(code, counted, 2000, 10000 if SANITIZED else 100000, timeout=900)


def test_python_subclasses_leave_references_and_memory_flat():
    """Instances of Python-defined GTypes made from Python and from C, their
    properties, bindings, accumulated signals, Python list models and
    initables, and emission hooks."""
    code = """
import gc, sys
from gi import _gi
from gi.repository import GLib, GObject, Gio
import _tarsel_client as client

text = "some text"
def transform(binding, value, *data):
    return value + 1

class Holder(GObject.Object):
    __gproperties__ = {"level": (int, "", "", 0, 1000, 1, 3 | 4), "label": (str, "", "", "x", 3 | 4)}
    __gsignals__ = {"count": (2, int, (str,), lambda hint, so_far, value: (True, so_far + value))}
    def do_set_property(self, spec, value):
        self.__dict__[spec.get_name()] = value
    def do_get_property(self, spec):
        return self.__dict__[spec.get_name()]
    def do_count(self, label):
        return len(label)
    def do_dispose(self):
        self.disposed = True

class Model(GObject.Object, Gio.ListModel):
    def do_get_n_items(self):
        return len(self.items)
    def do_get_item(self, position):
        return self.items[position] if position < len(self.items) else None
    def do_get_item_type(self):
        return GObject.Object.__gtype__

class Refusing(GObject.Object, Gio.Initable):
    def do_init(self, cancellable):
        raise GLib.Error(text, "leak-domain", 1)

items = [GObject.Object(), GObject.Object()]
model = Model()
model.items = items
refusing = Refusing()
def once(*args):
    return False

def work():
    a = Holder(level=3, label=text)
    b = _gi.new(Holder, level=4)
    c = client.new_object(Holder, {"label": text})
    a.props.level = a.props.level + 1
    a.set_properties(level=7, label=text)
    a.get_properties("level", "label")
    client.get_property(c, "label")
    binding = a.bind_property("level", b, "level", 0, transform, None, text)
    a.props.level = 5
    binding.unbind()
    a.connect("count", lambda obj, label: 2)
    a.emit("count", text)
    Holder.props.level
    _gi.list_properties(Holder)
    Gio.ListModel.get_item(model, 1)
    client.list_model_items(model)
    client.initable_init(refusing)
    try:
        refusing.init(None)
    except GLib.Error:
        pass
    _gi.add_emission_hook(Holder, "count", once, text)
    c.emit("count", text)
    b.run_dispose()

"""
    counted = ("sys.getrefcount(text), sys.getrefcount(transform), sys.getrefcount(Holder), "
               "items[0].__grefcount__, items[1].__grefcount__")
    _assert_flat(code, counted, 2000, 4000 if SANITIZED else 40000, timeout=900)


def test_lookups_by_name_leave_no_names_behind():
    """The interpreter's type attribute cache keeps every name it is asked
    for, so a name made afresh for each look-up stays behind, a block a call
    until the cache is full: constructors called through their class, and
    the plan each new signal connection builds for its arguments."""
    code = """
from gi.repository import GLib, Gio

data = GLib.Bytes.new(b"0123456789")
def work():
    GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0.0)
    Gio.MemoryInputStream.new_from_bytes(data)
    seen = []
    action = Gio.SimpleAction(name="greet", enabled=True)
    action.connect("activate", lambda source, parameter, *extra: seen.append(extra), "hi")
    action.connect("notify::enabled", lambda source, spec: seen.append(spec.get_name()))
    action.activate(None)
    action.set_enabled(False)

"""
    growth = measure_isolated(code, warm=50, rounds=2000)
    assert growth["blocks"] < 20, growth
