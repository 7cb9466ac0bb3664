"""gi._gi at work: the GObject introspection repository, its info objects, and
calls into GLib and Gio with their arguments marshalled in and out. Every line
printed says which library call it made and what came back."""

import asyncio
import os
import tempfile

from gi import _gi
from gi._error import GError
from gi.repository import GLib, Gio

DIRECTIONS = {_gi.Direction.IN: "in", _gi.Direction.OUT: "out", _gi.Direction.INOUT: "inout"}

repo = _gi.Repository.get_default()
print("typelibs the repository loaded for GLib and Gio:", ", ".join(repo.get_loaded_namespaces()))
print("Gio's typelib depends on:", ", ".join(repo.get_dependencies("Gio")))
print("infos (functions, types, constants ...) per typelib:",
      {ns: len(repo.get_infos(ns)) for ns in ("GLib", "GObject", "Gio")})

info = repo.find_by_name("GLib", "file_get_contents")
print(f"GLib.file_get_contents as its typelib describes it: {info.__signature__},"
      f" can raise a GError: {info.can_throw_gerror()}")
for arg in info.get_arguments():
    print(f"  argument {arg.get_name()}: {arg.get_type_info().get_tag_as_string()},"
          f" {DIRECTIONS[arg.get_direction()]}")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "hello.txt")
    with open(path, "wb") as f:
        f.write(b"hello from a file\n")
    print("GLib.file_get_contents(hello.txt) returned (ok, contents):", GLib.file_get_contents(path))
    try:
        GLib.file_get_contents(os.path.join(folder, "missing"))
    except GError as error:
        print(f"GLib.file_get_contents(missing) raised GError: domain {error.domain},"
              f" code {error.code} ({GLib.FileError(error.code).name})")

print("GLib.unichar_toupper('a'), ('é'):", GLib.unichar_toupper("a"), GLib.unichar_toupper("é"))
print("GLib.markup_escape_text('<b>Tom & Jerry</b>'):", GLib.markup_escape_text("<b>Tom & Jerry</b>", -1))
print("GLib.file_test('/', GLib.FileTest.IS_DIR):", GLib.file_test("/", GLib.FileTest.IS_DIR))
print("GLib.file_error_from_errno(2), the error for ENOENT:", repr(GLib.file_error_from_errno(2)))
when = GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0.0)
print("GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0) formatted:", when.format("%Y-%m-%d %H:%M"),
      "and one add_days(1) later:", when.add_days(1).format("%Y-%m-%d"))
try:
    GLib.DateTime.new_from_iso8601("not a date", None)
except TypeError as error:
    print("GLib.DateTime.new_from_iso8601('not a date') gave NULL, raised as TypeError:", error)

stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(b"0123456789"))
print("the skip virtual function of Gio.InputStream, called on a MemoryInputStream of b'0123456789':",
      Gio.MemoryInputStream.do_skip(stream, 4, None), "bytes skipped; read_bytes(3) then gave",
      stream.read_bytes(3, None).get_data())

# A Python callable as a C callback, run by the GLib main loop.
ticks = []
GLib.idle_add(GLib.PRIORITY_DEFAULT, lambda *data: ticks.append(data) and False, "from", "idle")
context = GLib.MainContext.default()
while not ticks:
    context.iteration(True)
print("GLib.idle_add: the main loop called the Python callback with its user data", ticks[0])


# An asynchronous call awaited from asyncio: called without a callback, it
# returns a gi._gi.Async that the call's completion fills.
class GLibLoop(asyncio.SelectorEventLoop):
    def __init__(self):
        super().__init__()
        self._context = GLib.MainContext.default()


async def read_async(path):
    async def pump():
        while True:
            while context.iteration(False):
                pass
            await asyncio.sleep(0.001)
    pumping = asyncio.ensure_future(pump())
    pending = Gio.File.new_for_path(path).read_async(GLib.PRIORITY_DEFAULT)
    print("Gio.File.read_async without a callback returned", pending)
    stream = await pending
    pumping.cancel()
    return stream.read_bytes(64, None).get_data()


loop = GLibLoop()
print("awaited, it gave a stream whose first bytes are:", loop.run_until_complete(read_async(__file__))[:40])
loop.close()

# Construction with properties, property access and signals.
action = Gio.SimpleAction(name="greet", enabled=True)
action.connect("activate", lambda source, parameter, *extra:
               print("Gio.SimpleAction.activate emitted 'activate'; the handler got its extra", extra), "hi")
action.connect("notify::enabled", lambda source, spec:
               print("set_property emitted 'notify' for the property", spec.get_name()))
