"""Inputs the fuzzers once found failing (tests/fuzz-cases/<target>/), each
replayed through its target's driver in a fresh interpreter; and each
target's seeds, which keep the drivers in step with the module."""

from fuzz.cases import regression_tests

test_fuzz_case_runs_clean, test_fuzz_seeds_run_clean = regression_tests(__file__)
