import pickle

import pytest


@pytest.fixture(scope="session")
def every_info(repo, GLib, GObject, Gio):
    return [i for ns in ("GLib", "GObject", "Gio") for i in repo.get_infos(ns)]


def _walk(info, gi, seen, depth=0):
    """Calls every method of an info's kind, recursing into the infos they give."""
    seen.append(type(info))
    repr(info), info.get_name(), info.get_name_unescaped(), info.get_namespace()
    info.is_deprecated(), info.get_container(), info.__module__
    children = []
    if isinstance(info, gi.CallableInfo):
        children += info.get_arguments()
        children.append(info.get_return_type())
        info.get_caller_owns(), info.may_return_null(), info.skip_return(), info.can_throw_gerror()
    if isinstance(info, gi.FunctionInfo):
        info.get_symbol(), info.get_flags(), info.is_method(), info.is_constructor()
        info.get_property(), info.get_vfunc()
    if isinstance(info, gi.VFuncInfo):
        info.get_flags(), info.get_offset(), info.get_signal(), info.get_invoker()
    if isinstance(info, gi.SignalInfo):
        info.get_flags(), info.get_class_closure(), info.true_stops_emit()
    if isinstance(info, gi.RegisteredTypeInfo):
        info.get_type_name(), info.get_type_init(), info.get_g_type()
    if isinstance(info, gi.StructInfo):
        children += info.get_fields() + info.get_methods()
        info.get_size(), info.get_alignment(), info.is_gtype_struct(), info.is_foreign()
    if isinstance(info, gi.UnionInfo):
        children += info.get_fields() + info.get_methods()
        info.get_size(), info.get_alignment()
    if isinstance(info, gi.EnumInfo):
        children += info.get_values() + info.get_methods()
        info.is_flags(), info.get_storage_type()
    if isinstance(info, gi.ObjectInfo):
        children += (info.get_methods() + info.get_fields() + info.get_properties()
                     + info.get_signals() + info.get_interfaces() + info.get_constants()
                     + info.get_vfuncs())
        info.get_parent(), info.get_abstract(), info.get_fundamental(), info.get_class_struct()
        info.get_ref_function(), info.get_unref_function()
        info.get_set_value_function(), info.get_get_value_function()
    if isinstance(info, gi.InterfaceInfo):
        children += (info.get_prerequisites() + info.get_properties() + info.get_methods()
                     + info.get_signals() + info.get_vfuncs() + info.get_constants())
        info.get_iface_struct()
    if isinstance(info, gi.ConstantInfo):
        info.get_value()
    if isinstance(info, gi.ValueInfo):
        assert isinstance(info.get_value(), int)
    if isinstance(info, gi.FieldInfo):
        children.append(info.get_type_info())
        info.get_flags(), info.get_size(), info.get_offset()
    if isinstance(info, gi.PropertyInfo):
        children.append(info.get_type_info())
        info.get_flags(), info.get_ownership_transfer()
    if isinstance(info, gi.ArgInfo):
        children.append(info.get_type_info())
        info.get_direction(), info.get_scope(), info.get_closure_index(), info.get_destroy_index()
        info.is_caller_allocates(), info.is_optional(), info.may_be_null(), info.is_return_value()
    if isinstance(info, gi.TypeInfo):
        info.is_pointer(), info.get_tag(), info.get_tag_as_string(), info.get_interface()
        info.get_array_length_index(), info.get_array_fixed_size(), info.is_zero_terminated()
        info.get_array_type()
        for n in range(3):
            param = info.get_param_type(n)
            if param is not None:
                children.append(param)
    for child in children:
        if child is not None and depth < 4:
            _walk(child, gi, seen, depth + 1)


def test_every_info_answers(gi, every_info):
    seen = []
    for info in every_info:
        _walk(info, gi, seen)
    assert len(seen) > 10000


def test_factory_types(gi, repo, GLib, Gio):
    assert type(repo.find_by_name("GLib", "FileTest")) is gi.EnumInfo
    assert repo.find_by_name("GLib", "FileTest").is_flags()
    assert not repo.find_by_name("GLib", "FileError").is_flags()
    assert type(repo.find_by_name("GLib", "MainLoop")) is gi.StructInfo
    assert type(repo.find_by_name("GLib", "Mutex")) is gi.UnionInfo
    assert type(repo.find_by_name("Gio", "File")) is gi.InterfaceInfo
    assert type(repo.find_by_name("GLib", "PRIORITY_HIGH")) is gi.ConstantInfo
    assert type(repo.find_by_name("GLib", "SourceFunc")) is gi.CallbackInfo
    stream = repo.find_by_name("Gio", "InputStream")
    assert type(stream.find_vfunc("skip")) is gi.VFuncInfo
    assert type(repo.find_by_name("Gio", "Application").get_signals()[0]) is gi.SignalInfo


def test_repr_and_names(gi, repo, GLib, Fixture):
    info = repo.find_by_name("GLib", "file_get_contents")
    assert repr(info) == "gi.FunctionInfo(file_get_contents)"
    assert repr(info.get_return_type()) == "gi.TypeInfo(type_type_instance)"
    assert repr(repo.find_by_name("GLib", "MainLoop")) == "StructInfo(MainLoop)"
    assert info.__name__ == "file_get_contents"
    assert info.__module__ == "gi.repository.GLib"
    printer = repo.find_by_name("GiFixture", "print")
    assert printer.get_name() == "print_"
    assert printer.__name__ == "print_"
    assert printer.get_name_unescaped() == "print"
    assert printer.get_arguments()[0].get_name() == "in_"


