"""Fixtures of the interface speed-ups' tests: the module, the stand-in
package and small interface hierarchies and registries built fresh per test."""

import pytest


@pytest.fixture(scope="session")
def speedups():
    from vesk.interface import _vesk_speedups
    return _vesk_speedups


@pytest.fixture(scope="session")
def vi():
    import vesk.interface
    return vesk.interface


@pytest.fixture(scope="session")
def declarations():
    from vesk.interface import declarations
    return declarations


@pytest.fixture
def ifaces(vi):
    """IBase <- IDerived, and an unrelated IOther, all in module 'tests'."""
    base = vi.InterfaceClass("IBase", __module__="tests")
    derived = vi.InterfaceClass("IDerived", (base,), __module__="tests")
    other = vi.InterfaceClass("IOther", __module__="tests")
    return base, derived, other


@pytest.fixture
def hooks(speedups):
    """The module's adapter_hooks, emptied again after the test."""
    saved = list(speedups.adapter_hooks)
    yield speedups.adapter_hooks
    speedups.adapter_hooks[:] = saved


@pytest.fixture
def registry():
    from vesk.interface.adapter import AdapterRegistry
    return AdapterRegistry()


@pytest.fixture
def verifying_registries():
    """A verifying registry over two base registries: (registry, base1, base2)."""
    from vesk.interface.adapter import AdapterRegistry, VerifyingAdapterRegistry
    first, second = AdapterRegistry(), AdapterRegistry()
    return VerifyingAdapterRegistry((first, second)), first, second
