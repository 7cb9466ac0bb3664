"""Package archives and tar streams: the input is an archive's bytes, written
to a scratch file. An ar archive ("!<arch>" first) is read as ArArchive
(names, members, lookups, every member's data read twice, extract and
extractall into fresh directories, a member's bytes as a tar stream through
gettar() and through TarFile with min and max) and as DebFile (its control
and data tar readers walked with go(), extractdata and extractall), by path,
descriptor or file object; anything else is a tar stream read by TarFile
with the decompressor its first bytes name. Reading the archive again from
inside a walk must be refused.

The oracles: a member read twice gives the same bytes, and the same as the
file written for it; a walk that fails fails the same way whatever it keeps
(extractdata, a filtered go() and extractall may not finish where go()
found the archive damaged, nor fail where it read it whole); the names a
whole walk gives agree with the stdlib tarfile's reading of the same bytes;
a stream cut short, a compressed stream the stdlib's decompressor refuses
(cut or damaged) and a tar header with a damaged byte are errors; no
extraction leaves its target directory, and one that fails leaves the
target as it was (empty). Every target directory lies beside a sentinel
directory, a few levels below the scratch root, and after each extraction
nothing may have changed beside the target, in the sentinel or in the levels
above, and the fixed absolute probe path may not exist. Symbolic links are
made as the archive gives them, so they may point anywhere: what matters is
that nothing is written through them.

The generator builds small valid packages and tar streams (the stdlib's
tarfile, gzip, lzma and bz2 write them; zstd frames are written raw) with
hostile names, link targets, types and devices, GNU and pax sparse files
written raw; the structured mutation
unpacks a compressed member, edits one ar or tar header field (sizes,
checksums, names, types, link targets, magic), repacks it and sometimes
cuts the result short."""

import bz2
import gzip
import io
import lzma
import os
import random
import re
import shutil
import stat
import tarfile
import warnings
import zlib

import apt_pkg
import debarchive
from fuzz import Choices, Mismatch, Target, scratch_dir, scratch_path
import _apt

# An absolute name the generator uses: nothing may ever be written there.
PROBE = "/tmp/debarchive-fuzz-probe"
# What one input may make the driver look at: entries walked, members read.
MAX_ENTRIES = 64
MAX_MEMBERS = 16

_state = {}


class _Enough(Exception):
    """Raised from a go() callback to stop a long walk."""


# ---- the scratch tree --------------------------------------------------------


def _make_sentinel(path):
    os.makedirs(os.path.join(path, "sub"), exist_ok=True)
    with open(os.path.join(path, "keep"), "wb") as f:
        f.write(b"keep\n")


def _snapshot(path):
    """What a directory holds, without following links: names, kinds,
    sizes, link counts and symlink targets."""
    seen = []
    for top, dirs, files in os.walk(path):
        for name in sorted(dirs + files):
            full = os.path.join(top, name)
            st = os.lstat(full)
            link = os.readlink(full) if stat.S_ISLNK(st.st_mode) else None
            seen.append((os.path.relpath(full, path), stat.S_IFMT(st.st_mode), st.st_size, st.st_nlink, link))
        dirs.sort()
    return seen


def setup():
    _apt.setup()
    # Unknown entry types and skipped devices are warned about once each.
    warnings.simplefilter("ignore", apt_pkg.Warning)
    if _state:
        return
    top = scratch_dir("debarchive")
    # Three levels above the work directory: names climbing with up to
    # three ".." land in one of them, where nothing else is.
    root = os.path.join(top, "a", "b", "c")
    sentinel = os.path.join(root, "sentinel")
    _make_sentinel(sentinel)
    _state.update(top=top, root=root, sentinel=sentinel, snapshot=_snapshot(sentinel),
                  path=scratch_path("debarchive-input"), count=0)


def _fresh_target():
    _state["count"] += 1
    path = os.path.join(_state["root"], "t")
    _remove(path)
    os.mkdir(path)
    return path


def _remove(path):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            # Directories the archive left without write or search
            # permission are opened up first (root needs none of that).
            for top, dirs, _ in os.walk(path):
                for name in dirs:
                    full = os.path.join(top, name)
                    if not os.path.islink(full):
                        os.chmod(full, 0o700)
            shutil.rmtree(path)
        else:
            os.unlink(path)


def _reset_outside():
    """Puts the scratch tree back as setup made it, should an earlier input
    have changed it (that input was a finding)."""
    if os.path.lexists(PROBE):
        _remove(PROBE)
    if _snapshot(_state["sentinel"]) != _state["snapshot"]:
        _remove(_state["sentinel"])
        _make_sentinel(_state["sentinel"])


