"""CD-ROMs: identifying a fixture medium (a folder with a .disk/ folder, read
where Acquire::cdrom::mount points, never mounted) and adding it to the
root's source list, against the library's own apt-cdrom."""

import re
import shutil

import pytest
from acting_root import acting, acting_root, host_state  # noqa: F401
from apt_private_root import stanza


class CdromRecorder:
    def __init__(self, name="Fixture Disc"):
        self.updates = []
        self.steps = []
        self.name = name

    def update(self, text, current):
        self.updates.append((text, current))
        self.steps.append(self.total_steps)

    def change_cdrom(self):
        return True

    def ask_cdrom_name(self):
        return self.name


@pytest.fixture
def medium(acting_root):
    """The fixture medium at the root's mount point: a label and one binary
    index."""
    tree = acting_root.path / "cdrom"
    database = acting_root.path / "var/lib/apt/cdroms.list"
    shutil.rmtree(tree, ignore_errors=True)
    database.unlink(missing_ok=True)
    (tree / ".disk").mkdir(parents=True)
    (tree / ".disk/info").write_text("Fixture Disc 1.0 (amd64)\n")
    binary = tree / "dists/stable/main/binary-amd64"
    binary.mkdir(parents=True)
    (binary / "Packages").write_text(stanza({"Package": "cd-pkg", "Version": "1.0", "Architecture": "all",
                                             "Filename": "pool/cd-pkg_1.0_all.deb", "Size": "10",
                                             "Description": "a package of the medium"}))
    (tree / "pool").mkdir()
    (tree / "pool/cd-pkg_1.0_all.deb").write_bytes(b"0123456789")
    (tree / "dists/stable/Release").write_text(stanza({"Suite": "stable", "Components": "main",
                                                       "Architectures": "amd64"}))
    yield tree
    shutil.rmtree(tree)
    database.unlink(missing_ok=True)


def apt_cdrom_ident(root):
    output = root.run("apt-cdrom", "ident", options={"Acquire::cdrom::mount": f"{root.path}/cdrom/",
                                                      "APT::CDROM::NoMount": "true"}).stdout
    return re.search(r"\[(.*)\]", output).group(1)


def test_ident_names_the_medium_as_apt_cdrom_does(apt_pkg, acting, acting_root, medium):
    acting()
    progress = CdromRecorder()
    ident = apt_pkg.Cdrom().ident(progress)
    assert ident == apt_cdrom_ident(acting_root)
    assert progress.updates
    assert all(isinstance(text, str) for text, _ in progress.updates)
    assert all(isinstance(step, int) for step in progress.steps)


def test_ident_runs_with_an_object_that_has_no_methods(apt_pkg, acting, acting_root, medium):
    acting()
    assert apt_pkg.Cdrom().ident(object()) == apt_cdrom_ident(acting_root)


def test_ident_of_an_empty_mount_point_fails(apt_pkg, acting, tmp_path):
    acting(**{"Acquire::cdrom::mount": f"{tmp_path}/nothing/"})
    with pytest.raises(apt_pkg.Error):
        apt_pkg.Cdrom().ident(CdromRecorder())


def test_add_writes_the_medium_into_the_root(apt_pkg, acting, acting_root, medium):
    sources = acting_root.path / "etc/apt/sources-cdrom.list"
    sources.write_text("")
    acting(**{"Dir::Etc::sourcelist": str(sources)})
    progress = CdromRecorder()
    assert apt_pkg.Cdrom().add(progress) is True
    assert "deb cdrom:[Fixture Disc 1.0 (amd64)]/ stable main" in sources.read_text()
    assert (acting_root.path / "var/lib/apt/cdroms.list").exists()
    assert progress.updates


# The library asks until it gets a valid name: an answer it cannot read, or
# the one it rejected before, ends the asking.
@pytest.mark.parametrize("answer, added, message", [
    ("Named Disc", True, None),
    (None, False, None),
    (42, False, "ask_cdrom_name: result could not be parsed"),
    ("", False, None),
    ("Bad [Name]", False, None),
])
def test_the_name_of_an_unlabelled_medium_is_asked(apt_pkg, acting, acting_root, medium, capfd, answer, added,
                                                    message):
    (medium / ".disk/info").unlink()
    sources = acting_root.path / "etc/apt/sources-cdrom.list"
    sources.write_text("")
    acting(**{"Dir::Etc::sourcelist": str(sources)})
    progress = CdromRecorder(name=answer)
    try:
        result = apt_pkg.Cdrom().add(progress)
    except apt_pkg.Error:
        result = False
    assert result is added
    assert ("Named Disc" in sources.read_text()) is added
    if message:
        assert message in capfd.readouterr().err


def test_the_older_spellings_win(apt_pkg, acting, acting_root, medium, capfd):
    (medium / ".disk/info").unlink()
    sources = acting_root.path / "etc/apt/sources-cdrom.list"
    sources.write_text("")
    acting(**{"Dir::Etc::sourcelist": str(sources)})
    asked = []

    class Old(CdromRecorder):
        def askAdromName(self):
            asked.append("askAdromName")
            return (True, "Old Disc")

        def ask_cdrom_name(self):
            asked.append("ask_cdrom_name")
            return "New Disc"

    assert apt_pkg.Cdrom().add(Old()) is True
    assert asked == ["askAdromName"]
    assert "Old Disc" in sources.read_text()


# What the progress object raised comes once the scan is done; a question it
# raised on is answered no, so nothing is added.
@pytest.mark.parametrize("method, labelled", [("update", True), ("ask_cdrom_name", False)])
def test_an_exception_of_the_progress_is_raised_after_the_scan(apt_pkg, acting, acting_root, medium, method,
                                                               labelled):
    if not labelled:
        (medium / ".disk/info").unlink()
    sources = acting_root.path / "etc/apt/sources-cdrom.list"
    sources.write_text("")
    acting(**{"Dir::Etc::sourcelist": str(sources)})
    error = RuntimeError(method)

    class Raising(CdromRecorder):
        pass

    def raising(*args):
        raise error
    setattr(Raising, method, raising)
    with pytest.raises(RuntimeError) as raised:
        apt_pkg.Cdrom().add(Raising())
    assert raised.value is error
    assert (sources.read_text() == "") is not labelled
