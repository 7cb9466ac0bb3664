// _tarsel_client: a native client of the binding's C API. It imports the
// table "gobject._Tarsel_API" by the capsule's name, as compiled modules do,
// and gives Python one function per use of an entry, so that the tests call
// every entry the way C code does, with C's own objects: a GObject type, an
// interface, a boxed type, a pointer type, an enum and a flags type of its
// own, and plain GLib calls on the binding's objects (g_object_new on a
// Python-defined GType, g_object_get, g_initable_init, g_list_model_*).
#include <Python.h>

#include <gio/gio.h>
#include <glib-object.h>

#include <vector>

#include "native/type.h"
#include "tarsel_api.h"

namespace {

// Borrowed from the capsule and set once by PyInit__tarsel_client, which fails the import when it
// gets no table. The functions below therefore use it without testing for null.
gi::Tarsel_Functions *api;

// ---- The client's own C types --------------------------------------------------------

struct ClientThing {
    // GObject needs the parent instance as the first field, because the same pointer is used as a
    // GObject and as a ClientThing. The class structure below follows the same rule.
    GObject parent;
    gint count;
};
struct ClientThingClass {
    GObjectClass parent;
};
// The macro defines client_thing_get_type, which registers the type on its first call and returns
// the same GType afterwards. It expects the class and instance init functions under exactly these
// names.
G_DEFINE_TYPE(ClientThing, client_thing, G_TYPE_OBJECT)
void client_thing_class_init(ClientThingClass *) {}
void client_thing_init(ClientThing *) {}

// A C object that calls into Python while it is being made: its
// construct-only "hook", a Python callable, runs in its constructed.
struct ClientRunner {
    GObject parent;
    // The instance owns this value: set_property stores a duplicate and finalize frees it. It
    // stays null when no hook is given, since GObject zeroes new instances and a boxed property
    // defaults to null.
    gpointer hook;  // a Python object, in the binding's boxed type
};
struct ClientRunnerClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(ClientRunner, client_runner, G_TYPE_OBJECT)

GType python_object_type() { return g_type_from_name("PyObject"); }

// The property id is ignored because the class installs a single property. That property is
// construct-only, so it is set once per object and there is no earlier hook to free before the
// assignment.
void client_runner_set_property(GObject *object, guint, const GValue *value, GParamSpec *) {
    reinterpret_cast<ClientRunner *>(object)->hook = g_value_dup_boxed(value);
}

// GObject calls this after the construct properties are set, so the hook is already in place. The
// parent's constructed runs first, so that the hook sees an object whose GObject part is complete.
void client_runner_constructed(GObject *object) {
    G_OBJECT_CLASS(client_runner_parent_class)->constructed(object);
    auto *hook = static_cast<PyObject *>(reinterpret_cast<ClientRunner *>(object)->hook);
    if (!hook)
        return;
    // new_object releases the lock around the construction, so this thread may not hold it here.
    // PyGILState_Ensure copes with both cases, and the state it returns must go back to
    // PyGILState_Release on the same thread.
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject *result = PyObject_CallNoArgs(hook);
    // A constructed function has no way to report failure to g_object_new, so an exception from
    // the hook is printed and cleared here. The object is still created.
    if (!result)
        PyErr_Print();
    Py_XDECREF(result);
    PyGILState_Release(state);
}

// The hook is freed through the same boxed type that duplicated it, and before chaining up: the
// parent's finalize comes last because the instance must not be used after it.
void client_runner_finalize(GObject *object) {
    if (gpointer hook = reinterpret_cast<ClientRunner *>(object)->hook)
        g_boxed_free(python_object_type(), hook);
    G_OBJECT_CLASS(client_runner_parent_class)->finalize(object);
}

void client_runner_class_init(ClientRunnerClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = client_runner_set_property;
    object_class->constructed = client_runner_constructed;
    object_class->finalize = client_runner_finalize;
    // Property ids start at 1, since GObject keeps 0 as invalid. The boxed type is found by name,
    // so the binding must have registered "PyObject" before this class is first initialised; the
    // module's init imports the binding's capsule before Python can call in here.
    g_object_class_install_property(
        object_class, 1,
        g_param_spec_boxed("hook", "Hook", "Called once constructed", python_object_type(),
                           static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY)));
}
void client_runner_init(ClientRunner *) {}

struct ClientIfaceInterface {
    GTypeInterface parent;
};
// G_TYPE_OBJECT is the prerequisite: a type must be a GObject to implement this interface. The
// macro also defines client_iface_get_type, used for registering the wrapper and the interface
// info.
G_DEFINE_INTERFACE(ClientIface, client_iface, G_TYPE_OBJECT)
void client_iface_default_init(ClientIfaceInterface *) {}

struct ClientBox {
    gint value;
};
// The copy comes from GLib's allocator, which is why the type is registered with g_free as its
// free function. The two must stay a pair. A null box gives a null copy.
gpointer client_box_copy(gpointer box) { return g_memdup2(box, sizeof(ClientBox)); }
GType client_box_get_type() {
    // A GType name can be registered only once in a process, so the result is kept in a
    // function-local static, whose initialisation runs once even with several threads. The
    // pointer, enum and flags types below do the same.
    static GType type = g_boxed_type_register_static("TarselClientBox", client_box_copy, g_free);
    return type;
}

GType client_pointer_get_type() {
    static GType type = g_pointer_type_register_static("TarselClientPointer");
    return type;
}

// GLib keeps a pointer to this array, so it must live as long as the type does. The end is marked
// by the null name and not by the value: 0 is also the value of red.
const GEnumValue color_values[] = {
    {0, "CLIENT_COLOR_RED", "red"}, {1, "CLIENT_COLOR_GREEN", "green"}, {0, nullptr, nullptr}};
