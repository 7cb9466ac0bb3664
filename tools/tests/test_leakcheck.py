"""The leak check counts what grows with the work, and only stacks of ours."""

from leakcheck import LARGE, SMALL, Checker, Run, compare, parse_report

REPORT = """
Direct leak of 400 byte(s) in {n} object(s) allocated from:
    #0 0x7f in __interceptor_malloc ../asan/asan_malloc_linux.cpp:69
    #1 0x7f in yamlbind::get_event(void*) {root}/yaml/lookahead.cpp:119
    #2 0x7f in _PyEval_EvalFrameDefault Python/generated_cases.c.h:1690

Direct leak of 64 byte(s) in {n} object(s) allocated from:
    #0 0x7f in __interceptor_malloc ../asan/asan_malloc_linux.cpp:69
    #1 0x7f in PyType_Ready Objects/typeobject.c:8000
"""


def runs(root, small_objects, large_objects, growth=None):
    growth = growth or {"objects": 0, "blocks": 0, "traced": 0}
    made = []
    for rounds, n in ((SMALL, small_objects), (LARGE, large_objects)):
        run = Run("w", rounds, growth=dict(growth))
        run.leaks = parse_report(REPORT.format(n=n, root=root))
        made.append(run)
    return made


def test_a_leak_of_ours_counts_only_when_it_grows(tmp_path):
    roots = (f"{tmp_path}/",)
    [finding] = compare("w", *runs(tmp_path, 10, 50), roots)
    assert "growing with the work: 10 objects" in finding.what and "lookahead.cpp:119" in finding.detail
    assert compare("w", *runs(tmp_path, 1, 1), roots) == []  # made once and kept


def test_a_reference_leak_shows_in_the_objects_tracked(build_dir, tmp_path):
    checker = Checker(build_dir, tmp_path, out=tmp_path / "out", jobs=2)
    kept = ("kept", {}, "kept = []", "kept.append([])")
    flat = ("flat", {}, "", "x = [[]]")
    findings, _, _ = checker.check([("kept", [kept]), ("flat", [flat])])
    assert {f.label for f in findings} == {"kept"}
    assert any("objects the collector tracks" in f.what for f in findings)
