"""yaml._yaml against libyaml's own loops in C and against json.

One generated document of 20,000 records (about 3 MB). The C anchors
(yaml/bench/yaml_bench.c) run libyaml over the same bytes: its parser and
scanner for raw_parse() and raw_scan(); its parser with every event read for a
loop over get_event(); its parser over a FILE for a parse from a Python file
object; its emitter, building each event with libyaml's own calls from a
recording of the document's events, for emitting the same events as Python
objects. Composing the node tree and serializing it are set against
json.loads and json.dumps of the same records.
"""

import ctypes
import json
import tempfile
from pathlib import Path

from harness import Case, bench_library

RECORDS = 20_000


def make_data():
    return [{
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}@example.com",
        "active": i % 3 != 0,
        "score": i * 0.25,
        "tags": ["alpha", f"t{i % 17}"],
        "address": {"city": "Springfield", "zip": f"{i:05d}"},
    } for i in range(RECORDS)]


def to_yaml(records):
    lines = []
    for r in records:
        lines.append(f"- id: {r['id']}")
        lines.append(f"  name: {r['name']}")
        lines.append(f"  email: {r['email']}")
        lines.append(f"  active: {'true' if r['active'] else 'false'}")
        lines.append(f"  score: {r['score']}")
        lines.append(f"  tags: [{', '.join(r['tags'])}]")
        a = r["address"]
        lines.append(f"  address: {{city: {a['city']}, zip: '{a['zip']}'}}")
    return ("\n".join(lines) + "\n").encode()


class Sink:
    """An output stream that keeps nothing, as the C emitter's counts bytes."""

    def write(self, data):
        pass


class Collect:
    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(data)


def c_library():
    lib = bench_library("yaml_bench")
    for name in ("yaml_bench_parse", "yaml_bench_scan", "yaml_bench_events"):
        getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        getattr(lib, name).restype = ctypes.c_long
    lib.yaml_bench_parse_file.argtypes = [ctypes.c_char_p]
    lib.yaml_bench_parse_file.restype = ctypes.c_long
    lib.yaml_bench_record.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.yaml_bench_record.restype = ctypes.c_void_p
    lib.yaml_bench_free.argtypes = [ctypes.c_void_p]
    lib.yaml_bench_free.restype = None
    lib.yaml_bench_emit.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.yaml_bench_emit.restype = ctypes.c_long
    return lib


def all_events(parser):
    events = []
    while (event := parser.get_event()) is not None:
        events.append(event)
    return events


def event_loop(parser_type, data):
    parser = parser_type(data)
    count = 0
    while parser.get_event() is not None:
        count += 1
    return count


def emit_events(emitter_type, events, stream):
    emitter = emitter_type(stream)
    for event in events:
        emitter.emit(event)


def cases():
    import weakref

    from yaml._yaml import CEmitter, CParser
    from yaml.dumper import serialize_all
    from yaml.loader import Loader

    records = make_data()
    data = to_yaml(records)
    text = json.dumps(records)
    lib = c_library()
    tree = Loader(data).get_single_node()

    folder = tempfile.TemporaryDirectory(prefix="bench-yaml-")
    path = Path(folder.name) / "records.yaml"
    path.write_bytes(data)
    c_path = str(path).encode()

    events = all_events(CParser(data))
    recording = lib.yaml_bench_record(data, len(data))
    assert recording

    # Both sides of each case do the same work: the same counts, the same text.
    counted = CParser(data).raw_parse()
    assert counted == lib.yaml_bench_parse(data, len(data))
    assert CParser(data).raw_scan() == lib.yaml_bench_scan(data, len(data))
    assert event_loop(CParser, data) == counted
    assert lib.yaml_bench_events(data, len(data)) == counted
    with open(path, "rb") as f:
        assert CParser(f).raw_parse() == counted
    assert lib.yaml_bench_parse_file(c_path) == counted
    emitted = Collect()
    emit_events(CEmitter, events, emitted)
    ours = b"".join(emitted.chunks)
    theirs = ctypes.create_string_buffer(len(ours) + 4096)
    assert lib.yaml_bench_emit(recording, theirs, len(theirs)) == len(ours)
    assert theirs.raw[:len(ours)] == ours

    def from_file(folder=folder):  # the folder lives as long as the case
        with open(path, "rb") as f:
            return CParser(f).raw_parse()

    def c_emit():
        return lib.yaml_bench_emit(recording, None, 0)

    weakref.finalize(c_emit, lib.yaml_bench_free, recording)

    size = f"{len(data) / 1e6:.1f} MB"
    return [
        Case(f"raw_parse vs C parse loop ({size})", lambda: lib.yaml_bench_parse(data, len(data)),
             lambda: CParser(data).raw_parse()),
        Case(f"raw_scan vs C scan loop ({size})", lambda: lib.yaml_bench_scan(data, len(data)),
             lambda: CParser(data).raw_scan()),
        Case("get_event() loop vs C loop reading each event",
             lambda: lib.yaml_bench_events(data, len(data)), lambda: event_loop(CParser, data)),
        Case("raw_parse from a file object vs C parse of a FILE",
             lambda: lib.yaml_bench_parse_file(c_path), from_file),
        Case(f"emit() of {len(events) // 1000}k events vs C emitter loop",
             c_emit,
             lambda: emit_events(CEmitter, events, Sink())),
        Case("get_single_node vs json.loads", lambda: json.loads(text),
             lambda: Loader(data).get_single_node()),
        Case("serialize vs json.dumps", lambda: json.dumps(records),
             lambda: serialize_all([tree], Sink())),
    ]
