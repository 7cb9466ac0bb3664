"""The module when memory runs out: the allocation-failure sweep fails each
allocation of a path in turn, in fresh interpreters, and every run must end
in MemoryError or go on, never in SystemError, a crash or a wrong exception."""

from allocfail import Sweep


def test_import_fails_with_memory_error(sweep_allocations, declared_sweeps):
    # libdbus's data-slot allocators fail without an exception of their own.
    result = sweep_allocations(declared_sweeps["dbus-import"])
    assert not result.findings, result.describe(result.findings)


# Values whose level (and a Struct's signature) live in the registry, dropped
# while an allocation fails; new values made after them take the same
# addresses, and must not inherit what the dropped ones had.
DROPPED_VALUES = Sweep("dbus-registry-dealloc", prepare="""
    import _relaycore as r
    kept = r.String("kept", variant_level=1)
    PAIR = r.Signature("is")

    def marked():
        return [r.String("text", variant_level=3), r.ObjectPath("/a", variant_level=3),
                r.Struct((1, "a"), signature=PAIR, variant_level=3),
                r.Dictionary({r.String("key", variant_level=2): r.Int32(70000, variant_level=2)})]

    def plain():
        return [r.String("text"), r.ObjectPath("/a"), r.Struct((1, "a")), r.String("key"),
                r.Int32(70000)]
""", body="""
    values = marked()
    del values
    fresh = [value for _ in range(4) for value in plain()]
    inherited = [v for v in fresh if v.variant_level or getattr(v, "signature", None) is not None]
    assert not inherited, inherited
""")


def test_deallocation_under_allocation_failure_forgets_the_entry(sweep_allocations):
    # Reporting the failed key as unraisable handed the dying object to the
    # hook, which resurrected it: it was freed twice.
    result = sweep_allocations(DROPPED_VALUES)
    assert not result.findings, result.describe(result.findings)
    assert set(result.tally()) <= {"memory-error", "clean"}, result.tally()


# Every place a signature is checked: the Signature type, the containers'
# element signatures, an append's signature, a signature value and a variant.
SIGNATURES = Sweep("dbus-signature-checks", prepare="import _relaycore as r", body="""
    r.Signature("a{sv}(ii)")
    r.Array([], signature="(is)")
    r.Dictionary({}, signature="sv")
    message = r.SignalMessage("/a", "org.example.A", "Changed")
    message.append({"key": r.Int32(1)}, "a{s(ii)}", signature="a{sv}g")
""")


def test_signature_checks_out_of_memory_raise_memory_error(sweep_allocations):
    # libdbus's check says "invalid" when it runs out of memory: that was
    # ValueError "Corrupt type signature".
    result = sweep_allocations(SIGNATURES)
    assert not result.findings, result.describe(result.findings)
    assert set(result.tally()) <= {"memory-error", "clean"}, [
        (o.n, o.detail) for o in result.outcomes if o.kind == "exception"]
