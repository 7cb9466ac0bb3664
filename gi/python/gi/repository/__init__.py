"""Namespace modules built on demand from the introspection repository.

``import gi.repository.GLib`` (or ``from gi.repository import GLib``) loads the
namespace's typelib and gives a module whose attributes are made from its
infos the first time they are read: functions stay info objects, constants
become their values, enums and flags become classes made by the binding's
enum_add and flags_add, structs, unions, objects and interfaces become classes
over the native wrapper types (an object's class derives from its parent's,
with its interfaces as further bases), and each class made for a GType is
registered as the one the binding wraps that type's values in.
"""

import importlib.abc
import importlib.machinery
import sys
import types

from gi import _gi

_repository = _gi.Repository.get_default()
_versions = {}


def require_version(namespace, version):
    _versions[namespace] = version


class _Constructor:
    """A constructor info read from a class is called with that class first."""

    def __init__(self, info):
        self._info = info

    def __get__(self, obj, cls=None):
        cls = cls if cls is not None else type(obj)
        info = self._info

        def construct(*args, **kwargs):
            return info(cls, *args, **kwargs)

        construct.__name__ = info.get_name()
        return construct


def _add_methods(namespace, infos, native=None):
    for method in infos:
        name = method.get_name()
        if native is not None and name in native.__dict__:
            continue  # the native wrapper's own method stands
        if method.is_constructor():
            namespace[name] = _Constructor(method)
        elif method.is_method():
            namespace[name] = method
        else:
            namespace[name] = staticmethod(method)


def _class_for_info(info):
    module = importlib.import_module("gi.repository." + info.get_namespace())
    return getattr(module, info.get_name())


def _make_enum(info, module):
    add = _gi.flags_add if info.is_flags() else _gi.enum_add
    cls = add(module, info.get_name(), info.get_g_type(), info)
    cls.__info__ = info
    for method in info.get_methods():
        setattr(cls, method.get_name(), staticmethod(method) if not method.is_method() else method)
    return cls


def _register(cls, gtype):
    """Makes cls the class the binding wraps values of gtype in."""
    if gtype != _gi.TYPE_INVALID and gtype.name != "void":
        gtype.pytype = cls


# The wrapper owns the value's life: methods that would release it under the
# wrapper's feet are not offered. An object's wrapper holds one reference of
# its own; force_floating would hand that one to whoever sinks the object next.
_LIFETIME_METHODS = frozenset({"ref", "unref", "free"})
_OBJECT_LIFETIME_METHODS = frozenset({"ref", "unref", "ref_sink", "force_floating"})

# GObject's virtual functions that the binding bridges to do_ methods of Python
# classes. GObject.Object does not offer their infos as do_ methods, so that a
# class without its own is told which method it lacks.
_BRIDGED_VFUNCS = frozenset({"get_property", "set_property", "constructed", "dispose",
                             "notify", "finalize"})

# The binding's descriptor that documents a class's signals and properties.
_DOC = _gi.GObject.__dict__["__doc__"]


def _field(info):
    """A field of a record read and written through its info."""
    def get(self):
        return info.get_value(self)

    def set(self, value):
        info.set_value(self, value)

    return property(get, set)


def _make_struct(info):
    gtype = info.get_g_type()
    boxed = gtype.is_a(_gi.GType.from_name("GBoxed")) if gtype != _gi.TYPE_INVALID else False
    base = _gi.Boxed if boxed else _gi.Struct
    namespace = {"__info__": info, "__gtype__": gtype,
                 "__module__": "gi.repository." + info.get_namespace()}
    for field in info.get_fields():
        namespace.setdefault(field.get_name(), _field(field))
    _add_methods(namespace, [m for m in info.get_methods()
                             if m.get_name() not in _LIFETIME_METHODS])
    cls = type(info.get_name(), (base,), namespace)
    if boxed:
        _register(cls, gtype)
    return cls


def _mix_in(namespace, interfaces):
    """The methods of interfaces a class could not take as bases."""
    for iface in interfaces:
        for name, value in vars(iface).items():
            if not name.startswith("__"):
                namespace.setdefault(name, value)


