"""gi._gi against plain C and ctypes doing the same work.

Repository look-ups: find_by_name + get_name over every info of GLib, GObject
and Gio, against a C loop over libgirepository doing the same (compiled here
and called once per repeat). Calls: introspected GLib functions against the
stdlib ctypes calling the same libglib symbols with declared argument types,
the conversions a ctypes caller has to write included.
"""

import ctypes
import ctypes.util
import os
import subprocess
import tempfile

from run import Case

from gi import _gi
from gi.repository import GLib

_repo = _gi.Repository.get_default()
_namespaces = ("GLib", "GObject", "Gio")
for _ns in _namespaces:
    _repo.require(_ns)
_names = [(ns, info.get_name_unescaped()) for ns in _namespaces for info in _repo.get_infos(ns)]

_LOOP_SOURCE = r"""
#include <girepository.h>
int lookup_all(const char **namespaces, const char **names, int n) {
    int found = 0;
    for (int i = 0; i < n; i++) {
        GIBaseInfo *info = g_irepository_find_by_name(NULL, namespaces[i], names[i]);
        if (info) {
            found += g_base_info_get_name(info) != NULL;
            g_base_info_unref(info);
        }
    }
    return found;
}
"""


def _c_loop():
    folder = tempfile.mkdtemp(prefix="bench-gi-")
    source = os.path.join(folder, "loop.c")
    library = os.path.join(folder, "libloop.so")
    with open(source, "w") as f:
        f.write(_LOOP_SOURCE)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gobject-introspection-1.0"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", source, "-o", library, *flags], check=True)
    lib = ctypes.CDLL(library)
    lib.lookup_all.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p),
                               ctypes.c_int]
    n = len(_names)
    namespaces = (ctypes.c_char_p * n)(*[ns.encode() for ns, _ in _names])
    names = (ctypes.c_char_p * n)(*[name.encode() for _, name in _names])
    return lambda: lib.lookup_all(namespaces, names, n)


def _python_loop():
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
_glib.g_free.argtypes = [ctypes.c_void_p]
_glib.g_free.restype = None


def _ctypes_escape():
    pointer = _glib.g_markup_escape_text("a<b>&c".encode(), -1)
    text = ctypes.string_at(pointer).decode()
    _glib.g_free(pointer)
    return text


def cases():
    calls = 20000
    monotonic, toupper, escape = GLib.get_monotonic_time, GLib.unichar_toupper, GLib.markup_escape_text
    c_monotonic, c_toupper = _glib.g_get_monotonic_time, _glib.g_unichar_toupper
    assert escape("a<b>&c", -1) == _ctypes_escape()
    return [
        Case(f"find_by_name+get_name x{len(_names)}", _c_loop(), _python_loop, number=5, repeats=7),
        Case(f"GLib.get_monotonic_time x{calls}",
             lambda: [c_monotonic() for _ in range(calls)],
             lambda: [monotonic() for _ in range(calls)], number=3),
        Case(f"GLib.unichar_toupper x{calls}",
             lambda: [chr(c_toupper(ord("a"))) for _ in range(calls)],
             lambda: [toupper("a") for _ in range(calls)], number=3),
        Case(f"GLib.markup_escape_text x{calls}",
             lambda: [_ctypes_escape() for _ in range(calls)],
             lambda: [escape("a<b>&c", -1) for _ in range(calls)], number=3),
    ]
