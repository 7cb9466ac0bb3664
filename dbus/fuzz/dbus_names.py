"""The name and path checks (validate_*) and the message header setters
they guard, against libdbus's own checks: a name we take that libdbus
refuses would reach an assertion inside libdbus."""

import _relaycore as r
from dbus.exceptions import DBusException

from fuzz import Mismatch, Target
import _dbusgen as gen

COVERAGE_GUIDED = True
_lib = None

CHECKS = [
    (r.validate_object_path, "dbus_validate_path"),
    (r.validate_interface_name, "dbus_validate_interface"),
    (r.validate_error_name, "dbus_validate_error_name"),
    (r.validate_member_name, "dbus_validate_member"),
    (r.validate_bus_name, "dbus_validate_bus_name"),
]


def run(data):
    global _lib
    if _lib is None:
        _lib = gen.LibDBus()
    text = data.decode("utf-8", "replace").replace("\0", "")
    verdicts = []
    for ours, theirs in CHECKS:
        try:
            ours(text)
            accepted = True
        except ValueError:
            accepted = False
        # Stricter than libdbus is the binding's own rule; laxer would let a
        # name through to an assertion inside libdbus.
        if accepted and not _lib.check(theirs, text):
            raise Mismatch(f"{ours.__name__} takes what libdbus's {theirs} refuses")
        verdicts.append(accepted)
    for unique, known in ((True, False), (False, True), (False, False)):
        try:
            r.validate_bus_name(text, allow_unique=unique, allow_well_known=known)
        except ValueError:
            pass
    m = r.SignalMessage("/", "a.b", "M")
    for setter in (m.set_path, m.set_interface, m.set_member, m.set_destination, m.set_sender,
                   m.set_error_name):
        try:
            setter(text)
        except (TypeError, ValueError, DBusException):
            pass
    return tuple(verdicts)


def generate(rng):
    parts = [rng.choice(["org", "a", "_x", "1b", "ex-ample", "Foo", "", "é", "x" * 120])
             for _ in range(rng.randint(1, 4))]
    sep = rng.choice([".", "/", ":", ".", "/"])
    text = sep.join(parts)
    if rng.random() < 0.3:
        text = rng.choice(["/", ":", ".", ":1."]) + text
    return text.encode()


def describe(data):
    text = data.decode("utf-8", "replace").replace("\0", "")
    return f"import _relaycore as r\nfor f in (r.validate_object_path, r.validate_bus_name):\n    f({text!r})"


TARGET = Target(run=run, generate=generate, describe=describe, max_len=1024, generate_share=0.5,
                expected=(TypeError, ValueError))
