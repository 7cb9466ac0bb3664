"""Stand-in for the companion dbus package: just what the native module needs."""
