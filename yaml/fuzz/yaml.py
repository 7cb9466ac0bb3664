"""The YAML binding over libyaml: every input is scanned into tokens, parsed
into events and composed into nodes; when it parses, its events are emitted
(under one of a few emitter settings) and the text parsed again, which must
give the same events. One input in 256 is also traced by libyaml alone (the
yaml_trace tool of the build), whose tokens and events the binding must
report exactly."""

import io
import os
import subprocess
import sys
from pathlib import Path

import yaml._yaml  # noqa: F401  (the binding under test)
import yaml.events as E
from yaml.dumper import Dumper
from yaml.error import YAMLError
from yaml.loader import Loader

from fuzz import KnownHang, Mismatch, Target, scratch_path
import _yamlgen

KNOWN_HANGS = [
    KnownHang(
        "deep flow nesting",
        "libyaml keeps one possible simple key per open flow collection and walks them all for "
        "every token it scans, so thousands of nested [ or { take time quadratic in the depth "
        "inside yaml_parser_scan, before the binding sees a token",
        lambda data: data.count(b"[") + data.count(b"{") > 2000),
]

SETTINGS = [
    {},
    {"canonical": True},
    {"indent": 5, "width": 20, "allow_unicode": True},
    {"explicit_start": True, "explicit_end": True, "line_break": "\r\n"},
    {"allow_unicode": True, "width": 1000, "version": (1, 1)},
]

TRACE_TOOL = Path(os.environ.get("NATIVE_BUILD_DIR", "build")) / "yaml-tools" / "yaml_trace"
_tracing = None
_counter = 0


def tracing():
    """The tests' printer of the binding's view in the tool's format (False
    when the tests do not have it)."""
    global _tracing
    if _tracing is None:
        tests = Path(__file__).resolve().parents[1] / "tests"
        sys.path.insert(0, str(tests))
        try:
            import tracing as module
        except ImportError:
            module = False
        _tracing = module
    return _tracing


# Faults of libyaml itself that the round trip runs into, with the reason;
# inputs that show one are not checked for it.
LIBRARY_FAULTS = {
    "unescaped tag suffix": "libyaml's emitter writes the suffix of a tag shorthand without escaping "
                            "the flow indicators , [ ] { }, so a tag holding one comes out as text "
                            "its own scanner refuses (did not find expected tag URI)",
    "folded more-indented line": "libyaml's emitter breaks a more-indented line of a folded scalar at a "
                                 "space when it runs past the width, but a reader keeps such lines as "
                                 "they are: the value read back has a line break for that space",
    "deep block nesting": "libyaml's emitter indents every level of block nesting, so the text of "
                          "thousands of levels (which '- - - ...' reads as) is quadratic in the depth: "
                          "emitting it runs for minutes inside yaml_emitter_emit",
}
DEEP = 1000
FLOW_INDICATORS = frozenset(",[]{}")


def tag_needed(event):
    """The tag an emitter must write for the event (None when it may leave
    it to the implicit resolution)."""
    if isinstance(event, E.ScalarEvent):
        return event.tag if event.implicit == (False, False) else None
    if isinstance(event, E.CollectionStartEvent):
        return None if event.implicit else event.tag
    return None


def same(before, after):
    """Whether the events read back carry what was emitted: kinds, anchors,
    values and the tags that had to be written (document markers aside)."""
    def content(events):
        return [e for e in events if not isinstance(e, (E.DocumentStartEvent, E.DocumentEndEvent))]
    before, after = content(before), content(after)
    if len(before) != len(after):
        return False
    for a, b in zip(before, after):
        if type(a) is not type(b) or getattr(a, "anchor", None) != getattr(b, "anchor", None):
            return False
        if isinstance(a, E.ScalarEvent) and a.value != b.value:
            return False
        tag = tag_needed(a)
        if tag is not None and tag != b.tag:
            return False
    return True


def library_fault(events):
    depth = 0
    for event in events:
        if isinstance(event, E.CollectionStartEvent):
            depth += 1
            if depth > DEEP:
                return "deep block nesting"
        elif isinstance(event, E.CollectionEndEvent):
            depth -= 1
        tag = getattr(event, "tag", None)
        if tag and not FLOW_INDICATORS.isdisjoint(tag):
            return "unescaped tag suffix"
        if isinstance(event, E.ScalarEvent) and event.style == ">" and any(
                line[:1] in (" ", "\t") for line in event.value.split("\n")):
            return "folded more-indented line"
    return None


def emit(events, settings):
    out = io.StringIO()
    emitter = Dumper(out, **settings)
    for event in events:
        emitter.emit(event)
    return out.getvalue()


def compare_with_libyaml(data):
    if not TRACE_TOOL.exists() or not tracing():
        return
    path = scratch_path("yaml")
    with open(path, "wb") as f:
        f.write(data)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for mode in ("tokens", "events"):
        result = subprocess.run([str(TRACE_TOOL), mode, path], capture_output=True, env=env, timeout=30)
        expected = result.stdout.decode().splitlines()
        if tracing().trace(yaml._yaml.CParser(data), mode) != expected:
            raise Mismatch(f"the binding's {mode} differ from libyaml's own")


def run(data):
    global _counter
    _counter += 1
    if _counter % 256 == 0:
        compare_with_libyaml(data)
    tokens = 0
    try:
        parser = Loader(data)
        while parser.get_token() is not None:
            tokens += 1
    except YAMLError:
        pass
    try:
        parser = Loader(data)
        while parser.check_node():
            parser.get_node()
    except (YAMLError, RecursionError):
        pass
    events = []
    parser = Loader(data)
    try:
        while (event := parser.get_event()) is not None:
            events.append(event)
    except YAMLError:
        return "refused", min(tokens, 8)
    fault = library_fault(events)
    if fault == "deep block nesting":
        return "library fault", fault
    settings = SETTINGS[len(data) % len(SETTINGS)]
    try:
        text = emit(events, settings)
    except YAMLError:
        return "not emitted", min(len(events), 8)
    if fault:
        return "library fault", fault
    try:
        again = list(iter(Loader(text).get_event, None))
    except YAMLError as exc:
        raise Mismatch(f"emitted text does not parse: {type(exc).__name__}") from None
    if not same(events, again):
        raise Mismatch("emitted text parses into other events")
    return "round trip", min(len(events), 8)


def describe(data):
    return ("import io, yaml._yaml\nfrom yaml.loader import Loader\nfrom yaml.dumper import Dumper\n"
            f"data = {data!r}\nevents = list(iter(Loader(data).get_event, None))\n"
            f"out = io.StringIO(); d = Dumper(out, **{SETTINGS[len(data) % len(SETTINGS)]!r})\n"
            "for e in events: d.emit(e)\nprint(out.getvalue())\n"
            "print(list(iter(Loader(out.getvalue()).get_event, None)))")


TARGET = Target(run=run, generate=_yamlgen.generate, describe=describe, max_len=1 << 16,
                known_hangs=KNOWN_HANGS, expected=(YAMLError, RecursionError, ValueError, TypeError),
                generate_share=0.2)
