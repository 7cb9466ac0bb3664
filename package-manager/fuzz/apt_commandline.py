"""parse_commandline: an option table and an argument vector. The input is
the table (one option a line: short, long, configuration name, type) then a
blank line, then the arguments (one a line, the program name first)."""

import apt_pkg
from fuzz import Target
import _apt

TYPES = ["HasArg", "IntLevel", "Boolean", "InvBoolean", "ConfigFile", "ArbItem", "", "hasarg", "x"]


def parse(data):
    text = data.decode("utf-8", "replace")
    table, _, rest = text.partition("\n\n")
    options = []
    for line in table.split("\n"):
        if not line:
            continue
        parts = line.split(",")
        short = parts[0][:1] or "\0"
        long_name = parts[1] if len(parts) > 1 and parts[1] != "-" else None
        name = parts[2] if len(parts) > 2 else "Opt"
        option = (short, long_name, name) + ((parts[3],) if len(parts) > 3 else ())
        options.append(option)
    return options, rest.split("\n")


def run(data):
    options, argv = parse(data)
    cnf = apt_pkg.Configuration()
    # Options that read a configuration file name one the worker cannot
    # read: each is a path in the input, not a parser question.
    options = [o for o in options if len(o) < 4 or o[3].lower() != "configfile"]
    rest = apt_pkg.parse_commandline(cnf, options, argv)
    cnf.keys()
    return min(len(rest), 4), min(len(options), 4)


def generate(rng):
    table = []
    for i in range(rng.randint(0, 6)):
        short = rng.choice("abcqvh-?:") if rng.random() < 0.8 else ""
        long_name = rng.choice(["quiet", "config", "target-release", "no-x", "h", "-", "a=b", ""])
        table.append(f"{short},{long_name},Opt::{i},{rng.choice(TYPES)}")
    argv = ["prog"] + [rng.choice(["-q", "-qq", "--quiet", "--quiet=5", "--no-quiet", "-a", "x", "--",
                                   "-o", "Foo::Bar=baz", "--config=1", "-c", "=", "--target-release", "-",
                                   "--a=b=c", "-o=x", "-abc"]) for _ in range(rng.randint(0, 8))]
    return ("\n".join(table) + "\n\n" + "\n".join(argv)).encode()


def describe(data):
    options, argv = parse(data)
    return (f"import apt_pkg\napt_pkg.init()\ncnf = apt_pkg.Configuration()\n"
            f"apt_pkg.parse_commandline(cnf, {options!r}, {argv!r})")


TARGET = Target(run=run, setup=_apt.setup, generate=generate, max_len=1 << 14, describe=describe,
                expected=(ValueError, TypeError, apt_pkg.Error))
