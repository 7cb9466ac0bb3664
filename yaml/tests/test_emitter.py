"""CEmitter: settings, text or byte output, the open/close state, the write
callback and event emission."""

import io
import pickle

import pytest

import yaml.events as E


class BytesSink:
    """An output stream without an `encoding` attribute."""

    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(data)

    def value(self):
        first = self.chunks[0] if self.chunks else b""
        return (b"" if isinstance(first, bytes) else "").join(self.chunks)


def doc_events(*body, explicit=False, version=None, tags=None, encoding=None):
    return ([E.StreamStartEvent(encoding=encoding),
             E.DocumentStartEvent(explicit=explicit, version=version, tags=tags)]
            + list(body) + [E.DocumentEndEvent(explicit=False), E.StreamEndEvent()])


def emit_all(ym, events, stream=None, **settings):
    stream = stream if stream is not None else BytesSink()
    emitter = ym.CEmitter(stream, **settings)
    for event in events:
        emitter.emit(event)
    return stream


def scalar(value, **kw):
    kw.setdefault("implicit", (True, False))
    return E.ScalarEvent(kw.pop("anchor", None), kw.pop("tag", None), kw.pop("implicit"), value, **kw)


@pytest.mark.parametrize("encoding, expected", [
    (None, "x\n"), ("utf-8", b"x\n"), ("utf-16-le", "x\n".encode("utf-16-le")),
    ("utf-16-be", "x\n".encode("utf-16-be")),
])
def test_output_type_follows_stream_and_encoding(ym, encoding, expected):
    sink = BytesSink()
    emitter = ym.CEmitter(sink, encoding=encoding)
    emitter.open()
    emitter.emit(E.DocumentStartEvent(explicit=False))
    emitter.emit(scalar("x"))
    emitter.emit(E.DocumentEndEvent(explicit=False))
    emitter.close()
    assert sink.value() == expected or sink.value() == (b"\xff\xfe" + expected if encoding == "utf-16-le"
                                                        else b"\xfe\xff" + expected)


def test_stream_with_encoding_attribute_gets_text(ym):
    out = io.StringIO()
    emit_all(ym, doc_events(scalar("é")), out, encoding="utf-16-le", allow_unicode=True)
    assert out.getvalue() == "é\n"


def test_settings(ym):
    events = doc_events(E.MappingStartEvent(None, None, True, flow_style=False), scalar("k"),
                        E.SequenceStartEvent(None, None, True, flow_style=False), scalar("v"),
                        E.SequenceEndEvent(), E.MappingEndEvent())
    assert emit_all(ym, events).value() == "k:\n- v\n"
    assert emit_all(ym, events, indent=4).value() == "k:\n- v\n"
    assert emit_all(ym, events, line_break="\r\n").value() == "k:\r\n- v\r\n"
    assert emit_all(ym, events, line_break="x").value() == "k:\n- v\n"
    assert emit_all(ym, events, explicit_start=1).value() == "k:\n- v\n"  # events decide here
    canonical = emit_all(ym, events, canonical=True).value()
    assert canonical.startswith("---\n{")
    assert '? ! "k"' in canonical
    assert emit_all(ym, events, canonical=0, allow_unicode="").value() == "k:\n- v\n"
    assert emit_all(ym, doc_events(scalar("é")), allow_unicode=True).value() == "é\n"
    assert emit_all(ym, doc_events(scalar("é", implicit=(True, True)))).value() == '"\\xE9"\n'
    assert emit_all(ym, doc_events(scalar("a " * 30)), width=20).value().count("\n") > 1


@pytest.mark.parametrize("settings, error, message", [
    ({"indent": "2"}, TypeError, "an integer is required"),
    ({"indent": 2 ** 40}, OverflowError, "value too large to convert to int"),
    ({"width": 1.5j}, TypeError, "an integer is required"),
])
def test_bad_settings(ym, settings, error, message):
    with pytest.raises(error) as info:
        ym.CEmitter(BytesSink(), **settings)
    assert str(info.value) == message


