"""apt_pkg at work on this machine's own package data, and on a system of
its own.

Opens the package cache (read-only, without the lock, with the binary cache
files written to a temporary folder), looks at an installed package, its
dependencies, the index it came from, its full record and its priority,
compares versions, parses a dependency field and reads the dpkg status file
section by section. Then it builds a small system of its own (a status file
and a local repository made with dpkg-deb and dpkg-scanpackages) and plans
upgrades and an installation there: the machine's package state is never
marked. Last, debarchive opens a .deb it builds (and one from this
machine's archive cache, if there is one), reads its control file and
extracts its data archive into a folder of its own. Each line says which
call gave what it shows.
"""

import os
import tempfile

from pathlib import Path

from apt_private_root import (Archive, build_deb, configured, fixture_settings, package, write_fixture_root,
                              write_private_root)


def show_archives(tmp):
    import debarchive

    folder = Path(tmp) / "debs"
    folder.mkdir()
    deb = build_deb(package("hello-demo", "1.0", Description="a demo package"), folder,
                    {"usr/share/doc/hello-demo/README": "hello\n", "usr/bin/hello-demo": "#!/bin/sh\necho hello\n"})
    built = debarchive.DebFile(str(deb))
    members = sorted(m.name for m in built.getmembers())
    print(f"\ndebarchive.DebFile({deb.name}), made with dpkg-deb: ar members {members}")
    control = built.control.extractdata("control").decode()
    print(f"  control.extractdata('control') begins {control.splitlines()[0]!r}")
    entries = []
    built.data.go(lambda member, data: entries.append(member.name))
    print(f"  data.go() walked {len(entries)} entries: {entries}")
    target = Path(tmp) / "extracted"
    target.mkdir()
    built.data.extractall(str(target))
    print(f"  data.extractall() wrote {sorted(str(p.relative_to(target)) for p in target.rglob('*') if p.is_file())}"
          f" inside its target only")
    cached = sorted(Path("/var/cache/apt/archives").glob("*.deb"))
    if cached:
        first = debarchive.DebFile(str(cached[0]))
        fields = first.control.extractdata("control").decode().splitlines()[:2]
        print(f"  a package from this machine's archive cache, {cached[0].name}: {fields}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["APT_CONFIG"] = str(write_private_root(tmp))
        import apt_pkg

        apt_pkg.init()
        print(f"apt_pkg.init() set up libapt-pkg {apt_pkg.VERSION} for the architectures "
              f"{', '.join(apt_pkg.get_architectures())} (get_architectures)")
        cache = apt_pkg.Cache(progress=None)
        print(f"apt_pkg.Cache() opened this machine's package cache read-only: {cache.package_count} packages, "
              f"{cache.version_count} versions, {cache.depends_count} dependencies from "
              f"{cache.package_file_count} index files")

        pkg = cache["apt"]
        ver = pkg.current_ver
        print(f"\ncache['apt'] is {pkg.get_fullname()}; its installed version (current_ver) is {ver.ver_str}, "
              f"section {ver.section}, priority {ver.priority_str}; the cache knows "
              f"{len(pkg.version_list)} version(s) of it")
        print("  its dependencies, by type (depends_list_str):")
        for kind, groups in ver.depends_list_str.items():
            texts = [" | ".join(f"{n} ({op} {v})" if v else n for n, v, op in group) for group in groups]
            print(f"    {kind}: {', '.join(texts)}")
        print("  the indexes that list this version (file_list):")
        for pkgfile, _ in ver.file_list:
            print(f"    archive {pkgfile.archive or pkgfile.component}: {pkgfile.filename}")
        print(f"  {len(pkg.rev_depends_list)} dependencies of other packages name it (rev_depends_list); "
              f"from a security archive (is_security_update): {ver.is_security_update}")

        print(f"\nversion_compare('2.6.1', '2.6.10') = {apt_pkg.version_compare('2.6.1', '2.6.10')}: "
              "negative, 2.6.1 is the older version")
        print(f"check_dep('{ver.ver_str}', '>=', '2.0') = {apt_pkg.check_dep(ver.ver_str, '>=', '2.0')}: "
              "whether the installed apt satisfies 'apt (>= 2.0)'")
        field = "libc6 (>= 2.34), gpgv | gpgv2"
        print(f"parse_depends('{field}') gives one list per or-group of (name, version, relation):")
        print(f"  {apt_pkg.parse_depends(field)}")

        status = apt_pkg.config.find_file("Dir::State::status")
        sections = installed = 0
        for section in apt_pkg.TagFile(status):
            sections += 1
            installed += section.find("Status", "").endswith(" installed")
        print(f"\nTagFile('{status}') read {sections} sections of the dpkg status file; "
              f"{installed} of them have a Status ending in 'installed'")
        with open(status, "rb") as f:
            digest = apt_pkg.Hashes(f).hashes.find("SHA256")
        print(f"Hashes(the same file).hashes.find('SHA256') = {digest}")

        records = apt_pkg.PackageRecords(cache)
        candidate = apt_pkg.DepCache(cache).get_candidate_ver(pkg)
        pkgfile, index = candidate.file_list[0]
        records.lookup((pkgfile, index))
        print(f"\nPackageRecords.lookup() of apt {candidate.ver_str}'s first file_list entry: filename "
              f"{records.filename}, maintainer {records.maintainer}, sha256 {records.sha256_hash or '(none)'}")
        print(f"cache.policy.get_priority(): {cache.policy.get_priority(candidate)} for that version, "
              f"{cache.policy.get_priority(pkgfile)} for its index")

        planning(apt_pkg, tmp)


def planning(apt_pkg, tmp):
    """Plans on a system of its own: the process's configuration points at
    the root while the block runs."""
    installed = [package("app", "1.0", depends="libfoo (>= 1.0)"), package("libfoo", "1.0"),
                 package("tool", "1.0"), package("legacy", "1.0")]
    stable = [package("app", "2.0", depends="libfoo (>= 2.0), newlib"), package("libfoo", "2.0"),
              package("newlib", "1.0"), package("tool", "2.0", conflicts="legacy"), package("legacy", "1.0"),
              package("web", "1.0", depends="httpd"), package("httpd-a", "1.0", provides="httpd")]
    root = os.path.join(tmp, "system")
    os.mkdir(root)
    write_fixture_root(root, [Archive("stable", stable)], installed_packages=installed)
    with configured(apt_pkg, fixture_settings(root)):
        cache = apt_pkg.Cache(progress=None)
        print(f"\nA system of its own in {root}: {len(installed)} packages installed, {len(stable)} in its "
              "repository")
        for dist_upgrade in (False, True):
            depcache = apt_pkg.DepCache(cache)
            depcache.init()
            depcache.upgrade(dist_upgrade)
            changes = sorted(p.name for p in cache.packages
                             if depcache.marked_upgrade(p) or depcache.marked_install(p))
            removals = sorted(p.name for p in cache.packages if p.current_ver and depcache.marked_delete(p))
            kept = sorted(p.name for p in cache.packages
                          if p.current_ver and depcache.is_upgradable(p) and depcache.marked_keep(p))
            print(f"  DepCache.upgrade({dist_upgrade}) installs {changes}, removes {removals}, keeps back {kept}")
        depcache = apt_pkg.DepCache(cache)
        depcache.init()
        with apt_pkg.ActionGroup(depcache):
            depcache.mark_install(cache["web"])
        provider = [p.name for p in cache.packages if depcache.marked_install(p)]
        print(f"  mark_install(web) in an ActionGroup also installs {sorted(set(provider) - {'web'})}, the "
              f"package that provides httpd; {depcache.inst_count} to install, {depcache.deb_size} bytes to get")
        libfoo = cache["libfoo"]
        depcache.mark_delete(libfoo)
        print(f"  mark_delete(libfoo) leaves {depcache.broken_count} package broken: app needs libfoo")
        fix = apt_pkg.ProblemResolver(depcache)
        fix.protect(libfoo)  # the removal stands, as apt-get remove asks
        print(f"  ProblemResolver.resolve() with libfoo protected -> {fix.resolve(True)}: app marked for removal "
              f"too ({depcache.marked_delete(cache['app'])}), {depcache.broken_count} broken, "
              f"{depcache.del_count} to remove")

        show_archives(tmp)


if __name__ == "__main__":
    main()
