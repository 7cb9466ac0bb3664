"""The paths the allocation-failure sweep runs for the interface speed-ups
(./run alloc-sweep interface)."""

from allocfail import Sweep

DECLARED = """
import vesk.interface._vesk_speedups
from vesk.interface import InterfaceClass, adapter_hooks, implementer, providedBy
from vesk.interface.adapter import AdapterRegistry, VerifyingAdapterRegistry
"""

SWEEPS = [
    Sweep("interface-import", prepare="import vesk.interface", body="import vesk.interface._vesk_speedups"),
    Sweep("interface-lookup", prepare=DECLARED, body="""
        IAnimal = InterfaceClass("IAnimal", __module__="sweep")
        IDog = InterfaceClass("IDog", (IAnimal,), __module__="sweep")
        IGreeter = InterfaceClass("IGreeter", __module__="sweep")

        @implementer(IDog)
        class Dog:
            pass

        class Greeter:
            def __init__(self, dog):
                self.dog = dog

        dog = Dog()
        spec = providedBy(dog)
        spec.isOrExtends(IAnimal)
        IAnimal(dog)
        sorted([IGreeter, IDog, IAnimal])
        registry = AdapterRegistry()
        registry.register([IAnimal], IGreeter, "", Greeter)
        adapter_hooks.append(registry.adapter_hook)
        for _ in range(3):
            IGreeter(dog)
        try:
            IGreeter(object())
        except TypeError:
            pass
        adapter_hooks.remove(registry.adapter_hook)
        base = AdapterRegistry()
        local = VerifyingAdapterRegistry((base,))
        local.lookup1(spec, IGreeter)
        base.register([IDog], IGreeter, "", Greeter)
        local.lookup1(spec, IGreeter)
        local.lookup1(spec, IGreeter)
    """),
]
