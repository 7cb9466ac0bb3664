"""The class machinery of Python subclasses of GObject types.

``GObjectMeta`` is installed as the metaclass of ``gi._gi.GObject``, so every
class derived from it passes here when it is defined. A class made for an
existing GType (it names its ``__gtype__``) is left alone; any other becomes
a GType of its own through ``type_register``, named by ``__gtype_name__`` when
it has one, and its ``do_`` methods that match a virtual function of an
introspected base class or interface become that function's implementation.
"""

from . import _gi

# GObject's own virtual functions reach Python through the binding's
# bridges (do_constructed, do_dispose, do_get_property, do_set_property) or
# the class closures of signals; they are never replaced.
_BRIDGED = ("GObject", "Object")


def _vfunc_infos(cls):
    """(name, info) of the virtual functions the bases of cls describe,
    nearest base first."""
    for base in cls.__mro__[1:]:
        info = base.__dict__.get("__info__")
        if not isinstance(info, (_gi.ObjectInfo, _gi.InterfaceInfo)):
            continue
        if (info.get_namespace(), info.get_name()) == _BRIDGED:
            continue
        for vfunc in info.get_vfuncs():
            yield vfunc.get_name(), vfunc


def _hook_up_vfuncs(cls, names):
    """Hooks up the do_ methods among names (those of cls's own dict)."""
    namespace = cls.__dict__
    wanted = {name[3:]: value for name in names if callable(value := namespace[name])}
    if not wanted:
        return
    done = set()
    for name, vfunc in _vfunc_infos(cls):
        if name in wanted and name not in done:
            _gi.hook_up_vfunc_implementation(vfunc, cls.__gtype__, wanted[name])
            done.add(name)


class GObjectMeta(type):
    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)
        if "__gtype__" in namespace:
            return
        _gi.type_register(cls, namespace.get("__gtype_name__"))
        # Most classes define no do_ method: a scan of the names says so.
        names = [name for name in cls.__dict__ if name.startswith("do_")]
        if names:
            _hook_up_vfuncs(cls, names)


_gi._install_metaclass(GObjectMeta)
