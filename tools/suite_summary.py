"""The closing line of ./run test: CTest's and pytest's counts together.

    suite_summary.py RESULTS CTEST_STATUS PYTEST_STATUS

RESULTS holds ctest.xml (CTest's JUnit output) and pytest.json (what the
native_testing plugin counted); a runner that did not run left no file. Prints
each runner's counts, then one line 'summary: N passed, N failed, N skipped',
and exits non-zero when either runner failed or nothing ran at all.
"""

import json
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

NO_TESTS = 5  # pytest's exit status when it collected nothing


def ctest_counts(path):
    if not path.exists():
        return None
    suite = ElementTree.parse(path).getroot()
    total = int(suite.get("tests", 0))
    failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
    skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return {"passed": total - failed - skipped, "failed": failed, "skipped": skipped}


def pytest_counts(path):
    if not path.exists():
        return None
    raw = json.loads(path.read_text())
    return {"passed": raw["passed"] + raw["xpassed"],
            "failed": raw["failed"] + raw["error"] + (1 if raw["isolation"] else 0),
            "skipped": raw["skipped"] + raw["xfailed"], "isolation": raw["isolation"]}


def main(results, ctest_status, pytest_status):
    results = Path(results)
    ctest = ctest_counts(results / "ctest.xml")
    pytest = pytest_counts(results / "pytest.json")
    total = {"passed": 0, "failed": 0, "skipped": 0}
    for name, counts, status in (("ctest", ctest, ctest_status), ("pytest", pytest, pytest_status)):
        if counts is None:
            counts = {"passed": 0, "failed": 1 if status not in (0, NO_TESTS) else 0, "skipped": 0}
            if status not in (0, NO_TESTS):
                print(f"{name}: ended with status {status} before counting")
        else:
            line = f"{name}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"
            if counts.get("isolation"):
                line += " (the isolation guard failed the run)"
            print(line)
        for key in total:
            total[key] += counts[key]
    failed = total["failed"] > 0 or ctest_status != 0 or pytest_status not in (0, NO_TESTS)
    if failed and total["failed"] == 0:
        total["failed"] = 1  # a runner failed without a count: never close on "0 failed"
    print(f"summary: {total['passed']} passed, {total['failed']} failed, {total['skipped']} skipped")
    if failed:
        return 1
    if total["passed"] == 0:
        print("no test ran")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
