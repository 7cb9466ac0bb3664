// Python subclasses of GObject types: what their registration, their class
// and instance initialisation and their virtual-function bridges share.
#pragma once

#include "common.h"

#include <vector>

namespace gi {

namespace names {
// The tables a class's own dictionary may hold for its class initialisation.
inline native::Name gsignals{table, "__gsignals__"};
inline native::Name gproperties{table, "__gproperties__"};
// The hook the class machinery may give an instance (instance.cpp).
inline native::Name instance_init_hook{table, "__dontuse_ginstance_init__"};
}  // namespace names

// The class and instance initialisation of every GType registered for a
// Python subclass of GObject; the class data is the Python class.
void object_class_init(gpointer g_class, gpointer class_data);
void object_instance_init(GTypeInstance *instance, gpointer g_class);

// Their GObject virtual functions, which call the Python class's do_
// methods (instance.cpp).
void object_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec);
void object_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec);
void object_dispose(GObject *object);
void object_constructed(GObject *object);

// The class-init hooks of the type's ancestors, root first, then its own;
// the first non-zero result, else 0.
int run_class_init_hooks(GType gtype, gpointer g_class, PyTypeObject *klass);

// The wrapper a virtual function hands to Python, found or made as the
// class of g_class, leaving the object's floating state as it was. New
// reference, or nullptr with an error.
PyObject *wrap_for_vfunc(GObject *object, gpointer g_class);

// The GTypes of a sequence's items by the strict look-up, at most
// G_MAXUINT of them; false with the failing look-up's error.
bool gtypes_of_sequence(PyObject *sequence, std::vector<GType> *out);

// ---- Module functions (their table is in module.cpp) -----------------------

PyObject *module_type_register(PyObject *, PyObject *args);
PyObject *module_register_interface_info(PyObject *, PyObject *args);
PyObject *module_install_metaclass(PyObject *, PyObject *metaclass);
PyObject *module_hook_up_vfunc_implementation(PyObject *, PyObject *args);

}  // namespace gi
