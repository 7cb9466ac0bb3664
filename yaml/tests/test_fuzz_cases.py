"""Inputs the fuzzers once found failing (tests/fuzz-cases/<target>/), each
replayed through its target's driver in a fresh interpreter; and each
target's seeds, which keep the drivers in step with the module."""

import pytest

from fuzz.cases import cases_of, replay, targets_of

CASES = cases_of(__file__)
TARGETS = targets_of(__file__)


@pytest.mark.skipif(not CASES, reason="no fuzz cases saved yet")
@pytest.mark.parametrize("target, path", CASES or [("", None)],
                         ids=[f"{t}/{p.name}" for t, p in CASES] or ["none"])
def test_fuzz_case_runs_clean(target, path):
    replay(target, path)


@pytest.mark.parametrize("driver", TARGETS, ids=[d.name for d in TARGETS])
def test_fuzz_seeds_run_clean(driver):
    replay(driver.name, *sorted(driver.seeds.iterdir()))