def test_equality(repo, GLib):
    a = repo.find_by_name("GLib", "file_get_contents")
    b = repo.find_by_name("GLib", "file_get_contents")
    c = repo.find_by_name("GLib", "file_set_contents")
    assert a is not b
    assert a == b
    assert a.equal(b)
    assert not a != b
    assert a != c
    assert a != 1
    assert not (a == 1)
    assert a.equal(1) is NotImplemented
    with pytest.raises(TypeError):
        a < b


def test_callable_details(gi, repo, GLib, Gio):
    info = repo.find_by_name("GLib", "file_get_contents")
    filename, contents, length = info.get_arguments()
    assert filename.get_direction() == gi.Direction.IN
    assert contents.get_direction() == gi.Direction.OUT
    assert contents.get_ownership_transfer() == gi.Transfer.EVERYTHING
    assert filename.get_type_info().get_tag() == gi.TypeTag.FILENAME
    array = contents.get_type_info()
    assert array.get_tag() == gi.TypeTag.ARRAY
    assert array.get_array_length_index() == 2
    assert array.get_param_type(0).get_tag() == gi.TypeTag.UINT8
    assert array.get_param_type(1) is None
    assert array.get_param_type(99) is None
    assert filename.get_type_info().get_param_type(0) is None
    assert filename.get_closure_index() == -1
    assert filename.get_destroy_index() == -1
    assert info.can_throw_gerror()
    assert info.get_flags() == 0
    assert info.get_return_type().get_tag_as_string() == "gboolean"
    timeout = repo.find_by_name("GLib", "timeout_add")
    assert timeout.get_arguments()[2].get_scope() == gi.ScopeType.NOTIFIED
    assert timeout.get_arguments()[2].get_closure_index() == 3
    method = repo.find_by_name("Gio", "InputStream").find_method("read_bytes")
    assert method.is_method()
    assert not method.is_constructor()
    assert method.get_flags() & gi.FunctionInfoFlags.IS_METHOD
    assert isinstance(method.get_container(), gi.ObjectInfo)
    ctor = repo.find_by_name("GLib", "DateTime").find_method("new_now_local")
    assert ctor.is_constructor()


@pytest.mark.parametrize("arg", [1, 2.5, b"x"])
def test_string_arguments_are_checked(repo, GLib, arg):
    info = repo.find_by_name("GLib", "DateTime")
    with pytest.raises(TypeError, match=f"Must be string, not {type(arg).__name__}"):
        info.find_method(arg)


def test_param_type_checks_its_index(repo, GLib):
    array = repo.find_by_name("GLib", "file_get_contents").get_arguments()[1].get_type_info()
    with pytest.raises(TypeError, match="Must be number, not str"):
        array.get_param_type("0")
    with pytest.raises(OverflowError, match="not in range -2147483648 to 2147483647"):
        array.get_param_type(2**40)


def test_values_constants_and_types(gi, repo, GLib, Gio):
    assert repo.find_by_name("GLib", "PRIORITY_HIGH").get_value() == -100
    assert repo.find_by_name("GLib", "CSET_DIGITS").get_value() == "0123456789"
    assert repo.find_by_name("GLib", "MAXUINT64").get_value() == 2**64 - 1
    values = repo.find_by_name("GLib", "FileTest").get_values()
    assert [v.get_name() for v in values][:2] == ["is_regular", "is_symlink"]
    assert [v.get_value() for v in values][:2] == [1, 2]
    stream = repo.find_by_name("Gio", "MemoryInputStream")
    assert stream.get_g_type().name == "GMemoryInputStream"
    assert stream.get_type_name() == "GMemoryInputStream"
    assert stream.get_type_init() == "g_memory_input_stream_get_type"
    assert stream.get_parent().get_name() == "InputStream"
    assert repo.find_by_name("GObject", "ParamSpec").get_fundamental()
    assert repo.find_by_name("GObject", "ParamSpec").get_ref_function() == "g_param_spec_ref_sink"
    prop = repo.find_by_name("Gio", "Application").get_properties()[0]
    assert isinstance(prop.get_flags(), int)
    assert isinstance(prop.get_type_info(), gi.TypeInfo)
    field = repo.find_by_name("GLib", "Error").get_fields()[0]
    assert field.get_name() == "domain"
    assert field.get_offset() == 0
    assert field.get_flags() & gi.FieldInfoFlags.IS_READABLE


def test_return_attribute_and_attribute(repo, GLib):
    info = repo.find_by_name("GLib", "file_get_contents")
    with pytest.raises(AttributeError, match="return attribute nope not found"):
        info.get_return_attribute("nope")
    assert info.get_attribute("nope") is None


def test_doc_and_signature_hooks(repo, GLib):
    info = repo.find_by_name("GLib", "file_get_contents")
    assert info.__doc__ == "file_get_contents(filename)"
    assert str(info.__signature__) == "(filename)"
    assert repo.find_by_name("GLib", "MainLoop").__doc__ == "GLib.MainLoop"


def test_infos_are_not_constructible_but_subclassable(gi):
    with pytest.raises(TypeError):
        gi.FunctionInfo()

    class Mine(gi.FunctionInfo):
        pass

    assert issubclass(Mine, gi.CallableInfo)


def test_infos_support_weak_references(repo, GLib):
    import weakref
    info = repo.find_by_name("GLib", "file_get_contents")
    ref = weakref.ref(info)
    assert ref() is info
    del info
    assert ref() is None


def test_infos_do_not_pickle(repo, GLib):
    with pytest.raises(TypeError):
        pickle.dumps(repo.find_by_name("GLib", "file_get_contents"))