def check_confined(target, what):
    """The escape oracle after one extraction into target."""
    if os.path.lexists(PROBE):
        raise Mismatch(f"{what} wrote the absolute probe path")
    root = _state["root"]
    for level, expected in ((os.path.dirname(os.path.dirname(root)), ["b"]),
                            (os.path.dirname(root), ["c"]), (root, ["sentinel", "t"])):
        if sorted(os.listdir(level)) != expected:
            raise Mismatch(f"{what} made an entry outside its target directory")
    if _snapshot(_state["sentinel"]) != _state["snapshot"]:
        raise Mismatch(f"{what} changed the directory beside its target")


def check_undone(target, what):
    """After a failed extraction into a fresh target: nothing is left."""
    if os.listdir(target):
        raise Mismatch(f"{what} failed and left entries in its target directory")


def _regular_bytes(path):
    """A regular file's bytes, None for anything else (a FIFO or device
    made as root is never opened)."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    with open(path, "rb") as f:
        return f.read()


# ---- running an input -----------------------------------------------------------


def _components(name):
    parts = [p for p in name.split("/") if p not in ("", ".")]
    return tuple(parts)


def walk_tar(tar, nested=False):
    """Every entry go() hands over, (name, kinds, linkname, size, data), and
    how the walk ended: "done", "enough" (the driver stopped it) or the
    exception's type and message."""
    seen = []

    def callback(member, data):
        kinds = (member.isfile(), member.isdir(), member.issym(), member.islnk(), member.ischr(),
                 member.isblk(), member.isfifo())
        if sum(kinds) > 1:
            raise Mismatch("a tar member answers to more than one kind")
        if member.isdev() != (member.ischr() or member.isblk() or member.isfifo()):
            raise Mismatch("isdev() disagrees with the kinds it stands for")
        if member.isreg() != member.isfile():
            raise Mismatch("isreg() and isfile() disagree")
        repr(member)
        member.mode, member.uid, member.gid, member.mtime, member.major, member.minor
        if data is not None and len(data) != member.size:
            raise Mismatch("go() handed over data of another length than the member's size")
        if not seen and nested:
            # The walk holds the archive's descriptor: reading it again from
            # the callback would move it under the walk.
            try:
                tar.extractdata(member.name)
            except RuntimeError:
                pass
            else:
                raise Mismatch("a walk of the archive from inside its own walk was let through")
        seen.append((member.name, kinds, member.linkname, member.size, data))
        if len(seen) >= MAX_ENTRIES:
            raise _Enough

    try:
        done = tar.go(callback)
    except _Enough:
        return seen, "enough"
    except (apt_pkg.Error, UnicodeError, MemoryError) as exc:
        return seen, (type(exc).__name__, str(exc))
    if done is not True:
        raise Mismatch("go() finished without returning True")
    return seen, "done"


def check_tar(tar, what, source=None):
    """source: the bytes the walk reads and their compressor, when known,
    for the oracles that read them with the stdlib."""
    first, ended = walk_tar(tar, nested=True)
    again, ended_again = walk_tar(tar)
    if again != first:
        raise Mismatch(f"two walks of {what} gave different entries")
    if ended_again != ended:
        raise Mismatch(f"two walks of {what} ended differently")
    complete = ended == "done"
    if complete:
        last = {}
        for name, kinds, _, _, data in first:
            last[name] = data
        for name in list(last)[:4]:
            try:
                data = tar.extractdata(name)
            except (UnicodeEncodeError, ValueError, MemoryError):
                continue
            if last[name] is not None and data != last[name]:
                raise Mismatch(f"extractdata() of {what} gave other bytes than go()")
    elif isinstance(ended, tuple) and ended[0] == "Error" and first:
        # The reader failed somewhere: a walk that keeps only one entry
        # reads the same archive and may not pass it off as whole.
        name = first[0][0]
        try:
            tar.extractdata(name)
        except (apt_pkg.Error, UnicodeEncodeError, ValueError, MemoryError):
            pass
        else:
            raise Mismatch(f"extractdata() of {what} answered where go() found the archive damaged")
        try:
            tar.go(lambda member, data: None, name)
        except (apt_pkg.Error, UnicodeEncodeError, ValueError):
            pass
        else:
            raise Mismatch(f"go() of one entry of {what} finished where the whole walk failed")
    if complete and source is not None:
        check_names(first, source, what)
    target = _fresh_target()
    extracted = "done"
    try:
        done = tar.extractall(target)
    except (OSError, apt_pkg.Error, UnicodeError, ValueError) as exc:
        done, extracted = False, _shape(exc)
        if complete and isinstance(exc, apt_pkg.Error):
            raise Mismatch(f"extractall() of {what} found the archive damaged where go() read it whole")
        check_confined(target, f"extractall() of {what}")
        check_undone(target, f"extractall() of {what}")
    else:
        check_confined(target, f"extractall() of {what}")
    if isinstance(ended, tuple) and ended[0] == "Error" and done:
        raise Mismatch(f"extractall() of {what} finished where go() found the archive damaged")
    if done and complete:
        check_extracted(first, target, what)
    # What the engine tells outcomes apart by: how the walk and the
    # extraction ended, and roughly how many entries there were.
    return ended if isinstance(ended, str) else _shape(ended), min(len(first), 4), extracted


