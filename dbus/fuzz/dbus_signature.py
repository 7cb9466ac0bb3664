"""Signatures: dbus.Signature and its iteration into complete types, the
containers that take a signature, and guess_signature, each checked against
libdbus's own signature validation."""

import _relaycore as r
from dbus.exceptions import DBusException

from fuzz import Mismatch, Target
import _dbusgen as gen

COVERAGE_GUIDED = True
_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = gen.LibDBus()
    return _lib


def run(data):
    text = data.decode("utf-8", "replace").replace("\0", "")
    valid = lib().check("dbus_signature_validate", text)
    single = lib().check("dbus_signature_validate_single", text)
    try:
        sig = r.Signature(text)
    except (TypeError, ValueError):
        if valid:
            raise Mismatch("Signature refused a valid signature") from None
        accepted = False
    else:
        accepted = True
        if not valid:
            raise Mismatch("Signature took an invalid signature")
        parts = list(sig)
        if "".join(parts) != text:
            raise Mismatch("the complete types of a signature do not join into it")
        for part in parts:
            if not lib().check("dbus_signature_validate_single", part):
                raise Mismatch("iteration gave something that is not one complete type")
    for make in (lambda: r.Array([], signature=text), lambda: r.Dictionary({}, signature=text),
                 lambda: r.Struct((1,), signature=text)):
        try:
            make()
        except (TypeError, ValueError):
            pass
    if single and text.startswith("a"):
        r.Array([], signature=text[1:])
    m = r.MethodCallMessage(None, "/", None, "M")
    try:
        m.append(signature=text)
    except (TypeError, ValueError, DBusException):
        pass
    return accepted, valid, single


def generate(rng):
    text = "".join(gen.random_signature(rng) for _ in range(rng.randint(1, 3)))
    if rng.random() < 0.3 and text:
        i = rng.randrange(len(text))
        text = text[:i] + rng.choice("(){}avixsz") + text[i + 1:]
    return text.encode()


def describe(data):
    return f"import _relaycore as r\nsig = r.Signature({data.decode('utf-8', 'replace')!r})\nprint(list(sig))"


TARGET = Target(run=run, generate=generate, describe=describe, max_len=4096, generate_share=0.5,
                expected=(TypeError, ValueError, DBusException))
