"""Signals of GObjects from Python: handlers with their arguments converted
by the signal's introspection data, emission, blocking and disconnection."""

import gc

import pytest


def test_detailed_notify_reaches_only_its_property(Gio):
    action = Gio.SimpleAction(name="quit", enabled=True)
    seen = []
    handler = action.connect("notify::enabled", lambda obj, spec: seen.append((obj, spec.get_name())))
    assert handler > 0
    action.set_enabled(False)
    action.set_state_hint(None)  # notifies state-hint, not enabled
    assert seen == [(action, "enabled")]


def test_items_changed_of_a_list_model(GObject, Gio):
    store = Gio.ListStore(item_type=GObject.Object)
    seen = []
    store.connect("items-changed", lambda *args: seen.append(args), "extra")
    store.splice(0, 0, [GObject.Object(), GObject.Object()])
    store.remove(1)
    assert seen == [(store, 0, 0, 2, "extra"), (store, 1, 1, 0, "extra")]


def test_activate_with_a_variant_that_the_handler_keeps(GLib, Gio):
    action = Gio.SimpleAction.new("say", GLib.VariantType.new("s"))
    kept = []
    action.connect("activate", lambda source, parameter: kept.append(parameter))
    action.activate(GLib.Variant.new_string("hello"))
    del action
    gc.collect()
    assert kept[0].get_string()[0] == "hello"


def test_open_gets_the_files_as_a_list_with_their_count(Gio):
    # Without an id the application registers in the process alone.
    app = Gio.Application(flags=Gio.ApplicationFlags.NON_UNIQUE | Gio.ApplicationFlags.HANDLES_OPEN)
    assert app.register(None) is True
    seen = []
    app.connect("open", lambda app, files, n_files, hint: seen.append(([f.get_path() for f in files], n_files, hint)))
    app.open([Gio.File.new_for_path("/a"), Gio.File.new_for_path("/b")], "the hint")
    assert seen == [(["/a", "/b"], 2, "the hint")]


def test_a_true_return_stops_the_emission(Gio):
    service = Gio.SocketService()
    called = []
    service.connect("incoming", lambda *args: called.append("first") or True)
    service.connect("incoming", lambda *args: called.append("second") or True)
    assert service.emit("incoming", None, None) is True
    assert called == ["first"]


def test_a_boxed_argument_kept_by_the_handler_stays_valid(GLib, Gio):
    app = Gio.Application(application_id="org.example.Options", flags=Gio.ApplicationFlags.NON_UNIQUE)
    kept = []
    app.connect("handle-local-options", lambda app, options: kept.append(options) or -1)
    options = GLib.VariantDict.new(None)
    options.insert_value("k", GLib.Variant.new_int32(7))
    assert app.emit("handle-local-options", options) == -1
    del options  # the emission's value goes with its last other holder
    gc.collect()
    assert kept[0].lookup_value("k", None).get_int32() == 7


@pytest.mark.parametrize("kind", ["handler", "emission-hook", "class-closure"])
@pytest.mark.parametrize("boxed, make, read, expected", [
    ("Bytes", "GLib.Bytes.new(b'A' * 100000)", "kept.get_size()", "100000"),
    ("DateTime", "GLib.DateTime.new_utc(2001, 2, 3, 4, 5, 6)", "kept.get_year()", "2001"),
    ("VariantDict", "with_k(GLib.VariantDict.new(None))", "kept.lookup_value('k', None).get_int32()", "7"),
], ids=["bytes", "datetime", "variantdict"])
def test_a_boxed_argument_of_a_python_signal_that_python_keeps(run_isolated, kind, boxed, make, read, expected):
    # The emission's values go when it returns: a wrapper Python keeps needs
    # a copy of its own, or it reads freed memory (wrong data, then a crash).
    result = run_isolated(f"""
        import gc
        from gi import _gi
        from gi.repository import GLib, GObject
        kept_values = []
        class Emitter(GObject.Object):
            __gsignals__ = {{"m": (GObject.SignalFlags.RUN_LAST, None, (GLib.{boxed},))}}
            def do_m(self, value):
                if "{kind}" == "class-closure":
                    kept_values.append(value)
        def with_k(variant_dict):
            variant_dict.insert_value("k", GLib.Variant.new_int32(7))
            return variant_dict
        emitter = Emitter()
        if "{kind}" == "handler":
            emitter.connect("m", lambda obj, value: kept_values.append(value))
        elif "{kind}" == "emission-hook":
            _gi.add_emission_hook(Emitter, "m", lambda obj, value: kept_values.append(value) or True)
        emitter.emit("m", {make})
        gc.collect()
        junk = [GLib.Bytes.new(b"B" * 64) for i in range(1000)]
        junk += [GLib.DateTime.new_utc(1999, 1, 1, 1, 1, 1) for i in range(100)]
        kept = kept_values[0]
        print({read})
    """)
    assert result.stdout == expected + "\n", result.stderr


# The GValue of an in-out signal argument holds the address of the emitter's
# value: the handler gets the value and gives the new one, as a callback does.
@pytest.mark.parametrize("signal, handler, emit, expected", [
    ("adjust", lambda obj, value: value + 1, lambda t: t.emit_inout(42), 43),
    ("adjust-checked", lambda obj, value: (True, value * 2), lambda t: t.emit_inout_checked(5), (10, True)),
], ids=["bare-result", "after-the-return-value"])
def test_an_inout_signal_argument_is_read_and_written_through(Fixture, signal, handler, emit, expected):
    thing = Fixture.Thing()
    seen = []
    thing.connect(signal, lambda obj, value: seen.append(value) or handler(obj, value))
    assert emit(thing) == expected
    assert seen == [42 if signal == "adjust" else 5]


