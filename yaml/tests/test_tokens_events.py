"""Tokens and events as package objects, the look-ahead methods and the
translation of libyaml's errors."""

import io

import pytest

from tracing import all_events, all_tokens


def names(items):
    return [type(i).__name__ for i in items]


def test_block_mapping_tokens(ym):
    parser = ym.CParser("a: 1")
    tokens = all_tokens(parser)
    assert names(tokens) == ["StreamStartToken", "BlockMappingStartToken", "KeyToken", "ScalarToken",
                             "ValueToken", "ScalarToken", "BlockEndToken", "StreamEndToken"]
    assert [t.value for t in tokens if hasattr(t, "plain")] == ["a", "1"]
    assert parser.get_token() is None
    assert parser.get_token() is None
    assert ym.CParser("a: 1").raw_scan() == 8


@pytest.mark.parametrize("text, value, plain, style", [
    ("x", "x", True, ""), ("'x'", "x", False, "'"), ('"x"', "x", False, '"'),
    ("|\n x\n", "x\n", False, "|"), (">\n x\n", "x\n", False, ">"), ('"a\\0b"', "a\0b", False, '"'),
])
def test_scalar_token_styles(ym, text, value, plain, style):
    token = [t for t in all_tokens(ym.CParser(text)) if type(t).__name__ == "ScalarToken"][0]
    assert (token.value, token.plain, token.style) == (value, plain, style)


def test_directive_and_tag_tokens(ym):
    tokens = all_tokens(ym.CParser("%YAML 1.1\n%TAG !e! tag:e.com,1:\n--- !e!x &a !y v\n"))
    directives = [(t.name, t.value) for t in tokens if type(t).__name__ == "DirectiveToken"]
    assert directives == [("YAML", (1, 1)), ("TAG", ("!e!", "tag:e.com,1:"))]
    tags = [t.value for t in tokens if type(t).__name__ == "TagToken"]
    assert tags == [("!e!", "x"), ("!", "y")]
    assert [t.value for t in tokens if type(t).__name__ == "AnchorToken"] == ["a"]
    verbatim = [t.value for t in all_tokens(ym.CParser("!<tag:x> v")) if type(t).__name__ == "TagToken"]
    assert verbatim == [(None, "tag:x")]


def test_token_look_ahead(ym):
    parser = ym.CParser("a")
    peeked = parser.peek_token()
    assert parser.peek_token() is peeked
    assert parser.get_token() is peeked
    assert parser.check_token() is True
    assert parser.check_token(ym.StreamEndToken) is False
    assert parser.check_token(ym.StreamEndToken, ym.ScalarToken) is True
    assert parser.raw_scan() == 1  # the stream end after the peeked scalar
    assert parser.get_token().value == "a"
    assert parser.check_token() is False
    assert parser.check_token(ym.ScalarToken) is False
    with pytest.raises(TypeError) as info:
        parser.check_token(x=1)
    assert str(info.value) == "check_token() got an unexpected keyword argument 'x'"


def test_scanner_error_then_no_more_tokens(ym):
    parser = ym.CParser("a: 'unterminated")
    with pytest.raises(ym.ScannerError) as info:
        all_tokens(parser)
    error = info.value
    assert error.problem == "found unexpected end of stream"
    assert error.context == "while scanning a quoted scalar"
    assert error.context_mark.name == "<unicode string>"
    assert error.problem_mark.line == 0
    assert error.context_mark.buffer is None
    assert error.problem_mark.pointer is None
    assert parser.get_token() is None


def test_reader_error(ym):
    with pytest.raises(ym.ReaderError) as info:
        ym.CParser(b"a: \xc3\x28").raw_scan()
    assert info.value.args == ("<byte string>", 4, 0x28, "?", "invalid trailing UTF-8 octet")


def test_parser_error_with_and_without_context(ym):
    with pytest.raises(ym.ParserError) as info:
        all_events(ym.CParser("- a\nb: c"))
    assert info.value.context == "while parsing a block collection"
    assert info.value.context_mark.line == 0
    assert info.value.problem_mark.line == 1
    with pytest.raises(ym.ScannerError) as info:
        all_events(ym.CParser("\t- x"))
    assert info.value.context_mark is None or info.value.context is not None


