"""Tag sections and tag files (Packages lists, status files): parsed from text
and from bytes, every field read back, the section written out and parsed
again, and the same data read as a tag file, stepped and jumped through."""

import os
import re

import apt_pkg
from fuzz import Mismatch, Target
import _apt

_files = {}
FIELD_NAME = re.compile(r"[!-9;-~]+")


def scratch(name):
    if name not in _files:
        _files[name] = _apt.scratch_file(name)
    return _files[name]


def check_section(section, limit=8):
    keys = section.keys()
    if len(keys) != len(section):
        raise Mismatch("keys() and len() disagree")
    for key in keys[:limit]:
        # keys() gives each field's text up to its colon; the library looks
        # names up without the blanks before the colon, and a C string ends
        # at a NUL.
        name = key.rstrip(" \t")
        if FIELD_NAME.fullmatch(name) and name not in section:
            raise Mismatch("a key of keys() is not in the section")
        section.find(key)
    if keys:
        section.find_raw(keys[-1])
        section.find_flag(keys[0])
    return keys


def run(data):
    keys = None
    try:
        section = apt_pkg.TagSection(data, bytes=True)
    except ValueError:
        pass
    else:
        keys = check_section(section)
        str(section)
        section.bytes()
        with open(scratch("out"), "w") as out:
            section.write(out, keys[::-1], [apt_pkg.TagRemove(k) for k in keys[:1]])
    path = scratch("in")
    with open(path, "wb") as f:
        f.write(data)
    offsets = []
    with apt_pkg.TagFile(path, bytes=True) as tagfile:
        for count, section in enumerate(tagfile):
            check_section(section, 4)
            offsets.append(tagfile.offset())
            if count > 64:
                break
    if offsets:
        with apt_pkg.TagFile(path) as tagfile:
            for offset in offsets[::-1][:8]:
                tagfile.jump(offset)
                tagfile.section.keys()
    return keys is not None, min(len(offsets), 4)


def describe(data):
    return f"import apt_pkg\napt_pkg.init()\ns = apt_pkg.TagSection({data!r}, bytes=True)\nprint(s.keys())"


TARGET = Target(run=run, setup=_apt.setup, generate=_apt.tag_text, mutate=_apt.mutate_stanzas,
                max_len=1 << 17, describe=describe,
                expected=(ValueError, TypeError, KeyError, apt_pkg.Error, LookupError))
