"""Python callables called from C through libffi closures, and C function
pointers called from Python."""

import ctypes
import gc
import sys
import warnings
import weakref

import pytest


class Recorder:
    """A callable a weak reference can watch."""

    def __init__(self, result=False):
        self.calls = []
        self.result = result

    def __call__(self, *args):
        self.calls.append(args)
        return self.result


def _address(obj):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.argtypes, get.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_void_p
    return get(obj.__gpointer__, None)


@pytest.mark.parametrize("add", ["idle", "timeout"])
def test_main_loop_callbacks_are_freed_by_their_destroy_notify(GLib, add):
    loop = GLib.MainLoop.new(None, False)
    recorder = Recorder()

    def callback(*data):
        recorder(*data)
        loop.quit()
        return False

    watched = weakref.ref(callback)
    if add == "idle":
        GLib.idle_add(GLib.PRIORITY_DEFAULT, callback, "a", 1)
    else:
        GLib.timeout_add(GLib.PRIORITY_DEFAULT, 5, callback, "a", 1)
    del callback
    assert watched() is not None  # the closure holds it while the source lives
    loop.run()
    gc.collect()
    assert recorder.calls == [("a", 1)]
    assert watched() is None


def test_list_store_sort_with_a_python_comparator_and_user_data(GObject, Gio):
    store = Gio.ListStore(item_type=GObject.Object)
    items = [GObject.Object() for _ in range(20)]
    for item in items:
        store.append(item)
    order = {_address(item): -i for i, item in enumerate(items)}
    seen = set()

    def compare(a, b, *data):
        seen.add(data)
        return order[a] - order[b]

    store.sort(compare, "reverse", 2)
    assert seen == {("reverse", 2)}
    assert [store.get_item(i) for i in range(20)] == items[::-1]


def test_a_c_function_pointer_reaches_python_with_its_user_data(gi, Fixture):
    got = []

    def visitor(function, *data):
        got.append(function)
        return function(5)

    assert Fixture.visit(visitor) == 11  # the C function adds 1 for the user data it was given
    assert isinstance(got[0], gi.CCallback)


def test_destroy_notify_without_user_data_warns(Fixture):
    with pytest.warns(RuntimeWarning, match="Callables passed to GiFixture.store_unowned will leak references "
                                            "because the method does not support a user_data argument. See: "):
        Fixture.store_unowned(lambda value: value * 7)
    assert Fixture.call_unowned(3) == 21


def test_destroy_notify_warning_as_error_frees_the_closure(Fixture):
    recorder = Recorder()
    watched = weakref.ref(recorder)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            Fixture.store_unowned(recorder)
    del recorder
    gc.collect()
    assert watched() is None


def test_async_callback_called_twice_reaches_nothing_the_second_time(Fixture):
    recorder = Recorder(result=10)
    watched = weakref.ref(recorder)
    assert Fixture.call_twice(recorder, "data") == 10  # the second call returns 0
    assert recorder.calls == [(1, "data")]
    del recorder
    gc.collect()
    assert watched() is None  # let go right after its one run
    assert Fixture.call_twice(lambda value, *data: value, None) == 1  # frees the first closure


