"""The saved findings of a subsystem as regression tests.

Each file under ``<subsystem>/tests/fuzz-cases/<target>/`` is an input a
fuzzer once found failing and that was mended since; the subsystem's tests
replay every one through its target's driver, each in a fresh interpreter
(a regression could crash it), and expect a clean run. The seeds of each of
the subsystem's targets are replayed the same way (one interpreter a
target), which keeps the drivers working as the module changes:

    from fuzz.cases import cases_of, replay, targets_of
    CASES = cases_of(__file__)

    @pytest.mark.parametrize("target, path", CASES, ids=[str(p.name) for _, p in CASES])
    def test_fuzz_case_runs_clean(target, path):
        replay(target, path)
"""

import os
import subprocess
import sys
from pathlib import Path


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
