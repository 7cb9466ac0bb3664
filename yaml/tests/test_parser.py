"""CParser construction over each kind of input, the read callback, the
object's lifecycle and the refusals that keep libyaml's state sound."""

import io
import os
import pickle
import threading

import pytest

from tracing import all_events


def scalar_values(parser):
    return [e.value for e in all_events(parser) if type(e).__name__ == "ScalarEvent"]


class ChunkedText:
    """A text stream whose read(size) returns `size` characters."""

    def __init__(self, text):
        self.text, self.calls = text, []

    def read(self, size):
        self.calls.append(size)
        piece, self.text = self.text[:size], self.text[size:]
        return piece


def test_input_names_and_text_flag(ym, tmp_path):
    path = tmp_path / "doc.yaml"
    path.write_bytes(b"a: 1\n")
    with open(path, "rb") as binary, open(path, encoding="utf-8") as text:
        cases = [("a: 1", "<unicode string>", None), (b"a: 1", "<byte string>", "utf-8"),
                 (binary, str(path), "utf-8"), (text, str(path), None),
                 (io.BytesIO(b"a: 1"), "<file>", "utf-8")]
        for source, name, encoding in cases:
            token = ym.CParser(source).get_token()
            assert token.start_mark.name == name
            assert token.encoding == encoding


@pytest.mark.parametrize("value", [bytearray(b"a"), memoryview(b"a"), 42, None,
                                   type("S", (str,), {})("a"), type("B", (bytes,), {})(b"a")])
def test_refused_inputs(ym, value):
    with pytest.raises(TypeError) as info:
        ym.CParser(value)
    assert str(info.value) == "a string or stream input is required"


def test_constructor_arguments(ym):
    with pytest.raises(TypeError) as info:
        ym.CParser()
    assert str(info.value) == "__init__() takes exactly 1 positional argument (0 given)"
    with pytest.raises(TypeError) as info:
        ym.CParser("a", "b")
    assert str(info.value) == "__init__() takes exactly 1 positional argument (2 given)"
    with pytest.raises(TypeError) as info:
        ym.CParser(source="a")
    assert str(info.value) == "__init__() got an unexpected keyword argument 'source'"
    assert ym.CParser(stream="a").raw_parse() == 5


def test_lone_surrogate_is_an_encoding_error(ym):
    with pytest.raises(UnicodeEncodeError):
        ym.CParser("\ud800")


def test_multibyte_text_across_read_chunks(ym):
    text = "- " + "日本語" * 50 + "\n- é\n"
    stream = ChunkedText(text)
    assert scalar_values(ym.CParser(stream)) == ["日本語" * 50, "é"]
    # Each read happens only once the previous result is handed out.
    assert len(stream.calls) >= 2


def test_text_file_with_multibyte_characters(ym, tmp_path):
    # Far more than libyaml's buffer, so read(size) results end mid-way
    # through the encoded text of every piece.
    items = [f"é{i}日本語𝄞" for i in range(5000)]
    path = tmp_path / "text.yaml"
    path.write_text("".join(f"- {item}\n" for item in items), encoding="utf-8")
    with open(path, encoding="utf-8") as stream:
        assert scalar_values(ym.CParser(stream)) == items


def test_read_chunk_surplus_is_kept(ym):
    # libyaml asks for a large buffer; a small reader forces many calls.
    class Tiny:
        def __init__(self):
            self.parts = ["é€", "𝄞: ", "x"]

        def read(self, size):
            return self.parts.pop(0) if self.parts else ""
    assert scalar_values(ym.CParser(Tiny())) == ["é€𝄞", "x"]


def test_pipe_input(ym):
    read_fd, write_fd = os.pipe()
    with os.fdopen(write_fd, "wb") as w:
        w.write(b"- 1\n- [2, 3]\n")
    with os.fdopen(read_fd, "rb") as r:
        assert scalar_values(ym.CParser(r)) == ["1", "2", "3"]


@pytest.mark.parametrize("result, error, message", [
    ([1], TypeError, "a string value is expected"),
    (7, TypeError, "a string value is expected"),
    (bytearray(b"x"), TypeError, "a string value is expected"),
])
def test_read_returning_wrong_type(ym, result, error, message):
    class Stream:
        def read(self, size):
            return result
    with pytest.raises(error) as info:
        ym.CParser(Stream()).get_event()
    assert str(info.value) == message


