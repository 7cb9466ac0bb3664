"""Stand-in for the companion package: just enough for the native modules
``systemd._reader`` and ``systemd.login`` to import under their dotted names."""
