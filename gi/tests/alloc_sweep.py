"""The paths the allocation-failure sweep runs for gi._gi over GLib's and
Gio's typelibs (./run alloc-sweep gi)."""

from allocfail import Sweep

REPOSITORY = """
from gi import _gi
from gi._error import GError
from gi.repository import GLib, Gio, GObject
"""


def text_file(folder):
    path = folder / "hello.txt"
    path.write_bytes(b"hello from a file\n")
    return {"file": str(path), "missing": str(folder / "missing")}


SWEEPS = [
    Sweep("gi-import", body="import gi"),
    Sweep("gi-repository", prepare="import gi", body="""
        from gi.repository import GLib, Gio
        GLib.markup_escape_text
        Gio.SimpleAction
    """),
    Sweep("gi-calls", setup=text_file, prepare=REPOSITORY + "GLib.file_get_contents, GLib.DateTime, Gio.MemoryInputStream", body="""
        GLib.file_get_contents(FIXTURE["file"])
        try:
            GLib.file_get_contents(FIXTURE["missing"])
        except GError:
            pass
        GLib.markup_escape_text("<b>Tom & Jerry</b>", -1)
        GLib.unichar_toupper("é")
        GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0.0).add_days(1).format("%Y-%m-%d")
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(b"0123456789"))
        stream.read_bytes(3, None).get_data()
    """),
    Sweep("gi-action", prepare=REPOSITORY + "Gio.SimpleAction", body="""
        seen = []
        action = Gio.SimpleAction(name="greet", enabled=True)
        action.connect("activate", lambda source, parameter, *extra: seen.append(extra), "hi")
        action.connect("notify::enabled", lambda source, spec: seen.append(spec.get_name()))
        action.activate(None)
        action.set_property("enabled", False)
        action.get_property("enabled")
    """),
    Sweep("gi-objects", prepare=REPOSITORY + "Gio.ListStore, GObject.Object", body="""
        store = Gio.ListStore(item_type=GObject.Object)
        item = GObject.Object()
        item.note = "kept"
        store.append(item)
        store.connect("items-changed", lambda model, position, removed, added: None)
        store.splice(0, 1, [GObject.Object(), GObject.Object()])
        store.get_item(0)
        store.props.n_items
        ticks = []
        GLib.idle_add(GLib.PRIORITY_DEFAULT, lambda *data: ticks.append(data) and False, "idle")
        context = GLib.MainContext.default()
        # Bounded: a callback whose arguments could not be made is reported
        # and not run.
        for _ in range(10):
            if ticks or not context.iteration(False):
                break
    """),
]
