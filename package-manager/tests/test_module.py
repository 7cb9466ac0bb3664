"""Module start-up: exceptions, constants, types, doc strings and the C API table."""

import ctypes
import warnings

import pytest

# Type slots of the C API table, in table order, with whether the wrapping
# function and accessor slots are filled.
CAPI_LAYOUT = [
    (0, "Acquire", (True, True)), (3, "AcquireFile", (True, True)), (6, "AcquireItem", (True, True)),
    (9, "AcquireItemDesc", (True, True)), (12, "AcquireWorker", (True, True)), (15, "ActionGroup", (True, True)),
    (18, "Cache", (True, True)), (21, "pkgCacheFile", (True, True)), (24, "Cdrom", (True, True)),
    (27, "Configuration", (True, True)), (30, "DepCache", (True, True)),
    (33, "Dependency", (True, True)), (36, "DependencyList", (False, False)),
    (39, "Description", (True, True)), (42, "Hashes", (False, True)),
    (45, "HashString", (True, True)), (48, "MetaIndex", (True, True)), (51, "Package", (True, True)),
    (54, "PackageFile", (True, True)), (57, "IndexFile", (True, True)),
    (60, "PackageList", (False, False)), (63, "_PackageManager", (True, True)),
    (67, "PackageRecords", (False, False)), (70, "Policy", (True, True)),
    (73, "ProblemResolver", (True, True)),
    (76, "SourceList", (True, True)), (79, "SourceRecords", (False, False)), (82, "TagFile", (False, True)),
    (85, "TagSection", (False, True)), (88, "Version", (True, True)), (91, "Group", (True, True)),
    (94, "OrderList", (True, True)), (97, "SourceRecordFiles", (False, False)),
]


def capi_slots(apt_pkg):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(apt_pkg._C_API, b"apt_pkg._C_API")
    return list((ctypes.c_void_p * 100).from_address(address))


def test_capsule_holds_the_built_types_in_table_order(apt_pkg, cache):
    slots = capi_slots(apt_pkg)
    for slot, name, filled in CAPI_LAYOUT:
        if filled is None:
            assert slots[slot:slot + 3] == [None, None, None], name
            continue
        if name == "pkgCacheFile":
            assert slots[slot] is not None
        else:
            assert slots[slot] == id(getattr(apt_pkg, name)), name
        assert (slots[slot + 1] is not None, slots[slot + 2] is not None) == filled, name
    # The package manager's progress type has one slot, which shifts the
    # triples after it.
    assert slots[66] == id(apt_pkg.PackageManagerProgressFancy)


def test_exceptions_and_their_bases(apt_pkg):
    assert issubclass(apt_pkg.Error, SystemError)
    assert issubclass(apt_pkg.Warning, Warning)
    assert issubclass(apt_pkg.CacheMismatchError, ValueError)
    assert apt_pkg.Error.__module__ == "apt_pkg"
    assert apt_pkg.Error.__doc__.startswith("Exception class for most rookery exceptions.")


@pytest.mark.parametrize("owner, name, value", [
    ("Version", "MULTI_ARCH_NO", 0), ("Version", "MULTI_ARCH_NONE", 0),
    ("Version", "MULTI_ARCH_SAME", 4), ("Version", "MULTI_ARCH_ALL_ALLOWED", 9),
    ("Dependency", "TYPE_DEPENDS", 1), ("Dependency", "TYPE_DPKG_BREAKS", 8),
    ("Dependency", "TYPE_ENHANCES", 9), ("Tag", "REWRITE", 2), ("TagRename", "RENAME", 1),
    (None, "PRI_REQUIRED", 1), (None, "PRI_EXTRA", 5), (None, "CURSTATE_INSTALLED", 6),
    (None, "CURSTATE_HALF_INSTALLED", 4), (None, "SELSTATE_PURGE", 4),
    (None, "INSTSTATE_HOLD_REINSTREQ", 3), (None, "DATE", "Jan  1 1970"), (None, "TIME", "00:00:00"),
])
def test_constants(apt_pkg, owner, name, value):
    holder = getattr(apt_pkg, owner) if owner else apt_pkg
    assert getattr(holder, name) == value


