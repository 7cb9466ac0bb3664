"""Fixtures of the debarchive tests: the module and builders of packages
with the real tools (dpkg-deb, ar, tar and the compressors). The archives
no tool writes come from archive_builders."""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from archive_builders import run  # noqa: E402


@pytest.fixture(scope="session")
def debarchive(apt_config, shipped_dir):
    import debarchive as module
    # The module under test is the build's, never one installed on the machine.
    assert Path(module.__file__).resolve().parent == shipped_dir.resolve()
    return module


@pytest.fixture
def package_tree(tmp_path):
    """A package root with what packages hold: nested directories, an
    executable, a set-uid file, a symlink, an empty directory and DEBIAN/control."""
    root = tmp_path / "root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        "Package: sample\nVersion: 1.2-3\nArchitecture: all\nMaintainer: Nobody <nobody@example.org>\n"
        "Installed-Size: 12\nDescription: a sample package\n multi-line description\n")
    (root / "usr" / "bin").mkdir(parents=True)
    tool = root / "usr" / "bin" / "tool"
    tool.write_bytes(b"#!/bin/sh\necho tool\n")
    tool.chmod(0o755)
    setuid = root / "usr" / "bin" / "setuid"
    setuid.write_bytes(b"\x7fELF" + bytes(range(256)) * 40)
    setuid.chmod(0o4755)
    doc = root / "usr" / "share" / "doc" / "sample"
    doc.mkdir(parents=True)
    (doc / "README").write_text("read me\n" * 500)
    (root / "usr" / "share" / "doc" / "sample-link").symlink_to("sample")
    (root / "var" / "lib" / "sample").mkdir(parents=True)
    return root


@pytest.fixture
def build_deb(tmp_path):
    """build_deb(root, compression) -> a .deb built by dpkg-deb -Z."""
    def build(root, compression):
        out = tmp_path / f"sample-{compression}.deb"
        run("dpkg-deb", "--root-owner-group", f"-Z{compression}", "--build", root, out)
        return out
    return build


@pytest.fixture
def assemble_deb(tmp_path):
    """assemble_deb(root, compress, extension) -> a .deb assembled with ar rc
    from debian-binary, an xz control archive and a data archive made by tar
    and compressed by the command `compress` (a list, reading stdin)."""
    def assemble(root, compress, extension):
        work = tmp_path / f"assemble-{extension or 'plain'}"
        work.mkdir()
        (work / "debian-binary").write_text("2.0\n")
        control = run("tar", "-C", root / "DEBIAN", "--owner=0", "--group=0", "-c", ".")
        (work / "control.tar.xz").write_bytes(run("xz", "-c", input=control))
        data = run("tar", "-C", root, "--exclude=./DEBIAN", "--owner=0", "--group=0", "-c", ".")
        name = "data.tar" + extension
        (work / name).write_bytes(run(*compress, input=data) if compress else data)
        out = work / "package.deb"
        run("ar", "rc", out, work / "debian-binary", work / "control.tar.xz", work / name)
        return out
    return assemble


@pytest.fixture
def nobodys_directory():
    """A directory the user nobody owns and can reach (pytest's own folders
    are root's alone), for snippets that drop to that user."""
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    path = tempfile.mkdtemp(prefix="debarchive-nobody-")
    os.chmod(path, 0o755)
    os.chown(path, 65534, 65534)
    yield path
    shutil.rmtree(path)


@pytest.fixture
def under_file_size_limit(run_isolated):
    """under_file_size_limit(call): runs call (one line of Python, with
    debarchive imported) where no file may grow past 100,000 bytes; the
    errno and file name of the OSError it raised, as printed text."""
    def run(call):
        result = run_isolated(f"""
            import debarchive, resource, signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
            try:
                {call}
            except OSError as e:
                print(e.errno, e.filename)
        """)
        assert result.returncode == 0, result.stderr
        return result.stdout.split()
    return run
