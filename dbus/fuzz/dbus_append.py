"""Message.append of random type trees with matching and mismatched values,
the body read back with get_args_list and compared; and append without a
signature, which guesses one from the values.

The input is a signature line ('?' for a guessed one) and then the bytes the
values are drawn from (see _dbusgen, whose tables give saved cases their
meaning: grow them at their ends only)."""

import _relaycore as r
from dbus.exceptions import DBusException

from fuzz import Mismatch, Target
import _dbusgen as gen

COVERAGE_GUIDED = True


def split(data):
    line, _, rest = data.partition(b"\n")
    return line.decode("utf-8", "replace"), rest


def build(data):
    signature, rest = split(data)
    values = gen.Values(rest)
    if signature == "?":
        trees = None
        args = [values.any_value(0) for _ in range(1 + values.c.below(4))]
    else:
        trees = gen.parse(signature)
        if trees is None:
            args = [values.any_value(0) for _ in range(values.c.below(3))]
        else:
            args = [values.for_tree(t) for t in trees]
    return signature, trees, args, values.mismatched


def run(data):
    signature, trees, args, mismatched = build(data)
    m = r.MethodCallMessage(None, "/", None, "M")
    if signature == "?":
        guessed = r.Message.guess_signature(*args)
        m.append(*args)
        if m.get_signature() != guessed:
            raise Mismatch("append wrote another signature than guess_signature gave")
    else:
        m.append(*args, signature=signature)
        if trees is None:
            raise Mismatch("append took an invalid signature")
        if m.get_signature() != signature:
            raise Mismatch("the message's signature is not the one given")
    back = m.get_args_list()
    m.get_args_list(byte_arrays=True)
    if not mismatched:
        types = trees if trees is not None else [None] * len(args)
        if len(back) != len(args):
            raise Mismatch("another number of values was read back")
        for tree, written, read in zip(types, args, back):
            if gen.plain(written, tree) != gen.plain(read, tree):
                raise Mismatch("a value read back differs from the one appended")
        # What was read back appends again to the same body.
        again = r.MethodCallMessage(None, "/", None, "M")
        again.append(*back, signature=m.get_signature())
        if [gen.plain(v) for v in again.get_args_list()] != [gen.plain(v) for v in back]:
            raise Mismatch("values read back do not append to the same body")
    return "appended", len(signature)


def generate(rng):
    if rng.random() < 0.15:
        head = "?"
    else:
        head = "".join(gen.random_signature(rng) for _ in range(rng.randint(1, 3)))
    return head.encode() + b"\n" + bytes(rng.randrange(256) for _ in range(rng.randint(4, 64)))


def describe(data):
    signature, _, args, _ = build(data)
    sig = "" if signature == "?" else f", signature={signature!r}"
    return ("import _relaycore as r\nm = r.MethodCallMessage(None, '/', None, 'M')\n"
            f"m.append({', '.join(gen.render(a) for a in args)}{sig})\nprint(m.get_args_list())")


# Appending iterates containers and looks dict values up by key on whatever
# object stands at a container's place, and those protocols' own errors
# (a list's IndexError, a mapping's KeyError) fail the append as they are;
# a value libdbus refuses (a descriptor it cannot duplicate) is MemoryError.
TARGET = Target(run=run, generate=generate, describe=describe, max_len=1 << 16, generate_share=0.5,
                expected=(TypeError, ValueError, OverflowError, IndexError, KeyError, MemoryError,
                          DBusException))