def test_read_exception_wins(ym):
    class Failing:
        def read(self, size):
            raise OSError("disk on fire")
    with pytest.raises(OSError, match="disk on fire") as info:
        ym.CParser(Failing()).get_event()
    assert "yaml._yaml.input_handler" in [entry.name for entry in info.traceback]
    for method in ("raw_scan", "raw_parse", "get_token", "get_single_node"):
        with pytest.raises(OSError):
            getattr(ym.CParser(Failing()), method)()


def test_read_attribute_errors(ym):
    class NotCallable:
        read = 5
    parser = ym.CParser(NotCallable())
    with pytest.raises(TypeError, match="not callable"):
        parser.get_event()

    class Raising:
        @property
        def read(self):
            raise KeyError("read")
    with pytest.raises(KeyError):
        ym.CParser(Raising())


def test_empty_read_gives_an_empty_stream(ym):
    names = [type(e).__name__ for e in all_events(ym.CParser(io.BytesIO(b"")))]
    assert names == ["StreamStartEvent", "StreamEndEvent"]


def test_dispose_and_pickling(ym):
    parser = ym.CParser("a")
    assert parser.dispose() is None
    with pytest.raises(TypeError) as info:
        parser.dispose(1)
    assert str(info.value) == "dispose() takes exactly 0 positional arguments (1 given)"
    for attempt in (lambda: pickle.dumps(parser), lambda: parser.__setstate__(None)):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == "self.parsed_event cannot be converted to a Python object for pickling"


@pytest.mark.parametrize("method", ["raw_scan", "get_token", "peek_token", "check_token",
                                    "raw_parse", "get_event", "peek_event", "check_event",
                                    "check_node", "get_node", "get_single_node"])
def test_uninitialised_parser_is_refused(ym, method):
    parser = ym.CParser.__new__(ym.CParser)
    with pytest.raises(RuntimeError, match="not initialized"):
        getattr(parser, method)()

    class Swallowing(ym.CParser):
        def __init__(self, stream):
            try:
                super().__init__(stream)
            except TypeError:
                pass
    with pytest.raises(RuntimeError, match="not initialized"):
        getattr(Swallowing(42), method)()


def test_reentry_from_read_is_refused(ym):
    seen = []

    class Reentrant:
        def read(self, size):
            for attempt in (lambda: parser.get_event(), lambda: parser.raw_scan(),
                            lambda: parser.__init__("x: 1")):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return b""
    parser = ym.CParser(Reentrant())
    assert len(all_events(parser)) == 2
    assert seen == ["CParser object is already in use"] * 3


def test_reentry_from_another_thread_is_refused(ym):
    started, release = threading.Event(), threading.Event()
    errors = []

    class Slow:
        def __init__(self):
            self.done = False

        def read(self, size):
            if self.done:
                return b""
            self.done = True
            started.set()
            release.wait(10)
            return b"a: 1\n"
    parser = ym.CParser(Slow())
    worker = threading.Thread(target=lambda: parser.raw_parse())
    worker.start()
    started.wait(10)
    try:
        parser.get_event()
    except RuntimeError as e:
        errors.append(str(e))
    release.set()
    worker.join()
    assert errors == ["CParser object is already in use"]


def test_second_init_starts_over(ym):
    parser = ym.CParser("a: 1")
    parser.get_event()
    parser.peek_token()
    parser.__init__(b"- x")
    assert parser.get_event().encoding == "utf-8"
    assert scalar_values(parser) == ["x"]
    parser.__init__(io.BytesIO(b"- y"))
    assert scalar_values(parser) == ["y"]


def test_input_bytes_live_as_long_as_the_parser(ym):
    import gc
    parser = ym.CParser(("k" * 1000 + ": v\n").encode())
    parser.get_event()
    gc.collect()
    assert scalar_values(parser) == ["k" * 1000, "v"]


def test_collected_cycle_with_parser(ym):
    import gc
    import weakref

    class Loop(ym.CParser):
        pass
    parser = Loop(b"a: b")
    parser.me = parser
    parser.get_event()
    ref = weakref.ref(parser)
    del parser
    gc.collect()
    assert ref() is None
