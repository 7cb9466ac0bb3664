"""The Python half of the libFuzzer executable: loads a driver and gives
back the function each input is passed to."""

import os

from .drivers import find, load_target
from .server import run_one


def load(name):
    os.environ["NATIVE_FUZZ_COVERAGE"] = "1"
    root = os.environ.get("NATIVE_REPO_ROOT") or os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    driver = find(root, name)
    target = load_target(driver)
    if target.setup:
        target.setup()

    def one(data):
        if target.known_hang(data) is None:
            run_one(target, data, driver.path)
        return 0
    return one
