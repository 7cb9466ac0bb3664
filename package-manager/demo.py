"""apt_pkg at work on this machine's own package data.

Opens the package cache (read-only, without the lock, with the binary cache
files written to a temporary folder), looks at an installed package, its
dependencies and the index it came from, compares versions, parses a
dependency field and reads the dpkg status file section by section.
"""

import os
import tempfile

from apt_private_root import write_private_root


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["APT_CONFIG"] = str(write_private_root(tmp))
        import apt_pkg

        apt_pkg.init()
        print(f"libapt-pkg {apt_pkg.VERSION}, architectures {apt_pkg.get_architectures()}")
        cache = apt_pkg.Cache(progress=None)
        print(f"{cache.package_count} packages, {cache.version_count} versions, "
              f"{cache.depends_count} dependencies in {cache.package_file_count} index files")

        pkg = cache["apt"]
        ver = pkg.current_ver
        print(f"\n{pkg.get_fullname()} {ver.ver_str} ({ver.section}, {ver.priority_str}), "
              f"{len(pkg.version_list)} version(s) known")
        for kind, groups in ver.depends_list_str.items():
            texts = [" | ".join(f"{n} ({op} {v})" if v else n for n, v, op in group) for group in groups]
            print(f"  {kind}: {', '.join(texts)}")
        for pkgfile, _ in ver.file_list:
            print(f"  from {pkgfile.archive or pkgfile.component} ({pkgfile.filename})")
        print(f"  {len(pkg.rev_depends_list)} reverse dependencies; security update: {ver.is_security_update}")

        print("\nversion_compare('2.6.1', '2.6.10') =", apt_pkg.version_compare("2.6.1", "2.6.10"))
        print("parse_depends('libc6 (>= 2.34), gpgv | gpgv2') =",
              apt_pkg.parse_depends("libc6 (>= 2.34), gpgv | gpgv2"))

        status = apt_pkg.config.find_file("Dir::State::status")
        installed = sum(1 for s in apt_pkg.TagFile(status) if s.find("Status", "").endswith(" installed"))
        print(f"\n{status}: {installed} installed packages")
        with open(status, "rb") as f:
            digest = apt_pkg.Hashes(f).hashes.find("SHA256")
        print(f"  {digest}")


if __name__ == "__main__":
    main()
