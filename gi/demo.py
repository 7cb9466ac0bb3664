"""gi._gi at work: the introspection repository, its info objects, and calls
into GLib and Gio with their arguments marshalled in and out."""

import os
import tempfile

from gi import _gi
from gi._error import GError
from gi.repository import GLib, Gio

repo = _gi.Repository.get_default()
print("loaded namespaces:", ", ".join(repo.get_loaded_namespaces()))
print("Gio depends on:", ", ".join(repo.get_dependencies("Gio")))
print("infos per namespace:", {ns: len(repo.get_infos(ns)) for ns in ("GLib", "GObject", "Gio")})

info = repo.find_by_name("GLib", "file_get_contents")
print(f"{info!r}: {info.__signature__}, throws={info.can_throw_gerror()}")
for arg in info.get_arguments():
    print(f"  {arg.get_name()}: {arg.get_type_info().get_tag_as_string()}, direction {arg.get_direction()}")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "hello.txt")
    with open(path, "wb") as f:
        f.write(b"hello from a file\n")
    result = GLib.file_get_contents(path)
    print("file_get_contents ->", result)
    try:
        GLib.file_get_contents(os.path.join(folder, "missing"))
    except GError as error:
        print(f"GError raised: domain={error.domain} code={error.code}")

print("unichar_toupper:", GLib.unichar_toupper("a"), GLib.unichar_toupper("é"))
print("markup_escape_text:", GLib.markup_escape_text("<b>Tom & Jerry</b>", -1))
print("file_test('/', IS_DIR):", GLib.file_test("/", GLib.FileTest.IS_DIR))
print("file_error_from_errno(2):", repr(GLib.file_error_from_errno(2)))
when = GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0.0)
print("DateTime:", when.format("%Y-%m-%d %H:%M"), "+1 day:", when.add_days(1).format("%Y-%m-%d"))
try:
    GLib.DateTime.new_from_iso8601("not a date", None)
except TypeError as error:
    print("new_from_iso8601('not a date'):", error)

stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(b"0123456789"))
print("InputStream.skip vfunc on a MemoryInputStream:",
      Gio.MemoryInputStream.do_skip(stream, 4, None), "skipped, then read",
      stream.read_bytes(3, None).get_data())

# A Python callable as a C callback, run by the GLib main loop.
ticks = []
GLib.idle_add(GLib.PRIORITY_DEFAULT, lambda *data: ticks.append(data) and False, "from", "idle")
context = GLib.MainContext.default()
while not ticks:
    context.iteration(True)
print("idle callback received:", ticks[0])

# An asynchronous call awaited from asyncio: the call returns a gi._gi.Async.
import asyncio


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
    print("read_async returned", pending)
    stream = await pending
    pumping.cancel()
    return stream.read_bytes(64, None).get_data()


loop = GLibLoop()
print("awaited read:", loop.run_until_complete(read_async(__file__))[:40])
loop.close()

# Construction with properties, property access and signals.
action = Gio.SimpleAction(name="greet", enabled=True)
action.connect("activate", lambda source, parameter, *extra: print("activate handler got", extra), "hi")
action.connect("notify::enabled", lambda source, spec: print("notified of", spec.get_name()))
action.activate(None)
action.set_property("enabled", False)
print("enabled now:", action.get_property("enabled"))