def test_an_inout_signal_result_that_does_not_convert_leaves_the_value(Fixture, capfd):
    thing = Fixture.Thing()
    thing.connect("adjust", lambda obj, value: "x")
    assert thing.emit_inout(42) == 42
    assert "TypeError" in capfd.readouterr().err


def test_one_signal_name_emitted_on_objects_of_different_types(Gio):
    # One name object, two signals of that name: each type finds its own.
    name = "activate"
    action = Gio.SimpleAction(name="a")
    app = Gio.Application(application_id="org.example.Emit", flags=Gio.ApplicationFlags.NON_UNIQUE)
    seen = []
    action.connect(name, lambda *args: seen.append(("action", len(args))))
    app.connect(name, lambda *args: seen.append(("app", len(args))))
    for _ in range(2):
        action.emit(name, None)
        app.emit(name)
    assert seen == [("action", 2), ("app", 1)] * 2
    with pytest.raises(TypeError, match="unknown signal name: items-changed"):
        action.emit("items-changed", 0, 0, 0)
    with pytest.raises(TypeError, match=r"^GObject.emit\(\) argument 1 must be str, not int$"):
        action.emit(5)
    with pytest.raises(ValueError, match="^embedded null character$"):
        action.emit("activate\0", None)


def test_connect_object_passes_the_object_first(GObject, Gio):
    action = Gio.SimpleAction(name="quit")
    other = GObject.Object()
    seen = []
    action.connect_object("activate", lambda *args: seen.append(args), other, "x")
    action.activate(None)
    assert seen == [(other, None, "x")]


class Handler:
    """A handler that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


def test_disconnect_by_func_counts_one_closure_at_a_time(Gio):
    action, handler = Gio.SimpleAction(name="quit"), Handler()
    action.connect("activate", handler)
    action.connect("activate", handler)
    assert action.disconnect_by_func(handler) == 1
    action.activate(None)
    assert handler.calls == 1
    assert action.disconnect_by_func(handler) == 1
    with pytest.raises(TypeError, match=r"nothing connected to <[a-z._]*Handler object at 0x"):
        action.disconnect_by_func(handler)


def test_blocking_and_unblocking(Gio):
    action, handler = Gio.SimpleAction(name="quit"), Handler()
    action.connect("activate", handler)
    assert action.handler_block_by_func(handler) == 1
    action.activate(None)
    assert handler.calls == 0
    assert action.handler_unblock_by_func(handler) == 1
    action.activate(None)
    assert handler.calls == 1


def test_a_handler_that_disconnects_itself(Gio):
    action = Gio.SimpleAction(name="quit")
    calls = []

    def once(*args):
        calls.append(args)
        action.disconnect_by_func(once)

    action.connect("activate", once)
    action.activate(None)
    action.activate(None)
    assert len(calls) == 1


def test_an_unconvertible_return_value_is_printed(Gio, capfd):
    app = Gio.Application(application_id="org.example.Cmd", flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("command-line", lambda *args: "not a number")
    assert app.emit("command-line", None) == 0
    assert "TypeError: can't convert return value to desired type" in capfd.readouterr().err


@pytest.mark.parametrize("call, message", [
    (lambda o: o.emit("notify"), "1 parameters needed for signal notify; 0 given"),
    (lambda o: o.chain(), "could not find signal invocation information for this object."),
    (lambda o: o.connect("nosuch", print), r"<Gio.SimpleAction object at 0x[0-9a-f]+ \(GSimpleAction at "
                                           r"0x[0-9a-f]+\)>: unknown signal name: nosuch"),
])
def test_signal_errors(Gio, call, message):
    with pytest.raises(TypeError, match=message):
        call(Gio.SimpleAction(name="quit"))


@pytest.mark.parametrize("method, args", [
    ("connect", ("activate", print)), ("connect_after", ("activate", print)),
    ("connect_object", ("activate", print, None)), ("connect_object_after", ("activate", print, None)),
    ("emit", ("activate", None)), ("chain", ()), ("disconnect_by_func", (print,)),
    ("handler_block_by_func", (print,)), ("handler_unblock_by_func", (print,)),
])
def test_signal_methods_of_an_empty_wrapper(Gio, method, args):
    empty = Gio.SimpleAction.__new__(Gio.SimpleAction)
    with pytest.raises(TypeError, match="is not initialized"):
        getattr(empty, method)(*args)


def test_connect_object_warning_as_error_connects_nothing(gi, Gio):
    import warnings

    action = Gio.SimpleAction(name="quit")
    with warnings.catch_warnings():
        warnings.simplefilter("error", gi.TarsiDeprecationWarning)
        with pytest.raises(gi.TarsiDeprecationWarning):
            action.connect_object("activate", print, 5)
    with pytest.raises(TypeError, match="nothing connected"):
        action.disconnect_by_func(print)


def test_connect_after_runs_after_the_class_closure(GObject, Gio):
    store = Gio.ListStore(item_type=GObject.Object)
    order = []
    store.connect_after("items-changed", lambda *args: order.append("after"))
    store.connect("items-changed", lambda *args: order.append("before"))
    store.append(GObject.Object())
    assert order == ["before", "after"]
