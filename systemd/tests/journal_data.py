"""Journal test data: the ids the sample entries use, and journalctl's export
output read back. Imported by the tests and their fixtures."""

import struct

# Two boots the sample entries count their monotonic time from.
BOOT_A = "0123456789abcdef0123456789abcdef"
BOOT_B = "fedcba9876543210fedcba9876543210"
# A message id the test catalog describes, and one it does not.
CATALOG_ID = "5a1d2c3b4e5f60718293a4b5c6d7e8f9"
UNKNOWN_ID = "99999999999999999999999999999999"
CATALOG_TEXT = """\
-- {id}
Subject: Unit @UNIT@ said @MESSAGE@
Defined-By: tests

The unit @UNIT@ wrote a message.
"""


def parse_export(data):
    """journalctl's export output as a list of dicts of name -> [values]."""
    entries, entry, i = [], {}, 0
    while i < len(data):
        nl = data.index(b"\n", i)
        line = data[i:nl]
        if not line:
            if entry:
                entries.append(entry)
            entry, i = {}, nl + 1
            continue
        if b"=" in line:
            name, value = line.split(b"=", 1)
            i = nl + 1
        else:
            name = line
            (size,) = struct.unpack("<Q", data[nl + 1:nl + 9])
            value = data[nl + 9:nl + 9 + size]
            i = nl + 9 + size + 1
        entry.setdefault(name.decode(), []).append(value)
    if entry:
        entries.append(entry)
    return entries