action.activate(None)
action.set_property("enabled", False)
print("Gio.SimpleAction get_property('enabled') now:", action.get_property("enabled"))

# The object model: one wrapper per object, its attributes kept with the
# object across a trip through C, properties through props, GValues, enums
# and flags from their GTypes, weak references.
from gi.repository import GObject  # noqa: E402

store = Gio.ListStore(item_type=GObject.Object)
item = GObject.Object()
item.note = "set in Python"
store.append(item)
print("Gio.ListStore.get_item(0) gives back the very wrapper appended:", store.get_item(0) is item)
del item
print("after the wrapper died, get_item(0) makes a new one that still has its attribute:",
      store.get_item(0).note)
print("props of the store: n-items =", store.props.n_items, "item-type =", store.props.item_type)
icon = Gio.ThemedIcon(name="document-open")
print("Gio.ThemedIcon(name=...).props.names:", icon.props.names)
try:
    icon.get_property("name")
except TypeError as error:
    print("reading its write-only 'name' property:", error)
value = GObject.Value()
value.init(_gi.GType.from_name("GValueArray"))
_gi._gvalue_set(value, [1, "two", None])
print("a GValueArray set from [1, 'two', None] reads back as", _gi._gvalue_get(value))
flags = Gio.ApplicationFlags.IS_SERVICE | Gio.ApplicationFlags.NON_UNIQUE
print("Gio.ApplicationFlags(IS_SERVICE | NON_UNIQUE).value_nicks:", flags.value_nicks)
print("Gio.SocketFamily.IPV6, made from its GType's values: name", Gio.SocketFamily.IPV6.value_name,
      "nick", Gio.SocketFamily.IPV6.value_nick)
query = GObject.signal_query(GObject.signal_lookup("activate", Gio.SimpleAction))
print("GObject.signal_query of 'activate': signal_name", query.signal_name, "n_params", query.n_params)
gone = GObject.Object()
gone.weak_ref(lambda what: print("the weak reference's callback ran when the object went:", what), "bye")
del gone

# The event side: signal arguments converted by the signal's typelib entry,
# a comparator and user data for a C sort, a Python event source on a
# context of its own, an I/O channel read without the interpreter lock.
store.connect("items-changed", lambda model, position, removed, added:
              print(f"'items-changed' of the Gio.ListModel interface: at {position}, {removed} removed,"
                    f" {added} added"))
store.splice(0, 1, [GObject.Object(), GObject.Object(), GObject.Object()])
app = Gio.Application(flags=Gio.ApplicationFlags.NON_UNIQUE | Gio.ApplicationFlags.HANDLES_OPEN)
app.register(None)
app.connect("open", lambda app, files, n_files, hint:
            print(f"Gio.Application 'open': the C array of {n_files} files came as a list:",
                  [f.get_basename() for f in files], "with the hint", repr(hint)))
app.open([Gio.File.new_for_path("/tmp/a.txt"), Gio.File.new_for_path("/tmp/b.txt")], "view")
names = {}
for i in range(store.get_n_items()):
    item = store.get_item(i)
    item.label = "abc"[i]
    names[int(repr(item).rsplit(" at ", 1)[1].rstrip(")>"), 16)] = item.label
store.sort(lambda a, b, direction: direction * ((names[a] > names[b]) - (names[a] < names[b])), -1)
print("Gio.ListStore.sort with a Python comparator and the user data -1 ordered the labels:",
      [store.get_item(i).label for i in range(store.get_n_items())])


class Countdown(GLib.Source):
    def prepare(self):
        return (True, -1)

    def check(self):
        return True

    def dispatch(self, callback, args):
        return callback(*args)


own_context = GLib.MainContext.new()
countdown = _gi.source_new()
countdown.__class__ = Countdown
left = [3]
_gi.source_set_callback(countdown, lambda what: left.__setitem__(0, left[0] - 1) or left[0] > 0, "tick")
countdown.attach(own_context)
iterations = 0
while left[0] > 0:
    own_context.iteration(False)
    iterations += 1
print(f"a Python event source on a new GLib.MainContext ran its callback to the end in {iterations} iterations")
read_end, write_end = os.pipe()
os.write(write_end, b"x" * 10000)
os.close(write_end)
channel = GLib.IOChannel.unix_new(read_end)
channel.set_encoding(None)
print("io_channel_read(pipe, 10000) read", len(_gi.io_channel_read(channel, 10000)), "bytes, then to the end",
      len(_gi.io_channel_read(channel, -1)))
os.close(read_end)
print("variant_type_from_string('a{sv}') is a GLib.VariantType of",
      _gi.variant_type_from_string("a{sv}").dup_string())
