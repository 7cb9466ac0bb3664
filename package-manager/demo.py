"""apt_pkg at work on this machine's own package data.

Opens the package cache (read-only, without the lock, with the binary cache
files written to a temporary folder), looks at an installed package, its
dependencies and the index it came from, compares versions, parses a
dependency field and reads the dpkg status file section by section. Each
line says which call gave what it shows.
"""

import os
import tempfile

from apt_private_root import write_private_root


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


if __name__ == "__main__":
    main()
