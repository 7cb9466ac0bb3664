"""What ships: build/stage holds the shipped extension modules alone, and
cmake --install lays exactly those (and perl) into a prefix, from which each
one imports with only the companion packages it needs beside it."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The deliverables, by package path; gi._gi and yaml._yaml import their
# companion packages, every other module nothing but the interpreter's.
SHIPPED = ["siftcore", "gi._gi", "yaml._yaml", "apt_pkg", "debarchive", "_ligo_backend",
           "_relaycore", "vesk.interface._vesk_speedups", "systemd._reader", "systemd.login"]
COMPANIONS = {"gi._gi": "gi", "yaml._yaml": "yaml"}


def module_files(names):
    return sorted(name.replace(".", "/") + SUFFIX for name in names)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


def platlib_of(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    [line] = [line for line in cache.splitlines() if line.startswith("PYTHON_INSTALL_PLATLIB:")]
    return line.split("=", 1)[1]


def test_the_stage_holds_the_shipped_modules_alone(shipped_dir):
    assert files_under(shipped_dir) == module_files(SHIPPED)


def test_the_test_stage_links_each_shipped_module(stage_dir, shipped_dir):
    for relative in module_files(SHIPPED):
        link = stage_dir / relative
        assert link.is_symlink() and link.resolve() == (shipped_dir / relative).resolve()


def install(build_dir, prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = str(destdir)
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], check=True,
                   capture_output=True, env=env, timeout=300)


def expected_files(build_dir, prefix=""):
    platlib = platlib_of(build_dir)
    assert not Path(platlib).is_absolute()
    return sorted([f"{prefix}{platlib}/{f}" for f in module_files(SHIPPED)] + [f"{prefix}bin/perl"])


@pytest.fixture(scope="module")
def installed(build_dir, tmp_path_factory):
    """The build installed into a temporary prefix."""
    prefix = tmp_path_factory.mktemp("prefix")
    install(build_dir, prefix)
    return prefix


def test_install_lays_out_exactly_the_deliverables(installed, build_dir):
    assert files_under(installed) == expected_files(build_dir)


def test_destdir_holds_the_prefix(build_dir, tmp_path):
    install(build_dir, "/usr", destdir=tmp_path)
    assert files_under(tmp_path) == expected_files(build_dir, "usr/")


def test_installed_perl_runs(installed):
    result = subprocess.run([str(installed / "bin" / "perl"), "-e", "print 6 * 7"],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "42"), result.stderr


@pytest.fixture(scope="module")
def installed_path(installed, build_dir, stage_dir, tmp_path_factory):
    """The installed platform library folder, with copies of the stand-in
    companion packages beside the modules that import theirs (a package's
    __path__ is one folder): what a distribution's own packages would add."""
    tree = tmp_path_factory.mktemp("site") / "platlib"
    shutil.copytree(installed / platlib_of(build_dir), tree, symlinks=True)
    for package in COMPANIONS.values():
        shutil.copytree(stage_dir / package, tree / package, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns(f"*{SUFFIX}", "__pycache__"))
    return tree


@pytest.mark.parametrize("name", SHIPPED)
def test_each_installed_module_imports_from_the_prefix(installed_path, name):
    # -S -I: nothing but the standard library and the installed folder.
    code = (f"import importlib, sys; sys.path.insert(0, {str(installed_path)!r}); "
            f"print(importlib.import_module({name!r}).__file__)")
    result = subprocess.run([sys.executable, "-S", "-I", "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()) == installed_path / (name.replace(".", "/") + SUFFIX)
