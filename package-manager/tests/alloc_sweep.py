"""The paths the allocation-failure sweep runs for apt_pkg and debarchive
(./run alloc-sweep package-manager), on a fixture root of their own."""

from allocfail import Sweep


def fixture_root(folder):
    from apt_private_root import Archive, package, write_fixture_root
    installed = [package("app", "1.0", depends="libfoo (>= 1.0)"), package("libfoo", "1.0"),
                 package("tool", "1.0"), package("legacy", "1.0")]
    stable = [package("app", "2.0", depends="libfoo (>= 2.0), newlib"), package("libfoo", "2.0"),
              package("newlib", "1.0"), package("tool", "2.0", conflicts="legacy"), package("legacy", "1.0"),
              package("web", "1.0", depends="httpd"), package("httpd-a", "1.0", provides="httpd")]
    root = folder / "root"
    root.mkdir()
    config = write_fixture_root(root, [Archive("stable", stable)], installed_packages=installed)
    return {"apt_config": str(config), "status": str(root / "var/lib/dpkg/status")}


def deb_file(folder):
    from apt_private_root import build_deb, package
    deb = build_deb(package("hello-sweep", "1.0", Description="a package to read"), folder,
                    {"usr/share/doc/hello-sweep/README": "hello\n", "usr/bin/hello-sweep": "#!/bin/sh\necho hi\n"})
    return {"deb": str(deb), "scratch": str(folder)}


CONFIGURED = """
import os
os.environ["APT_CONFIG"] = FIXTURE["apt_config"]
"""

SWEEPS = [
    Sweep("apt-import", setup=fixture_root, prepare=CONFIGURED, body="""
        import apt_pkg
        apt_pkg.init()
    """),
    Sweep("apt-cache", setup=fixture_root, prepare=CONFIGURED + "import apt_pkg\napt_pkg.init()", body="""
        cache = apt_pkg.Cache(progress=None)
        for pkg in cache.packages:
            pkg.get_fullname()
            for ver in pkg.version_list:
                ver.ver_str, ver.depends_list_str, ver.file_list
        depcache = apt_pkg.DepCache(cache)
        depcache.init()
        depcache.upgrade(True)
        depcache.mark_install(cache["web"])
        depcache.inst_count, depcache.broken_count
        candidate = depcache.get_candidate_ver(cache["app"])
        records = apt_pkg.PackageRecords(cache)
        records.lookup(candidate.file_list[0])
        records.filename
        cache.policy.get_priority(candidate)
        apt_pkg.version_compare("2.6.1", "2.6.10")
        apt_pkg.parse_depends("libc6 (>= 2.34), gpgv | gpgv2")
        for section in apt_pkg.TagFile(FIXTURE["status"]):
            section.find("Status", "")
    """),
    Sweep("apt-walk", setup=fixture_root, prepare=CONFIGURED + "import apt_pkg\napt_pkg.init()", body="""
        cache = apt_pkg.Cache(progress=None)
        for _ in range(2):
            for pkg in cache.packages:
                pkg.name
                for ver in pkg.version_list:
                    for groups in ver.depends_list.values():
                        for group in groups:
                            for dep in group:
                                dep.target_pkg.name
        apt_pkg.parse_src_depends(s="a [amd64], b <!nocheck>", architecture="amd64")
        apt_pkg.check_dep("1.0", ">=", "0.9"), apt_pkg.upstream_version("1:2.0-1")
        for section in apt_pkg.TagFile(FIXTURE["status"]):
            section["Package"]
    """),
    Sweep("deb-import", body="import debarchive"),
    Sweep("deb-read", setup=deb_file, prepare="""
        import tempfile
        import debarchive
        target = tempfile.mkdtemp(dir=FIXTURE["scratch"])
    """, body="""
        deb = debarchive.DebFile(FIXTURE["deb"])
        [m.name for m in deb.getmembers()]
        deb.control.extractdata("control")
        deb.data.go(lambda member, data: None)
        deb.data.extractall(target)
    """),
]
