"""The saved findings of a subsystem as regression tests.

Each file under ``<subsystem>/tests/fuzz-cases/<target>/`` is an input a
fuzzer once found failing and that was mended since; the subsystem's tests
replay every one through its target's driver, each in a fresh interpreter
(a regression could crash it), and expect a clean run. The seeds of each of
the subsystem's targets are replayed the same way (one interpreter a
target), which keeps the drivers working as the module changes. A
subsystem's tests/test_fuzz_cases.py is the two tests this module makes:

    from fuzz.cases import regression_tests
    test_fuzz_case_runs_clean, test_fuzz_seeds_run_clean = regression_tests(__file__)
"""

import os
import subprocess
import sys
from pathlib import Path


def regression_tests(test_file):
    """The two tests of the subsystem a test file is in: every saved case
    runs clean, and every target's seeds do."""
    import pytest

    cases = cases_of(test_file)
    targets = targets_of(test_file)

    @pytest.mark.skipif(not cases, reason="no fuzz cases saved yet")
    @pytest.mark.parametrize("target, path", cases or [("", None)],
                             ids=[f"{t}/{p.name}" for t, p in cases] or ["none"])
    def test_fuzz_case_runs_clean(target, path):
        replay(target, path)

    @pytest.mark.parametrize("driver", targets, ids=[d.name for d in targets])
    def test_fuzz_seeds_run_clean(driver):
        replay(driver.name, *sorted(driver.seeds.iterdir()))

    return test_fuzz_case_runs_clean, test_fuzz_seeds_run_clean


def cases_of(test_file):
    """(target, path) of every saved case of the subsystem a test file is in."""
    folder = Path(test_file).resolve().parent / "fuzz-cases"
    found = []
    if folder.is_dir():
        for target in sorted(p for p in folder.iterdir() if p.is_dir()):
            found += [(target.name, case) for case in sorted(target.iterdir())
                      if case.is_file() and not case.name.startswith(".")]
    return found


def targets_of(test_file):
    """The drivers of the subsystem a test file is in."""
    from .drivers import discover
    subsystem = Path(test_file).resolve().parents[1]
    return [d for d in discover(subsystem.parent) if d.subsystem == subsystem.name]


def replay(target, *paths, timeout=300):
    """Runs the inputs through the target in a fresh interpreter and fails
    with its report when they do not run clean."""
    tools = Path(__file__).resolve().parents[1]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tools), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-m", "fuzz.replay", "--root", str(tools.parent),
                             "--target", target] + [str(p) for p in paths],
                            capture_output=True, text=True, env=env, timeout=timeout)
    names = ", ".join(p.name for p in paths)
    assert result.returncode == 0, (
        f"{names} ({target}) failed with status {result.returncode}:\n{result.stderr[-6000:]}")
