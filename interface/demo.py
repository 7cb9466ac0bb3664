"""The interface speed-ups at work: interfaces, declarations, adaptation and
an adapter registry whose native caches keep repeated look-ups out of Python.
Every line below says what the native module just did."""

from vesk.interface import InterfaceClass, adapter_hooks, implementer, providedBy
from vesk.interface.adapter import AdapterRegistry, VerifyingAdapterRegistry

IAnimal = InterfaceClass("IAnimal", __module__="demo")
IDog = InterfaceClass("IDog", (IAnimal,), __module__="demo")
IGreeter = InterfaceClass("IGreeter", __module__="demo")


@implementer(IDog)
class Dog:
    name = "Rex"


class DogGreeter:
    def __init__(self, dog):
        self.dog = dog

    def greet(self):
        return f"Woof, I am {self.dog.name}"


dog = Dog()
spec = providedBy(dog)
print(f"providedBy(dog), read natively from Dog's declaration: {spec!r}, "
      f"which extends IAnimal: {spec.isOrExtends(IAnimal)}")
print("IAnimal(dog) gives dog itself back, as dog already provides IAnimal:", IAnimal(dog) is dog)
print("interfaces order natively by (name, module):",
      [iface.__name__ for iface in sorted([IGreeter, IDog, IAnimal])])

registry = AdapterRegistry()
registry.register([IAnimal], IGreeter, "", DogGreeter)
adapter_hooks.append(registry.adapter_hook)
for _ in range(1000):
    greeter = IGreeter(dog)
print(f"IGreeter(dog) found no IGreeter on dog, asked the registry's adapter hook and "
      f"got a {type(greeter).__name__}: {greeter.greet()!r}")
print(f"of those 1000 adaptations, {len(registry._v_lookup.uncached)} went to the registry's "
      f"Python look-up; the native cache answered the rest")
try:
    IGreeter(object())
except TypeError as error:
    print("adapting a plain object, which nothing adapts, raises TypeError:", error.args[0])
adapter_hooks.remove(registry.adapter_hook)

# A verifying registry is not told when a base registry changes: it compares
# the bases' generations with its snapshot on every look-up.
base = AdapterRegistry()
local = VerifyingAdapterRegistry((base,))
lookup = local._v_lookup
print("verifying registry over an empty base, lookup1(providedBy(dog), IGreeter):",
      local.lookup1(spec, IGreeter))
local.lookup1(spec, IGreeter)
print(f"asked twice, it took one snapshot of its bases' generations "
      f"({len(lookup.changed_calls)} changed() call) and answered the second time from its cache "
      f"({len(lookup.uncached)} Python look-up)")
generation = base._generation
base.register([IDog], IGreeter, "", DogGreeter)
print(f"base.register() moved the base's generation from {generation} to {base._generation} "
      f"without telling the verifying registry")
found = local.lookup1(spec, IGreeter)
print(f"its next lookup1 saw the new generation, dropped its cache ({len(lookup.changed_calls)} "
      f"changed() calls now) and found {found.__name__}")
print(f"a look-up of the same thing again is a cache hit: {local.lookup1(spec, IGreeter).__name__}"
      f", still {len(lookup.uncached)} Python look-ups in all")
