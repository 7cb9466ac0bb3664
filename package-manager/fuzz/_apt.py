"""What the apt_pkg drivers share: the private apt root every fuzz process
reads the machine's data through, and generators of dependency fields,
versions and control-file stanzas."""

import os

import apt_pkg
from fuzz import scratch_dir, scratch_path

_ready = False


def setup():
    """apt_pkg initialised over a private root (nothing of the machine's
    package state can change), once per fork server."""
    global _ready
    if _ready:
        return
    from apt_private_root import write_private_root
    root = scratch_dir("aptroot")
    os.environ["APT_CONFIG"] = str(write_private_root(root))
    apt_pkg.init()
    _ready = True


def scratch_file(name):
    return scratch_path(f"apt-{name}")


NAMES = ["a", "libc6", "python3:any", "gcc-12:native", "x11-common", "lib+plus.0", "b", "zlib1g:amd64",
         "debhelper-compat", "a-b.c+d", "pkg:i386", "c"]
RELATIONS = ["<<", "<=", "=", ">=", ">>", "<", ">", "!=", "=>", "=<"]
VERSIONS = ["1.0", "1:2.3-4", "2.6.10~rc1", "0", "1.0+dfsg-1~bpo12+1", "7.6p2-4", "1.2.3-1ubuntu1",
            "10:0", "1.0-", "-1", "a", "1.0~~", "0:0-0", "9999999999999999999", "1.0.0.0.0.0"]
ARCHES = ["amd64", "!i386", "any", "linux-any", "!hurd-any", "armhf", "any-amd64", "kfreebsd-i386"]
PROFILES = ["nocheck", "!nocheck", "stage1", "!stage1", "cross", "pkg.foo.bar", "!nodoc"]


def version(rng):
    if rng.random() < 0.7:
        return rng.choice(VERSIONS)
    parts = []
    if rng.random() < 0.3:
        parts.append(f"{rng.randrange(20)}:")
    parts.append(".".join(str(rng.randrange(30)) for _ in range(rng.randint(1, 4))))
    if rng.random() < 0.3:
        parts.append(rng.choice(["~", "+", "~~", "+b", "a", "-"]) + rng.choice(["rc1", "dfsg", "1", "", "z"]))
    if rng.random() < 0.5:
        parts.append(f"-{rng.randrange(10)}")
    return "".join(parts)


def dependency(rng, source):
    out = rng.choice(NAMES)
    if rng.random() < 0.6:
        out += f" ({rng.choice(RELATIONS)} {version(rng)})"
    if source and rng.random() < 0.4:
        out += " [" + " ".join(rng.choice(ARCHES) for _ in range(rng.randint(1, 3))) + "]"
    if source and rng.random() < 0.4:
        for _ in range(rng.randint(1, 2)):
            out += " <" + " ".join(rng.choice(PROFILES) for _ in range(rng.randint(1, 3))) + ">"
    return out


def depends_field(rng, source=False):
    groups = []
    for _ in range(rng.randint(1, 6)):
        group = [dependency(rng, source) for _ in range(rng.randint(1, 3))]
        groups.append(" | ".join(group))
    sep = rng.choice([", ", ",", " , ", ",\n "])
    return sep.join(groups)


FIELDS = ["Package", "Version", "Architecture", "Depends", "Pre-Depends", "Description", "Source",
          "Status", "Maintainer", "Installed-Size", "Conffiles", "Multi-Arch", "Essential",
          "Build-Depends", "Provides", "Tag", "Filename", "SHA256", "X-Custom"]


def field_value(rng, name):
    if name in ("Depends", "Pre-Depends", "Provides"):
        return depends_field(rng)
    if name == "Build-Depends":
        return depends_field(rng, source=True)
    if name == "Version":
        return version(rng)
    if name == "Description":
        lines = ["short text"] + [rng.choice([" long line", " .", "  indented more", "\tTab", " "])
                                  for _ in range(rng.randint(0, 4))]
        return "\n".join(lines)
    if name == "Conffiles":
        return "\n /etc/a.conf 0123456789abcdef0123456789abcdef"
    if name == "Essential":
        return rng.choice(["yes", "no", "YES", ""])
    return rng.choice(["install ok installed", "a", "1234", "x y z", "", "é", "foreign", "all"])


def stanza(rng):
    names = rng.sample(FIELDS, rng.randint(1, 8))
    if "Package" not in names and rng.random() < 0.8:
        names.insert(0, "Package")
    sep = rng.choice([": ", ":", ":  ", ":\t"])
    return "".join(f"{n}{sep}{field_value(rng, n)}\n" for n in names)


def tag_text(rng):
    """A Packages or status file: stanzas between blank lines."""
    count = rng.randint(1, 4)
    gap = rng.choice(["\n", "\n\n", "\n \n", "\r\n", "\n# comment\n"])
    return gap.join(stanza(rng) for _ in range(count)).encode()


def mutate_stanzas(rng, data):
    """Edits that keep a stanza's shape: fields doubled, dropped, moved,
    folded onto continuation lines, colons and blank lines moved."""
    lines = data.split(b"\n")
    if not lines:
        return data
    i = rng.randrange(len(lines))
    roll = rng.random()
    if roll < 0.2:
        lines.insert(rng.randrange(len(lines) + 1), lines[i])
    elif roll < 0.35:
        del lines[i]
    elif roll < 0.5:
        lines.insert(i, b" " + lines[i])
    elif roll < 0.6:
        lines[i] = lines[i].replace(b":", b"", 1)
    elif roll < 0.7:
        lines.insert(i, b"")
    elif roll < 0.8:
        lines[i] = lines[i] + b"\r"
    elif roll < 0.9:
        j = rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
    else:
        lines.insert(i, rng.choice(FIELDS).encode() + b":" + b" x" * rng.choice((1, 100, 5000)))
    return b"\n".join(lines)
