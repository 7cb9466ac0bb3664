"""The coverage-guided mode: ``./run fuzz --coverage [TARGET...]`` runs the
drivers that ask for it (``COVERAGE_GUIDED = True``) under libFuzzer, in the
clang tree NATIVE_FUZZ_BUILD_DIR (built with -DFUZZ=ON), where the modules'
own code carries the coverage counters that guide the mutations.

libFuzzer runs in fork mode and goes on past crashes, timeouts and memory
blow-ups; each target keeps its corpus in <out>/<target>/lf-corpus/ across
runs (seeded from the driver's seeds and saved cases) and its findings in
<out>/<target>/lf-findings/, which replay through the sanitizer tree with
``./run fuzz TARGET --replay FILE``.
"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

STATUS = re.compile(r"^#(\d+): cov: (\d+) ft: \d+ corp: (\d+) exec/s:? (\d+) "
                    r"oom/timeout/crash: (\d+)/(\d+)/(\d+) time: (\d+)s", re.M)


def harness(build):
    return Path(build) / "fuzz-bin" / "native_libfuzzer"


def command(driver, build, out, seconds):
    corpus = out / "lf-corpus"
    findings = out / "lf-findings"
    corpus.mkdir(parents=True, exist_ok=True)
    findings.mkdir(parents=True, exist_ok=True)
    cmd = [str(harness(build)), "-fork=1", "-ignore_crashes=1", "-ignore_timeouts=1", "-ignore_ooms=1",
           f"-max_total_time={int(seconds)}", "-timeout=20", "-rss_limit_mb=2048", "-max_len=8192",
           f"-artifact_prefix={findings}/"]
    if driver.dictionary.exists():
        cmd.append(f"-dict={driver.dictionary}")
    cmd.append(str(corpus))
    cmd += [str(d) for d in (driver.seeds, driver.cases) if d.is_dir()]
    return cmd


def environment(root, build, driver):
    env = dict(os.environ)
    env.update({
        "NATIVE_FUZZ_TARGET": driver.name, "NATIVE_REPO_ROOT": str(root), "NATIVE_BUILD_DIR": str(build),
        "PYTHONPATH": os.pathsep.join([str(Path(build) / "test-stage"), str(root / "tools")]),
        "PYTHONDONTWRITEBYTECODE": "1", "PYTHONNOUSERSITE": "1", "PYTHONMALLOC": "malloc",
        # The interpreter keeps objects until exit; out-of-memory paths are
        # exercised as in a normal build (NULL from malloc, not a report).
        "ASAN_OPTIONS": "detect_leaks=0:detect_odr_violation=0:allocator_may_return_null=1:"
                        "max_allocation_size_mb=2048",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    })
    env.pop("LD_PRELOAD", None)
    return env


def run_coverage(root, drivers, args):
    build = os.environ.get("NATIVE_FUZZ_BUILD_DIR") or str(root / "build-fuzz")
    if not harness(build).exists():
        sys.exit(f"{harness(build)} is missing: build the clang tree with -DFUZZ=ON (./run fuzz --coverage)")
    out_root = Path(args.out or Path(build) / "fuzz").resolve()
    print(f"coverage-guided fuzzing of {len(drivers)} target(s) for {args.seconds:g} s each under "
          f"libFuzzer; output in {out_root}", flush=True)
    pending, running, found_any = list(drivers), {}, False
    while pending or running:
        while pending and len(running) < args.jobs:
            driver = pending.pop(0)
            out = out_root / driver.name
            out.mkdir(parents=True, exist_ok=True)
            before = set((out / "lf-findings").glob("*")) if (out / "lf-findings").exists() else set()
            log = open(out / "libfuzzer.log", "w")
            proc = subprocess.Popen(command(driver, build, out, args.seconds), stdout=log,
                                    stderr=subprocess.STDOUT, env=environment(root, build, driver),
                                    cwd=out)
            running[proc] = (driver, out, log, before)
        time.sleep(0.5)
        for proc in [p for p in running if p.poll() is not None]:
            driver, out, log, before = running.pop(proc)
            log.close()
            found_any |= report(driver, out, before, proc.returncode)
    return 1 if found_any else 0


def report(driver, out, before, status):
    text = (out / "libfuzzer.log").read_text(errors="replace")
    runs = STATUS.findall(text)
    new = sorted(set((out / "lf-findings").glob("*")) - before)
    if runs:
        execs, cov, corpus, rate, *_ = runs[-1]
        print(f"{driver.name:<18} {int(execs):>11,} inputs {int(rate):>9,}/s  coverage {cov} edges, "
              f"corpus {corpus}, {len(new)} finding{'s' if len(new) != 1 else ''}", flush=True)
    else:
        print(f"{driver.name:<18} libFuzzer did not run (status {status}); see {out / 'libfuzzer.log'}")
        print(text[-3000:])
        return True
    for path in new:
        data = path.read_bytes()
        print(f"\n== {driver.name}: {path.name.split('-')[0]} saved in {path} ({len(data)} bytes)")
        print(f"   input: {data[:600]!r}{' ...' if len(data) > 600 else ''}")
        print(f"   replay: ./run fuzz {driver.name} --replay {path}")
    return bool(new)
