"""The benchmark harness (bench/harness.py, bench/run.py): pairs interleaved
after a warm-up, a figure as the median of pair ratios, the subsystem filter,
the JSON figures and the comparison of two runs.

The harness is loaded in a process of its own, as ./run bench runs it: it is
not one of the trees the test session may import from."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


def in_harness(run_isolated, body):
    """Runs body with the harness imported; returns what it prints as JSON."""
    result = run_isolated(f"import json, sys\nsys.path.insert(0, {str(BENCH)!r})\nimport harness\n"
                          + textwrap.dedent(body))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_pairs_alternate_after_a_warm_up_of_each(run_isolated):
    calls = in_harness(run_isolated, """
        log = []
        case = harness.Case("x", lambda: log.append("A"), lambda: log.append("S"), number=2)
        harness.time_pairs(case, harness.Settings(budget=0, min_pairs=3, max_pairs=3))
        print(json.dumps("".join(log)))
    """)
    assert calls == "AS" + "AASS" * 3


def test_a_calibrated_sample_lasts_about_the_target(run_isolated):
    # On a clock that the calls themselves move (in steps exact in binary): an
    # anchor call takes 1 unit, a subject call 4, a sample aims at 20.
    calls = in_harness(run_isolated, """
        now = [0.0]
        log = []
        def call(name, cost):
            def run():
                log.append(name)
                now[0] += cost
            return run
        unit = 1 / 1024
        case = harness.Case("x", call("A", unit), call("S", 4 * unit))
        settings = harness.Settings(budget=0, min_pairs=2, max_pairs=2, sample=20 * unit)
        harness.time_pairs(case, settings, clock=lambda: now[0])
        print(json.dumps("".join(log)))
    """)
    assert calls == "AS" + "A" + "S" + ("A" * 20 + "S" * 5) * 2


def test_budget_bounds_the_pairs(run_isolated):
    counts = in_harness(run_isolated, """
        now = [0.0]
        def tick():
            now[0] += 1.0
        case = harness.Case("x", tick, tick, number=1)
        short = harness.time_pairs(case, harness.Settings(budget=0, min_pairs=4, max_pairs=50),
                                   clock=lambda: now[0])
        long = harness.time_pairs(case, harness.Settings(budget=10, min_pairs=4, max_pairs=50),
                                  clock=lambda: now[0])
        capped = harness.time_pairs(case, harness.Settings(budget=1e9, min_pairs=4, max_pairs=7),
                                    clock=lambda: now[0])
        print(json.dumps([len(short), len(long), len(capped)]))
    """)
    assert counts == [4, 5, 7]  # 2 s a pair: 10 s of budget holds 5


def test_figure_is_the_median_of_the_pair_ratios(run_isolated):
    # Pairs (1, 2), (1, 4), (10, 10): ratios 2, 4 and 1. The ratio of the two
    # sides' medians would be 4 and is not the figure.
    fig = in_harness(run_isolated, """
        now = [0.0]
        def scripted(costs):
            costs = iter(costs)
            def run():
                now[0] += next(costs)
            return run
        case = harness.Case("x", scripted([5, 1, 1, 10]), scripted([5, 2, 4, 10]), number=1, goal=2,
                            per=2)
        settings = harness.Settings(budget=0, min_pairs=3, max_pairs=3)
        print(json.dumps(harness.measure("sub", case, settings, clock=lambda: now[0]).as_json()))
    """)
    # Times are per operation: two a call.
    assert fig == {"subsystem": "sub", "label": "x", "median": 2.0, "min": 1.0, "max": 4.0,
                   "anchor": 0.5, "subject": 2.0, "pairs": 3, "goal": 2, "per": 2, "met": True}


# ---- ./run bench over a tree of benchmark files of its own ------------------

CASES = """
from harness import Case

def cases():
    return [Case("{name} fast", lambda: sum(range(10)), lambda: sum(range(10)), number=1, goal=1000),
            Case("{name} slow", lambda: None, lambda: sum(range(5000)), number=1, goal=0.5)]
