"""Fixtures for the journal and login tests: real journal files written from
export-format text by the journal's own remote writer, journalctl as the
oracle, and a private mount namespace for login and catalog state, so that
nothing of the host's journal or logins is changed."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from journal_data import (BOOT_A, BOOT_B, CATALOG_ID, CATALOG_TEXT,  # noqa: E402
                          UNKNOWN_ID, parse_export)
from systemd import _journal_writer as journal_writer  # noqa: E402
from systemd._journal_writer import tool_env  # noqa: E402


@pytest.fixture(scope="session")
def write_journal():
    """write_journal(path, entries): writes (or appends to) a journal file."""
    remote = journal_writer.journal_remote()
    if not remote:
        pytest.skip("systemd-journal-remote is not installed")

    def write(path, entries):
        result = journal_writer.write_journal(path, entries, remote)
        assert result.returncode == 0, result.stderr.decode()
        return Path(path)

    return write


@pytest.fixture(scope="session")
def journalctl():
    """journalctl(*args) -> stdout bytes."""
    exe = shutil.which("journalctl")
    if not exe:
        pytest.skip("journalctl is not installed")

    def run(*args):
        result = subprocess.run([exe, *map(str, args)], capture_output=True, env=tool_env(),
                                timeout=60)
        assert result.returncode == 0, result.stderr.decode()
        return result.stdout

    return run


def sample_entries():
    big = b"0123456789" * 10000  # 100000 bytes, stored compressed
    return [
        dict(realtime=1700000000000000, monotonic=1000000, boot=BOOT_A, fields=[
            (b"MESSAGE", b"first"), (b"PRIORITY", b"6"), (b"UNIT", b"a.service"),
            (b"REPEAT", b"one"), (b"REPEAT", b"two"), (b"BIN", b"x\x00y\nz\xff"),
            (b"FLAG", b"1"), (b"FLAG", b"2"), (b"FLAG", b"")]),
        dict(realtime=1700000001000000, monotonic=2000000, boot=BOOT_A, fields=[
            (b"MESSAGE", b"second"), (b"PRIORITY", b"3"), (b"UNIT", b"b.service"),
            (b"MESSAGE_ID", CATALOG_ID.encode())]),
        dict(realtime=1700000002000000, monotonic=3000000, boot=BOOT_A, fields=[
            (b"MESSAGE", b"third"), (b"PRIORITY", b"6"), (b"UNIT", b"b.service"),
            (b"BIG", big)]),
        dict(realtime=1700000003000000, monotonic=500000, boot=BOOT_B, fields=[
            (b"MESSAGE", b"fourth"), (b"PRIORITY", b"4"), (b"UNIT", b"a.service"),
            (b"MESSAGE_ID", b"")]),
        dict(realtime=1700000004000000, monotonic=900000, boot=BOOT_B, fields=[
            (b"MESSAGE", b"fifth"), (b"PRIORITY", b"6"), (b"UNIT", b"c.service"),
            (b"MESSAGE_ID", UNKNOWN_ID.encode())]),
    ]


@pytest.fixture(scope="session")
def sample_journal(tmp_path_factory, write_journal):
    """A journal file of five entries over two boots."""
    return write_journal(tmp_path_factory.mktemp("journal") / "sample.journal", sample_entries())


@pytest.fixture(scope="session")
def sample_export(sample_journal, journalctl):
    """journalctl's view of the sample file: the oracle."""
    return parse_export(journalctl("--file", sample_journal, "-o", "export"))


@pytest.fixture
def reader_module():
    from systemd import _reader
    return _reader


@pytest.fixture
def open_sample(reader_module, sample_journal):
    readers = []

    def open_():
        r = reader_module._Reader(0, files=[str(sample_journal)])
        readers.append(r)
        return r

    yield open_
    for r in readers:
        r.close()


@pytest.fixture(scope="session")
def catalog_root(tmp_path_factory, journalctl):
    """An OS tree whose catalog database holds the test catalog entry, built
    by journalctl itself (under --root, so the host's database is untouched)."""
    root = tmp_path_factory.mktemp("catalog-root")
    sources = root / "usr/lib/systemd/catalog"
    sources.mkdir(parents=True)
    (sources / "tests.catalog").write_text(CATALOG_TEXT.format(id=CATALOG_ID))
    journalctl(f"--root={root}", "--update-catalog")
    database = root / "var/lib/systemd/catalog"
    assert (database / "database").exists()
    return database


@pytest.fixture(scope="session")
def private_namespace():
    """private_namespace(code, setup=""): runs Python code in a fresh
    interpreter inside a private mount namespace, where a tmpfs over /run
    holds empty seat, session, user and machine folders. `setup` is shell
    run in the namespace first. Returns the CompletedProcess."""
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private",
                            "mount", "-t", "tmpfs", "tmpfs", "/run"],
                           capture_output=True, env=tool_env())
    if probe.returncode != 0:
        pytest.skip("no private mount namespaces here (needs CAP_SYS_ADMIN): "
                    + probe.stderr.decode().strip())

    def run(code, setup="", timeout=60):
        script = textwrap.dedent("""\
            set -e
            mount -t tmpfs tmpfs /run
            mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users \\
                     /run/systemd/machines
            {setup}
            if [ -n "$SAVED_PRELOAD" ]; then export LD_PRELOAD="$SAVED_PRELOAD"; fi
            exec "$TEST_PYTHON" -c "$TEST_CODE"
            """).format(setup=setup)
        env = tool_env()
        env.update(SAVED_PRELOAD=os.environ.get("LD_PRELOAD", ""), TEST_PYTHON=sys.executable,
                   TEST_CODE=textwrap.dedent(code))
        return subprocess.run(["unshare", "--mount", "--propagation", "private",
                               "sh", "-c", script],
                              capture_output=True, text=True, env=env, timeout=timeout)

    return run
