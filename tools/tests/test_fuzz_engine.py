"""The fuzzing engine on a toy target that crashes, hangs and raises on
purpose: each fault is caught in a worker, saved, minimised and the run goes
on; a known library hang is skipped; saved inputs replay in a subprocess."""

import json
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fuzz.minimise import minimise
from fuzz.mutate import Mutator, load_dictionary
from fuzz.signature import FINDING_EXIT, classify

TOY = '''
import ctypes
from fuzz import KnownHang, Mismatch, Target

def run(data):
    if b"CRASH" in data:
        ctypes.string_at(0)
    if b"HANG" in data:
        while True:
            pass
    if b"SYS" in data:
        raise SystemError("inconsistent")
    if b"ODD" in data:
        raise Mismatch("odd input")
    if data.startswith(b"bad"):
        raise ValueError("refused")
    return len(data) % 3

TARGET = Target(run=run, hang_seconds=0.5, max_len=256,
                known_hangs=[KnownHang("skip", "the toy library loops on it", lambda d: b"SKIP" in d)])
'''


def make_toy_root(tmp_path_factory, name, seeds):
    root = tmp_path_factory.mktemp(name)
    (root / "subsystems.txt").write_text("# the toy's one subsystem\ntoy\n")
    fuzz = root / "toy" / "fuzz"
    (fuzz / "seeds" / "toy").mkdir(parents=True)
    (fuzz / "toy.py").write_text(TOY)
    for i, seed in enumerate(seeds):
        (fuzz / "seeds" / "toy" / str(i)).write_bytes(seed)
    return root


@pytest.fixture(scope="module")
def toy_root(tmp_path_factory):
    seeds = [b"xCRASHx", b"yHANGy", b"zzSYSzz", b"ODD", b"SKIP", b"bad"] + [b"plain text %d" % i for i in range(30)]
    return make_toy_root(tmp_path_factory, "toyroot", seeds)


def env():
    full = dict(os.environ)
    tools = str(Path(__file__).resolve().parents[1])
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [tools, full.get("PYTHONPATH")]))
    return full


