"""yaml._yaml against libyaml's own loops in C and against json.

One generated document of 20,000 records (about 3 MB). The C anchors
(yaml/bench/yaml_bench.c) run libyaml over the same bytes: its parser and
scanner for raw_parse() and raw_scan(); its parser with every event read for a
loop over get_event(); its parser over a FILE for a parse from a Python file
object; its emitter, building each event with libyaml's own calls from a
recording of the document's events, for emitting the same events as Python
objects. Composing the node tree and serializing it are set against
json.loads and json.dumps of the same records, and against their floors
(yaml/bench/yaml_floor.c): C loops that make the same Python objects and
resolver calls and nothing else, which show how far each is from what the
work itself costs.
"""

import ctypes
import importlib.machinery
import importlib.util
import json
import sysconfig
import tempfile
from pathlib import Path

from harness import Case, bench_lib_dir, bench_library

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


def floor_module():
    """The floors' extension module, built beside the anchor libraries."""
    path = bench_lib_dir() / ("yaml_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    loader = importlib.machinery.ExtensionFileLoader("yaml_floor", str(path))
    spec = importlib.util.spec_from_file_location("yaml_floor", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def same_tree(a, b):
    """Whether two node trees hold the same classes, tags, values and marks."""
    if type(a) is not type(b) or a.tag != b.tag or str(a.start_mark) != str(b.start_mark) \
            or str(a.end_mark) != str(b.end_mark):
        return False
    if isinstance(a.value, str):
        return a.value == b.value and a.style == b.style
    if a.flow_style != b.flow_style or len(a.value) != len(b.value):
        return False
    pairs = zip(a.value, b.value)
    if a.value and isinstance(a.value[0], tuple):
        return all(same_tree(ka, kb) and same_tree(va, vb) for (ka, va), (kb, vb) in pairs)
    return all(same_tree(x, y) for x, y in pairs)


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

    from yaml._yaml import CEmitter, CParser, Mark
    from yaml.dumper import serialize_all
    from yaml.loader import Loader
    from yaml.nodes import MappingNode, ScalarNode, SequenceNode
    from yaml.resolver import Resolver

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

    floor = floor_module()
    node_classes = (ScalarNode, SequenceNode, MappingNode)
    resolver = Resolver()

    def floor_compose():
        return floor.compose(data, resolver, Mark, *node_classes)

    def floor_serialize(stream):
        return floor.serialize(tree, resolver, stream, *node_classes)

    assert same_tree(floor_compose(), tree)
    ours, theirs = Collect(), Collect()
    serialize_all([tree], ours)
    floor_serialize(theirs)
    assert "".join(ours.chunks) == "".join(theirs.chunks)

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
             lambda: Loader(data).get_single_node(), goal=10),
        Case("get_single_node vs its floor (C loop, same objects and calls)", floor_compose,
             lambda: Loader(data).get_single_node()),
        Case("serialize vs json.dumps", lambda: json.dumps(records),
             lambda: serialize_all([tree], Sink()), goal=8),
        Case("serialize vs its floor (C walk, same calls and events)", lambda: floor_serialize(Sink()),
             lambda: serialize_all([tree], Sink())),
    ]
