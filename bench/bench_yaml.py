"""yaml._yaml against plain C loops over libyaml and against json.

One generated document of 50,000 records (about 7 MB): raw_parse() and
raw_scan() against a C loop of libyaml's parser and scanner over the same
bytes; composing it into a node tree against json.loads of the same data
as JSON; serializing that tree against json.dumps.
"""

import ctypes
import json
import os
from pathlib import Path

from run import Case

RECORDS = 50_000


def make_data():
    records = []
    for i in range(RECORDS):
        records.append({
            "id": i,
            "name": f"user {i}",
            "email": f"user{i}@example.com",
            "active": i % 3 != 0,
            "score": i * 0.25,
            "tags": ["alpha", f"t{i % 17}"],
            "address": {"city": "Springfield", "zip": f"{i:05d}"},
        })
    return records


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
    def write(self, data):
        pass


def c_loop_library():
    build = Path(os.environ.get("NATIVE_BUILD_DIR", Path(__file__).parent.parent / "build"))
    lib = ctypes.CDLL(str(build / "yaml-tools" / "libyaml_c_loop.so"))
    for name in ("c_parse_count", "c_scan_count"):
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        fn.restype = ctypes.c_long
    return lib


def cases():
    from yaml._yaml import CParser
    from yaml.dumper import serialize_all
    from yaml.loader import Loader

    records = make_data()
    data = to_yaml(records)
    text = json.dumps(records)
    lib = c_loop_library()
    tree = Loader(data).get_single_node()
    assert CParser(data).raw_parse() == lib.c_parse_count(data, len(data))
    assert CParser(data).raw_scan() == lib.c_scan_count(data, len(data))

    size = f"{len(data) / 1e6:.1f} MB"
    return [
        Case(f"raw_parse vs C parse loop ({size})", lambda: lib.c_parse_count(data, len(data)),
             lambda: CParser(data).raw_parse(), repeats=5),
        Case(f"raw_scan vs C scan loop ({size})", lambda: lib.c_scan_count(data, len(data)),
             lambda: CParser(data).raw_scan(), repeats=5),
        Case("get_single_node vs json.loads", lambda: json.loads(text),
             lambda: Loader(data).get_single_node(), repeats=3),
        Case("serialize vs json.dumps", lambda: json.dumps(records),
             lambda: serialize_all([tree], Sink()), repeats=3),
    ]
