"""yaml._yaml at work: a YAML text parsed into tokens, events and a node tree
over libyaml, and the tree written back out as text and as UTF-16 bytes.
Every line below says what the binding just did with the library."""

import io
import pickle

import yaml._yaml as native
from yaml.dumper import serialize_all
from yaml.loader import Loader

TEXT = """\
%YAML 1.1
---
service: &defaults
  name: gateway
  ports: [80, 443]
  enabled: true
backup: *defaults
notes: |
  Shared nodes come back as aliases.
"""

print("libyaml in use:", native.get_version_string(), "- tuple form", native.get_version())

parser = native.CParser(TEXT)
tokens = []
while (token := parser.get_token()) is not None:
    tokens.append(token)
directive = tokens[1]
print(f"libyaml's scanner read {len(tokens)} tokens from the text, the first ones:",
      " ".join(type(t).__name__.removesuffix("Token") for t in tokens[:8]), "...")
print(f"the directive token says %{directive.name} {'.'.join(map(str, directive.value))}")

parser = native.CParser(TEXT.encode())
print(f"libyaml's parser found {parser.raw_parse()} events in the same text as bytes "
      "(counted by raw_parse(), no Python object made for them)")

root = Loader(TEXT).get_single_node()
service, backup = root.value[0][1], root.value[1][1]
print(f"composed from those events: a {type(root).__name__} tagged {root.tag} "
      f"with keys {[key.value for key, _ in root.value]}")
print("the alias *defaults under 'backup' is the very node anchored &defaults:", backup is service)
print("each node keeps libyaml's position as a Mark; the value of 'ports' starts",
      str(service.value[1][1].start_mark).strip())

print("serialize_all() walked the tree into libyaml's emitter, which named the shared node's"
      " anchor itself:")
for line in serialize_all([root], explicit_start=True).splitlines():
    print("   ", line)

sink = io.BytesIO()  # no `encoding` attribute: the emitter writes bytes to it
serialize_all([root], sink, encoding="utf-16-le")
print(f"asked for UTF-16-LE, the emitter wrote {len(sink.getvalue())} bytes to a byte stream, "
      f"byte order mark first: {sink.getvalue()[:12]!r}")

mark = pickle.loads(pickle.dumps(service.start_mark))
print("a Mark survives pickling:", str(mark).strip())

try:
    Loader("a: [1, 2\nb: *missing\n").get_single_node()
except Exception as error:
    print(f"an unclosed flow sequence: libyaml's parser error, raised as the package's "
          f"{type(error).__name__}:", str(error).replace("\n", " | "))
