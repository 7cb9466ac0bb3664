import os

SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"


def test_many_calls_leave_references_and_memory_flat(run_isolated, fixture_env):
    result = run_isolated(fixture_env + f"""
import gc, sys
from gi.repository import GLib, GiFixture as F
from gi._error import GError

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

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

for _ in range(5000):
    work()
gc.collect()
before = (sys.getrefcount(text), sys.getrefcount(callback) + sys.getrefcount(handler), sys.getrefcount(F.Thing),
          sys.getrefcount(GLib.DateTime), len(gc.get_objects()))
memory = rss()
for _ in range({10000 if SANITIZED else 100000}):
    work()
gc.collect()
after = (sys.getrefcount(text), sys.getrefcount(callback) + sys.getrefcount(handler), sys.getrefcount(F.Thing),
         sys.getrefcount(GLib.DateTime), len(gc.get_objects()))
print(before[:4] == after[:4] and after[4] <= before[4] + 10, before, after, (rss() - memory) // 1024)
""", timeout=600)
    assert result.returncode == 0, result.stderr
    flat, *rest = result.stdout.split(" ", 1)
    assert flat == "True", result.stdout
    growth_kb = int(result.stdout.split()[-1])
    if not SANITIZED:
        assert growth_kb < 2048, result.stdout
