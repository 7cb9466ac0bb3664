import importlib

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


def built_typelib_dir(build_dir, folder, namespace):
    path = build_dir / folder
    assert (path / f"{namespace}-1.0.typelib").exists(), f"the {namespace} typelib is built with the module"
    return path


def load_namespace(repo, path, namespace):
    """A namespace whose typelib and library are in one folder of the build."""
    repo.prepend_search_path(str(path))
    repo.prepend_library_path(str(path))
    return importlib.import_module(f"gi.repository.{namespace}")


@pytest.fixture(scope="session")
def fixture_dir(build_dir):
    return built_typelib_dir(build_dir, "gi-fixture", "GiFixture")


@pytest.fixture(scope="session")
def Fixture(repo, fixture_dir):
    """The namespace of the test tree's own library and typelib."""
    return load_namespace(repo, fixture_dir, "GiFixture")


@pytest.fixture
def fixture_env(fixture_dir):
    """Code for a fresh interpreter that makes the fixture namespace loadable."""
    return (f"import gi._gi\nr = gi._gi.Repository.get_default()\n"
            f"r.prepend_search_path({str(fixture_dir)!r})\n"
            f"r.prepend_library_path({str(fixture_dir)!r})\n")


@pytest.fixture(scope="session")
def marshalling_dir(build_dir):
    return built_typelib_dir(build_dir, "gi-marshalling", "GIMarshallingTests")


@pytest.fixture(scope="session")
def Marshalling(repo, marshalling_dir):
    """The namespace of the marshalling test library gobject-introspection ships."""
    return load_namespace(repo, marshalling_dir, "GIMarshallingTests")


@pytest.fixture(scope="session")
def client(GObject):
    """A native client of the binding's C API capsule (tests/capi)."""
    import _tarsel_client
    return _tarsel_client
