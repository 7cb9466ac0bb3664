"""Builders of the archives the debarchive tests read: a sample of the
machine's own .deb files, ar archives written byte by byte (hostile names, a
member past 2 GiB, BSD long names, which no tool writes) and tar archives
written with the stdlib's tarfile, which keeps any name it is given."""

import bz2
import gzip
import io
import lzma
import os
import subprocess
import tarfile
from pathlib import Path

ARCHIVES = Path("/var/cache/apt/archives")
# Debs larger than this are left to the benchmark, which opens them all.
SAMPLE_LIMIT = 8 << 20


def cache_sample(count):
    """Up to count .deb files of the archive cache, spread evenly over the
    sorted list (so over the alphabet), smaller than SAMPLE_LIMIT."""
    debs = sorted(p for p in ARCHIVES.glob("*.deb") if p.stat().st_size < SAMPLE_LIMIT)
    if len(debs) <= count:
        return debs
    step = len(debs) / count
    return [debs[int(i * step)] for i in range(count)]


def tool_env():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*args, **kwargs):
    """Runs a real program (without the sanitizer preload): its stdout as bytes."""
    return subprocess.run([str(a) for a in args], capture_output=True, check=True, env=tool_env(),
                          **kwargs).stdout


def ar_header(name, size, mode=0o100644, mtime=1700000000, uid=0, gid=0):
    fields = [(name, 16), (str(mtime), 12), (str(uid), 6), (str(gid), 6), (oct(mode)[2:], 8), (str(size), 10)]
    return b"".join(os.fsencode(text).ljust(width) for text, width in fields) + b"`\n"


def ar_archive(members, **header):
    """An ar archive of (name, data) members in that order; names are str or
    bytes. A name starting with "#1/" is stored as a BSD long name; the
    library's reader needs its length and the data's both even there."""
    out = [b"!<arch>\n"]
    for name, data in members:
        name = os.fsencode(name)
        if name.startswith(b"#1/"):
            raw = name[3:]
            assert len(raw) % 2 == 0 and len(data) % 2 == 0, name
            out += [ar_header(f"#1/{len(raw)}", len(raw) + len(data), **header), raw, data]
        else:
            out += [ar_header(name, len(data), **header), data]
            if len(data) % 2:
                out.append(b"\n")
    return b"".join(out)


def tar_bytes(entries, fmt=tarfile.GNU_FORMAT):
    """A tar archive of (TarInfo, data or None) entries, names kept exactly."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for info, data in entries:
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def entry(name, kind=tarfile.REGTYPE, data=None, mode=0o644, linkname="", mtime=1600000000,
          uid=0, gid=0, devmajor=0, devminor=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = linkname
    info.mtime = mtime
    info.uid, info.gid = uid, gid
    info.devmajor, info.devminor = devmajor, devminor
    if kind == tarfile.REGTYPE and data is None:
        data = b""
    return info, data


def set_field(data, header, offset, value, checksum=True):
    """Writes value into the tar header block at byte header of the
    bytearray data, at offset within it, and sums the header again."""
    data[header + offset:header + offset + len(value)] = value
    if checksum:
        data[header + 148:header + 156] = b" " * 8
        data[header + 148:header + 156] = b"%06o\0 " % sum(data[header:header + 512])
    return data


# The compressors by libapt-pkg's names: the stdlib's where it has one, the
# real tools otherwise.
COMPRESS = {
    "gzip": lambda data: gzip.compress(data, mtime=0),
    "xz": lzma.compress,
    "lzma": lambda data: lzma.compress(data, format=lzma.FORMAT_ALONE),
    "bzip2": bz2.compress,
    "zstd": lambda data: run("zstd", "-q", "-c", input=data),
    "lz4": lambda data: run("lz4", "-q", "-c", input=data),
}
