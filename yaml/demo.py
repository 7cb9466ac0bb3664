"""yaml._yaml at work: a YAML text parsed into tokens, events and a node tree
over libyaml, and the tree written back out as text and as UTF-16 bytes."""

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

print("libyaml", native.get_version_string())

parser = native.CParser(TEXT)
tokens = []
while (token := parser.get_token()) is not None:
    tokens.append(type(token).__name__.removesuffix("Token"))
print(f"{len(tokens)} tokens:", " ".join(tokens[:12]), "...")

parser = native.CParser(TEXT.encode())
print("events:", parser.raw_parse())

root = Loader(TEXT).get_single_node()
service, backup = root.value[0][1], root.value[1][1]
print("root:", root.tag, "with", len(root.value), "keys; backup is service:", backup is service)
print("start of 'ports':", service.value[1][1].start_mark)

print("--- serialized again:")
print(serialize_all([root], explicit_start=True), end="")

sink = io.BytesIO()  # no `encoding` attribute: the emitter writes bytes to it
serialize_all([root], sink, encoding="utf-16-le")
print("as UTF-16-LE:", len(sink.getvalue()), "bytes, starts", sink.getvalue()[:12])

mark = pickle.loads(pickle.dumps(service.start_mark))
print("pickled mark:", mark)

try:
    Loader("a: [1, 2\nb: *missing\n").get_single_node()
except Exception as error:
    print(f"{type(error).__name__}: {error}".replace("\n", " | "))