def test_module_attributes(apt_pkg, run_tool):
    assert not hasattr(apt_pkg, "pkgCacheFile")
    assert apt_pkg.__doc__.startswith("Classes and functions wrapping the apt-pkg library.")
    assert apt_pkg.VERSION == run_tool("dpkg-query", "-W", "-f=${Version}", "libapt-pkg6.0").stdout
    assert apt_pkg.LIB_VERSION.startswith("6.")
    assert apt_pkg.REWRITE_PACKAGE_ORDER[0] == "Package"
    assert apt_pkg.REWRITE_SOURCE_ORDER[0] == "Package"
    assert isinstance(apt_pkg.config, apt_pkg.Configuration)


@pytest.mark.parametrize("name, first_line", [
    ("init", "init()"),
    ("gettext", "gettext(msg: str[, domain: str = 'rookery']) -> str"),
    ("parse_commandline", "parse_commandLine(config: Configuration, options: list, argv: list) -> list"),
    ("parse_depends",
     "parse_depends(s: str[, strip_multi_arch : bool = True[, architecture : string]]) -> list"),
    ("str_to_time", "str_to_time(rfc_time: str) -> int"),
    ("get_lock", "get_lock(file: str, errors: bool) -> int"),
])
def test_function_doc_strings_start_with_the_signature(apt_pkg, name, first_line):
    assert getattr(apt_pkg, name).__doc__.split("\n")[0] == first_line


def test_every_type_and_function_has_a_doc_string(apt_pkg):
    for name in dir(apt_pkg):
        value = getattr(apt_pkg, name)
        if callable(value) and not name.startswith("_") and name not in ("Error", "Warning"):
            assert value.__doc__, name


def test_dropping_config_leaves_the_global_configuration(isolated):
    out = isolated("""
        apt_pkg.config.set("Test::Key", "v")
        del apt_pkg.config
        import gc; gc.collect()
        import sys
        m = sys.modules["apt_pkg"]
        c = m.Configuration()
        # The global tree is still reachable through libapt-pkg's functions.
        m.init_config()
        print("ok")
    """).stdout
    assert out.strip() == "ok"


def test_error_texts_join_prefixed_messages(apt_pkg, tmp_path):
    cnf = apt_pkg.Configuration()
    with pytest.raises(apt_pkg.Error) as info:
        apt_pkg.read_config_file(cnf, str(tmp_path / "missing.conf"))
    assert "W:Unable to read" in str(info.value)
    # The stack was emptied: the next call that succeeds reports nothing.
    (tmp_path / "ok.conf").write_text('A "1";\n')
    assert apt_pkg.read_config_file(cnf, str(tmp_path / "ok.conf")) is None
    assert cnf["A"] == "1"


def test_notices_are_dropped_where_the_call_reports(apt_pkg, tmp_path):
    # A directory's file that is not configuration gets a notice, below
    # warning level: the call reports nothing, and the next one's error is its own.
    parts = tmp_path / "parts"
    parts.mkdir()
    (parts / "ignored.weird").write_text("")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert apt_pkg.read_config_dir(apt_pkg.Configuration(), str(parts)) is None
    with pytest.raises(apt_pkg.Error) as info:
        apt_pkg.read_config_file(apt_pkg.Configuration(), str(tmp_path / "missing.conf"))
    assert str(info.value).startswith("W:Unable to read ")
    assert "ignored.weird" not in str(info.value)


def test_warning_then_error_join_in_order(apt_pkg, tmp_path):
    conf = tmp_path / "including.conf"
    conf.write_text(f'A "1";\n#include "{tmp_path / "missing.conf"}";\n')
    with pytest.raises(apt_pkg.Error) as info:
        apt_pkg.read_config_file(apt_pkg.Configuration(), str(conf))
    text = str(info.value)
    warning = text.index("W:Unable to read ")
    assert text.index(", E:Syntax error ", warning) > warning