def test_constructor_arguments(ym):
    with pytest.raises(TypeError) as info:
        ym.CEmitter()
    assert str(info.value) == "__init__() takes at least 1 positional argument (0 given)"
    with pytest.raises(TypeError) as info:
        ym.CEmitter(*range(12))
    assert str(info.value) == "__init__() takes at most 11 positional arguments (12 given)"
    with pytest.raises(TypeError) as info:
        ym.CEmitter(BytesSink(), colour=1)
    assert str(info.value) == "__init__() got an unexpected keyword argument 'colour'"
    ym.CEmitter(BytesSink(), indent=-1)  # reaches libyaml unchanged


def test_open_close_states(ym):
    emitter = ym.CEmitter(BytesSink())
    with pytest.raises(ym.SerializerError, match="serializer is not opened"):
        emitter.close()
    emitter.open()
    with pytest.raises(ym.SerializerError, match="serializer is already opened"):
        emitter.open()
    emitter.close()
    emitter.close()
    with pytest.raises(ym.SerializerError, match="serializer is closed"):
        emitter.open()
    assert emitter.dispose() is None


def test_write_exception_wins_and_close_stays_open(ym):
    class Failing:
        def __init__(self):
            self.fail = False

        def write(self, data):
            if self.fail:
                raise OSError("no space")
    stream = Failing()
    emitter = ym.CEmitter(stream)
    emitter.open()
    # A kept literal block leaves the stream open-ended: close() writes "...".
    for event in doc_events(scalar("x\n\n", style="|", implicit=(True, True)))[1:-1]:
        emitter.emit(event)
    stream.fail = True
    with pytest.raises(OSError, match="no space") as info:
        emitter.close()
    assert "yaml._yaml.output_handler" in [entry.name for entry in info.traceback]
    with pytest.raises(ym.SerializerError, match="already opened"):
        emitter.open()


def test_pickling_is_refused(ym):
    with pytest.raises(TypeError):
        pickle.dumps(ym.CEmitter(BytesSink()))
    with pytest.raises(TypeError, match="self.emitter"):
        ym.CEmitter(BytesSink()).__reduce__()


def test_scalar_event_fields(ym):
    assert emit_all(ym, doc_events(scalar(b"bytes"))).value() == "bytes\n"
    assert emit_all(ym, doc_events(scalar("lit\n", style="|", implicit=(True, True)))).value() == "|\n  lit\n"
    assert emit_all(ym, doc_events(scalar("x", style="x"))).value() == "x\n"
    assert emit_all(ym, doc_events(scalar("x", style="'", implicit=(True, True)))).value() == "'x'\n"
    assert emit_all(ym, doc_events(scalar("x", tag="!t", implicit=None))).value() == "!t x\n"


@pytest.mark.parametrize("event, error, message", [
    (scalar(None), TypeError, "value must be a string"),
    (scalar("x", implicit=("a", "b")), TypeError, "an integer is required"),
    (scalar("x", anchor=type("S", (str,), {})("a")), TypeError, "anchor must be a string"),
    (scalar("x", tag=5), TypeError, "tag must be a string"),
    (E.AliasEvent(None), TypeError, "anchor must be a string"),
    (E.DocumentStartEvent(tags={1: "x"}), TypeError, "tag handle must be a string"),
    (E.DocumentStartEvent(tags={"!x!": 2}), TypeError, "tag prefix must be a string"),
    (E.DocumentStartEvent(tags={f"!t{i}!": "p" for i in range(129)}), ValueError, "too many tags"),
    (E.DocumentStartEvent(version=("a", 1)), TypeError, "an integer is required"),
])
def test_bad_event_fields(ym, event, error, message):
    emitter = ym.CEmitter(BytesSink())
    emitter.emit(E.StreamStartEvent())
    with pytest.raises(error) as info:
        emitter.emit(event)
    assert str(info.value) == message


