"""The interface speed-ups at work: interfaces, declarations, adaptation and
an adapter registry whose native caches keep repeated look-ups out of Python."""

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
print("providedBy(dog) extends IAnimal:", providedBy(dog).isOrExtends(IAnimal))
print("IAnimal(dog) is dog:", IAnimal(dog) is dog)
print("interfaces sort by name and module:", sorted([IGreeter, IDog, IAnimal]))

registry = AdapterRegistry()
registry.register([IAnimal], IGreeter, "", DogGreeter)
adapter_hooks.append(registry.adapter_hook)
for _ in range(1000):
    greeter = IGreeter(dog)
print(greeter.greet())
print("uncached look-ups for 1000 adaptations:", len(registry._v_lookup.uncached))
try:
    IGreeter(object())
except TypeError as error:
    print("adapting a plain object:", error.args[0])
adapter_hooks.remove(registry.adapter_hook)

base = AdapterRegistry()
local = VerifyingAdapterRegistry((base,))
print("before the base registers:", local.lookup1(providedBy(dog), IGreeter))
base.register([IDog], IGreeter, "", DogGreeter)
print("after, noticed by the generation check:", local.lookup1(providedBy(dog), IGreeter))
print("changed() calls of the verifying lookup:", local._v_lookup.changed_calls)
