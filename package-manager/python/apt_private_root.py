"""A private apt configuration over the machine's own package data.

The tests, the demo and the benchmark read the machine's index lists, dpkg
status file and sources.list through it and never change them: its parts
directory and main file are empty and its Dir::Cache is a folder of its own,
so the binary cache files libapt-pkg writes land there. Point APT_CONFIG at
the file it returns before the first apt_pkg.init().
"""

from pathlib import Path


def write_private_root(root):
    """Fills the existing, empty folder root; returns the path of its apt.conf."""
    root = Path(root)
    (root / "parts").mkdir()
    (root / "cache").mkdir()
    (root / "main.conf").write_text("")
    config = root / "apt.conf"
    config.write_text(
        f'Dir::Etc::parts "{root / "parts"}";\n'
        f'Dir::Etc::main "{root / "main.conf"}";\n'
        f'Dir::Cache "{root / "cache"}";\n'
        'Dir::Cache::pkgcache "pkgcache.bin";\n'
        'Dir::Cache::srcpkgcache "srcpkgcache.bin";\n'
    )
    return config
