"""Event sources written in Python, Python callbacks of GLib sources, and the
I/O channel, main context, variant type and OS signal helpers."""

import gc
import os
import signal

import pytest


@pytest.fixture
def python_source(gi, GLib):
    """Makes a Python event source of a class, as the companion package does."""
    def make(cls):
        source = gi.source_new()
        source.__class__ = cls
        return source
    return make


@pytest.fixture
def context(GLib):
    context = GLib.MainContext.new()
    assert context.acquire()
    yield context
    context.release()


class Ticker:
    """Steps of a source ready after its first prepare, counting dispatches."""

    def __init__(self):
        self.steps = []

    def prepare(self):
        self.steps.append("prepare")
        return (len(self.steps) > 1, 100)

    def check(self):
        self.steps.append("check")
        return True

    def dispatch(self, callback, args):
        self.steps.append("dispatch")
        return callback(*args) if callback else True


def test_a_python_source_on_a_new_context(gi, GLib, python_source, context):
    class Source(GLib.Source, Ticker):
        pass

    source = python_source(Source)
    Ticker.__init__(source)
    got = []
    gi.source_set_callback(source, lambda *args: got.append(args) or len(got) < 2, "a", 2)
    source.attach(context)
    while len(got) < 2:
        context.iteration(False)
    assert got == [("a", 2), ("a", 2)]
    assert source.is_destroyed()  # the second call returned False
    assert source.steps[:3] == ["prepare", "check", "dispatch"]
    assert source.steps.count("dispatch") == 2


def test_prepare_timeout_reaches_the_context(gi, GLib, python_source, context):
    class Waiting(GLib.Source):
        def prepare(self):
            return (False, 250)

        def check(self):
            return False

        def dispatch(self, callback, args):
            return True

    source = python_source(Waiting)
    source.attach(context)
    ready, priority = context.prepare()
    assert ready is False
    timeout, records = gi.main_context_query(context, priority)
    assert timeout == 250
    assert all(isinstance(r, GLib.PollFD) for r in records)
    source.destroy()


@pytest.mark.parametrize("returned, message", [
    ((True,), "source prepare function return tuple must be exactly 2 elements long"),
    ([True, 5], "source prepare function must return a tuple or False"),
    ((True, "soon"), "Must be number, not str"),
])
def test_prepare_results_that_are_refused(GLib, python_source, context, capfd, returned, message):
    class Bad(GLib.Source):
        def prepare(self):
            return returned

        def check(self):
            return False

        def dispatch(self, callback, args):
            raise AssertionError("never dispatched")

    source = python_source(Bad)
    source.attach(context)
    assert context.iteration(False) is False
    assert message in capfd.readouterr().err
    source.destroy()


def test_a_source_whose_wrapper_died_does_nothing(GLib, python_source, context):
    steps = []

    class Forgotten(GLib.Source):
        def prepare(self):
            steps.append("prepare")
            return (True, 0)

        def check(self):
            return True

        def dispatch(self, callback, args):
            steps.append("dispatch")
            return True

    source = python_source(Forgotten)
    source_id = source.attach(context)
    del source
    gc.collect()
    for _ in range(3):
        context.iteration(False)
    assert steps == []
    context.find_source_by_id(source_id).destroy()


def test_a_callback_on_a_timeout_source(gi, GLib, context):
    source = GLib.timeout_source_new(1)
    got = []
    gi.source_set_callback(source, lambda *args: got.append(args) or False, "x", 1)
    source.attach(context)
    while not got:
        context.iteration(True)
    assert got == [("x", 1)]
    assert source.is_destroyed()


def test_a_callback_that_raises_removes_its_source(gi, GLib, context, capfd):
    def boom(*args):
        raise ValueError("from a source callback")

    source = GLib.idle_source_new()
    gi.source_set_callback(source, boom)
    source.attach(context)
    context.iteration(False)
    assert source.is_destroyed()
    assert "ValueError: from a source callback" in capfd.readouterr().err


def test_a_watch_callback_gets_the_watch_arguments(gi, GLib, context):
    read_end, write_end = os.pipe()
    try:
        channel = GLib.IOChannel.unix_new(read_end)
        watch = GLib.io_create_watch(channel, GLib.IOCondition.IN)
        got = []
        gi.source_set_callback(watch, lambda *args: got.append(args) or False, "x")
        watch.attach(context)
        os.write(write_end, b"!")
        while not got:
            context.iteration(True)
        [(passed_channel, condition, extra)] = got
        assert condition == GLib.IOCondition.IN
        assert extra == "x"
        assert watch.is_destroyed()
    finally:
        os.close(read_end)
        os.close(write_end)


def test_a_callback_set_through_the_introspected_call(GLib, python_source, context):
    class Source(GLib.Source, Ticker):
        pass

    source = python_source(Source)
    Ticker.__init__(source)
    got = []
    source.set_callback(lambda *data: got.append(data) or False, "data")
    source.attach(context)
    while not got:
        context.iteration(False)
    assert got == [("data",)]


@pytest.mark.parametrize("args, message", [
    ((None,), "set_callback requires at least 2 arguments"),
    ((1, print), "first argument is not a GLib.Source"),
    ("not a callable", "second argument not callable"),
])
def test_source_set_callback_errors(gi, GLib, args, message):
    if args == "not a callable":
        args = (GLib.idle_source_new(), 5)
    with pytest.raises(TypeError, match=message):
        gi.source_set_callback(*args)


