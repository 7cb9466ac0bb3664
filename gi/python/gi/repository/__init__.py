"""Namespace modules built on demand from the introspection repository.

``import gi.repository.GLib`` (or ``from gi.repository import GLib``) loads the
namespace's typelib and gives a module whose attributes are made from its
infos the first time they are read: functions stay info objects, constants
become their values, enums and flags become GEnum/GFlags classes, structs,
unions and objects become classes over the native wrapper types.
"""

import importlib.abc
import importlib.machinery
import sys
import types

from gi import _gi
from gi._enum import GEnum, GFlags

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


def _make_enum(info):
    base = GFlags if info.is_flags() else GEnum
    members = {}
    for value in info.get_values():
        name = value.get_name().upper()
        if name[:1].isdigit():
            name = "_" + name
        members.setdefault(name, value.get_value())
    cls = base(info.get_name(), members, module="gi.repository." + info.get_namespace())
    cls.__gtype__ = info.get_g_type()
    cls.__info__ = info
    for method in info.get_methods():
        setattr(cls, method.get_name(), staticmethod(method) if not method.is_method() else method)
    return cls


# The wrapper owns the value's life: methods that would release it under the
# wrapper's feet are not offered. An object's wrapper holds one reference of
# its own; force_floating would hand that one to whoever sinks the object next.
_LIFETIME_METHODS = frozenset({"ref", "unref", "free"})
_OBJECT_LIFETIME_METHODS = frozenset({"ref", "unref", "ref_sink", "force_floating"})


def _make_struct(info):
    gtype = info.get_g_type()
    boxed = gtype.is_a(_gi.GType.from_name("GBoxed")) if gtype != _gi.TYPE_INVALID else False
    base = _gi.Boxed if boxed else _gi.Struct
    namespace = {"__info__": info, "__gtype__": gtype,
                 "__module__": "gi.repository." + info.get_namespace()}
    _add_methods(namespace, [m for m in info.get_methods()
                             if m.get_name() not in _LIFETIME_METHODS])
    return type(info.get_name(), (base,), namespace)


def _make_object(info):
    parent = info.get_parent()
    if parent is not None:
        base = _class_for_info(parent)
    else:
        base = _gi.Fundamental if info.get_fundamental() else _gi.GObject
    namespace = {"__info__": info, "__gtype__": info.get_g_type(),
                 "__module__": "gi.repository." + info.get_namespace()}
    _add_methods(namespace, [m for m in info.get_methods()
                             if m.get_name() not in _OBJECT_LIFETIME_METHODS], _gi.GObject)
    for vfunc in info.get_vfuncs():
        namespace["do_" + vfunc.get_name()] = vfunc
    interfaces = [_class_for_info(i) for i in info.get_interfaces()]
    bases = (base,) + tuple(i for i in interfaces if not issubclass(base, i))
    try:
        return type(info.get_name(), bases, namespace)
    except TypeError:  # interfaces whose order cannot be combined
        return type(info.get_name(), (base,), namespace)


def _make_interface(info):
    namespace = {"__info__": info, "__gtype__": info.get_g_type(),
                 "__module__": "gi.repository." + info.get_namespace()}
    _add_methods(namespace, info.get_methods())
    for vfunc in info.get_vfuncs():
        namespace["do_" + vfunc.get_name()] = vfunc
    return type(info.get_name(), (_gi.GInterface,), namespace)


class _Namespace(types.ModuleType):
    def __init__(self, name, namespace):
        super().__init__(name)
        self._namespace = namespace

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        info = _repository.find_by_name(self._namespace, name)
        if info is None:
            raise AttributeError(f"module '{self.__name__}' has no attribute '{name}'")
        if isinstance(info, _gi.ConstantInfo):
            value = info.get_value()
        elif isinstance(info, _gi.EnumInfo):
            value = _make_enum(info)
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


if not any(isinstance(f, _Finder) for f in sys.meta_path):
    sys.meta_path.append(_Finder())
