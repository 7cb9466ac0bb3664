"""Where the drivers, their seeds, dictionaries and saved cases live."""

import ast
import importlib.util
import sys
from dataclasses import dataclass
from pathlib import Path



def subsystems(root):
    """The subsystem folders, as the repository's subsystems.txt lists them."""
    lines = (Path(root) / "subsystems.txt").read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def fuzzed_subsystems(root):
    """The subsystems that have drivers: those with a fuzz/ folder."""
    return [name for name in subsystems(root) if (Path(root) / name / "fuzz").is_dir()]


@dataclass(frozen=True)
class Driver:
    name: str        # the target's name: the file's stem with '-' for '_'
    subsystem: str
    path: Path

    @property
    def folder(self):
        return self.path.parent

    @property
    def dictionary(self):
        return self.folder / f"{self.path.stem}.dict"

    @property
    def seeds(self):
        return self.folder / "seeds" / self.name

    @property
    def cases(self):
        return self.folder.parent / "tests" / "fuzz-cases" / self.name

    @property
    def coverage_guided(self):
        """Whether the driver asks for the coverage-guided (libFuzzer) mode
        too: a module-level ``COVERAGE_GUIDED = True``, read without importing."""
        tree = ast.parse(self.path.read_text())
        for node in tree.body:
            if isinstance(node, ast.Assign) and any(
                    isinstance(t, ast.Name) and t.id == "COVERAGE_GUIDED" for t in node.targets):
                return isinstance(node.value, ast.Constant) and node.value.value is True
        return False


def discover(root):
    root = Path(root)
    found = []
    for subsystem in sorted(fuzzed_subsystems(root)):
        folder = root / subsystem / "fuzz"
        for path in sorted(folder.glob("*.py")):
            if path.name.startswith("_"):
                continue
            found.append(Driver(path.stem.replace("_", "-"), folder.parent.name, path))
    return found


def find(root, name):
    for driver in discover(root):
        if driver.name == name:
            return driver
    raise KeyError(name)


def load_target(driver):
    """Imports the driver file. Its folder is importable for the helpers the
    drivers of a subsystem share, last on the path: a driver may be named
    like the package it tests."""
    folder = str(driver.folder)
    if folder not in sys.path:
        sys.path.append(folder)
    module_name = "fuzz_driver_" + driver.path.stem
    spec = importlib.util.spec_from_file_location(module_name, driver.path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    spec.loader.exec_module(module)
    return module.TARGET


def read_inputs(folder):
    if not folder.is_dir():
        return []
    return [p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and not p.name.startswith(".")]