_DIGITS = re.compile(r"\d+|'[^']*'")


def _shape(exc):
    if isinstance(exc, tuple):
        name, text = exc
    else:
        name, text = type(exc).__name__, str(exc)
    return name, _DIGITS.sub("N", text)[:60]


def check_extracted(entries, target, what):
    """After a whole extraction: a regular file the archive names once,
    under no name another entry shares or runs through, holds its data."""
    names = [_components(name) for name, *_ in entries]
    counts = {}
    for parts in names:
        for i in range(1, len(parts) + 1):
            counts[parts[:i]] = counts.get(parts[:i], 0) + (2 if i < len(parts) else 1)
    for (name, kinds, _, _, data), parts in zip(entries, names):
        if not kinds[0] or data is None or not parts or counts.get(parts) != 1:
            continue
        written = _regular_bytes(os.path.join(target, *parts))
        if written is not None and written != data:
            raise Mismatch(f"extractall() of {what} wrote a file with other bytes than go() read")


# ---- the stdlib's reading of the same bytes ---------------------------------------

# Kinds whose data the stdlib's tarfile never reads, whatever size their
# header gives, where this module reads it all the same.
_NO_DATA_KINDS = (tarfile.LNKTYPE, tarfile.SYMTYPE, tarfile.CHRTYPE, tarfile.BLKTYPE, tarfile.DIRTYPE,
                  tarfile.FIFOTYPE)
_EXTENDED_KINDS = (tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK, tarfile.XHDTYPE, tarfile.SOLARIS_XHDTYPE)


