import asyncio
import contextvars

import pytest


@pytest.fixture
def loop(GLib):
    class GLibLoop(asyncio.SelectorEventLoop):
        """An asyncio loop that iterates the default GLib main context."""

        def __init__(self):
            super().__init__()
            self._context = GLib.MainContext.default()
            self.handled = []

        def call_exception_handler(self, context):
            self.handled.append(context)

    loop = GLibLoop()
    yield loop
    loop.close()


async def _pump(GLib):
    context = GLib.MainContext.default()
    while True:
        while context.iteration(False):
            pass
        await asyncio.sleep(0.001)


def _run(loop, GLib, coroutine):
    async def main():
        pump = asyncio.ensure_future(_pump(GLib))
        try:
            return await coroutine
        finally:
            pump.cancel()
    return loop.run_until_complete(main())


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"abc")
    return path


def test_awaiting_an_asynchronous_call(loop, gi, GLib, Gio, data_file):
    async def read():
        pending = Gio.File.new_for_path(str(data_file)).read_async(GLib.PRIORITY_DEFAULT)
        assert isinstance(pending, gi.Async)
        assert repr(pending) == "gi._gi.Async(finish_func=Gio.File.read_finish, done=False)"
        with pytest.raises(asyncio.InvalidStateError, match="Async task is still running!"):
            pending.result()
        with pytest.raises(asyncio.InvalidStateError):
            pending.exception()
        stream = await pending
        assert pending.done()
        assert pending.exception() is None
        assert repr(pending).endswith("done=True)")
        return stream.read_bytes(10, None).get_data()

    assert _run(loop, GLib, read()) == b"abc"


def test_failed_asynchronous_call_raises(loop, GLib, Gio, data_file):
    from gi._error import GError

    async def read():
        with pytest.raises(GError, match="No such file"):
            await Gio.File.new_for_path(str(data_file) + ".missing").read_async(GLib.PRIORITY_DEFAULT)

    _run(loop, GLib, read())


def test_cancellable_is_passed_on(loop, GLib, Gio, data_file):
    async def read():
        cancellable = Gio.Cancellable()
        pending = Gio.File.new_for_path(str(data_file)).read_async(GLib.PRIORITY_DEFAULT, cancellable)
        assert pending.cancellable is cancellable
        await pending

    _run(loop, GLib, read())


def test_unretrieved_exception_reaches_the_loop(loop, GLib, Gio, data_file):
    async def read():
        pending = Gio.File.new_for_path(str(data_file) + ".missing").read_async(GLib.PRIORITY_DEFAULT)
        while not pending.done():
            await asyncio.sleep(0.001)
        del pending

    _run(loop, GLib, read())
    [context] = loop.handled
    assert context["message"] == "gi._gi.Async exception was never retrieved"


def test_done_callbacks(loop, GLib, Gio, data_file):
    calls = []

    def record(future):
        calls.append((future, contextvars.copy_context().get(marker, None)))

    marker = contextvars.ContextVar("marker")

    async def read():
        pending = Gio.File.new_for_path(str(data_file)).read_async(GLib.PRIORITY_DEFAULT)
        pending.add_done_callback(record)
        pending.add_done_callback(record)
        assert pending.remove_done_callback(record) == 2
        pending.add_done_callback(record)
        await pending
        context = contextvars.Context()
        context.run(marker.set, "given")
        pending.add_done_callback(record, context=context)
        await asyncio.sleep(0.01)
        return pending

    pending = _run(loop, GLib, read())
    assert [c[0] for c in calls] == [pending, pending]
    assert calls[1][1] == "given"


def test_async_needs_a_glib_loop(gi, GLib, Gio, repo):
    finish = repo.find_by_name("Gio", "File").find_method("read_finish")
    with pytest.raises(AttributeError):
        gi.Async(finish)

    async def other_context():
        gi.Async(finish)

    plain = asyncio.new_event_loop()
    plain._context = GLib.MainContext.new()
    try:
        with pytest.raises(TypeError, match="Running EventLoop is iterating a different GMainContext"):
            plain.run_until_complete(other_context())
    finally:
        plain.close()
    with pytest.raises(TypeError):
        gi.Async(1)


def test_async_made_by_new_alone(gi):
    pending = gi.Async.__new__(gi.Async)
    with pytest.raises(RuntimeError, match="Async object is not initialized"):
        pending.cancel()
    assert not pending.done()


def test_remove_done_callback_survives_a_comparison_that_removes(loop, gi, GLib, Gio, data_file):
    state = {"armed": True}

    class Sneaky:
        def __eq__(self, other):
            if state.pop("armed", False):
                state["pending"].remove_done_callback(plain)
            return isinstance(other, Sneaky)
        __hash__ = object.__hash__

    def plain(future):
        pass

    async def read():
        pending = state["pending"] = Gio.File.new_for_path(str(data_file)).read_async(GLib.PRIORITY_DEFAULT)
        for _ in range(3):
            pending.add_done_callback(plain)
        pending.add_done_callback(Sneaky())
        pending.add_done_callback(plain)
        assert pending.remove_done_callback(Sneaky()) == 1
        assert pending.remove_done_callback(plain) == 0
        await pending

    _run(loop, GLib, read())


def test_awaiting_load_contents_of_a_temporary_file(loop, gi, GLib, Gio, tmp_path):
    path = tmp_path / "contents"
    path.write_bytes(b"the contents\n")

    async def load():
        pending = Gio.File.new_for_path(str(path)).load_contents_async(None)
        assert isinstance(pending, gi.Async)
        return await pending

    ok, contents, etag = _run(loop, GLib, load())
    assert ok is True
    assert contents == b"the contents\n"
    assert etag


def test_an_async_in_a_cycle_is_collected(loop, gi, GLib, Gio, repo):
    import gc
    import weakref

    finish = repo.find_by_name("Gio", "File").find_method("read_finish")

    class Holder:
        def __call__(self, future):
            pass

    async def make():
        holder = Holder()
        holder.pending = gi.Async(finish)
        holder.pending.add_done_callback(holder)  # Async -> holder -> Async
        return weakref.ref(holder)

    watched = _run(loop, GLib, make())
    gc.collect()
    assert watched() is None


def test_add_done_callback_after_completion_is_scheduled_at_once(loop, GLib, Gio, data_file):
    calls = []

    async def read():
        pending = Gio.File.new_for_path(str(data_file)).read_async(GLib.PRIORITY_DEFAULT)
        await pending
        pending.add_done_callback(calls.append)
        assert calls == []  # through call_soon, not at once
        await asyncio.sleep(0.01)
        return pending

    pending = _run(loop, GLib, read())
    assert calls == [pending]
