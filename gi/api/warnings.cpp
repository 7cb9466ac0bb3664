// GLib log messages turned into Python warnings, the interpreter-lock entries
// of the C API and the entries kept for old native clients.
#include "api/api.h"

namespace gi {

namespace {

// Domain copy -> the handler installed for it. Each handler holds a
// reference to its warning class, so the class outlives every message routed
// to it; the reference goes when the handler is removed.
struct Redirection {
    guint handler_id;
    PyObject *warning;
};

GHashTable *redirections = nullptr;
bool switched_off = false;

void drop_redirection(const char *domain, Redirection *entry) {
    g_log_remove_handler(domain, entry->handler_id);
    Py_DECREF(entry->warning);
    delete entry;
}

void log_to_warning(const gchar *domain, GLogLevelFlags level, const gchar *message,
                    gpointer data) {
    // Once finalisation has begun no thread may take the interpreter lock.
    if (!Py_IsInitialized() || Py_IsFinalizing()) {
        g_log_default_handler(domain, level, message, data);
        return;
    }
    // A filter may turn the warning into an exception: it is left for the
    // binding call this thread waits in, which raises it; with none waiting
    // it is reported as unraisable.
    native::CallbackEntry entry(native::OnError::pending);
    PyErr_WarnEx(static_cast<PyObject *>(data), message, 1);
}

void install(const char *domain, PyObject *warning) {
    if (!redirections)
        redirections = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    auto *old = static_cast<Redirection *>(g_hash_table_lookup(redirections, domain));
    if (old)
        drop_redirection(domain, old);
    auto *entry = new Redirection{0, Py_NewRef(warning)};
    entry->handler_id = g_log_set_handler(
        domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        log_to_warning, warning);
    g_hash_table_replace(redirections, g_strdup(domain), entry);
}

}  // namespace

bool warning_redirection_off() { return switched_off; }

void add_warning_redirection(const char *domain, PyObject *warning) {
    g_return_if_fail(domain != NULL);
    g_return_if_fail(warning != NULL);
    if (switched_off)
        return;
    install(domain, warning);
}

void remove_warning_redirections() {
    switched_off = true;
    if (!redirections)
        return;
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, redirections);
    while (g_hash_table_iter_next(&iter, &key, &value))
        drop_redirection(static_cast<const char *>(key), static_cast<Redirection *>(value));
    GHashTable *table = redirections;
    redirections = nullptr;
    g_hash_table_destroy(table);
}

// ---- C API entries kept for old clients -----------------------------------

int gil_state_ensure() { return static_cast<int>(PyGILState_Ensure()); }
void gil_state_release(int state) { PyGILState_Release(static_cast<PyGILState_STATE>(state)); }
int enable_threads_noop() { return 0; }

void set_thread_block_funcs(void (*)(), void (*)()) {
    native::GilAcquire gil;
    PyErr_WarnEx(PyExc_DeprecationWarning,
                 "Using qsl_set_thread_block_funcs is not longer needed. Tarsel always uses "
                 "Py_BLOCK/UNBLOCK_THREADS.",
                 1);
}

PyObject *param_spec_new(GParamSpec *) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Creating ParamSpecs through qsl_param_spec_new is no longer supported");
    return nullptr;
}

PyObject *param_spec_from_object(PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Creating ParamSpecs through qsl_param_spec_from_object is no longer supported");
    return nullptr;
}

// ---- Set-up ----------------------------------------------------------------

bool setup_warnings(Exports &exports) {
    globals.warning_class = PyErr_NewException("gobject.Warning", PyExc_Warning, nullptr);
    if (!exports.add("Warning", PyRef::borrow(globals.warning_class)))
        return false;
    for (const char *domain : {"GLib", "GLib-GObject", "GThread"})
        if (!warning_redirection_off())
            add_warning_redirection(domain, globals.warning_class);
    return true;
}

bool setup_tarsi_warnings(Exports &exports) {
    globals.tarsi_warning = PyErr_NewException("gi.TarsiWarning", PyExc_Warning, nullptr);
    globals.tarsi_deprecation_warning =
        PyErr_NewException("gi.TarsiDeprecationWarning", PyExc_DeprecationWarning, nullptr);
    return exports.add("TarsiWarning", PyRef::borrow(globals.tarsi_warning)) &&
           exports.add("TarsiDeprecationWarning", PyRef::borrow(globals.tarsi_deprecation_warning));
}

}  // namespace gi
