"""The binding reports exactly what libyaml reports: every token, event and
error with its marks, on the fixtures and on a generated corpus."""

import pytest

import tracing


@pytest.mark.parametrize("mode", ["tokens", "events"])
def test_fixtures_match_libyaml(ym, trace_tool, fixture_files, mode):
    assert fixture_files
    for path in fixture_files:
        expected = trace_tool(mode, path)
        assert tracing.trace(ym.CParser(path.read_bytes()), mode) == expected, path.name
        with open(path, "rb") as stream:
            assert tracing.trace(ym.CParser(stream), mode) == expected, path.name


@pytest.mark.parametrize("mode", ["tokens", "events"])
def test_generated_corpus_matches_libyaml(ym, trace_tool, generated_corpus, tmp_path, mode):
    errors = 0
    for label, data in generated_corpus:
        path = tmp_path / (label + ".yaml")
        path.write_bytes(data)
        expected = trace_tool(mode, path)
        errors += expected[-1].startswith("ERROR")
        assert tracing.trace(ym.CParser(data), mode) == expected, label
    # The corpus exercises the error paths as well as the good ones.
    assert 0 < errors < len(generated_corpus)


def test_corpus_covers_the_vocabulary(ym, generated_corpus):
    seen = set()
    for _, data in generated_corpus:
        try:
            for line in tracing.trace(ym.CParser(data), "events"):
                seen.add(line.split()[0])
                for word in line.split():
                    if word.startswith(("style=", "version=")):
                        seen.add(line.split()[0] + ":" + word)
        except Exception:
            pass
        text = tracing.trace(ym.CParser(data), "tokens")
        seen.update(line.split()[0] + ":" + line.split()[-1] for line in text
                    if line.startswith("STREAM-START"))
    for wanted in ["ALIAS", "SCALAR:style=1", "SCALAR:style=2", "SCALAR:style=3", "SCALAR:style=4",
                   "SCALAR:style=5", "SEQUENCE-START:style=1", "SEQUENCE-START:style=2",
                   "MAPPING-START:style=1", "MAPPING-START:style=2", "DOCUMENT-START:version=1.1",
                   "STREAM-START:utf-8", "STREAM-START:utf-16-le", "STREAM-START:utf-16-be"]:
        assert wanted in seen, wanted