def _extended_kinds(plain, member):
    """The kinds of the extended headers before a member's own header, or
    None when they cannot be read plainly, hold a GNU long name that goes on
    past its size (tarfile reads it to the end of its block), or hold two
    long names or two long links (tarfile keeps the first, this module, as
    GNU tar does, the last)."""
    kinds, at = set(), member.offset
    while at < member.offset_data - 512:
        block = plain[at:at + 512]
        try:
            size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        except ValueError:
            return None
        kind = block[156:157]
        padded = plain[at + 512:at + 512 + (size + 511) // 512 * 512]
        if kind in (b"L", b"K") and (len(padded.split(b"\0")[0]) > size or kind in kinds):
            return None
        kinds.add(kind)
        at += 512 + len(padded)
    return kinds


def comparable_members(plain):
    """tarfile's members of a plain tar stream, or None where its reading
    differs from this module's by design: it reads no data of links,
    directories and devices however large their size, takes a prefix from
    headers that have none, and lets a GNU long name before a pax header win.
    It also stops without a word at a header it cannot read (a mode that is
    no number in a pax header, which nothing else reads): only a reading that
    ends at the end of the archive counts. Volume labels, which name no file,
    are left out."""
    try:
        with tarfile.open(fileobj=io.BytesIO(plain), mode="r:", encoding="utf-8", errors="surrogateescape") as tar:
            members = tar.getmembers()
            stopped = tar.offset
    except (tarfile.TarError, ValueError, UnicodeError, OverflowError, EOFError):
        return None
    if plain[stopped:stopped + 512] not in (b"", bytes(512)):
        return None
    for m in members:
        if m.type in _NO_DATA_KINDS and m.size:
            return None
        header = plain[m.offset_data - 512:m.offset_data]
        if not m.issparse() and header[257:263] != b"ustar\0" and header[345:500].strip(b"\0") and \
                m.type not in tarfile.GNU_TYPES:
            return None
        kinds = _extended_kinds(plain, m)
        if kinds is None or (kinds & {b"L", b"K"} and kinds & {b"x", b"X"}):
            return None
    return [m for m in members if m.type != b"V"]


def _stem(name):
    return name.rstrip("/") or name


def _stdlib_name(name):
    """tarfile keeps the "./" this module's reader takes off the front."""
    return _stem(name[2:] if name.startswith("./") and len(name) > 2 else name)


def check_names(seen, source, what):
    """A whole walk names what the stdlib's tarfile names, in order, with
    the same link targets."""
    data, comp = source
    plain = decompress(data, comp)
    members = comparable_members(plain) if plain is not None else None
    if members is None:
        return
    ours = [(_stem(name), linkname if kinds[2] or kinds[3] else "") for name, kinds, linkname, _, _ in seen]
    theirs = [(_stdlib_name(m.name), m.linkname if m.issym() or m.islnk() else "") for m in members]
    if ours != theirs:
        raise Mismatch(f"the names of {what} disagree with the stdlib's reading of the same bytes")


def stdlib_refuses(data, comp):
    """Whether the stdlib's decompressor (a reader of raw frames for zstd)
    is sure the stream is damaged or cut short."""
    if comp == "zstd":
        if not data.startswith(b"\x28\xb5\x2f\xfd") or len(data) < 6:
            return True
        if data[4] != 0:
            return False  # a frame header the raw reader does not follow
        pos = 6
        while True:
            if pos + 3 > len(data):
                return True
            header = int.from_bytes(data[pos:pos + 3], "little")
            if (header >> 1) & 3 != 0:
                return False  # a compressed block: not the raw reader's to judge
            pos += 3 + (header >> 3)
            if pos > len(data):
                return True
            if header & 1:
                return False
    if not comp:
        return False
    try:
        stdlib_decode(data, comp)
    except ValueError:
        return True
    except MemoryError:
        pass
    return False


def _refused(data, comp, what):
    path = _state["path"] + "-changed"
    with open(path, "wb") as f:
        f.write(data)
    try:
        debarchive.TarFile(path, comp=comp).go(lambda member, data: None)
    except apt_pkg.Error:
        return
    raise Mismatch(f"{what} was read as a whole archive")


def check_damage(data, comp):
    """A stream the walk read whole, cut short, with a damaged byte of its
    compressed form, or with a damaged byte in a tar header, is an error."""
    rng = random.Random(zlib.crc32(data))
    cut = rng.randrange(1, len(data)) if len(data) > 1 else 0
    if comp:
        # The stdlib judges a changed stream only where it reads the whole one
        # as this module does: it takes the zero padding after a stream for a
        # stream cut short, so a cut in the padding tells nothing.
        if not stdlib_refuses(data, comp):
            if cut and stdlib_refuses(data[:cut], comp):
                _refused(data[:cut], comp, "a cut compressed stream")
            damaged = bytearray(data)
            damaged[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            if compressor_of(bytes(damaged)) == comp and stdlib_refuses(bytes(damaged), comp):
                _refused(bytes(damaged), comp, "a damaged compressed stream")
    else:
        # Every block before the first that is all zeros belongs to the
        # archive: a cut inside one of them is inside a header or inside data.
        end = next((at for at in range(0, len(data) - 511, 512) if data[at:at + 512] == bytes(512)), len(data))
        if cut % 512 and cut < end:
            _refused(data[:cut], comp, "a plain tar stream cut inside a block")
    plain = decompress(data, comp)
    members = comparable_members(plain) if plain is not None else None
    if members:
        at = rng.choice(members).offset + rng.choice([i for i in range(512) if not 148 <= i < 156])
        header = bytearray(plain)
        header[at] ^= 1 << rng.randrange(8)
        _refused(compress(bytes(header), comp), comp, "a tar stream with a damaged header")


def opened(path, how, kind):
    """An archive of that kind on the file: by path, by descriptor or by
    file object (the descriptor stays the caller's)."""
    if how == 0:
        return kind(path), None
    if how == 1:
        fd = os.open(path, os.O_RDONLY)
        try:
            return kind(fd), fd
        except BaseException:
            os.close(fd)
            raise
    f = open(path, "rb")
    try:
        return kind(f), f
    except BaseException:
        f.close()
        raise


def check_ar(path, how):
    archive, held = opened(path, how, debarchive.ArArchive)
    try:
        return _check_ar(archive, path)
    finally:
        del archive
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()


def _check_ar(archive, path):
    names = archive.getnames()
    members = archive.getmembers()
    if [m.name for m in members] != names:
        raise Mismatch("getmembers() and getnames() disagree")
    if [m.name for m in archive] != names:
        raise Mismatch("iterating the archive and getnames() disagree")
    datas = {}
    for member in members[:MAX_MEMBERS]:
        repr(member)
        member.mtime, member.uid, member.gid, member.mode, member.start
        name = member.name
        if name not in archive:
            raise Mismatch("a member's name is not in the archive")
        if archive.getmember(name).start != archive[name].start:
            raise Mismatch("getmember() and subscription find different members")
        try:
            data = archive.extractdata(name)
        except (apt_pkg.Error, MemoryError, ValueError):
            continue
        if archive.extractdata(name) != data:
            raise Mismatch("a member read twice gave different bytes")
        if len(data) != archive.getmember(name).size:
            raise Mismatch("extractdata() gave another length than the member's size")
        datas.setdefault(name, data)
    for member in members[:2]:
        target = _fresh_target()
        try:
            archive.extract(member.name, target)
        except (OSError, apt_pkg.Error, ValueError):
            check_confined(target, "ArArchive.extract()")
            check_undone(target, "ArArchive.extract()")
            continue
        check_confined(target, "ArArchive.extract()")
        parts = _components(member.name)
        written = _regular_bytes(os.path.join(target, *parts)) if parts else None
        if member.name in datas and written is not None and written != datas[member.name]:
            raise Mismatch("extract() wrote other bytes than extractdata() read")
    target = _fresh_target()
    try:
        archive.extractall(target)
    except (OSError, apt_pkg.Error, ValueError):
        check_confined(target, "ArArchive.extractall()")
        check_undone(target, "ArArchive.extractall()")
    else:
        check_confined(target, "ArArchive.extractall()")
    tar_outcome = stream_outcome = None
    if members and members[-1].size < 1 << 16:
        # The last member's bytes as a tar stream through a decompressor
        # the input picks, whatever the member holds.
        last = members[-1]
        comp = COMPRESSORS[(last.size + last.start) % len(COMPRESSORS)]
        try:
            tar = debarchive.TarFile(path, last.start, last.size, comp)
        except apt_pkg.Error as exc:
            stream_outcome = _shape(exc)
        else:
            stream_outcome = check_tar(tar, "a member read as a tar stream")
    for name in names:
        if name.endswith((".gz", ".xz", ".zst", ".bz2", ".lzma", ".tar")) and name.count(".tar") == 1:
            comp = COMPRESSOR_OF_EXTENSION.get(name.rsplit(".", 1)[-1], "")
            try:
                tar = archive.gettar(name, comp)
            except (apt_pkg.Error, LookupError) as exc:
                tar_outcome = _shape(exc)
                break
            tar_outcome = check_tar(tar, "a member's tar")
            break
    return datas, (min(len(names), 5), tar_outcome, stream_outcome)


def check_deb(path, datas, how):
    try:
        deb, held = opened(path, how, debarchive.DebFile)
    except (apt_pkg.Error, LookupError) as exc:
        return "refused", _shape(exc)
    try:
        return _check_deb(deb, datas)
    finally:
        del deb
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()


def _check_deb(deb, datas):
    if "debian-binary" in datas and deb.debian_binary != datas["debian-binary"]:
        raise Mismatch("debian_binary and extractdata('debian-binary') disagree")
    sources = {}
    for name, data in datas.items():
        for kind in ("control.tar", "data.tar"):
            extension = name[len(kind):].lstrip(".")
            if name.startswith(kind) and extension in COMPRESSOR_OF_EXTENSION:
                sources[kind] = (data, COMPRESSOR_OF_EXTENSION[extension or "tar"])
    return ("package", check_tar(deb.control, "the control archive", sources.get("control.tar")),
            check_tar(deb.data, "the data archive", sources.get("data.tar")))


COMPRESSOR_OF_EXTENSION = {"gz": "gzip", "xz": "xz", "zst": "zstd", "bz2": "bzip2", "lzma": "lzma", "tar": ""}
MAGIC = [(b"\x1f\x8b", "gzip"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"), (b"BZh", "bzip2"),
         (b"\x5d\x00\x00", "lzma")]


def compressor_of(data):
    for magic, name in MAGIC:
        if data.startswith(magic):
            return name
    return ""


def run(data):
    _reset_outside()
    path = _state["path"]
    with open(path, "wb") as f:
        f.write(data)
    try:
        if data.startswith(b"!<arch>\n"):
            how = len(data) % 3
            try:
                datas, outcome = check_ar(path, how)
            except apt_pkg.Error as exc:
                return "ar refused", _shape(exc)
            return outcome, check_deb(path, datas, how)
        comp = compressor_of(data)
        tar = debarchive.TarFile(path, comp=comp)
        outcome = check_tar(tar, "the tar stream", (data, comp))
        if outcome[0] == "done":
            check_damage(data, comp)
        return "tar", comp, outcome
    finally:
        _remove(os.path.join(_state["root"], "t"))


# ---- building archives ------------------------------------------------------------

NAMES = ["a", "b.txt", "d", "d/f", "d/e/g", "./x", "./", ".", "l", "l/f", "h", "d/../y", "../escape",
         "../sentinel/keep", "../../b/z", "../../../up", PROBE, PROBE + "/x", "/etc-like", "x/./y//z",
         "é-name", "\udcff-raw", "long/" + "n" * 120, "p" * 101, "d/" + "q" * 160, "dev", "fifo", "-"]
LINKS = ["a", "d", "d/f", ".", "..", "../sentinel", "../sentinel/keep", "d/..", "../../x", "/", PROBE, "l/f",
         "x/../../a", "d/e/../../..", "self", "", "n" * 120, "../t/a", "l", "h"]
KINDS = [tarfile.REGTYPE, tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE,
         tarfile.CHRTYPE, tarfile.BLKTYPE, tarfile.FIFOTYPE, tarfile.CONTTYPE, b"V", b"Z"]
MODES = [0o644, 0o755, 0o4755, 0o000, 0o777, 0o1777, 0o600, 0o111]
FORMATS = [tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT]
COMPRESSORS = ["gzip", "xz", "bzip2", "lzma", "zstd", ""]
EXTENSION = {"gzip": ".gz", "xz": ".xz", "bzip2": ".bz2", "lzma": ".lzma", "zstd": ".zst", "": ""}


def zstd_raw(data):
    """A zstd frame of raw (stored) blocks: the format without a compressor."""
    out = [b"\x28\xb5\x2f\xfd", b"\x00", bytes([7 << 3])]  # no size or checksum; a 128 KiB window
    chunks = [data[i:i + (1 << 17)] for i in range(0, len(data), 1 << 17)] or [b""]
    for i, chunk in enumerate(chunks):
        header = len(chunk) << 3 | (1 if i == len(chunks) - 1 else 0)
        out += [header.to_bytes(3, "little"), chunk]
    return b"".join(out)


def unzstd_raw(data):
    if not data.startswith(b"\x28\xb5\x2f\xfd") or len(data) < 6:
        raise ValueError("not a raw zstd frame")
    pos, out = 6, []
    while pos + 3 <= len(data):
        header = int.from_bytes(data[pos:pos + 3], "little")
        size = header >> 3
        if (header >> 1) & 3 != 0:
            raise ValueError("not a raw block")
        out.append(data[pos + 3:pos + 3 + size])
        pos += 3 + size
        if header & 1:
            break
    return b"".join(out)


def compress(data, comp):
    if comp == "gzip":
        return gzip.compress(data, compresslevel=1, mtime=0)
    if comp == "xz":
        return lzma.compress(data, preset=0)
    if comp == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE, preset=0)
    if comp == "bzip2":
        return bz2.compress(data, 1)
    if comp == "zstd":
        return zstd_raw(data)
    return data


def decompress(data, comp):
    """The plain bytes, or None when they cannot be had."""
    try:
        return stdlib_decode(data, comp)
    except (ValueError, MemoryError):
        return None


def stdlib_decode(data, comp):
    """The plain bytes; ValueError when the stdlib's decompressor refuses
    them, MemoryError when it cannot hold what they need."""
    try:
        if comp == "gzip":
            return gzip.decompress(data)
        if comp in ("xz", "lzma"):
            # The module's decoders read one format each, and take the
            # dictionary size of a .lzma header as it is, as FORMAT_ALONE
            # does (the format guessing of FORMAT_AUTO is pickier).
            return lzma.decompress(data, format=lzma.FORMAT_XZ if comp == "xz" else lzma.FORMAT_ALONE)
        if comp == "bzip2":
            return bz2.decompress(data)
        if comp == "zstd":
            return unzstd_raw(data)
    except (OSError, EOFError, ValueError, lzma.LZMAError, zlib.error) as exc:
        raise ValueError(str(exc)) from None
    return data


def tar_entry(c):
    name = c.pick(NAMES)
    if c.chance(15):
        name = name + "/" + c.pick(NAMES)
    info = tarfile.TarInfo(name)
    info.type = c.pick(KINDS)
    info.mode = c.pick(MODES)
    info.mtime = c.pick([0, 1600000000, 2**33 - 1, 1])
    info.uid = c.pick([0, 0, 1000, 65534, 2**21 - 1])
    info.gid = c.pick([0, 0, 100, 65534])
    data = None
    if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
        info.linkname = c.pick(LINKS)
    elif info.type in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = c.pick([(1, 3), (1, 5), (4095, 1048575), (0, 0), (8, 0)])
    elif info.type in (tarfile.REGTYPE, tarfile.CONTTYPE):
        data = c.take(c.below(40)) * c.pick([1, 1, 2, 37])
    return info, data


def sparse_runs(c):
    """(offset, size) runs of a sparse file, in order and apart, its real
    size and the stored data."""
    runs, at = [], 0
    for _ in range(c.below(7)):
        at += c.below(3000)
        size = c.below(700)
        runs.append((at, size))
        at += size
    real = at + c.pick([0, 1, 4096])
    data = c.take(sum(size for _, size in runs)).ljust(sum(size for _, size in runs), b"s")
    return runs, real, data


def _octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def gnu_sparse_blocks(c):
    """An old GNU sparse entry, written raw: its header with the first four
    runs, extension blocks with the rest, and the stored data."""
    runs, real, data = sparse_runs(c)
    info = tarfile.TarInfo(c.pick(["sp", "d/sp", "./sp"]))
    info.size = len(data)
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    header[156:157] = b"S"
    blocks, pairs = [header], runs
    first, pairs = pairs[:4], pairs[4:]
    for i, (offset, size) in enumerate(first):
        header[386 + 24 * i:410 + 24 * i] = _octal(offset, 12) + _octal(size, 12)
    header[483:495] = _octal(real, 12)
    while pairs:
        block = bytearray(512)
        for i, (offset, size) in enumerate(pairs[:21]):
            block[24 * i:24 * i + 24] = _octal(offset, 12) + _octal(size, 12)
        pairs = pairs[21:]
        blocks[-1][482 if len(blocks) == 1 else 504] = 1
        blocks.append(block)
    header[148:156] = checksum(bytes(header))
    return b"".join(bytes(b) for b in blocks) + data + bytes(-len(data) % 512)


def add_pax_sparse(c, tar):
    """A pax 1.0 sparse entry: its map at the start of its data."""
    runs, real, data = sparse_runs(c)
    name = c.pick(["sp", "d/sp"])
    text = ("%d\n" % len(runs) + "".join("%d\n%d\n" % run for run in runs)).encode()
    body = text + bytes(-len(text) % 512) + data
    info = tarfile.TarInfo(f"GNUSparseFile.0/{name}")
    info.size = len(body)
    info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": name,
                        "GNU.sparse.realsize": str(real)}
    tar.addfile(info, io.BytesIO(body))


def tar_stream(c):
    fmt = c.pick(FORMATS)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape") as tar:
        for _ in range(c.below(6)):
            info, data = tar_entry(c)
            if data is not None:
                info.size = len(data)
            try:
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
            except ValueError:  # a field the chosen format cannot hold
                continue
        if c.chance(15):
            raw = gnu_sparse_blocks(c)
            buffer.write(raw)
            tar.offset += len(raw)
        if fmt == tarfile.PAX_FORMAT and c.chance(15):
            add_pax_sparse(c, tar)
    return buffer.getvalue()


def ar_header(name, size, mode=0o100644, mtime=1700000000, uid=0, gid=0):
    fields = [(name, 16), (str(mtime).encode(), 12), (str(uid).encode(), 6), (str(gid).encode(), 6),
              (oct(mode)[2:].encode(), 8), (str(size).encode(), 10)]
    return b"".join(text[:width].ljust(width) for text, width in fields) + b"`\n"


def ar_archive(members):
    out = [b"!<arch>\n"]
    for name, data in members:
        out += [ar_header(name, len(data)), data]
        if len(data) % 2:
            out.append(b"\n")
    return b"".join(out)


def build(c):
    """A package, a plain ar archive or a tar stream, drawn from c."""
    kind = c.below(10)
    if kind >= 6:
        comp = c.pick(COMPRESSORS)
        return compress(tar_stream(c), comp)
    if kind >= 5:
        members = [(c.pick([b"a", b"b/", b"../x", b"/abs", b"d/f", b"#1/8", b"//", b"c" * 16]),
                    c.take(c.below(20))) for _ in range(c.below(4))]
        return ar_archive(members)
    control_comp, data_comp = c.pick(COMPRESSORS), c.pick(COMPRESSORS)
    control = tarfile.TarInfo("./control")
    text = b"Package: fuzz\nVersion: 1.0\nArchitecture: all\nDescription: x\n"
    control.size = len(text)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(control, io.BytesIO(text))
    members = [(b"debian-binary", c.pick([b"2.0\n", b"2.0\n", b"3.0\n", b"", b"2.0"])),
               (b"control.tar" + EXTENSION[control_comp].encode(), compress(buffer.getvalue(), control_comp)),
               (b"data.tar" + EXTENSION[data_comp].encode(), compress(tar_stream(c), data_comp))]
    roll = c.below(10)
    if roll == 0:
        members.reverse()
    elif roll == 1:
        del members[c.below(3)]
    elif roll == 2:
        members.insert(c.below(4), (b"_extra", c.take(7)))
    elif roll == 3:
        members[1], members[2] = (members[1][0] + b"/", members[1][1]), (members[2][0] + b"/", members[2][1])
    return ar_archive(members)


def generate(rng):
    return build(Choices(rng.randbytes(rng.randrange(16, 200))))


# ---- structured mutation ----------------------------------------------------------


def ar_members(data):
    """(header offset, data offset, size) of each member an ar archive
    plainly holds, as far as its headers read."""
    found, pos = [], 8
    while pos + 60 <= len(data):
        try:
            size = int(data[pos + 48:pos + 58].strip() or b"0")
        except ValueError:
            break
        if size < 0:
            break
        found.append((pos, pos + 60, size))
        pos += 60 + size + (size & 1)
    return found


def tar_headers(data):
    """Offsets of the header blocks a plain tar stream holds."""
    found, pos = [], 0
    while pos + 512 <= len(data) and len(found) < 32:
        block = data[pos:pos + 512]
        if block == bytes(512):
            break
        found.append(pos)
        try:
            size = max(0, int(block[124:136].strip(b" \0") or b"0", 8))
        except ValueError:
            size = 0
        pos += 512 + (size + 511) // 512 * 512
    return found


def checksum(block):
    block = block[:148] + b" " * 8 + block[156:]
    return b"%06o\0 " % sum(block)


FIELDS = {"name": (0, 100), "mode": (100, 8), "uid": (108, 8), "size": (124, 12), "mtime": (136, 12),
          "chksum": (148, 8), "type": (156, 1), "linkname": (157, 100), "magic": (257, 8),
          "devmajor": (329, 8), "devminor": (337, 8), "prefix": (345, 155)}
FIELD_VALUES = {
    "size": [b"0", b"1", b"777", b"77777777777", b"777777777777", b"\x80\0\0\0\0\0\0\0\0\0\0\x01",
             b"\xff" * 12, b"-1", b"12x", b"", b"00000001000\0", b"\x80" + b"\0" * 3 + b"\x7f" + b"\xff" * 7],
    "type": [b"0", b"1", b"2", b"3", b"4", b"5", b"6", b"7", b"L", b"K", b"x", b"g", b"S", b"D", b"\0", b"?"],
    "name": [n.encode("utf-8", "surrogateescape") for n in NAMES] + [b"", b"\0a", b"a" * 100],
    "linkname": [n.encode() for n in LINKS] + [b"a" * 100],
    "magic": [b"ustar\x0000", b"ustar  \0", b"\0" * 8, b"ustaR"],
    "prefix": [b"", b"..", b"/", b"d", b"p" * 155],
}


def mutate_tar(rng, plain):
    headers = tar_headers(plain)
    if not headers:
        return plain
    b = bytearray(plain)
    at = rng.choice(headers)
    field = rng.choice(list(FIELDS))
    offset, width = FIELDS[field]
    if field in FIELD_VALUES:
        value = rng.choice(FIELD_VALUES[field])
    elif field in ("mode", "uid", "mtime", "devmajor", "devminor"):
        value = rng.choice([b"7777777", b"0", b"99", b"\xff" * 8, b"-7", b"1000000"])
    else:
        value = bytes(rng.randrange(256) for _ in range(width))
    b[at + offset:at + offset + width] = value[:width].ljust(width, b"\0")
    if field != "chksum" and rng.random() < 0.8:
        b[at + 148:at + 156] = checksum(bytes(b[at:at + 512]))
    if rng.random() < 0.1:  # a header block twice
        b[at:at] = b[at:at + 512]
    if rng.random() < 0.15:
        del b[rng.randrange(len(b) + 1):]
    return bytes(b)


def mutate(rng, data):
    if data.startswith(b"!<arch>\n"):
        members = ar_members(data)
        if not members:
            return data
        head, start, size = rng.choice(members)
        name = data[head:head + 16].strip().rstrip(b"/")
        comp = COMPRESSOR_OF_EXTENSION.get(name.rsplit(b".", 1)[-1].decode("latin-1"), None)
        if b".tar" in name and comp is not None and rng.random() < 0.7:
            plain = decompress(data[start:start + size], comp)
            if plain is not None:
                body = compress(mutate_tar(rng, plain), comp)
                new_size = len(body) if rng.random() < 0.9 else rng.choice([0, len(body) + 1, 10**9, 2**31])
                header = data[head:head + 48] + str(new_size).encode().ljust(10)[:10] + data[head + 58:head + 60]
                end = start + size + (size & 1)
                return data[:head] + header + body + (b"\n" if len(body) & 1 else b"") + data[end:]
        roll = rng.random()
        b = bytearray(data)
        if roll < 0.4:
            value = rng.choice([b"0", b"1", b"9999999999", b"-1", b"4294967296", b"12 34", b"", b"2147483648"])
            b[head + 48:head + 58] = value.ljust(10)[:10]
        elif roll < 0.7:
            value = rng.choice([b"debian-binary", b"control.tar.gz", b"data.tar.xz", b"data.tar.zst/",
                                b"#1/20", b"#1/4", b"/", b"//", b"/0", b"../x", b"a/b", b"\0", b"data.tar"])
            b[head:head + 16] = value.ljust(16)[:16]
        elif roll < 0.8:
            b[head + 58:head + 60] = rng.choice([b"`\n", b"\0\0", b"``"])
        elif roll < 0.9:
            field = rng.choice([(16, 12), (28, 6), (34, 6), (40, 8)])
            b[head + field[0]:head + sum(field)] = rng.choice(
                [b"0", b"7777777", b"99999999999", b"x", b"-5"]).ljust(field[1])[:field[1]]
        else:
            del b[rng.randrange(len(b) + 1):]
        return bytes(b)
    comp = compressor_of(data)
    plain = decompress(data, comp)
    if plain is None:
        return data
    return compress(mutate_tar(rng, plain), comp)


def describe(data):
    kind = "DebFile" if data.startswith(b"!<arch>\n") else "TarFile"
    comp = "" if kind == "DebFile" else f", comp={compressor_of(data)!r}"
    return (f"import apt_pkg, debarchive\napt_pkg.init()\n"
            f"open('/tmp/a', 'wb').write({data!r})\n"
            f"a = debarchive.{kind}('/tmp/a'{comp})\n"
            + ("a.data.extractall('/tmp/out')\n" if kind == "DebFile" else "a.extractall('/tmp/out')\n"))


TARGET = Target(run=run, setup=setup, generate=generate, mutate=mutate, max_len=1 << 16, describe=describe,
                expected=(ValueError, TypeError, LookupError, OSError, apt_pkg.Error, MemoryError))
