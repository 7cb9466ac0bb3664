"""Adapter registries whose lookup objects sit on the native caches.

The uncached look-ups record every call in `uncached`, so that a caller can
see which answers the native caches saved.
"""

import itertools

from vesk.interface import _vesk_speedups


class _UncachedLookups:
    def __init__(self, registry):
        self._registry = registry
        self.uncached = []

    def _candidates(self, required):
        orders = [getattr(spec, "__sro__", (spec,)) for spec in required]
        return itertools.product(*orders)

    def _uncached_lookup(self, required, provided, *name):
        self.uncached.append(("lookup", required, provided, *name))
        name = name[0] if name else ""
        for registry in self._registry.ro:
            for combination in self._candidates(required):
                value = registry._adapters.get((combination, provided, name))
                if value is not None:
                    return value
        return None

    def _uncached_lookupAll(self, required, provided):
        self.uncached.append(("lookupAll", required, provided))
        found = {}
        for registry in reversed(self._registry.ro):
            for (combination, registered, name), value in registry._adapters.items():
                if registered == provided and combination in set(self._candidates(required)):
                    found[name] = value
        return tuple(sorted(found.items()))

    def _uncached_subscriptions(self, required, provided):
        self.uncached.append(("subscriptions", required, provided))
        found = []
        for registry in reversed(self._registry.ro):
            for combination in self._candidates(required):
                found.extend(registry._subscribers.get((combination, provided), ()))
        return found


class AdapterLookup(_UncachedLookups, _vesk_speedups.LookupBase):
    """Cached look-ups that drop every answer on changed()."""


class VerifyingAdapterLookup(_UncachedLookups, _vesk_speedups.VerifyingBase):
    """Cached look-ups that also notice a base registry's new generation."""

    def __init__(self, registry):
        super().__init__(registry)
        self.changed_calls = []

    def changed(self, originally_changed):
        self.changed_calls.append(originally_changed)
        super().changed(originally_changed)


class AdapterRegistry:
    """Registrations by (required, provided, name), over optional base registries."""

    LookupClass = AdapterLookup

    def __init__(self, bases=()):
        self._adapters = {}
        self._subscribers = {}
        self._generation = 1
        self.__bases__ = tuple(bases)
        self.ro = [self]
        for base in bases:
            self.ro.extend(r for r in base.ro if r not in self.ro)
        self._v_lookup = self.LookupClass(self)
        for method in ("lookup", "lookup1", "queryAdapter", "adapter_hook", "lookupAll",
                       "subscriptions"):
            setattr(self, method, getattr(self._v_lookup, method))

    def register(self, required, provided, name, value):
        self._adapters[(tuple(required), provided, name)] = value
        self.changed(self)

    def subscribe(self, required, provided, value):
        self._subscribers.setdefault((tuple(required), provided), []).append(value)
        self.changed(self)

    def changed(self, originally_changed):
        self._generation += 1
        self._v_lookup.changed(originally_changed)


class VerifyingAdapterRegistry(AdapterRegistry):
    """A registry that notices changes of its bases without being told."""

    LookupClass = VerifyingAdapterLookup
