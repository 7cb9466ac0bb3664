"""Prints the binding's tokens, events and errors the way the yaml_trace tool
prints libyaml's, so the two can be compared line by line; and reads a
parser's tokens or events out as a list for the other tests."""

import yaml.tokens as T
import yaml.events as E
from yaml.reader import ReaderError
from yaml.scanner import ScannerError
from yaml.parser import ParserError

STYLES = {"": 1, "'": 2, '"': 3, "|": 4, ">": 5, None: 0}
FLOW = {False: 1, True: 2, None: 0}


def all_tokens(parser):
    return list(iter(parser.get_token, None))


def all_events(parser):
    return list(iter(parser.get_event, None))


def hexed(label, text):
    if text is None:
        return f" {label}=-"
    return f" {label}=" + text.encode("utf-8", "surrogatepass").hex()


def marks(obj):
    a, b = obj.start_mark, obj.end_mark
    return f" {a.index}:{a.line}:{a.column}-{b.index}:{b.line}:{b.column}"


def mark(m):
    return f" {m.index}:{m.line}:{m.column}"


def error_line(exc):
    if isinstance(exc, ReaderError):
        return f"ERROR reader offset={exc.position} value={exc.character}" + hexed("problem", exc.reason)
    kind = "scanner" if isinstance(exc, ScannerError) else "parser"
    line = f"ERROR {kind}" + hexed("context", exc.context)
    if exc.context is not None:
        line += mark(exc.context_mark)
    line += hexed("problem", exc.problem)
    if exc.problem is not None:
        line += mark(exc.problem_mark)
    return line


TOKEN_NAMES = {
    T.StreamStartToken: "STREAM-START", T.StreamEndToken: "STREAM-END",
    T.DocumentStartToken: "DOCUMENT-START", T.DocumentEndToken: "DOCUMENT-END",
    T.BlockSequenceStartToken: "BLOCK-SEQUENCE-START", T.BlockMappingStartToken: "BLOCK-MAPPING-START",
    T.BlockEndToken: "BLOCK-END", T.FlowSequenceStartToken: "FLOW-SEQUENCE-START",
    T.FlowSequenceEndToken: "FLOW-SEQUENCE-END", T.FlowMappingStartToken: "FLOW-MAPPING-START",
    T.FlowMappingEndToken: "FLOW-MAPPING-END", T.BlockEntryToken: "BLOCK-ENTRY",
    T.FlowEntryToken: "FLOW-ENTRY", T.KeyToken: "KEY", T.ValueToken: "VALUE",
    T.AliasToken: "ALIAS", T.AnchorToken: "ANCHOR", T.TagToken: "TAG", T.ScalarToken: "SCALAR",
}


def token_line(tok):
    cls = type(tok)
    if cls is T.DirectiveToken:
        if tok.name == "YAML":
            return "VERSION" + marks(tok) + " %d.%d" % tok.value
        return "TAG-DIRECTIVE" + marks(tok) + hexed("handle", tok.value[0]) + hexed("prefix", tok.value[1])
    line = TOKEN_NAMES[cls] + marks(tok)
    if cls is T.StreamStartToken:
        line += " " + (tok.encoding or "-")
    elif cls in (T.AliasToken, T.AnchorToken):
        line += hexed("value", tok.value)
    elif cls is T.TagToken:
        line += hexed("handle", tok.value[0] or "") + hexed("suffix", tok.value[1])
    elif cls is T.ScalarToken:
        line += hexed("value", tok.value) + f" style={STYLES[tok.style]}"
    return line


def event_line(ev):
    cls = type(ev)
    if cls is E.StreamStartEvent:
        return "STREAM-START" + marks(ev) + " " + (ev.encoding or "-")
    if cls is E.StreamEndEvent:
        return "STREAM-END" + marks(ev)
    if cls is E.DocumentStartEvent:
        line = "DOCUMENT-START" + marks(ev) + f" implicit={0 if ev.explicit else 1}"
        if ev.version:
            line += " version=%d.%d" % ev.version
        for handle, prefix in (ev.tags or {}).items():
            line += hexed("handle", handle) + hexed("prefix", prefix)
        return line
    if cls is E.DocumentEndEvent:
        return "DOCUMENT-END" + marks(ev) + f" implicit={0 if ev.explicit else 1}"
    if cls is E.AliasEvent:
        return "ALIAS" + marks(ev) + hexed("anchor", ev.anchor)
    if cls is E.ScalarEvent:
        return ("SCALAR" + marks(ev) + hexed("anchor", ev.anchor) + hexed("tag", ev.tag)
                + " implicit=%d,%d" % ev.implicit + hexed("value", ev.value)
                + f" style={STYLES[ev.style]}")
    if cls in (E.SequenceStartEvent, E.MappingStartEvent):
        name = "SEQUENCE-START" if cls is E.SequenceStartEvent else "MAPPING-START"
        return (name + marks(ev) + hexed("anchor", ev.anchor) + hexed("tag", ev.tag)
                + f" implicit={int(ev.implicit)} style={FLOW[ev.flow_style]}")
    if cls is E.SequenceEndEvent:
        return "SEQUENCE-END" + marks(ev)
    return "MAPPING-END" + marks(ev)


def trace(parser, mode):
    """The lines for every token or event of `parser`, ending in the error."""
    lines = []
    step = parser.get_token if mode == "tokens" else parser.get_event
    describe = token_line if mode == "tokens" else event_line
    try:
        while (item := step()) is not None:
            lines.append(describe(item))
    except (ReaderError, ScannerError, ParserError) as exc:
        lines.append(error_line(exc))
    return lines
