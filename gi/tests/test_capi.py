"""The C API table "gobject._Tarsel_API", called by a native client module
(tests/capi/client.cpp) as compiled code calls it."""

import gc
import sys
import threading
import types

import pytest

RETIRED = [26, 27, 50, 52]


@pytest.fixture(scope="module")
def gtypes(client):
    return client.client_gtypes()


@pytest.fixture(scope="module")
def classes(client, gtypes):
    namespace = {}
    client.register_types(namespace)
    return namespace


# ---- The table --------------------------------------------------------------------------

def test_only_the_retired_entries_are_empty(client):
    assert [i for i in range(57) if client.entry(i) == 0] == RETIRED
    with pytest.raises(IndexError):
        client.entry(57)


def test_entries_at_their_places(client, gi):
    # The address a data entry holds is the object's identity.
    assert client.entry(15) == id(gi.GBoxed)
    assert client.entry(18) == id(gi.GPointer)
    assert client.entry(35) == id(gi.GEnum)
    assert client.entry(38) == id(gi.GFlags)
    assert client.entry(41) == 1
    assert client.entry(55) == id(gi.GObject)
    assert client.table_words() == (0, 1)  # what entry 28 points to, entry 41


def test_type_entries(client, gi):
    assert client.table_types() == {"boxed": gi.GBoxed, "pointer": gi.GPointer, "enum": gi.GEnum,
                                    "flags": gi.GFlags, "object": gi.GObject}


def test_the_capsule_is_published(gi):
    assert type(gi._Tarsel_API).__name__ == "PyCapsule"
    assert "gobject._Tarsel_API" in repr(gi._Tarsel_API)
    assert "gi._API" in repr(gi._API)


@pytest.mark.parametrize("which, message", [
    ("param_spec_new", "^Creating ParamSpecs through qsl_param_spec_new is no longer supported$"),
    ("param_spec_from_object", "^Creating ParamSpecs through qsl_param_spec_from_object is no longer supported$"),
])
def test_retired_param_spec_entries_refuse(client, which, message):
    with pytest.raises(NotImplementedError, match=message):
        client.retired(which)


def test_retired_thread_entries(client):
    assert client.retired("enable_threads") == 0
    with pytest.warns(DeprecationWarning, match="^Using qsl_set_thread_block_funcs is not longer needed"):
        client.retired("set_thread_block_funcs")


# ---- Classes and wrappers -------------------------------------------------------------------

def test_registered_static_types(client, gi, gtypes, classes):
    assert classes["Thing"].__gtype__ == gtypes["thing"]
    assert classes["Iface"].__gtype__ == gtypes["iface"]
    assert issubclass(classes["Iface"], gi.GInterface)
    assert issubclass(classes["Box"], gi.GBoxed)
    assert issubclass(classes["Pointer"], gi.GPointer)
    assert client.class_for_gtype(gtypes["thing"]) is classes["Thing"]
    assert client.class_for_gtype(gi.GType.from_name("GInterface")) is gi.GInterface


def test_wrappers_found_and_made(client, gtypes, classes, GObject):
    thing = client.new_object(gtypes["thing"])
    assert type(thing) is classes["Thing"]
    assert thing.__grefcount__ == 1
    kept = client.new_object(gtypes["thing"], {}, False)  # the client keeps and drops its own
    assert kept.__grefcount__ == 1
    address = int(repr(thing).rsplit(" at ", 1)[1].rstrip(")>"), 16)
    assert client.wrap_address(address) is thing
    assert client.wrap_address(0) is None
    before, after, same = client.steal_into_wrapper(thing)
    assert same
    assert after == before  # the reference handed over went
    client.reregister_wrapper(thing)
    assert client.wrap_address(address) is thing


def test_a_class_pointer_names_the_class_of_a_new_wrapper(client, GObject):
    class Chosen(GObject.Object):
        pass

    obj = client.new_object(Chosen, {}, True, True)
    assert type(obj) is Chosen


# ---- Closures, notifiers and the lock --------------------------------------------------------

def test_closures(client):
    assert client.closure_call(lambda n: n * 2, 21)[0] == 42
    assert client.closure_call(lambda n, a, b: n + a + b, 1, (5, 6))[0] == 12
    assert client.closure_call(lambda n, extra: n + extra, 1, 5)[0] == 6  # one extra argument
    assert client.closure_call(lambda swapped: swapped, 1, None, 9)[0] == 9


def test_closure_exception_handler(client, capsys):
    def fails(n):
        raise ValueError("handled elsewhere")

    _, before = client.closure_call(len, 1, None, None, True)  # len(1) raises
    result, handled = client.closure_call(fails, 1, None, None, True)
    assert result == -1
    assert handled == before + 1
    assert "handled elsewhere" not in capsys.readouterr().err


def test_a_watched_closure_goes_with_its_object(client, GObject):
    def callback(*args):
        pass

    obj = GObject.Object()
    index = client.watch_closure(obj, callback)
    before = sys.getrefcount(callback)
    assert obj.disconnect_by_func(callback) == 0  # found among the watched ones, connected nowhere
    assert client.closure_invalid(index) is False
    del obj
    gc.collect()
    assert client.closure_invalid(index) is True
    assert sys.getrefcount(callback) == before - 1


def test_decref_notify_from_a_thread_without_the_lock(client):
    payload = object()
    before = sys.getrefcount(payload)
    for _ in range(10):
        client.decref_in_thread(payload)
    assert sys.getrefcount(payload) == before


def test_lock_entries_from_a_thread_of_their_own(client):
    seen = []
    client.call_in_thread(lambda: seen.append(threading.get_ident()))
    assert len(seen) == 1
    assert seen[0] != threading.get_ident()


