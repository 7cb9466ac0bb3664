"""Catalog texts, from a database that journalctl built, read in a private
mount namespace where it stands in for the system's own."""

import json

import pytest

from journal_data import CATALOG_ID, UNKNOWN_ID

CODE = """
import json
from systemd import _reader

out = {}
def attempt(name, call):
    try:
        out[name] = ["ok", call()]
    except Exception as e:
        out[name] = [type(e).__name__, str(e), getattr(e, "errno", None)]

attempt("by_id", lambda: _reader._get_catalog(%(id)r))
attempt("unknown_id", lambda: _reader._get_catalog(%(unknown)r))
attempt("none", lambda: _reader._get_catalog(None))
attempt("not_an_id", lambda: _reader._get_catalog("xyz"))
with _reader._Reader(0, files=[%(journal)r]) as r:
    for n in range(5):
        r._next()
        attempt("entry%%d" %% n, r.get_catalog)
out["oracle"] = open("/run/catalog-oracle").read()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def catalog_results(private_namespace, catalog_root, sample_journal):
    result = private_namespace(
        CODE % dict(id=CATALOG_ID, unknown=UNKNOWN_ID, journal=str(sample_journal)),
        setup=f"mount --bind {catalog_root} /var/lib/systemd/catalog\n"
              f"journalctl --dump-catalog {CATALOG_ID} > /run/catalog-oracle")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_catalog_text_by_message_id_agrees_with_journalctl(catalog_results):
    status, text = catalog_results["by_id"]
    assert status == "ok"
    header, oracle = catalog_results["oracle"].split("\n", 1)
    assert header == f"-- {CATALOG_ID}"
    assert text.rstrip("\n") == oracle.rstrip("\n")
    assert text.startswith("Subject: Unit @UNIT@ said @MESSAGE@\n")
    assert "The unit @UNIT@ wrote a message." in text


def test_catalog_text_of_an_entry_has_its_fields_filled_in(catalog_results):
    status, text = catalog_results["entry1"]
    assert status == "ok"
    assert text.startswith("Subject: Unit b.service said second\n")
    assert "The unit b.service wrote a message." in text


@pytest.mark.parametrize("case, expected", [
    ("unknown_id", ["FileNotFoundError", "[Errno 2] No such file or directory", 2]),
    ("none", ["ValueError", "Invalid id128", None]),
    ("not_an_id", ["ValueError", "Invalid id128", None]),
    ("entry0", ["IndexError", "no MESSAGE_ID field", None]),
    ("entry2", ["IndexError", "no MESSAGE_ID field", None]),
    # An empty MESSAGE_ID is not an id: libsystemd refuses it.
    ("entry3", ["OSError", "[Errno 22] Invalid argument", 22]),
    ("entry4", ["KeyError", repr(UNKNOWN_ID), None]),
])
def test_catalog_failures(catalog_results, case, expected):
    assert catalog_results[case] == expected