// The values are separate bits, so they can be combined: enum_classes asks for 3, which is 1 | 2,
// both flags at once.
const GFlagsValue bits_values[] = {
    {1, "CLIENT_BITS_ONE", "one"}, {2, "CLIENT_BITS_TWO", "two"}, {0, nullptr, nullptr}};
GType client_color_get_type() {
    static GType type = g_enum_register_static("TarselClientColor", color_values);
    return type;
}
GType client_bits_get_type() {
    static GType type = g_flags_register_static("TarselClientBits", bits_values);
    return type;
}

// Static wrapper types the client registers; the binding fills in base,
// size and slots.
constexpr unsigned long client_type_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
// These records are written to by the binding and refer to GTypes that are never unregistered, so
// they have static storage. register_types hands each one over together with its GType.
PyTypeObject ThingType = native::static_type({.tp_name = "tarsel_client.Thing", .tp_flags = client_type_flags});
PyTypeObject IfaceType = native::static_type({.tp_name = "tarsel_client.Iface", .tp_flags = client_type_flags});
PyTypeObject BoxType = native::static_type({.tp_name = "tarsel_client.Box", .tp_flags = client_type_flags});
PyTypeObject PointerType = native::static_type({.tp_name = "tarsel_client.Pointer", .tp_flags = client_type_flags});

// The wrapper record's first field, which clients read.
struct TarselObject {
    // The layout must agree with the binding's own wrapper record up to this field, because
    // object_of casts wrappers to it. It is used for reading alone; no record of this size is
    // allocated here.
    PyObject_HEAD
    GObject *obj;
};

// Gives the wrapped GObject without a new reference: it is good as long as the wrapper holds it. A
// null result comes with a TypeError set, so callers just return nullptr.
GObject *object_of(PyObject *wrapper) {
    // The type test has to come before the cast, since the field read below would be meaningless
    // in an unrelated Python object.
    if (!PyObject_TypeCheck(wrapper, api->object_type)) {
        PyErr_SetString(PyExc_TypeError, "a GObject wrapper is needed");
        return nullptr;
    }
    GObject *obj = reinterpret_cast<TarselObject *>(wrapper)->obj;
    if (!obj)
        PyErr_SetString(PyExc_TypeError, "the wrapper holds no object");
    return obj;
}

// Callers take a result of 0 as failure and return nullptr at once, relying on the entry to have
// set the exception.
GType gtype_arg(PyObject *object) {
    GType type = api->qsl_gtype_from_pyobject(object);
    return type;
}

// Takes over the error and frees it even when the tuple cannot be built. Py_BuildValue copies the
// message first, so the tuple does not depend on the freed memory. Callers must not touch the
// error afterwards.
PyObject *error_tuple(GError *error) {
    PyObject *result = Py_BuildValue("(sis)", g_quark_to_string(error->domain), error->code, error->message);
    g_error_free(error);
    return result;
}

// ---- The table itself --------------------------------------------------------------------

PyObject *entry(PyObject *, PyObject *args) {
    int index;
    if (!PyArg_ParseTuple(args, "i", &index))
        return nullptr;
    // The table is read as an array of 57 pointer-sized words, so valid indexes run from 0 to 56.
    // Index 57 would already be past the end and gives an IndexError.
    if (index < 0 || index >= 57)
        return PyErr_Format(PyExc_IndexError, "entry %d", index);
    return PyLong_FromVoidPtr(reinterpret_cast<void **>(api)[index]);
}

PyObject *table_words(PyObject *, PyObject *) {
    // The casts matter: Py_BuildValue takes variable arguments, so each one must have exactly the
    // width its format letter names, K for unsigned long long and n for Py_ssize_t.
    return Py_BuildValue("(Kn)", static_cast<unsigned long long>(*api->zero_word),
                         static_cast<Py_ssize_t>(api->threads_enabled));
}

PyObject *table_types(PyObject *, PyObject *) {
    return Py_BuildValue("{sOsOsOsOsO}", "boxed", api->boxed_type, "pointer", api->pointer_type, "enum",
                         api->enum_type, "flags", api->flags_type, "object", api->object_type);
}

