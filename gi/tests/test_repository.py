import pytest


def test_default_is_a_singleton(gi, repo):
    assert gi.Repository.get_default() is repo
    with pytest.raises(TypeError):
        gi.Repository()


def test_require_and_versions(gi, repo, GLib, GObject, Gio):
    assert repo.require("GLib", "2.0") is None
    assert repo.require("Gio", None, lazy=True) is None
    assert repo.get_version("GLib") == "2.0"
    assert "2.0" in repo.enumerate_versions("GObject")
    assert repo.is_registered("Gio")
    assert repo.is_registered("GLib", "2.0")
    assert not repo.is_registered("GLib", "9.9")
    assert {"GLib", "GObject", "Gio"} <= set(repo.get_loaded_namespaces())
    assert repo.get_typelib_path("GLib").endswith("GLib-2.0.typelib")
    assert isinstance(repo.get_typelib_path("Gio"), str)


def test_require_missing_namespace(gi, repo):
    with pytest.raises(gi.RepositoryError, match="NoSuchNamespace"):
        repo.require("NoSuchNamespace")
    with pytest.raises(gi.RepositoryError):
        repo.require("GLib", "9.9")
    with pytest.raises(TypeError, match="Repository.require"):
        repo.require(1)


@pytest.mark.parametrize("method", ["get_version", "get_typelib_path", "get_infos"])
def test_not_loaded_namespace(repo, method):
    with pytest.raises(RuntimeError, match="Namespace 'NotLoadedNs' not loaded"):
        getattr(repo, method)("NotLoadedNs")


def test_dependencies(repo, GLib, Gio):
    assert repo.get_dependencies("GLib") == []
    assert repo.get_immediate_dependencies("GLib") == []
    assert set(repo.get_dependencies("Gio")) >= {"GObject-2.0", "GLib-2.0"}
    assert repo.get_immediate_dependencies("Gio") == ["GObject-2.0"]
    assert repo.get_dependencies("NotLoadedNs") == []
    assert repo.get_immediate_dependencies("NotLoadedNs") == []


def test_dependencies_log_nothing(run_isolated):
    result = run_isolated("""
        import gi._gi
        r = gi._gi.Repository.get_default()
        r.require("GLib")
        print(r.get_dependencies("GLib"), r.get_dependencies("Unloaded"), r.find_by_name("Unloaded", "x"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[] [] None"
    assert "CRITICAL" not in result.stderr


def test_info_counts_match_the_library(repo, GLib, GObject, Gio, tmp_path, fixture_dir):
    import subprocess
    import shutil
    source = tmp_path / "count.c"
    source.write_text("""
        #include <girepository.h>
        #include <stdio.h>
        int main(int argc, char **argv) {
            for (int i = 1; i < argc; i++) {
                g_irepository_require(NULL, argv[i], NULL, 0, NULL);
                printf("%s %d\\n", argv[i], g_irepository_get_n_infos(NULL, argv[i]));
            }
            return 0;
        }
    """)
    # Programs started here run without the sanitizer runtimes preloaded.
    env = {k: v for k, v in __import__("os").environ.items() if k != "LD_PRELOAD"}
    cc = shutil.which("cc") or shutil.which("gcc")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gobject-introspection-1.0"],
                           capture_output=True, text=True, check=True, env=env).stdout.split()
    subprocess.run([cc, str(source), "-o", str(tmp_path / "count"), *flags], check=True, env=env)
    out = subprocess.run([str(tmp_path / "count"), "GLib", "GObject", "Gio"],
                         capture_output=True, text=True, check=True, env=env).stdout
    for line in out.splitlines():
        name, count = line.split()
        assert len(repo.get_infos(name)) == int(count)


@pytest.mark.parametrize("name, expected", [
    ("file_get_contents", "file_get_contents"),
    ("no_such_thing", None),
    ("_", None),
    ("ascii_strdown_", None),  # not a keyword: looked up unchanged
])
def test_find_by_name(gi, repo, GLib, name, expected):
    info = repo.find_by_name("GLib", name)
    assert (info.get_name() if info else None) == expected


def test_find_by_name_unescapes_keywords(gi, repo, Fixture):
    assert repo.find_by_name("GiFixture", "print_").get_name_unescaped() == "print"
    assert repo.find_by_name("GiFixture", "print") is not None
    assert repo.find_by_name("GiFixture", "class_") is None
    assert isinstance(repo.find_by_name("GObject", "Object"), gi.ObjectInfo)


def test_get_infos_types(gi, repo, GLib):
    infos = repo.get_infos("GLib")
    kinds = {type(i) for i in infos}
    assert {gi.FunctionInfo, gi.EnumInfo, gi.StructInfo, gi.ConstantInfo} <= kinds
    assert isinstance(repo.find_by_name("GLib", "FileTest"), gi.EnumInfo)
    assert isinstance(repo.find_by_name("Gio", "MemoryInputStream"), gi.ObjectInfo)