"""


@pytest.fixture
def tree(tmp_path):
    for name in ("alpha", "beta"):
        folder = tmp_path / name / "bench"
        folder.mkdir(parents=True)
        (folder / f"bench_{name}.py").write_text(CASES.format(name=name))
    unbuilt = tmp_path / "gamma" / "bench"
    unbuilt.mkdir(parents=True)
    (unbuilt / "bench_gamma.py").write_text("import _no_such_module\n")
    return tmp_path


def run_bench(root, *args, only=None):
    env = {k: v for k, v in os.environ.items() if k != "ONLY"}
    env["NATIVE_REPO_ROOT"] = str(root)
    if only is not None:
        env["ONLY"] = only
    return subprocess.run([sys.executable, str(BENCH / "run.py"), "--budget", "0", "--cpu", "none", *args],
                          capture_output=True, text=True, env=env, timeout=120)


def figures_of(path):
    return json.loads(path.read_text())["figures"]


@pytest.mark.parametrize("args, only, expected", [
    (["alpha"], None, {"alpha"}),
    (["beta", "alpha"], None, {"alpha", "beta"}),
    ([], "beta", {"beta"}),
    ([], None, {"alpha", "beta"}),
])
def test_only_the_named_subsystems_run(tree, args, only, expected):
    out = tree / "figures.json"
    result = run_bench(tree, *args, "--json", str(out), only=only)
    assert result.returncode == 0, result.stdout + result.stderr
    assert {f["subsystem"] for f in figures_of(out)} == expected


def test_json_holds_each_figure(tree):
    out = tree / "figures.json"
    result = run_bench(tree, "alpha", "--json", str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    fast, slow = figures_of(out)
    assert set(fast) == {"subsystem", "label", "median", "min", "max", "anchor", "subject", "pairs",
                         "goal", "per", "met"}
    assert fast["label"] == "alpha fast"
    assert fast["min"] <= fast["median"] <= fast["max"]
    assert fast["pairs"] >= 9
    assert fast["met"] is True
    assert slow["met"] is False
    assert "missed: alpha: alpha slow" in result.stdout


def test_a_run_is_printed_beside_an_earlier_one(tree):
    out = tree / "figures.json"
    assert run_bench(tree, "alpha", "--json", str(out)).returncode == 0
    result = run_bench(tree, "alpha", "beta", "--compare", str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    table = result.stdout.split(f"before: {out}\nafter:  this run\n")[1].splitlines()
    assert [line.split()[1] for line in table[1:]] == ["alpha", "alpha", "beta", "beta"]
    assert table[3].split()[3] == "-"  # beta fast: no earlier figure


def test_a_subsystem_that_was_not_built_is_skipped(tree):
    result = run_bench(tree, "gamma", "alpha")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "skipped bench_gamma.py: No module named '_no_such_module'" in result.stdout


def test_an_unknown_subsystem_is_refused(tree):
    result = run_bench(tree, "delta")
    assert result.returncode == 2
    assert "no benchmarks for delta; there are: alpha, beta, gamma" in result.stderr


def test_a_case_that_fails_fails_the_run_and_the_rest_go_on(tree):
    (tree / "alpha" / "bench" / "bench_alpha.py").write_text(CASES.format(name="alpha") + """
_cases = cases

def cases():
    return [Case("broken", lambda: 1 / 0, lambda: None)] + _cases()
""")
    out = tree / "figures.json"
    result = run_bench(tree, "alpha", "--json", str(out))
    assert result.returncode == 1
    assert "alpha: broken: failed" in result.stdout
    assert [f["label"] for f in figures_of(out)] == ["alpha fast", "alpha slow"]


def test_diff_sets_two_runs_side_by_side(tree):
    def run_file(name, median):
        fig = {"subsystem": "alpha", "label": "alpha fast", "median": median, "min": median * 0.9,
               "max": median * 1.1, "anchor": 1e-6, "subject": median * 1e-6, "pairs": 9, "goal": None,
               "met": None}
        path = tree / name
        path.write_text(json.dumps({"figures": [fig]}))
        return path

    old, new = run_file("old.json", 1.0), run_file("new.json", 2.0)
    result = run_bench(tree, "--diff", str(old), str(new))
    assert result.returncode == 0, result.stderr
    line = next(line for line in result.stdout.splitlines() if line.startswith("alpha: alpha fast"))
    assert line.split() == ["alpha:", "alpha", "fast", "1.00", "0.900–1.10", "2.00", "1.80–2.20",
                            "+100%", "beyond", "±15", "%"]
