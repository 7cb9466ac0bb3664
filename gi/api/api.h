// What the binding offers other native modules, as the rest of the binding
// sees it: the services behind the capsules' entries (capi.cpp), GLib's log
// messages as warnings and the lock entries (warnings.cpp), and the capsule
// itself (tarsel_api.cpp). The tables the clients see are tarsel_api.h and
// foreign_api.h.
#pragma once

#include "common.h"

namespace gi {

// ---- Services of the C API (capi.cpp) --------------------------------------

struct ConstructorParameter;
void register_interface(PyObject *dict, const char *class_name, GType gtype, PyTypeObject *type);
void set_interface_info(GType gtype, const GInterfaceInfo *info);
void add_class_init_hook(GType gtype, int (*hook)(gpointer gclass, PyTypeObject *pyclass));
void enum_add_constants(PyObject *module, GType gtype, const char *prefix);
void flags_add_constants(PyObject *module, GType gtype, const char *prefix);
bool parse_constructor_args(GType gtype, char **arg_names, char **prop_names, ConstructorParameter *params,
                            guint *n_params, PyObject **args);

// ---- Warnings and the lock entries (warnings.cpp) --------------------------

void add_warning_redirection(const char *domain, PyObject *warning);
void remove_warning_redirections();
bool warning_redirection_off();
// The lock entries of the C API and those kept for old clients.
int gil_state_ensure();
void gil_state_release(int state);
int enable_threads_noop();
void set_thread_block_funcs(void (*block)(), void (*unblock)());
PyObject *param_spec_new(GParamSpec *spec);
PyObject *param_spec_from_object(PyObject *object);

// ---- Set-up ----------------------------------------------------------------

bool setup_warnings(Exports &exports);        // gobject.Warning (warnings.cpp)
bool setup_tarsi_warnings(Exports &exports);  // gi.TarsiWarning, gi.TarsiDeprecationWarning
bool setup_tarsel_api(Exports &exports);      // the capsule gobject._Tarsel_API (tarsel_api.cpp)
bool setup_foreign_api(Exports &exports);     // the capsule gi._API (capi.cpp)

}  // namespace gi
