"""The module itself: what it offers, the error classes it shares with
apt_pkg, and types Python code can neither subclass nor make."""

import ctypes

import pytest

TYPES = ["ArMember", "ArArchive", "DebFile", "TarFile", "TarMember", "__FileFd"]


def test_error_classes_are_apt_pkgs(debarchive, apt_pkg):
    assert debarchive.Error is apt_pkg.Error
    assert debarchive.Warning is apt_pkg.Warning


def test_module_offers_the_types_and_error_classes_only(debarchive):
    public = {name for name in dir(debarchive) if not (name.startswith("__") and name.endswith("__"))}
    assert public == {"Error", "Warning", *TYPES}
    assert not [name for name in public if callable(getattr(debarchive, name))
                and not isinstance(getattr(debarchive, name), type)]


@pytest.mark.parametrize("name", TYPES)
def test_types_cannot_be_subclassed(debarchive, name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(debarchive, name),), {})


@pytest.mark.parametrize("name", ["__FileFd", "ArMember", "TarMember"])
def test_internal_types_cannot_be_made(debarchive, name):
    with pytest.raises(TypeError):
        getattr(debarchive, name)()


def test_debfile_is_an_ararchive(debarchive):
    assert issubclass(debarchive.DebFile, debarchive.ArArchive)


@pytest.mark.parametrize("replacement, error", [
    ("None", "ImportError"),
    ("types.ModuleType('apt_pkg'); fake.Error = type('Error', (SystemError,), {})", "AttributeError"),
], ids=["no apt_pkg", "apt_pkg without Warning"])
def test_import_needs_apt_pkgs_classes(run_isolated, replacement, error):
    result = run_isolated(f"""
        import sys, types
        fake = {replacement}
        sys.modules["apt_pkg"] = fake
        try:
            import debarchive
        except {error}:
            print("{error}")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == error


def test_helper_set_and_types_are_exported(debarchive):
    library = ctypes.PyDLL(debarchive.__file__)
    for symbol in ["PyArMember_Type", "PyArArchive_Type", "PyDebFile_Type", "PyTarFile_Type",
                   "PyTarMember_Type", "PyFileFd_Type", "PyRookError", "PyRookWarning",
                   "_Z12HandleErrorsP7_object"]:
        assert getattr(library, symbol)


def test_handle_errors_with_nothing_pending_still_raises(debarchive, apt_pkg):
    """A failure reported to this module's HandleErrors with nothing on
    libapt-pkg's error stack is still an apt_pkg.Error, never NULL without
    an exception."""
    handle = ctypes.PyDLL(debarchive.__file__)._Z12HandleErrorsP7_object
    handle.argtypes = [ctypes.c_void_p]
    handle.restype = ctypes.py_object
    with pytest.raises(apt_pkg.Error, match="^E:"):
        handle(None)
