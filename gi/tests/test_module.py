import pytest


def test_gtypes_of_base_classes(gi):
    assert int(gi.GBoxed.__gtype__) == int(gi.GPointer.__gtype__) == 68
    assert int(gi.GInterface.__gtype__) == 8
    assert int(gi.GEnum.__gtype__) == 48
    assert int(gi.GFlags.__gtype__) == 52
    assert int(gi.GObject.__gtype__) == 80
    assert int(gi.TYPE_INVALID) == 0
    assert gi.TYPE_GSTRING.name == "GString"


@pytest.mark.parametrize("name, value", [
    ("G_MAXUINT", 4294967295), ("G_MININT", -2147483648), ("G_MAXSHORT", 32767),
    ("G_MAXULONG", 18446744073709551615), ("G_MINSSIZE", -9223372036854775808),
    ("G_MAXOFFSET", 9223372036854775807), ("G_MINFLOAT", 1.1754943508222875e-38),
    ("G_MAXFLOAT", 3.4028234663852886e+38), ("G_MAXDOUBLE", 1.7976931348623157e+308),
    ("SIGNAL_RUN_FIRST", 1), ("PARAM_READWRITE", 3), ("tarsel_version", (3, 58, 1)),
])
def test_constants(gi, name, value):
    assert getattr(gi, name) == value


def test_namespace_classes(gi):
    assert gi.TypeTag.UNICHAR == 21
    assert gi.TypeTag.VOID == 0
    assert gi.TypeTag.ERROR == 20
    assert gi.Direction.INOUT == 2
    assert gi.FunctionInfoFlags.WRAPS_VFUNC == 16
    assert gi.ScopeType.NOTIFIED == 3
    assert gi.ArrayType.BYTE_ARRAY == 3
    assert gi.Transfer.EVERYTHING == 2
    assert gi.VFuncInfoFlags.NOT_OVERRIDE == 4
    assert gi.FieldInfoFlags.IS_WRITABLE == 2
    assert isinstance(gi.TypeTag, type)
    assert issubclass(gi.TypeTag, type)
    assert gi.TypeTag.__module__ == "gi._gi"


def test_types_and_their_names(gi):
    assert gi.BaseInfo.__module__ == "gi"
    assert gi.StructInfo.__module__ == "builtins"
    assert gi.ObjectInfo.__name__ == "ObjectInfo"
    assert gi.InterfaceInfo.__module__ == "builtins"
    assert gi.ResultTuple.__mro__[1] is tuple
    assert issubclass(gi.Boxed, gi.GBoxed)
    assert issubclass(gi.Struct, gi.GPointer)
    assert issubclass(gi.FunctionInfo, gi.CallableInfo)
    assert gi.Repository.__name__ == "Repository"
    for hidden in ("GProps", "GPropsDescr", "GPropsIter"):
        assert not hasattr(gi, hidden)
    assert type(gi.GObject.__dict__["props"]).__name__ == "GPropsDescr"
    assert gi.GObject.__module__ == "gi._gi"


def test_warning_classes(gi):
    assert issubclass(gi.Warning, Warning)
    assert gi.Warning.__name__ == "Warning"
    assert gi.Warning.__module__ == "gobject"
    assert issubclass(gi.TarsiWarning, Warning)
    assert issubclass(gi.TarsiDeprecationWarning, DeprecationWarning)
    assert issubclass(gi.RepositoryError, Exception)
    assert gi.RepositoryError.__module__ == "gi"


def test_second_execution_shares_the_process_state(run_isolated):
    result = run_isolated("""
        import sys, gi._gi as first
        del sys.modules["gi._gi"]
        import gi._gi as second
        assert first is not second
        assert first.GObject is second.GObject
        assert first.Warning is second.Warning
        assert first.RepositoryError is second.RepositoryError
        assert first.Repository.get_default() is second.Repository.get_default()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("main_first", [False, True])
def test_only_the_main_interpreter_loads_the_module(run_isolated, main_first):
    # The binding's state is process-wide: a sub-interpreter that used it
    # would hand its own objects to the main one, or the main one's to it.
    result = run_isolated(f"""
        import _interpreters
        if {main_first}:
            import gi._gi
        for kind in ("legacy", "isolated"):
            interp = _interpreters.create(kind)
            err = _interpreters.exec(interp, "import gi._gi")
            print(kind, err.type.__name__ if err else None, err.msg if err else None)
            _interpreters.destroy(interp)
        from gi.repository import GLib
        try:
            GLib.file_get_contents("/nonexistent/file")
        except GLib.Error as error:
            print(type(error).__name__, error.domain)
    """)
    message = "module gi._gi does not support loading in subinterpreters"
    assert result.stdout.splitlines() == [
        f"legacy ImportError {message}", f"isolated ImportError {message}",
        "GError g-file-error-quark"], result.stderr


def test_import_fails_without_asyncio(run_isolated):
    result = run_isolated("""
        import sys
        sys.modules["asyncio"] = None
        try:
            import gi._gi
        except ImportError as error:
            print("refused", error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused")


def test_enums_without_a_gtype_are_plain_int_enums(Fixture):
    import enum
    assert issubclass(Fixture.Color, enum.IntEnum)
    assert issubclass(Fixture.Bits, enum.IntFlag)
    assert not hasattr(Fixture.Color.RED, "value_name")
    assert not hasattr(Fixture.Color, "__gtype__")


def test_gtype_wrapper(gi):
    obj = gi.GType.from_name("GObject")
    assert int(obj) == 80
    assert obj.name == "GObject"
    assert int(obj.parent) == 0
    assert int(obj.fundamental) == 80
    with pytest.raises(RuntimeError, match="unknown type name"):
        gi.GType.from_name("NoSuchTypeAnywhere")
    with pytest.raises(TypeError):
        gi.GType()
    assert gi.GType.from_name("gint") == gi.GType.from_name("gint")


def test_foreign_struct_capsule(gi):
    import ctypes
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert is_valid(gi._API, b"gi._API") == 1


# Native clients lay out their own subclasses of these records.
@pytest.mark.parametrize("name, size", [
    ("GBoxed", 40), ("Boxed", 56), ("GPointer", 32), ("GObject", 48), ("GType", 24),
])
def test_record_sizes(gi, name, size):
    assert getattr(gi, name).__basicsize__ == size