def run_toy(root, out, seconds):
    result = subprocess.run(
        [sys.executable, "-m", "fuzz.server", "--root", str(root), "--target", "toy",
         "--out", str(out), "--seconds", str(seconds), "--batch-seconds", "2", "--minimise-seconds", "3",
         "--seed", "1"],
        capture_output=True, text=True, env=env(), timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def toy_run(toy_root, tmp_path_factory):
    out = tmp_path_factory.mktemp("toyout")
    return run_toy(toy_root, out, 12), out


@pytest.fixture(scope="module")
def skip_run(tmp_path_factory):
    # Only the known hang among harmless seeds: no crash or hang of the toy
    # can use up the run (on a loaded machine) before the skip is reached.
    root = make_toy_root(tmp_path_factory, "skiproot", [b"SKIP"] + [b"plain text %d" % i for i in range(10)])
    return run_toy(root, tmp_path_factory.mktemp("skipout"), 4)


def finding(summary, kind, text):
    found = [f for f in summary["findings"] if f["kind"] == kind and text in f["signature"]]
    assert found, summary["findings"]
    return found[0]


@pytest.mark.parametrize("kind, text, minimal", [
    ("sanitizer" if os.environ.get("NATIVE_SANITIZED") == "1" else "crash", "", b"CRASH"),
    ("python", "SystemError", b"SYS"),
    ("python", "Mismatch odd input", b"ODD"),
])
def test_faults_are_saved_minimised(toy_run, kind, text, minimal):
    summary, _ = toy_run
    f = finding(summary, kind, text)
    assert Path(f["file"]).read_bytes() == minimal
    assert f["reproducible"] is True


def test_a_hang_is_stopped_and_saved(toy_run):
    summary, _ = toy_run
    f = finding(summary, "hang", "toy.py")
    assert b"HANG" in Path(f["file"]).read_bytes()


def test_the_run_goes_on_after_findings(toy_run):
    summary, _ = toy_run
    assert summary["failures"] >= 4
    # Batches went on being forked after each finding.
    assert summary["batches"] > len(summary["findings"])
    assert summary["inputs"] > 2 * summary["failures"]


def test_known_library_hangs_are_skipped_not_found(skip_run):
    summary = skip_run
    assert summary["skipped"] > 0
    assert summary["known_hangs"] == [{"name": "skip", "reason": "the toy library loops on it"}]
    assert not [f for f in summary["findings"] if "SKIP" in f["input"]]


def test_finding_report_holds_the_reproducer(toy_run):
    summary, _ = toy_run
    f = finding(summary, "python", "SystemError")
    report = Path(f["file"]).with_suffix(".txt").read_text()
    assert "replay: ./run fuzz toy --replay" in report
    assert "SystemError: inconsistent" in report


@pytest.mark.parametrize("data, status", [(b"plain", 0), (b"bad input", 0), (b"SYS", FINDING_EXIT),
                                          (b"CRASH", None)])
def test_replay_runs_each_input_in_its_own_process(toy_root, tmp_path, data, status):
    case = tmp_path / "case"
    case.write_bytes(data)
    result = subprocess.run([sys.executable, "-m", "fuzz.replay", "--root", str(toy_root), "--target", "toy",
                             str(case)], capture_output=True, text=True, env=env(), timeout=120)
    if status is None:
        assert result.returncode not in (0, FINDING_EXIT)
    else:
        assert result.returncode == status, result.stderr


def test_minimise_keeps_the_fault_and_drops_the_rest():
    data = b"x" * 5000 + b"<a" + b"y" * 300
    small, tries = minimise(data, lambda d: b"<" in d and len(d) >= 2)
    assert small == b"<a" or (b"<" in small and len(small) == 2)
    assert tries < 200


def test_length_extremes_and_dictionary_tokens(tmp_path):
    dictionary = tmp_path / "t.dict"
    dictionary.write_bytes(b'# tokens\nkw="a\\x00b\\"c"\n"\\\\"\nbroken\n')
    tokens = load_dictionary(dictionary)
    assert tokens == [b'a\x00b"c', b"\\"]
    m = Mutator(random.Random(3), [b"seed"], tokens, max_len=70000)
    lengths = {len(m.length_extreme(b"ab")) for _ in range(400)}
    assert max(lengths) >= 65536
    assert max(lengths) <= 70002


ASAN_REPORT = """==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6
READ of size 4 at 0x6 thread T0
    #0 0x7f1 in memcpy (/usr/lib/libasan.so+0x1)
    #1 0x7f2 in helper() (/lib/libfoo.so+0x2)
    #2 0x7f3 in ours() /src/mod/parse.cpp:42
"""


def test_sanitizer_reports_are_named_by_our_first_frame():
    sig = classify(6 << 8, ASAN_REPORT, ["/src"])
    assert sig.kind == "sanitizer"
    assert sig.where == "ours() (parse.cpp:42)"
    # A SEGV at the same call site is the same fault.
    assert sig.same_fault(classify(6 << 8, ASAN_REPORT.replace("heap-buffer-overflow", "SEGV"), ["/src"]))


def test_ubsan_reports_are_named_by_their_source_line():
    report = "/src/mod/layout.cpp:230:32: runtime error: signed integer overflow: 8 + 9 cannot be represented\n"
    sig = classify(1 << 8, report, ["/src"])
    assert (sig.kind, sig.where) == ("sanitizer", "layout.cpp:230")


def test_plain_signals_are_crashes():
    sig = classify(signal.SIGSEGV, "", [])
    assert (sig.kind, sig.detail) == ("crash", "SIGSEGV at ?")


def test_a_run_of_the_command_lists_targets(tmp_path):
    root = Path(__file__).resolve().parents[2]
    result = subprocess.run([sys.executable, "-m", "fuzz", "--list"], capture_output=True, text=True,
                            env=dict(env(), NATIVE_REPO_ROOT=str(root)), timeout=60)
    assert result.returncode == 0, result.stderr
    names = result.stdout.split()
    for name in ("yaml", "apt-src-depends", "dbus-append", "charset-md", "ffi-layout"):
        assert name in names