# ---- I/O channels ------------------------------------------------------------------------

@pytest.fixture
def pipe():
    read_end, write_end = os.pipe()
    yield read_end, write_end
    for fd in (read_end, write_end):
        try:
            os.close(fd)
        except OSError:
            pass


@pytest.mark.parametrize("available, count, expected, sizes", [
    (12000, 10000, 10000, [8192, 1808]),
    (5, -1, 5, [8192, 8192]),          # to the end: a read of nothing ends it
    (5, -7, 5, [8192, 8192]),          # every negative count reads to the end
    (100, 0, 0, []),
    (20000, 8192, 8192, [8192]),
])
def test_channel_reads_in_chunks(gi, Fixture, pipe, available, count, expected, sizes):
    read_end, write_end = pipe
    os.write(write_end, b"z" * available)
    os.close(write_end)
    channel = Fixture.recording_channel(read_end)
    data = gi.io_channel_read(channel, count)
    assert data == b"z" * expected
    assert list(Fixture.read_sizes()) == sizes


def test_a_read_error_raises_the_gerror(gi, GLib, tmp_path):
    from gi._error import GError

    fd = os.open(tmp_path, os.O_RDONLY)  # a directory: reading it fails
    try:
        channel = GLib.IOChannel.unix_new(fd)
        channel.set_encoding(None)
        with pytest.raises(GError, match="directory"):
            gi.io_channel_read(channel, 10)
    finally:
        os.close(fd)


def test_a_channel_not_open_for_reading_is_refused(gi, GLib, pipe):
    channel = GLib.IOChannel.unix_new(pipe[1])
    channel.set_encoding(None)
    with pytest.warns(gi.Warning, match="is_readable"):
        with pytest.raises(OSError, match="the channel cannot be read"):
            gi.io_channel_read(channel, 10)


def test_io_channel_read_takes_only_a_channel(gi, GLib):
    with pytest.raises(TypeError, match="first argument is not a GLib.IOChannel"):
        gi.io_channel_read(GLib.MainContext.new(), 10)
    with pytest.raises(TypeError, match="first argument is not a GLib.MainContext"):
        gi.main_context_query(GLib.VariantType.new("s"), 0)


def test_main_context_query_lists_the_descriptors(gi, GLib, context, pipe):
    source = GLib.idle_source_new()  # something for the context to poll beside its wake-up
    channel = GLib.IOChannel.unix_new(pipe[0])
    watch = GLib.io_create_watch(channel, GLib.IOCondition.IN)
    watch.attach(context)
    ready, priority = context.prepare()
    timeout, records = gi.main_context_query(context, GLib.PRIORITY_LOW)
    assert pipe[0] in [r.fd for r in records]
    assert len(records) >= 2  # the watch and the context's own wake-up
    watch.destroy()
    source.destroy()


# ---- Variant types -----------------------------------------------------------------------

def test_variant_type_from_string_owns_its_copy(gi, GLib):
    made = gi.variant_type_from_string("".join(["a{", "sv}"]))
    gc.collect()
    assert isinstance(made, GLib.VariantType)
    assert made.dup_string() == "a{sv}"
    assert made.is_array()


@pytest.mark.parametrize("text", ["", "a", "a{sv", "z", "(i"])
def test_variant_type_from_an_invalid_string(gi, text):
    with pytest.raises(TypeError, match="is not a valid GVariant type string"):
        gi.variant_type_from_string(text)


# ---- OS signal handlers ------------------------------------------------------------------

def test_os_signal_handlers_are_set_and_restored(gi):
    original = gi.pyos_getsig(signal.SIGUSR1)
    assert original == 0  # SIG_DFL
    try:
        assert gi.pyos_setsig(signal.SIGUSR1, 1) == original  # SIG_IGN
        assert gi.pyos_getsig(signal.SIGUSR1) == 1
        os.kill(os.getpid(), signal.SIGUSR1)  # ignored
    finally:
        assert gi.pyos_setsig(signal.SIGUSR1, original) == 1
    assert gi.pyos_getsig(signal.SIGUSR1) == original


def test_the_interpreters_handler_can_be_put_back(gi):
    python_handler = gi.pyos_getsig(signal.SIGINT)
    try:
        assert gi.pyos_setsig(signal.SIGINT, 0) == python_handler
    finally:
        assert gi.pyos_setsig(signal.SIGINT, python_handler) == 0
    assert gi.pyos_getsig(signal.SIGINT) == python_handler


@pytest.mark.parametrize("call, error", [
    (lambda gi: gi.pyos_setsig(signal.SIGUSR2, 0x1234), ValueError),
    (lambda gi: gi.pyos_setsig(signal.SIGUSR2, "0"), TypeError),
    (lambda gi: gi.pyos_getsig(-1), OSError),
    (lambda gi: gi.pyos_setsig(signal.SIGKILL, 1), OSError),
])
def test_os_signal_helper_errors(gi, call, error):
    before = gi.pyos_getsig(signal.SIGUSR2)
    with pytest.raises(error):
        call(gi)
    assert gi.pyos_getsig(signal.SIGUSR2) == before
