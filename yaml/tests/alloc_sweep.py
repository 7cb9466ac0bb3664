"""The paths the allocation-failure sweep runs for yaml._yaml (./run alloc-sweep yaml)."""

from allocfail import Sweep

TEXT = '''\
%YAML 1.1
%TAG !app! tag:example.org,2024:
---
defaults: &base
  retries: 3
  hosts: [alpha, beta, {name: gamma, port: 8080}]
  enabled: yes
primary: !app!service
  <<: *base
  command: "run --fast"
motd: >
  Folded text
  on two lines.
...
'''

LOADED = f"""
import io
import yaml
from yaml.dumper import serialize_all
from yaml.loader import Loader
import yaml._yaml as native
TEXT = {TEXT!r}
"""

SWEEPS = [
    Sweep("yaml-import", prepare="import yaml", body="import yaml._yaml"),
    Sweep("yaml-parse", prepare=LOADED, body="""
        parser = native.CParser(TEXT)
        while parser.get_token() is not None:
            pass
        parser = native.CParser(TEXT.encode())
        while parser.get_event() is not None:
            pass
        root = Loader(TEXT).get_single_node()
        try:
            Loader("a: [1, 2\\nb: *missing\\n").get_single_node()
        except yaml.YAMLError:
            pass
    """),
    Sweep("yaml-emit", prepare=LOADED + "root = Loader(TEXT).get_single_node()", body="""
        serialize_all([root], explicit_start=True)
        sink = io.BytesIO()
        serialize_all([root], sink, encoding="utf-16-le")
    """),
]