# ---- Conversions -------------------------------------------------------------------------------

def test_gtype_lookups(client, gi):
    assert client.gtype_of(int) == gi.GType.from_name("gint")
    assert client.gtype_of(3, False) == gi.GType.from_name("PyObject")
    for args in [(3,), (3, True)]:
        with pytest.raises(TypeError, match="^could not get typecode from object$"):
            client.gtype_of(*args)


@pytest.mark.parametrize("value, flags, expected", [
    (1, False, 1), ("green", False, 1), ("CLIENT_COLOR_GREEN", False, 1),
    (3, True, 3), (("CLIENT_BITS_ONE", "two"), True, 3),
])
def test_enum_and_flags_values(client, gtypes, value, flags, expected):
    assert client.enum_value(gtypes["bits" if flags else "color"], value, flags) == expected


def test_enum_value_refusals(client, gtypes):
    with pytest.raises(TypeError, match="^enum values must be strings or ints$"):
        client.enum_value(gtypes["color"], 1.5, False)
    with pytest.raises(TypeError, match="^flag values must be strings, ints, longs, or tuples$"):
        client.enum_value(gtypes["bits"], 1.5, True)


def test_registered_converters_and_value_round_trips(client, gi, gtypes, classes):
    client.register_box_converters()
    assert client.value_round_trip(gtypes["box"], 5) == ("box", 5)
    assert client.value_round_trip(int, 3) == 3
    with pytest.raises(TypeError):
        client.value_round_trip(int, "three")
    assert client.value_round_trip(int, "three", True) == (-1, False)  # no error left


def test_boxed_and_pointer_wrappers(client, classes):
    assert type(client.box_new(4, True, True)) is classes["Box"]
    assert type(client.box_new(4, False, True)) is classes["Box"]
    assert type(client.pointer_new()) is classes["Pointer"]


def test_constants_and_enum_classes(client, gi):
    module = types.ModuleType("constants")
    client.add_constants(module, False, "CLIENT_COLOR_")
    client.add_constants(module, True, "CLIENT_BITS_")
    assert (module.RED, module.GREEN, module.ONE, module.TWO) == (0, 1, 1, 2)
    classes = types.ModuleType("classes")
    color, bits, green, both = client.enum_classes(classes)
    assert classes.Color is color
    assert issubclass(color, gi.GEnum)
    assert issubclass(bits, gi.GFlags)
    assert green is color(1)
    assert both == bits.ONE | bits.TWO


@pytest.mark.parametrize("name, prefix, expected", [
    ("MY_SIZE_2_X", "MY_SIZE_", "_2_X"), ("MY_SIZE_SMALL", "MY_SIZE_", "SMALL"),
    ("MY_SIZESMALL", "MY_SIZE_", "SMALL"),
])
def test_strip_prefix(client, name, prefix, expected):
    assert client.strip_prefix(name, prefix) == expected


def test_unichars(client):
    assert client.to_unichar("é") == (True, 0xE9)
    assert client.to_unichar(None) == (False, 0)
    with pytest.raises(TypeError, match="^Must be a one character string, not 2 characters$"):
        client.to_unichar("ab")
    assert client.unichar_value(0) == ""
    assert client.unichar_value(0x41) == "A"
    assert client.unichar_value(0, "b") == "b"
    assert client.unichar_value(0, 5) == (False, False)  # refused, with no error left
    with pytest.raises(TypeError, match="^Invalid unicode codepoint 1114112$"):
        client.unichar_value(0x110000)


def test_constructor_args(client, Gio):
    action = Gio.SimpleAction.__gtype__
    assert client.parse_constructor_args(action, ["name", "enabled"], ["go", None]) == [("name", "go")]
    with pytest.raises(TypeError, match="^could not convert parameter 'item-type' of type 'GType'$"):
        client.parse_constructor_args(Gio.ListStore.__gtype__, ["item-type"], [5])


# ---- Errors and warnings -----------------------------------------------------------------------

def test_error_check(client):
    from gi._error import GError
    assert client.no_error_check() is False
    with pytest.raises(GError) as caught:
        client.error_check("client-domain", 3, "went wrong")
    assert (caught.value.domain, caught.value.code, caught.value.message) == ("client-domain", 3, "went wrong")


def test_take_pending_gerror(client, GLib, capsys):
    assert client.take_pending_gerror(GLib.Error("refused", "client-domain", 2)) == \
        (-1, False, ("client-domain", 2, "refused"))
    assert client.take_pending_gerror(ValueError("other")) == (-2, False, None)
    assert "ValueError: other" in capsys.readouterr().err
    assert client.take_pending_gerror(None) == (0, False, None)


def test_interface_info_lets_python_classes_implement_an_interface(client, classes, gtypes, GObject):
    before = client.set_iface_info()

    class Implementing(GObject.Object, classes["Iface"]):
        pass

    assert client.iface_init_count() == before + 1
    assert gtypes["iface"] in Implementing.__gtype__.interfaces


def test_warning_redirection(client):
    class ClientWarning(Warning):
        pass

    client.redirect_warnings("TarselClient", ClientWarning)
    with pytest.warns(ClientWarning, match="^from the client$"):
        client.log_warning("TarselClient", "from the client")


def test_redirections_switched_off_stay_off(run_isolated):
    result = run_isolated("""
        import warnings
        from gi.repository import GObject
        import _tarsel_client as client
        client.stop_redirections()
        client.redirect_warnings("TarselClient", UserWarning)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            client.log_warning("GLib", "to stderr")
            client.log_warning("TarselClient", "also to stderr")
        print(len(caught))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\n"
    assert "to stderr" in result.stderr
    assert "also to stderr" in result.stderr