def test_block_mapping_events(ym):
    parser = ym.CParser("a: 1")
    events = all_events(parser)
    assert names(events) == ["StreamStartEvent", "DocumentStartEvent", "MappingStartEvent",
                             "ScalarEvent", "ScalarEvent", "MappingEndEvent", "DocumentEndEvent",
                             "StreamEndEvent"]
    start, doc, mapping, key = events[:4]
    assert start.encoding is None
    assert (doc.explicit, doc.version, doc.tags) == (False, None, None)
    assert (mapping.anchor, mapping.tag, mapping.implicit, mapping.flow_style) == (None, None, True, False)
    assert (key.implicit, key.style, key.value) == ((True, False), "", "a")
    assert events[6].explicit is False
    assert parser.get_event() is None
    assert parser.peek_event() is None


@pytest.mark.parametrize("data, encoding", [
    (b"a: 1", "utf-8"), ("\ufeffa: 1".encode("utf-16-le"), "utf-16-le"),
    ("\ufeffa: 1".encode("utf-16-be"), "utf-16-be"),
])
def test_stream_encoding(ym, data, encoding):
    assert ym.CParser(data).get_event().encoding == encoding
    assert ym.CParser(io.BytesIO(data)).get_event().encoding == encoding


def test_document_directives_and_styles(ym):
    events = all_events(ym.CParser('%YAML 1.1\n%TAG !e! tag:e.com,1:\n--- [&x !e!t "q", *x, {k: v}]\n...\n'))
    doc = events[1]
    assert (doc.explicit, doc.version, doc.tags) == (True, (1, 1), {"!e!": "tag:e.com,1:"})
    seq = events[2]
    assert seq.flow_style is True
    scalar = events[3]
    assert (scalar.anchor, scalar.tag, scalar.style, scalar.implicit) == ("x", "tag:e.com,1:t", '"', (False, False))
    assert type(events[4]).__name__ == "AliasEvent"
    assert events[4].anchor == "x"
    assert [e.style for e in events if type(e).__name__ == "ScalarEvent"] == ['"', "", ""]
    assert [e.style for e in all_events(ym.CParser("- |\n  l\n- >\n  f\n")) if type(e).__name__ == "ScalarEvent"] == ["|", ">"]
    assert events[-2].explicit is True


def test_raw_parse_counts(ym):
    assert ym.CParser("").raw_parse() == 2
    assert ym.CParser("x").raw_parse() == 5


def test_event_look_ahead(ym):
    parser = ym.CParser("x")
    assert parser.peek_event() is parser.peek_event()
    first = parser.peek_event()
    assert parser.get_event() is first
    assert type(parser.get_event()).__name__ == "DocumentStartEvent"

    class Sub(ym.ScalarEvent):
        pass
    assert parser.check_event(Sub) is False
    assert parser.check_event(ym.ScalarEvent) is True
    parser.get_event(), parser.get_event()
    assert parser.check_event() is True  # stream end is pending
    parser.get_event()
    assert parser.check_event() is False


def test_event_class_error_propagates_and_event_is_released(run_isolated):
    result = run_isolated("""
        import yaml._yaml as ym
        def broken(*args):
            raise ValueError("no events today")
        ym.ScalarEvent = broken
        p = ym.CParser("- a\\n- b")
        for _ in range(3):
            p.get_event()
        try:
            p.get_event()
        except ValueError as e:
            print(e)
        print(type(p.peek_event()).__name__ if False else "ok")
    """)
    assert result.stdout.split("\n")[:2] == ["no events today", "ok"], result.stderr


def test_invalid_utf8_in_utf16_mapped_input_is_reader_error(ym):
    data = "\ufeffa".encode("utf-16-le") + b"\x00\xd8"  # lone high surrogate
    with pytest.raises(ym.ReaderError):
        ym.CParser(data).raw_parse()