def test_invalid_event_class(ym):
    class Sub(E.ScalarEvent):
        pass
    event = Sub(None, None, (True, False), "x")
    with pytest.raises(TypeError) as info:
        ym.CEmitter(BytesSink()).emit(event)
    assert str(info.value) == "invalid event %s" % event
    with pytest.raises(TypeError, match="invalid event"):
        ym.CEmitter(BytesSink()).emit(42)


def test_invalid_utf8_bytes_is_an_emitter_error(ym):
    for event in (scalar(b"\xff"), scalar("x", anchor=b"\xc3("), scalar("x", tag=b"!\xff"),
                  E.AliasEvent(b"\xff"), E.SequenceStartEvent(b"\xff", None, True)):
        emitter = ym.CEmitter(BytesSink())
        emitter.emit(E.StreamStartEvent())
        emitter.emit(E.DocumentStartEvent())
        with pytest.raises(ym.EmitterError, match="not valid UTF-8"):
            emitter.emit(event)
    emitter = ym.CEmitter(BytesSink())
    emitter.emit(E.StreamStartEvent())
    with pytest.raises(ym.EmitterError, match="not valid UTF-8"):
        emitter.emit(E.DocumentStartEvent(tags={b"!\xff!": "p"}))


def test_document_directives(ym):
    tags128 = {f"!t{i}!": f"tag:x,{i}:" for i in range(128)}
    out = emit_all(ym, doc_events(scalar("x"), explicit=True, version=(1, 1), tags=tags128)).value()
    assert out.startswith("%YAML 1.1\n%TAG !t0! tag:x,0:\n")
    assert out.count("%TAG") == 128
    out = emit_all(ym, doc_events(scalar("x"), explicit=True, version=(), tags={})).value()
    assert out == "--- x\n"


def test_lying_tag_mapping_is_refused(ym):
    class Liar(dict):
        def __len__(self):
            return 1
    liar = Liar({f"!t{i}!": "p" for i in range(200)})
    emitter = ym.CEmitter(BytesSink())
    emitter.emit(E.StreamStartEvent())
    with pytest.raises(ValueError, match="too many tags"):
        emitter.emit(E.DocumentStartEvent(tags=liar))


def test_text_output_switch(ym):
    sink = BytesSink()
    emitter = ym.CEmitter(sink, encoding="utf-16-le")
    emitter.emit(E.StreamStartEvent(encoding=None))
    for event in doc_events(scalar("x"))[1:]:
        emitter.emit(event)
    assert sink.value() == "x\n"
    sink2 = BytesSink()
    emit_all(ym, [E.StreamStartEvent(encoding="utf-8"), *doc_events(scalar("y"))[1:]], sink2)
    assert sink2.value() == b"y\n"


def test_libyaml_refuses_event_order(ym):
    with pytest.raises(ym.EmitterError) as info:
        ym.CEmitter(BytesSink()).emit(scalar("x"))
    assert str(info.value) == "expected STREAM-START"


def test_uninitialised_and_reentrant_emitter_is_refused(ym):
    bare = ym.CEmitter.__new__(ym.CEmitter)
    for call in (bare.open, bare.close, lambda: bare.emit(E.StreamStartEvent()),
                 lambda: bare.serialize(None)):
        with pytest.raises(RuntimeError, match="not initialized"):
            call()

    seen = []

    class Reentrant:
        def write(self, data):
            for attempt in (emitter.close, lambda: emitter.__init__(BytesSink())):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
    emitter = ym.CEmitter(Reentrant())
    emitter.open()
    for event in doc_events(scalar("x"))[1:-1]:
        emitter.emit(event)
    emitter.close()
    assert seen == ["CEmitter object is already in use"] * 2


def test_second_init_starts_over(ym):
    first, second = BytesSink(), BytesSink()
    emitter = ym.CEmitter(first)
    emitter.open()
    emitter.__init__(second, encoding="utf-8")
    emitter.open()
    emitter.close()
    assert second.value() == b""
    assert emitter.__init__(first) is None
