"""The session guard fails a run that imports a module from outside our trees."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path


def run_pytest_on(tmp_path, body):
    (tmp_path / "test_probe.py").write_text(textwrap.dedent(body))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "native_testing", "-q",
         "-c", str(Path(__file__).parent.parent / "pytest.ini"), str(tmp_path / "test_probe.py")],
        capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ), timeout=120)


def test_foreign_import_fails_the_run(tmp_path):
    # A package in a folder named like the system's: the guard must refuse it
    # even though the test itself passes.
    foreign = tmp_path / "dist-packages"
    foreign.mkdir()
    (foreign / "intruder.py").write_text("VALUE = 1\n")
    result = run_pytest_on(tmp_path, f"""
        import sys
        sys.path.insert(0, {str(foreign)!r})
        import intruder

        def test_passes():
            assert intruder.VALUE == 1
    """)
    assert result.returncode == 1, result.stdout
    assert "isolation guard" in result.stdout
    assert "intruder from" in result.stdout


def test_stdlib_only_run_passes(tmp_path):
    result = run_pytest_on(tmp_path, """
        import json

        def test_passes():
            assert json.loads("1") == 1
    """)
    assert result.returncode == 0, result.stdout + result.stderr