def _make_object(info):
    parent = info.get_parent()
    if parent is not None:
        base = _class_for_info(parent)
    else:
        base = _gi.Fundamental if info.get_fundamental() else _gi.GObject
    namespace = {"__info__": info, "__gtype__": info.get_g_type(), "__doc__": _DOC,
                 "__module__": "gi.repository." + info.get_namespace()}
    _add_methods(namespace, [m for m in info.get_methods()
                             if m.get_name() not in _OBJECT_LIFETIME_METHODS], _gi.GObject)
    bridged = _BRIDGED_VFUNCS if (info.get_namespace(), info.get_name()) == ("GObject", "Object") \
        else frozenset()
    for vfunc in info.get_vfuncs():
        name = "do_" + vfunc.get_name()
        # The native base methods Python subclasses override stand.
        if name not in _gi.GObject.__dict__ and vfunc.get_name() not in bridged:
            namespace[name] = vfunc
    interfaces = [i for i in map(_class_for_info, info.get_interfaces()) if not issubclass(base, i)]
    try:
        cls = type(info.get_name(), (base,) + tuple(interfaces), namespace)
    except TypeError:  # interfaces whose order cannot be combined
        _mix_in(namespace, interfaces)
        cls = type(info.get_name(), (base,), namespace)
    _register(cls, info.get_g_type())
    return cls


def _make_interface(info):
    namespace = {"__info__": info, "__gtype__": info.get_g_type(), "__doc__": _DOC,
                 "__module__": "gi.repository." + info.get_namespace()}
    _add_methods(namespace, info.get_methods())
    for vfunc in info.get_vfuncs():
        namespace["do_" + vfunc.get_name()] = vfunc
    cls = type(info.get_name(), (_gi.GInterface,), namespace)
    _register(cls, info.get_g_type())
    # Python classes may implement it, one virtual function at a time.
    _gi.register_interface_info(info.get_g_type())
    return cls


class _Namespace(types.ModuleType):
    def __init__(self, name, namespace):
        super().__init__(name)
        self._namespace = namespace

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        if (self._namespace, name) == ("GLib", "Error"):
            from gi._error import GError  # the exception GLib errors are raised as
            setattr(self, name, GError)
            return GError
        info = _repository.find_by_name(self._namespace, name)
        if info is None:
            raise AttributeError(f"module '{self.__name__}' has no attribute '{name}'")
        if isinstance(info, _gi.ConstantInfo):
            value = info.get_value()
        elif isinstance(info, _gi.EnumInfo):
            value = _make_enum(info, self)
        elif isinstance(info, (_gi.StructInfo, _gi.UnionInfo)):
            value = _make_struct(info)
        elif isinstance(info, _gi.ObjectInfo):
            value = _make_object(info)
        elif isinstance(info, _gi.InterfaceInfo):
            value = _make_interface(info)
        else:
            value = info
        setattr(self, name, value)
        return value

    def __dir__(self):
        return sorted({i.get_name() for i in _repository.get_infos(self._namespace)})


class _Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    prefix = __name__ + "."

    def find_spec(self, fullname, path, target=None):
        if not fullname.startswith(self.prefix) or "." in fullname[len(self.prefix):]:
            return None
        return importlib.machinery.ModuleSpec(fullname, self)

    def create_module(self, spec):
        namespace = spec.name[len(self.prefix):]
        try:
            _repository.require(namespace, _versions.get(namespace))
        except _gi.RepositoryError as error:
            raise ImportError(str(error)) from error
        return _Namespace(spec.name, namespace)

    def exec_module(self, module):
        for dependency in _repository.get_immediate_dependencies(module._namespace):
            importlib.import_module(self.prefix + dependency.split("-")[0])
        if module._namespace == "GObject":
            # Every object class derives from it, also those built for
            # types no typelib describes: it is made first.
            module.Object


if not any(isinstance(f, _Finder) for f in sys.meta_path):
    sys.meta_path.append(_Finder())