def test_forever_scope_is_kept_without_a_critical(run_isolated, fixture_env):
    result = run_isolated(fixture_env + """
from gi.repository import GiFixture as F
print(F.call_forever(3, lambda value, *data: value + 1, None), F.call_kept(10))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["4", "11"]
    assert "CRITICAL" not in result.stderr


def test_unannotated_scope_is_reported(run_isolated, fixture_env):
    result = run_isolated(fixture_env + """
from gi.repository import GiFixture as F
print(F.apply_unscoped(3, lambda value, *data: value + 1, None))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "4"
    assert ("Unknown scope reached inside IntFunc. Please file an issue at https://issues.invalid/"
            in result.stderr)


@pytest.mark.parametrize("returned, expected", [
    ((3, 4), 3004),
    (3, 2993),       # a bare value fills the first out argument alone
    ((5,), 4993),    # a short tuple leaves the rest unwritten (-7)
    ((1, 2, 3), 1002),
])
def test_out_arguments_of_a_callback(Fixture, returned, expected):
    assert Fixture.split(1, lambda value, *data: returned) == expected


def test_a_callback_that_raises_zeroes_its_results(Fixture, capfd):
    def boom(value, *data):
        raise ValueError("from the callback")

    assert Fixture.split(1, boom) == 0
    assert "ValueError: from the callback" in capfd.readouterr().err


def test_a_callback_result_that_does_not_convert_is_printed(Fixture, capfd):
    assert Fixture.split(1, lambda value, *data: ("x", 4)) == -7007
    assert "TypeError" in capfd.readouterr().err


def test_a_gerror_raised_by_a_callback_reaches_the_c_caller(Fixture, capfd):
    from gi._error import GError

    def refuse(value, *data):
        raise GError("refused", "gif-domain", 5)

    with pytest.raises(GError, match="refused") as caught:
        Fixture.check(1, refuse)
    assert caught.value.domain == "gif-domain"
    assert caught.value.code == 5
    assert capfd.readouterr().err == ""
    assert Fixture.check(1, lambda value, *data: value == 1) is True


@pytest.mark.parametrize("function, value", [("int8_from", -1), ("int8_from", -128), ("uint8_from", 255)])
def test_narrow_returns_reach_c_by_their_sign(Fixture, function, value):
    assert getattr(Fixture, function)(lambda *data: value) == value


def test_a_caller_allocated_struct_is_filled_in_place(Fixture):
    def fill(*data):
        size = Fixture.Size()
        size.w, size.h = 3, 4
        return size

    assert Fixture.fill_size(fill) == 304


def test_variable_user_data_comes_in_the_user_data_place(Fixture):
    got = []
    Fixture.apply(1, lambda value, *data: got.append(data) or 0, ("a", "b", "c"))
    Fixture.apply(1, lambda value, *data: got.append(data) or 0, "a", "b", "c")
    Fixture.apply(1, lambda value, *data: got.append(data) or 0)
    assert got == [(("a", "b", "c"),), ("a", "b", "c"), ()]


def test_a_callback_entered_while_an_exception_is_on_its_way(Fixture, gi):
    got = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", gi.Warning)
        with pytest.raises(gi.Warning, match="a warning before the callback"):
            Fixture.warn_then_apply(3, lambda value, *data: got.append(value) or value * 2)
    assert got == [3]


def test_a_notified_callback_outlives_the_info_it_was_passed_to(repo, Fixture):
    store = repo.find_by_name("GiFixture", "store")
    store(lambda value, *data: value * 5)
    del store
    gc.collect()
    assert Fixture.call_stored(3) == 15
    Fixture.drop_stored()


def test_ccallback_builds_its_plan_once_and_keeps_no_reference(gi, Fixture):
    doubler = Fixture.get_doubler()
    assert doubler(5) == 10
    assert doubler(6) == 12
    assert sys.getrefcount(doubler) == 2


# An array's length is a child of its array, in callbacks and virtual
# functions as in calls: the Python callee sees the introspected signature.
def test_a_callback_gets_an_array_without_its_length(Fixture):
    seen = []
    assert Fixture.call_items(lambda items, data: seen.append((items, data)) or sum(items), "data") == 15
    assert seen == [([4, 5, 6], "data")]


def test_a_stream_written_to_python_gets_the_buffer_alone(Gio):
    seen = []

    class Sink(Gio.OutputStream):
        def do_write_fn(self, *args):
            seen.append(args)
            return len(args[0])

    assert Sink().write(b"abc", None) == 3
    assert seen == [(b"abc", None)]


@pytest.mark.parametrize("callback, expected", [
    ("lambda ints: seen.append((ints,)) or list(ints)[1:]", "2 [([10, 20, 30],)]"),
    ("lambda ints: ints + [40, 50]", "5 []"),
    ("lambda ints: None", "0 []"),
], ids=["shorter", "longer", "none"])
def test_an_inout_array_gives_c_its_new_length(run_isolated, fixture_env, callback, expected):
    # C reads the array the callback leaves by the length it leaves: a stale
    # length reads past a shorter array (a crash under the sanitizer).
    result = run_isolated(fixture_env + f"""
from gi.repository import GiFixture as F
seen = []
print(F.call_ints({callback}), seen)
""")
    assert result.stdout == expected + "\n", result.stderr