PyObject *retired(PyObject *, PyObject *args) {
    const char *which;
    PyObject *object = Py_None;
    if (!PyArg_ParseTuple(args, "s|O", &which, &object))
        return nullptr;
    if (g_str_equal(which, "param_spec_new"))
        return api->qsl_param_spec_new(nullptr);
    if (g_str_equal(which, "param_spec_from_object"))
        return api->qsl_param_spec_from_object(object);
    if (g_str_equal(which, "enable_threads"))
        return PyLong_FromLong(api->qsl_enable_threads_noop());
    // This entry's result is not used, so the pending exception is what tells whether the call was
    // refused. The other branches pass on what their entry returns.
    if (g_str_equal(which, "set_thread_block_funcs")) {
        api->qsl_set_thread_block_funcs(nullptr, nullptr);
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    return PyErr_Format(PyExc_ValueError, "no retired entry %s", which);
}

// ---- Classes and wrappers ------------------------------------------------------------------

// The client's GTypes as gobject.GType objects (entry 8).
PyObject *client_gtypes(PyObject *, PyObject *) {
    // Filling the array calls the get_type functions, so this call registers those of the client's
    // types that do not exist yet. After it they can also be found by name.
    const struct {
        const char *name;
        GType type;
    } types[] = {{"thing", client_thing_get_type()}, {"runner", client_runner_get_type()},
                 {"iface", client_iface_get_type()},
                 {"box", client_box_get_type()},     {"pointer", client_pointer_get_type()},
                 {"color", client_color_get_type()}, {"bits", client_bits_get_type()}};
    PyObject *dict = PyDict_New();
    // After a failure dict is null, so the remaining rounds make no wrapper and fall through to
    // the end, where null is returned with the exception. The dictionary takes its own reference
    // to each wrapper, and the loop drops the one it was given.
    for (const auto &t : types) {
        PyObject *wrapper = dict ? api->qsl_type_wrapper_new(t.type) : nullptr;
        if (!wrapper || PyDict_SetItemString(dict, t.name, wrapper) < 0)
            Py_CLEAR(dict);
        Py_XDECREF(wrapper);
    }
    return dict;
}

PyObject *register_types(PyObject *, PyObject *dict) {
    if (!PyDict_Check(dict))
        return PyErr_Format(PyExc_TypeError, "a dict is needed");
    // Its parent's class is built on the heap, which a static type cannot
    // derive from: the static GObject type stands in as its base.
    PyObject *bases = PyTuple_Pack(1, api->object_type);
    if (!bases)
        return nullptr;
    // The four registrations are not checked one by one; an exception left by them is picked up
    // once at the end. Entries put into the dict before a failure stay there.
    api->tarsel_register_class(dict, "Thing", client_thing_get_type(), &ThingType, bases);
    Py_DECREF(bases);
    api->qsl_register_interface(dict, "Iface", client_iface_get_type(), &IfaceType);
    api->tarsi_register_gboxed(dict, "Box", client_box_get_type(), &BoxType);
    api->qsl_register_pointer(dict, "Pointer", client_pointer_get_type(), &PointerType);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *class_for_gtype(PyObject *, PyObject *arg) {
    GType type = gtype_arg(arg);
    if (!type)
        return nullptr;
    // The class is treated as borrowed, hence the new reference for the caller. A GType for which
    // the entry gives no class yields None.
    PyTypeObject *klass = api->tarsel_class_for_gtype(type);
    if (!klass)
        Py_RETURN_NONE;
    return Py_NewRef(reinterpret_cast<PyObject *>(klass));
}

// g_object_new from C, with construct properties converted by entry 56,
// then the wrapper through entry 54 (handing it the creation reference or
// not, as a class pointer or not).
PyObject *new_object(PyObject *, PyObject *args) {
    PyObject *type_object, *properties = nullptr;
    int steal = 1, with_class = 0;
    if (!PyArg_ParseTuple(args, "O|O!pp", &type_object, &PyDict_Type, &properties, &steal, &with_class))
        return nullptr;
    GType type = gtype_arg(type_object);
    if (!type)
        return nullptr;
    // This reference keeps the class alive while its property specs are in use. The names
    // collected below point into those specs, so it is dropped only after the object has been
    // created.
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
    std::vector<const char *> names;
    std::vector<GValue> values;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Room for all properties is taken beforehand, so adding a value does not move the GValues
    // already filled. The reserve is the dict's size, or 0 without a dict.
    values.reserve(properties ? static_cast<size_t>(PyDict_GET_SIZE(properties)) : 0);
    bool ok = true;
    while (ok && properties && PyDict_Next(properties, &pos, &key, &value)) {
        GParamSpec *spec = g_object_class_find_property(klass, PyUnicode_AsUTF8(key));
        if (!spec) {
            PyErr_SetString(PyExc_KeyError, "no such property");
            ok = false;
            break;
        }
        // The value is added and initialised before the conversion, so one whose conversion fails
        // is still a valid GValue for the clean-up loop. An unknown property leaves the loop
        // before this point and adds nothing.
        values.push_back(G_VALUE_INIT);
        g_value_init(&values.back(), G_PARAM_SPEC_VALUE_TYPE(spec));
        names.push_back(spec->name);
        ok = api->tarsi_gvalue_from_pyobject(&values.back(), value) == 0;
    }
    GObject *object = nullptr;
    if (ok) {
        // The object is made as a C program without the interpreter lock would make it. Python
        // code reached from the construction has to take the lock itself, as
        // client_runner_constructed does.
        Py_BEGIN_ALLOW_THREADS
        object = static_cast<GObject *>(
            g_object_new_with_properties(type, static_cast<guint>(names.size()), names.data(), values.data()));
        Py_END_ALLOW_THREADS
    }
    // Runs after success and failure alike. Construction works on its own copies of the values, so
    // the ones here can be released at once.
    for (GValue &v : values)
        g_value_unset(&v);
    g_type_class_unref(klass);
    if (!object)
        return nullptr;
    // Sinking a floating reference turns it into an ordinary one without changing the count.
    // Either way exactly one reference belongs to this function from here on.
    if (g_object_is_floating(object))
        g_object_ref_sink(object);
    // With steal that one reference passes to the entry. Without it the reference is still ours
    // and is dropped below, but only after the call, so that the object is alive while it is being
    // wrapped.
    PyObject *wrapper = api->tarsel_wrap_object_steal(object, steal, with_class ? G_OBJECT_GET_CLASS(object) : nullptr);
    if (!steal)
        g_object_unref(object);
    return wrapper;
}

PyObject *wrap_address(PyObject *, PyObject *arg) {
    void *address = PyLong_AsVoidPtr(arg);
    // PyLong_AsVoidPtr returns null both for the number 0 and on failure, so only the exception
    // tells them apart. A 0 goes on to the entry as a null object; another number must be the
    // address of a live GObject.
    if (PyErr_Occurred())
        return nullptr;
    return api->tarsel_wrap_object(static_cast<GObject *>(address));
}

// The object's reference count after a wrapper was asked for with steal:
// the caller's reference must go whether the wrapper was found or made.
PyObject *steal_into_wrapper(PyObject *, PyObject *wrapper) {
    GObject *obj = object_of(wrapper);
    if (!obj)
        return nullptr;
    guint before = obj->ref_count;
    // The extra reference is made for the entry to consume. With a count of 1 before, g_object_ref
    // makes it 2, and a consumed reference brings it back to 1, giving (1, 1, True) when the same
    // wrapper returns. A leaked one would show as (1, 2, True).
    PyObject *again = api->tarsel_wrap_object_steal(G_OBJECT(g_object_ref(obj)), TRUE, nullptr);
    if (!again)
        return nullptr;
    PyObject *result = Py_BuildValue("(IIO)", before, obj->ref_count, again == wrapper ? Py_True : Py_False);
    Py_DECREF(again);
    return result;
}

PyObject *reregister_wrapper(PyObject *, PyObject *wrapper) {
    api->tarsel_register_wrapper(wrapper);
    Py_RETURN_NONE;
}

// ---- Properties, interfaces and C callers of Python code ---------------------------------

PyObject *get_property(PyObject *, PyObject *args) {
    PyObject *wrapper;
    const char *name;
    if (!PyArg_ParseTuple(args, "Os", &wrapper, &name))
        return nullptr;
    GObject *obj = object_of(wrapper);
    if (!obj)
        return nullptr;
    // The spec is looked up first because the GValue has to be initialised with the property's own
    // type. It also turns an unknown name into a KeyError before GObject is asked for the
    // property.
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
    if (!spec)
        return PyErr_Format(PyExc_KeyError, "%s", name);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(spec));
    Py_BEGIN_ALLOW_THREADS
    g_object_get_property(obj, name, &value);
    Py_END_ALLOW_THREADS
    PyObject *result = api->tarsi_gvalue_to_pyobject(&value, TRUE);
    g_value_unset(&value);
    return result;
}

PyObject *initable_init(PyObject *, PyObject *wrapper) {
    GObject *obj = object_of(wrapper);
    if (!obj)
        return nullptr;
    GError *error = nullptr;
    gboolean ok;
    // The lock is released because init may be implemented in Python and then be entered as from
    // any C caller. The result is kept in a variable declared outside, as the macro pair opens and
    // closes a block of its own.
    Py_BEGIN_ALLOW_THREADS
    ok = g_initable_init(G_INITABLE(obj), nullptr, &error);
    Py_END_ALLOW_THREADS
    if (error)
        return error_tuple(error);
    return PyBool_FromLong(ok);
}

PyObject *list_model_items(PyObject *, PyObject *wrapper) {
    GObject *obj = object_of(wrapper);
    if (!obj)
        return nullptr;
    guint n;
    Py_BEGIN_ALLOW_THREADS
    n = g_list_model_get_n_items(G_LIST_MODEL(obj));
    Py_END_ALLOW_THREADS
    PyObject *list = PyList_New(0);
    // With 2 items the loop asks for positions 0, 1 and 2, so the list gets 3 elements. A failure
    // clears the list, which also ends the loop.
    for (guint i = 0; list && i <= n; i++) {  // one past the end gives None
        gpointer item;
        Py_BEGIN_ALLOW_THREADS
        item = g_list_model_get_item(G_LIST_MODEL(obj), i);
        Py_END_ALLOW_THREADS
        PyObject *wrapped = api->tarsel_wrap_object_steal(static_cast<GObject *>(item), TRUE, nullptr);
        if (!wrapped || PyList_Append(list, wrapped) < 0)
            Py_CLEAR(list);
        Py_XDECREF(wrapped);
    }
    return list;
}

int iface_inits;
// set_iface_info registers this function with null data, but add_interfaces in the type
// registration copies just the init and finalize functions and puts the Python class in as the
// data. Counting only when a type object arrives checks that.
void count_iface_init(gpointer, gpointer data) {
    // The interface data is the Python class that implements it.
    if (data && PyType_Check(static_cast<PyObject *>(data)))
        iface_inits++;
}

// An interface needs its info before a Python class implementing it is registered: add_interfaces
// warns about one without and leaves it out. The count returned is the one so far, a baseline for
// iface_init_count later.
PyObject *set_iface_info(PyObject *, PyObject *) {
    const GInterfaceInfo info = {count_iface_init, nullptr, nullptr};
    api->qsl_set_interface_info(client_iface_get_type(), &info);
    return PyLong_FromLong(iface_inits);
}

PyObject *iface_init_count(PyObject *, PyObject *) { return PyLong_FromLong(iface_inits); }

// One list shared by all calls of recording_hook. add_class_init_hook returns this same list, not
// a copy, so its holder also sees the calls recorded later.
PyObject *hook_calls;  // (GType name of the class, Python class), one per call
// A nonzero result makes module_type_register give up. It sets a general RuntimeError only if none
// is pending, so this ValueError is what the Python code defining the class receives.
int failing_hook(gpointer gclass, PyTypeObject *) {
    PyErr_SetString(PyExc_ValueError, "refused by the client");
    (void)gclass;
    return -1;
}
int recording_hook(gpointer gclass, PyTypeObject *pyclass) {
    // The name is read from the class structure and the Python class comes as a separate argument,
    // so a test can compare the two. Failing to record returns -1, which refuses the class with
    // the exception still set.
    PyObject *call = Py_BuildValue("(sO)", g_type_name(G_TYPE_FROM_CLASS(gclass)), pyclass);
    if (!call || PyList_Append(hook_calls, call) < 0) {
        Py_XDECREF(call);
        return -1;
    }
    Py_DECREF(call);
    return 0;
}

PyObject *add_class_init_hook(PyObject *, PyObject *args) {
    PyObject *type_object;
    int fail = 0;
    if (!PyArg_ParseTuple(args, "O|p", &type_object, &fail))
        return nullptr;
    GType type = gtype_arg(type_object);
    if (!type)
        return nullptr;
    api->qsl_add_class_init_hook(type, fail ? failing_hook : recording_hook);
    return Py_NewRef(hook_calls);
}

// ---- Closures and notifiers ----------------------------------------------------------------

int handled;
// It leaves the return value alone, so closure_call's preset result is not altered from here. The
// count is never reset, so tests have to compare it with an earlier one.
void count_exception(GValue *, guint, const GValue *) { handled++; }

// A closure of entry 4 invoked with one int; its int result, or None.
PyObject *closure_call(PyObject *, PyObject *args) {
    PyObject *callable, *extra = nullptr, *swap = nullptr;
    int number, with_handler = 0;
    if (!PyArg_ParseTuple(args, "Oi|OOp", &callable, &number, &extra, &swap, &with_handler))
        return nullptr;
    // The optional arguments are positional, so None stands for one left out and becomes null,
    // which lets a caller give swap without extra.
    GClosure *closure = api->qsl_closure_new(callable, extra == Py_None ? nullptr : extra,
                                             swap == Py_None ? nullptr : swap);
    if (!closure)
        return nullptr;
    // A new closure has one floating reference. The ref makes the count 2 and the sink takes the
    // floating one away, leaving 1 that is ours. Sinking first would drop the count to 0 and free
    // the closure.
    g_closure_ref(closure);
    g_closure_sink(closure);
    if (with_handler)
        api->qsl_closure_set_exception_handler(closure, count_exception);
    GValue param = G_VALUE_INIT, result = G_VALUE_INIT;
    g_value_init(&param, G_TYPE_INT);
    g_value_set_int(&param, number);
    g_value_init(&result, G_TYPE_INT);
    // The preset -1 shows in the result when the invocation stores nothing, for example after a
    // failed call. The function always returns a pair: this number and the running count of
    // handled exceptions.
    g_value_set_int(&result, -1);
    g_closure_invoke(closure, &result, 1, &param, nullptr);
    g_closure_unref(closure);
    return Py_BuildValue("(ii)", g_value_get_int(&result), handled);
}

// Closures are only ever added, so the index given by watch_closure stays valid. The reference
// kept here lets closure_invalid read the record even after the watched object is gone.
std::vector<GClosure *> watched;  // each with a reference of the client's

PyObject *watch_closure(PyObject *, PyObject *args) {
    PyObject *wrapper, *callable;
    if (!PyArg_ParseTuple(args, "OO", &wrapper, &callable))
        return nullptr;
    GClosure *closure = api->qsl_closure_new(callable, nullptr, nullptr);
    if (!closure)
        return nullptr;
    g_closure_ref(closure);
    g_closure_sink(closure);
    api->tarsel_watch_closure(wrapper, closure);
    watched.push_back(closure);
    // The index of the closure just added: the first one makes the size 1 and returns 0.
    return PyLong_FromSize_t(watched.size() - 1);
}

PyObject *closure_invalid(PyObject *, PyObject *args) {
    Py_ssize_t index;
    if (!PyArg_ParseTuple(args, "n", &index))
        return nullptr;
    if (index < 0 || static_cast<size_t>(index) >= watched.size())
        return PyErr_Format(PyExc_IndexError, "closure %zd", index);
    return PyBool_FromLong(watched[static_cast<size_t>(index)]->is_invalid);
}

gpointer notify_in_thread(gpointer object) {
    api->qsl_decref_notify(object);
    return nullptr;
}

// Entry 6 run on a thread of its own, which holds no lock.
PyObject *decref_in_thread(PyObject *, PyObject *object) {
    // Entry 6 drops one reference, so one is added for it to take. The caller's own reference is
    // not affected.
    Py_INCREF(object);
    GThread *thread = g_thread_new("decref", notify_in_thread, object);
    // The lock must be released while waiting. The other thread needs it to touch a Python object,
    // and joining with the lock held would leave each thread waiting for the other.
    Py_BEGIN_ALLOW_THREADS
    g_thread_join(thread);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Runs on a thread that starts without the lock, so nothing of Python may be used before the
// ensure or after the release. The callable is borrowed: call_in_thread waits for this thread,
// which keeps it alive.
gpointer call_with_lock(gpointer callable) {
    int state = api->qsl_gil_state_ensure();
    PyObject *result = PyObject_CallNoArgs(static_cast<PyObject *>(callable));
    // The thread has no Python caller to receive an exception, so it is printed here, while the
    // lock is still held.
    if (!result)
        PyErr_Print();
    Py_XDECREF(result);
    api->qsl_gil_state_release(state);
    return nullptr;
}

PyObject *call_in_thread(PyObject *, PyObject *callable) {
    GThread *thread = g_thread_new("caller", call_with_lock, callable);
    Py_BEGIN_ALLOW_THREADS
    g_thread_join(thread);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// ---- Conversions ---------------------------------------------------------------------------

PyObject *gtype_of(PyObject *, PyObject *args) {
    PyObject *object;
    // The p format stores just 0 or 1, so -1 still means that no second argument was given. That
    // case calls entry 7; False and True go to entry 53.
    int strict = -1;
    if (!PyArg_ParseTuple(args, "O|p", &object, &strict))
        return nullptr;
    GType type = strict < 0 ? api->qsl_gtype_from_pyobject(object)
                            : api->qsl_gtype_from_pyobject_or_default(object, strict);
    // A result of 0 is an error only when an exception is pending. Otherwise it is an answer, and
    // is wrapped like other GTypes.
    if (!type && PyErr_Occurred())
        return nullptr;
    return api->qsl_type_wrapper_new(type);
}

PyObject *enum_value(PyObject *, PyObject *args) {
    PyObject *type_object, *object;
    int flags;
    if (!PyArg_ParseTuple(args, "OOp", &type_object, &object, &flags))
        return nullptr;
    GType type = gtype_arg(type_object);
    if (!type)
        return nullptr;
    // Flags and enums need separate variables because the entries write an unsigned and a signed
    // integer. A flags value with its top bit set must not come back negative.
    if (flags) {
        guint value = 0;
        if (api->qsl_flags_get_value(type, object, &value) != 0)
            return nullptr;
        return PyLong_FromUnsignedLong(value);
    }
    gint value = 0;
    if (api->qsl_enum_get_value(type, object, &value) != 0)
        return nullptr;
    return PyLong_FromLong(value);
}

PyObject *box_to_python(const GValue *value) {
    auto *box = static_cast<ClientBox *>(g_value_get_boxed(value));
    return box ? Py_BuildValue("(si)", "box", box->value) : Py_NewRef(Py_None);
}

int box_from_python(GValue *value, PyObject *object) {
    long number = PyLong_AsLong(object);
    // -1 is also a legitimate number, so it counts as a failure only together with an exception.
    if (number == -1 && PyErr_Occurred())
        return -1;
    ClientBox box = {static_cast<gint>(number)};
    // g_value_set_boxed copies the box with client_box_copy, so the one on the stack need not
    // outlive the call.
    g_value_set_boxed(value, &box);
    return 0;
}

PyObject *register_box_converters(PyObject *, PyObject *) {
    api->qsl_register_gvalue_converters(client_box_get_type(), box_to_python, box_from_python);
    Py_RETURN_NONE;
}

// A GValue of the type filled from the object (entry 56, or 12 when quiet)
// and read back (entry 13).
PyObject *value_round_trip(PyObject *, PyObject *args) {
    PyObject *type_object, *object;
    int quiet = 0;
    if (!PyArg_ParseTuple(args, "OO|p", &type_object, &object, &quiet))
        return nullptr;
    GType type = gtype_arg(type_object);
    if (!type)
        return nullptr;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, type);
    int status = quiet ? api->tarsi_gvalue_from_pyobject_quiet(&value, object)
                       : api->tarsi_gvalue_from_pyobject(&value, object);
    PyObject *result;
    // A loud failure returns null and leaves the entry's exception to the caller. A quiet one
    // returns the status and whether an exception is pending, so a test can see that nothing was
    // raised.
    if (status != 0)
        result = quiet ? Py_BuildValue("(iO)", status, PyErr_Occurred() ? Py_True : Py_False) : nullptr;
    else
        result = api->tarsi_gvalue_to_pyobject(&value, TRUE);
    g_value_unset(&value);
    return result;
}

PyObject *box_new(PyObject *, PyObject *args) {
    int number, copy, own;
    if (!PyArg_ParseTuple(args, "ipp", &number, &copy, &own))
        return nullptr;
    ClientBox local = {number};
    // Without copy the pointer itself is handed over and has to outlive this function, so it is a
    // heap duplicate made the way the boxed type's g_free expects. With copy the entry duplicates
    // the value and the local one is enough.
    gpointer boxed = copy ? static_cast<gpointer>(&local) : client_box_copy(&local);
    return api->tarsi_gboxed_new(client_box_get_type(), boxed, copy, own);
}

// A pointer type has neither a copy nor a free function, so the wrapper depends on this address
// staying valid. Static storage guarantees that.
int pointed_at = 7;
PyObject *pointer_new(PyObject *, PyObject *) { return api->qsl_pointer_new(client_pointer_get_type(), &pointed_at); }

PyObject *add_constants(PyObject *, PyObject *args) {
    PyObject *module;
    int flags;
    const char *prefix;
    // The z format lets the prefix be None, which reaches the entry as null. The module is checked
    // by O!, so another kind of object gives a TypeError before the table is called.
    if (!PyArg_ParseTuple(args, "O!pz", &PyModule_Type, &module, &flags, &prefix))
        return nullptr;
    if (flags)
        api->qsl_flags_add_constants(module, client_bits_get_type(), prefix);
    else
        api->qsl_enum_add_constants(module, client_color_get_type(), prefix);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *enum_classes(PyObject *, PyObject *module) {
    // Each step runs only if the one before it gave an object, so the first failure leaves the
    // later variables null and its exception untouched. The tuple takes its own references, and
    // those held here are dropped in both cases.
    PyObject *color = api->qsl_enum_add(module, "Color", "CLIENT_COLOR_", client_color_get_type());
    PyObject *bits = color ? api->qsl_flags_add(module, "Bits", "CLIENT_BITS_", client_bits_get_type()) : nullptr;
    PyObject *green = bits ? api->qsl_enum_from_gtype(client_color_get_type(), 1) : nullptr;
    PyObject *both = green ? api->qsl_flags_from_gtype(client_bits_get_type(), 3) : nullptr;
    PyObject *result = both ? Py_BuildValue("(OOOO)", color, bits, green, both) : nullptr;
    Py_XDECREF(color);
    Py_XDECREF(bits);
    Py_XDECREF(green);
    Py_XDECREF(both);
    return result;
}

PyObject *strip_prefix(PyObject *, PyObject *args) {
    const char *name, *prefix;
    if (!PyArg_ParseTuple(args, "ss", &name, &prefix))
        return nullptr;
    return PyUnicode_FromString(api->qsl_strip_constant_prefix(name, prefix));
}

PyObject *to_unichar(PyObject *, PyObject *object) {
    // The preset 99 shows whether the entry wrote a character: a refusal without an exception that
    // leaves it alone returns (False, 99).
    gunichar c = 99;
    gboolean ok = api->qsl_pyobject_to_unichar(object, &c);
    if (!ok && PyErr_Occurred())
        return nullptr;
    return Py_BuildValue("(OI)", ok ? Py_True : Py_False, c);
}

GParamSpec *unichar_spec() {
    // A new spec is floating; ref_sink makes it an owned reference, kept for the life of the
    // process. No object installs this property: the spec serves to tell the converters how to
    // read a value.
    static GParamSpec *spec =
        g_param_spec_ref_sink(g_param_spec_unichar("letter", nullptr, nullptr, 0, G_PARAM_READWRITE));
    return spec;
}

PyObject *unichar_value(PyObject *, PyObject *args) {
    unsigned int code;
    PyObject *object = nullptr;
    if (!PyArg_ParseTuple(args, "I|O", &code, &object))
        return nullptr;
    GValue value = G_VALUE_INIT;
    // A unichar property stores its value as a plain unsigned integer, so the GValue alone cannot
    // tell the letter A from the number 65. The spec passed beside it makes that difference.
    g_value_init(&value, G_TYPE_UINT);
    g_value_set_uint(&value, code);
    // With an object the code is just the starting value and the conversion replaces it. Without
    // one, the code goes straight to the conversion back to Python.
    if (object && api->qsl_param_gvalue_from_pyobject(&value, object, unichar_spec()) != 0) {
        g_value_unset(&value);
        return Py_BuildValue("(OO)", Py_False, PyErr_Occurred() ? Py_True : Py_False);
    }
    PyObject *result = api->qsl_param_gvalue_to_pyobject(&value, FALSE, unichar_spec());
    g_value_unset(&value);
    return result;
}

PyObject *parse_constructor_args(PyObject *, PyObject *args) {
    PyObject *type_object, *names_list, *values_list;
    if (!PyArg_ParseTuple(args, "OO!O!", &type_object, &PyList_Type, &names_list, &PyList_Type, &values_list))
        return nullptr;
    GType type = gtype_arg(type_object);
    if (!type)
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(names_list);
    if (PyList_GET_SIZE(values_list) != n)
        return PyErr_Format(PyExc_ValueError, "as many values as names");
    // One more than the names, so that the array ends with a null pointer, as GLib-style keyword
    // lists do. With 2 names it holds 3 pointers.
    std::vector<char *> names(static_cast<size_t>(n) + 1, nullptr);
    std::vector<PyObject *> values(static_cast<size_t>(n), nullptr);
    for (Py_ssize_t i = 0; i < n; i++) {
        // The text belongs to the string object in the list, which the arguments keep alive during
        // the call. The cast drops const only to fit the parameter type.
        names[i] = const_cast<char *>(PyUnicode_AsUTF8(PyList_GET_ITEM(names_list, i)));
        if (!names[i])
            return nullptr;
        PyObject *value = PyList_GET_ITEM(values_list, i);
        values[i] = value == Py_None ? nullptr : value;  // an absent argument
    }
    // The extra element keeps data() a real address even with no names. The elements start zeroed,
    // so none looks like an initialised GValue before the entry fills it.
    std::vector<gi::ConstructorParameter> params(static_cast<size_t>(n) + 1);
    guint count = 0;
    // The same array serves as both lists of names, so the argument names and the property names
    // are equal here. The entry sets count, and the loop below reads that many parameters rather
    // than one for each name.
    if (!api->qsl_parse_constructor_args(type, names.data(), names.data(), params.data(), &count, values.data()))
        return nullptr;
    PyObject *result = PyList_New(0);
    for (guint i = 0; i < count; i++) {
        PyObject *value = api->tarsi_gvalue_to_pyobject(&params[i].value, TRUE);
        PyObject *pair = value ? Py_BuildValue("(sO)", params[i].name, value) : nullptr;
        if (!pair || PyList_Append(result, pair) < 0)
            Py_CLEAR(result);
        Py_XDECREF(pair);
        Py_XDECREF(value);
        // Each filled value is released even when its conversion or the append failed, so the loop
        // runs to the end after an error instead of returning from the middle.
        g_value_unset(&params[i].value);
    }
    return result;
}

// ---- Errors and warnings -------------------------------------------------------------------

PyObject *error_check(PyObject *, PyObject *args) {
    const char *domain, *message;
    int code;
    if (!PyArg_ParseTuple(args, "sis", &domain, &code, &message))
        return nullptr;
    GError *error = g_error_new_literal(g_quark_from_string(domain), code, message);
    // A true result means the GError became a Python exception. The entry must also have cleared
    // the pointer; if it is still set, an AssertionError takes the exception's place. Otherwise
    // null lets the converted exception through.
    if (api->tarsi_error_check(&error))
        return error ? PyErr_Format(PyExc_AssertionError, "the GError stayed") : nullptr;
    Py_RETURN_NONE;
}

PyObject *no_error_check(PyObject *, PyObject *) {
    GError *error = nullptr;
    // With no GError the entry should report false, so the expected answer here is False with no
    // exception set.
    return PyBool_FromLong(api->tarsi_error_check(&error));
}

// The exception given becomes the pending one, then a GError (entry 51).
PyObject *take_pending_gerror(PyObject *, PyObject *exception) {
    GError *error = nullptr;
    if (exception != Py_None)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
    int status = api->tarsi_take_pending_gerror(&error);
    // Read straight after the entry, before other Python calls, so it tells whether the entry
    // itself took the exception away. Passing None tests the case where nothing was pending to
    // begin with.
    PyObject *pending = PyErr_Occurred() ? Py_True : Py_False;
    if (!error)
        return Py_BuildValue("(iOO)", status, pending, Py_None);
    PyObject *tuple = error_tuple(error);
    PyObject *result = tuple ? Py_BuildValue("(iOO)", status, pending, tuple) : nullptr;
    Py_XDECREF(tuple);
    return result;
}

PyObject *redirect_warnings(PyObject *, PyObject *args) {
    const char *domain;
    PyObject *warning;
    if (!PyArg_ParseTuple(args, "sO", &domain, &warning))
        return nullptr;
    Py_INCREF(warning);  // it must outlive the redirection: kept for the process
    api->add_warning_redirection(domain, warning);
    Py_RETURN_NONE;
}

PyObject *stop_redirections(PyObject *, PyObject *) {
    api->remove_warning_redirections();
    Py_RETURN_NONE;
}

PyObject *log_warning(PyObject *, PyObject *args) {
    const char *domain, *message;
    if (!PyArg_ParseTuple(args, "ss", &domain, &message))
        return nullptr;
    // The message is passed as an argument and not as the format, so a percent sign in it is
    // printed as it is.
    g_log(domain, G_LOG_LEVEL_WARNING, "%s", message);
    // A redirected message becomes a Python warning, and a warning filter can turn that into an
    // exception. g_log cannot report it, so the pending exception is looked for here.
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// Python keeps pointers into this array, so it must be static, and the null name ends it. The flag
// must match how the function reads its second argument: the argument itself with METH_O, a tuple
// with METH_VARARGS.
PyMethodDef methods[] = {
    {"entry", entry, METH_VARARGS, "The raw word of table entry i."},
    {"table_words", table_words, METH_NOARGS, "(entry 28's zero word, entry 41)."},
    {"table_types", table_types, METH_NOARGS, "The type objects of the table."},
    {"retired", retired, METH_VARARGS, "Calls a retired entry."},
    {"client_gtypes", client_gtypes, METH_NOARGS, "The client's own GTypes."},
    {"register_types", register_types, METH_O, "Registers the client's wrapper types into a dict."},
    {"class_for_gtype", class_for_gtype, METH_O, "Entry 2."},
    {"new_object", new_object, METH_VARARGS, "g_object_new from C, wrapped by entry 54."},
    {"wrap_address", wrap_address, METH_O, "Entry 3 on an address."},
    {"steal_into_wrapper", steal_into_wrapper, METH_O, "Entry 54 with steal on a wrapped object."},
    {"reregister_wrapper", reregister_wrapper, METH_O, "Entry 1."},
    {"get_property", get_property, METH_VARARGS, "g_object_get_property from C."},
    {"initable_init", initable_init, METH_O, "g_initable_init from C."},
    {"list_model_items", list_model_items, METH_O, "g_list_model_get_n_items/get_item from C."},
    {"set_iface_info", set_iface_info, METH_NOARGS, "Entry 46 on the client's interface."},
    {"iface_init_count", iface_init_count, METH_NOARGS, "Interface initialisations seen."},
    {"add_class_init_hook", add_class_init_hook, METH_VARARGS, "Entry 45."},
    {"closure_call", closure_call, METH_VARARGS, "Entries 4 and 47."},
    {"watch_closure", watch_closure, METH_VARARGS, "Entry 5; the closure is kept."},
    {"closure_invalid", closure_invalid, METH_VARARGS, "Whether a watched closure was invalidated."},
    {"decref_in_thread", decref_in_thread, METH_O, "Entry 6 on a thread of its own."},
    {"call_in_thread", call_in_thread, METH_O, "Entries 43 and 44 on a thread of its own."},
    {"gtype_of", gtype_of, METH_VARARGS, "Entries 7 and 53, then 8."},
    {"enum_value", enum_value, METH_VARARGS, "Entries 9 and 10."},
    {"register_box_converters", register_box_converters, METH_NOARGS, "Entry 11."},
    {"value_round_trip", value_round_trip, METH_VARARGS, "Entries 56 or 12, then 13."},
    {"box_new", box_new, METH_VARARGS, "Entry 17."},
    {"pointer_new", pointer_new, METH_NOARGS, "Entry 20."},
    {"add_constants", add_constants, METH_VARARGS, "Entries 21 and 22."},
    {"enum_classes", enum_classes, METH_O, "Entries 36, 39, 37 and 40."},
    {"strip_prefix", strip_prefix, METH_VARARGS, "Entry 23."},
    {"to_unichar", to_unichar, METH_O, "Entry 31."},
    {"unichar_value", unichar_value, METH_VARARGS, "Entries 34 and 33."},
    {"parse_constructor_args", parse_constructor_args, METH_VARARGS, "Entry 32."},
    {"error_check", error_check, METH_VARARGS, "Entry 24 with a GError."},
    {"no_error_check", no_error_check, METH_NOARGS, "Entry 24 without one."},
    {"take_pending_gerror", take_pending_gerror, METH_O, "Entry 51."},
    {"redirect_warnings", redirect_warnings, METH_VARARGS, "Entry 48."},
    {"stop_redirections", stop_redirections, METH_NOARGS, "Entry 49."},
    {"log_warning", log_warning, METH_VARARGS, "A GLib warning in a domain."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in global variables, here the table pointer,
// the hook list and the watched closures, and so does not support several instances.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tarsel_client", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The table comes first, since the module's functions depend on it, and importing the capsule also
// imports gobject. The hook list must exist before the module is returned, because recording_hook
// appends to it without a test. A failed step returns null with its exception set.
PyMODINIT_FUNC PyInit__tarsel_client() {
    api = static_cast<gi::Tarsel_Functions *>(PyCapsule_Import("gobject._Tarsel_API", 0));
    if (!api)
        return nullptr;
    hook_calls = PyList_New(0);
    if (!hook_calls)
        return nullptr;
    return PyModule_Create(&module_def);
}
