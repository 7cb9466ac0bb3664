import pytest


@pytest.fixture(scope="session")
def gi():
    import gi._gi
    return gi._gi


@pytest.fixture(scope="session")
def repo(gi):
    return gi.Repository.get_default()


@pytest.fixture(scope="session")
def GLib(repo):
    from gi.repository import GLib
    return GLib


@pytest.fixture(scope="session")
def GObject(repo):
    from gi.repository import GObject
    return GObject


@pytest.fixture(scope="session")
def Gio(repo):
    from gi.repository import Gio
    return Gio


@pytest.fixture(scope="session")
def fixture_dir(build_dir):
    path = build_dir / "gi-fixture"
    assert (path / "GiFixture-1.0.typelib").exists(), "the fixture typelib is built with the module"
    return path


@pytest.fixture(scope="session")
def Fixture(repo, fixture_dir):
    """The namespace of the test tree's own library and typelib."""
    repo.prepend_search_path(str(fixture_dir))
    repo.prepend_library_path(str(fixture_dir))
    from gi.repository import GiFixture
    return GiFixture


@pytest.fixture
def fixture_env(fixture_dir):
    """Code for a fresh interpreter that makes the fixture namespace loadable."""
    return (f"import gi._gi\nr = gi._gi.Repository.get_default()\n"
            f"r.prepend_search_path({str(fixture_dir)!r})\n"
            f"r.prepend_library_path({str(fixture_dir)!r})\n")
