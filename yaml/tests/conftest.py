"""Fixtures of the YAML binding's tests: the staged package, loader and
dumper classes, libyaml's own trace tool and a generated corpus."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))

import corpus  # noqa: E402  (helper module beside the tests)


@pytest.fixture(scope="session")
def ym():
    import yaml._yaml
    return yaml._yaml


@pytest.fixture(scope="session")
def Loader():
    from yaml.loader import Loader
    return Loader


@pytest.fixture(scope="session")
def RecordingLoader():
    from yaml.loader import RecordingLoader
    return RecordingLoader


@pytest.fixture(scope="session")
def Dumper():
    from yaml.dumper import Dumper
    return Dumper


@pytest.fixture(scope="session")
def RecordingDumper():
    from yaml.dumper import RecordingDumper
    return RecordingDumper


@pytest.fixture(scope="session")
def trace_tool(build_dir):
    tool = build_dir / "yaml-tools" / "yaml_trace"
    assert tool.exists(), f"{tool} was not built"

    def run(mode, path):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        result = subprocess.run([str(tool), mode, str(path)], capture_output=True, env=env,
                                timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout.decode().splitlines()
    return run


@pytest.fixture(scope="session")
def fixture_files():
    return sorted((HERE / "fixtures").glob("*.yaml"))


@pytest.fixture(scope="session")
def generated_corpus():
    return corpus.generate(seed=1234, count=60)
