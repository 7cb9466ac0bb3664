"""Stand-in companion package of the charset detection engine.

The native modules ``glyphsift.md`` and ``glyphsift.cd`` live in the
``siftcore`` library; the loader modules of the same names hand over to it.
"""
