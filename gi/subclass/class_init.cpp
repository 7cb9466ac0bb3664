// The class side of a GType registered for a Python subclass of GObject: the
// class initialisation that turns the class's own __gsignals__ and
// __gproperties__ into signals and properties and routes the GObject
// virtual functions into the bridges of instance.cpp, the accumulator of
// signals with a Python accumulator, and the class-init hooks native
// clients add to a type.
#include "subclass/subclass.h"

#include "call/call.h"
#include "events/events.h"
#include "types/types.h"

namespace gi {

namespace {

// The messages of one __gsignals__ entry fit this many bytes, as the
// binding has always cut them.
constexpr size_t signal_message_size = 128;

// A signal's Python accumulator and its data; lives as long as the signal,
// that is for the process.
struct AccumulatorData {
    PyObject *callable;  // strong
    PyObject *data;      // strong, or nullptr
};

// Gives the accumulator a new (signal_id, detail, run_type) tuple. A zero detail becomes None, so
// an undetailed emission of signal 7 in its run-last stage gives (7, None, 2).
PyObject *accumulator_hint(GSignalInvocationHint *hint) {
    PyRef detail = hint->detail ? PyRef::steal(PyUnicode_FromString(g_quark_to_string(hint->detail)))
                                : PyRef::borrow(Py_None);
    if (!detail)
        return nullptr;
    return Py_BuildValue("(IOi)", hint->signal_id, detail.get(), static_cast<int>(hint->run_type));
}

// Whatever the accumulator raises is printed by the entry: GLib is the caller.
gboolean python_accumulator(native::CallbackEntry &, GSignalInvocationHint *hint, GValue *accumulated,
                            const GValue *handler_return, gpointer data) {
    auto *accumulator = static_cast<AccumulatorData *>(data);
    // Each conversion runs only when the one before it succeeded, so no Python call is made with
    // an exception pending. Any failure leaves returned null.
    PyRef hint_tuple = PyRef::steal(accumulator_hint(hint));
    PyRef so_far = hint_tuple ? PyRef::steal(gvalue_to_pyobject(accumulated, false)) : PyRef();
    PyRef returned = so_far ? PyRef::steal(gvalue_to_pyobject(handler_return, true)) : PyRef();
    if (!returned)
        return FALSE;
    // The data is passed as a fourth argument only when the signal was declared with it; otherwise
    // the callable gets three. The closing nullptr ends the variable argument list.
    PyRef result = PyRef::steal(
        accumulator->data
            ? PyObject_CallFunctionObjArgs(accumulator->callable, hint_tuple.get(), so_far.get(), returned.get(),
                                           accumulator->data, nullptr)
            : PyObject_CallFunctionObjArgs(accumulator->callable, hint_tuple.get(), so_far.get(), returned.get(),
                                           nullptr));
    if (!result)
        return FALSE;
    // PyTuple_GET_ITEM below checks neither type nor size, so both must be settled here.
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "accumulator function must return a (bool, object) tuple");
        return FALSE;
    }
    // Truth testing can raise. Its -1 must be caught before the return, because GLib would read
    // any non-zero value as "continue the emission".
    int go_on = PyObject_IsTrue(PyTuple_GET_ITEM(result.get(), 0));
    if (go_on < 0)
        return FALSE;
    // A second item that does not convert does not stop the emission: go_on alone decides that,
    // and it is returned with no exception pending.
    if (gvalue_from_pyobject(accumulated, PyTuple_GET_ITEM(result.get(), 1)) < 0 || PyErr_Occurred())
        PyErr_Clear();  // the value accumulated so far stays
    return go_on;
}

// Makes a new signal from a (flags, return type, parameter types[, accumulator[, accumulator
// data]]) tuple. False means that a Python exception is set.
bool create_signal(GType itype, const char *name, PyObject *value) {
    int flags;
    // These are borrowed from value. The two optional ones need their nullptr start, since the
    // parser leaves them untouched when the tuple has only three items.
    PyObject *return_object, *param_objects, *callable = nullptr, *callable_data = nullptr;
    if (!PyTuple_Check(value) ||
        !PyArg_ParseTuple(value, "iOO|OO", &flags, &return_object, &param_objects, &callable, &callable_data)) {
        // The parser's own error is dropped so that every malformed entry gives the same TypeError
        // naming the signal.
        PyErr_Clear();
        set_error_cut(PyExc_TypeError, signal_message_size, "value for __gsignals__['%s'] not in correct format",
                      name);
        return false;
    }
    // None counts as no accumulator. Data that follows it is then ignored, because AccumulatorData
    // is built only for a callable.
    if (callable == Py_None)
        callable = nullptr;
    if (callable && !PyCallable_Check(callable)) {
        set_error_cut(PyExc_TypeError, signal_message_size, "accumulator for __gsignals__['%s'] must be callable",
                      name);
        return false;
    }
    // Zero is the failure value here. A signal that returns nothing has G_TYPE_NONE, which is not
    // zero and passes.
    GType return_type = gtype_from_pyobject(return_object, true);
    if (!return_type)
        return false;
    if (!PySequence_Check(param_objects)) {
        set_error_cut(PyExc_TypeError, signal_message_size,
                      "third element of __gsignals__['%s'] tuple must be a sequence", name);
        return false;
    }
    std::vector<GType> param_types;
    if (!gtypes_of_sequence(param_objects, &param_types))
        return false;
    // Allocated only after the last check that can return early, so the returns above have nothing
    // to release.
    AccumulatorData *accumulator = nullptr;
    if (callable)
        accumulator = new AccumulatorData{Py_NewRef(callable), Py_XNewRef(callable_data)};
    // GLib hands the accumulator pointer back to python_accumulator as its data argument. It
    // accepts such data only together with an accumulator function, so the two are either both set
    // or both null. An empty parameter list is valid.
    guint id = g_signal_newv(name, itype, static_cast<GSignalFlags>(flags), signal_class_closure(),
                             accumulator ? from_c<python_accumulator> : nullptr, accumulator,
                             gi_cclosure_marshal_generic, return_type, static_cast<guint>(param_types.size()),
                             param_types.data());
    // GLib reports a refused signal by id 0 and sets no Python exception. It has not kept the
    // accumulator either, so its two references and the struct are released here.
    if (id == 0) {
        if (accumulator) {
            Py_DECREF(accumulator->callable);
            Py_XDECREF(accumulator->data);
            delete accumulator;
        }
        set_error_cut(PyExc_RuntimeError, signal_message_size, "could not create signal for %s", name);
        return false;
    }
    return true;
}

// Gives an existing signal a new class closure at the level of itype. The look-up also covers
// ancestors and interfaces, and other types keep the handler they had.
bool override_signal(GType itype, const char *name) {
    guint id = g_signal_lookup(name, itype);
    if (id == 0) {
        set_error_cut(PyExc_TypeError, signal_message_size, "could not look up %s", name);
        return false;
    }
    g_signal_override_class_closure(id, itype, signal_class_closure());
    return true;
}

// Any other string is no override: it goes to create_signal, which rejects it for not being a
// tuple.
bool is_override(PyObject *value) {
    return value == Py_None || (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "override") == 0);
}

// Works through the table in dict order and stops at the first failure. Signals made or overridden
// before it stay as they are.
bool add_signals(GType itype, PyObject *signals) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Key and value are borrowed from the table, which take_class_table keeps alive during the
    // walk.
    while (PyDict_Next(signals, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "__gsignals__ keys must be strings");
            return false;
        }
        // The bytes belong to the key string and live as long as it does. A string that has no
        // UTF-8 form, such as one with a lone surrogate, gives nullptr with an error.
        const char *name = PyUnicode_AsUTF8(key);
        if (!name)
            return false;
        if (!(is_override(value) ? override_signal(itype, name) : create_signal(itype, name, value)))
            return false;
    }
    return true;
}

// ---- __gproperties__ --------------------------------------------------------------------

// The spec of a numeric type from its (minimum, maximum, default) items,
// read with format; nullptr with the parser's error.
template <typename Number, typename Make>
GParamSpec *numeric_spec(PyObject *range, const char *format, Make make) {
    // Number must be exactly the C type that format writes, such as int for "iii" or long long for
    // "LLL". The parser stores through plain pointers and cannot check their size.
    Number min, max, def;
    if (!PyArg_ParseTuple(range, format, &min, &max, &def))
        return nullptr;
    // Items (0, 100, 50) become minimum 0, maximum 100 and default 50. With (0, 100, 150) GLib
    // refuses the default and returns nullptr without a Python exception, which make_param_spec
    // then supplies.
    return make(min, max, def);
}

// The one default item of an enum or flags spec, converted by get_value.
template <typename Number, typename Make>
GParamSpec *enum_spec(GType type, PyObject *range, int (*get_value)(GType, PyObject *, Number *), Make make) {
    PyObject *def;
    Number value;
    // The order matters: def has a value only once the parse has succeeded. More or fewer than one
    // item fails in the parser.
    if (!PyArg_ParseTuple(range, "O", &def) || get_value(type, def, &value) != 0)
        return nullptr;
    return make(value);
}

// The default of a variant property: None, or the pointer of a variant's own
// wrapper, the only object whose pointer GLib may read as a GVariant.
bool variant_default(const char *name, PyObject *range, GVariant **out) {
    PyObject *def;
    if (!PyArg_ParseTuple(range, "O", &def))
        return false;
    *out = nullptr;
    if (def == Py_None)
        return true;
    // The cast alone reads nothing. The fields are read only after the type check in the next
    // condition has passed.
    auto *wrapper = reinterpret_cast<PointerObject *>(def);
    if (!PyObject_TypeCheck(def, &StructType) || wrapper->gtype != G_TYPE_VARIANT || !wrapper->pointer) {
        PyErr_Format(PyExc_TypeError, "the default of variant property '%s' must be a GLib.Variant or None", name);
        return false;
    }
    *out = static_cast<GVariant *>(wrapper->pointer);
    // The variant is still the wrapper's. The param spec takes a reference of its own when it is
    // made.
    return true;
}

// A param spec from the items between the blurb and the flags, read by the
// fundamental type of the property's type; nullptr with an error.
GParamSpec *make_param_spec(const char *name, GType type, const char *nick, const char *blurb, PyObject *range,
                            GParamFlags flags) {
    // The switch needs the fundamental type, as a registered enum has a GType of its own but
    // reduces to G_TYPE_ENUM. The full type still goes into the specs that keep it.
    GType fundamental = G_TYPE_FUNDAMENTAL(type);
    GParamSpec *spec = nullptr;
    switch (fundamental) {
    case G_TYPE_CHAR:
        // The "c" format takes bytes of length one, not integers: (b"\x00", b"\x7f", b"A") gives
        // the range 0 to 127 with default 65.
        spec = numeric_spec<char>(range, "ccc", [&](char min, char max, char def) {
            return g_param_spec_char(name, nick, blurb, static_cast<gint8>(min), static_cast<gint8>(max),
                                     static_cast<gint8>(def), flags);
        });
        break;
    case G_TYPE_UCHAR:
        // The same bytes are read as unsigned here, so b"\xff" is 255 where the signed case above
        // makes it -1.
        spec = numeric_spec<char>(range, "ccc", [&](char min, char max, char def) {
            return g_param_spec_uchar(name, nick, blurb, static_cast<guint8>(min), static_cast<guint8>(max),
                                      static_cast<guint8>(def), flags);
        });
        break;
    case G_TYPE_BOOLEAN: {
        // True and False parse as 1 and 0. GLib refuses any other number, which ends in the
        // general error below.
        int def;
        if (!PyArg_ParseTuple(range, "i", &def))
            return nullptr;
        spec = g_param_spec_boolean(name, nick, blurb, def, flags);
        break;
    }
    case G_TYPE_INT:
        spec = numeric_spec<int>(range, "iii", [&](int min, int max, int def) {
            return g_param_spec_int(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_UINT:
        // "I" does not check for overflow, and neither do "k" and "K" below: -1 becomes 4294967295
        // here, whereas "i" raises OverflowError for a number out of range.
        spec = numeric_spec<unsigned>(range, "III", [&](unsigned min, unsigned max, unsigned def) {
            return g_param_spec_uint(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_LONG:
        spec = numeric_spec<long>(range, "lll", [&](long min, long max, long def) {
            return g_param_spec_long(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_ULONG:
        spec = numeric_spec<unsigned long>(range, "kkk", [&](unsigned long min, unsigned long max, unsigned long def) {
            return g_param_spec_ulong(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_INT64:
        spec = numeric_spec<long long>(range, "LLL", [&](long long min, long long max, long long def) {
            return g_param_spec_int64(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_UINT64:
        spec = numeric_spec<unsigned long long>(
            range, "KKK", [&](unsigned long long min, unsigned long long max, unsigned long long def) {
                return g_param_spec_uint64(name, nick, blurb, min, max, def, flags);
            });
        break;
    case G_TYPE_FLOAT:
        spec = numeric_spec<float>(range, "fff", [&](float min, float max, float def) {
            return g_param_spec_float(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_DOUBLE:
        spec = numeric_spec<double>(range, "ddd", [&](double min, double max, double def) {
            return g_param_spec_double(name, nick, blurb, min, max, def, flags);
        });
        break;
    case G_TYPE_ENUM:
        spec = enum_spec<gint>(type, range, enum_get_value,
                               [&](gint def) { return g_param_spec_enum(name, nick, blurb, type, def, flags); });
        break;
    case G_TYPE_FLAGS:
        spec = enum_spec<guint>(type, range, flags_get_value,
                                [&](guint def) { return g_param_spec_flags(name, nick, blurb, type, def, flags); });
        break;
    case G_TYPE_STRING: {
        // None gives a null default. Otherwise def points into the Python string, and GLib copies
        // it into the spec.
        const char *def;
        if (!PyArg_ParseTuple(range, "z", &def))
            return nullptr;
        spec = g_param_spec_string(name, nick, blurb, def, flags);
        break;
    }
    case G_TYPE_VARIANT: {
        GVariant *def;
        if (!variant_default(name, range, &def))
            return nullptr;
        spec = g_param_spec_variant(name, nick, blurb, G_VARIANT_TYPE_ANY, def, flags);
        break;
    }
    // The parse with an empty format rejects any item, so these properties have exactly four:
    // type, nick, blurb and flags.
    case G_TYPE_OBJECT:
    case G_TYPE_INTERFACE:
    case G_TYPE_POINTER:
    case G_TYPE_BOXED:
    case G_TYPE_PARAM:
        // Types whose specs take nothing but their type.
        if (!PyArg_ParseTuple(range, ""))
            return nullptr;
        // G_TYPE_GTYPE has the pointer type as its fundamental type but needs a spec of its own;
        // G_TYPE_NONE there accepts any GType as value.
        if (fundamental == G_TYPE_POINTER)
            spec = type == G_TYPE_GTYPE ? g_param_spec_gtype(name, nick, blurb, G_TYPE_NONE, flags)
                                        : g_param_spec_pointer(name, nick, blurb, flags);
        else if (fundamental == G_TYPE_BOXED)
            spec = g_param_spec_boxed(name, nick, blurb, type, flags);
        else if (fundamental == G_TYPE_PARAM)
            spec = g_param_spec_param(name, nick, blurb, type, flags);
        else
            spec = g_param_spec_object(name, nick, blurb, type, flags);
        break;
    default:
        break;
    }
    // A parser or conversion error is kept. This one covers the cases that set none: a fundamental
    // type without a case above, or values GLib refused.
    if (!spec && !PyErr_Occurred())
        set_error_cut(PyExc_TypeError, 128, "could not create param spec for type %s", g_type_name(type));
    return spec;
}

// Installs one property from a (type, nick, blurb, ..., flags) tuple, where the number of items in
// the middle depends on the type.
bool add_property(GObjectClass *klass, PyObject *key, PyObject *value) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "__gproperties__ keys must be strings");
        return false;
    }
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__gproperties__ values must be tuples");
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(value);
    if (n < 4) {
        PyErr_SetString(PyExc_TypeError, "__gproperties__ values must be at least 4 elements long");
        return false;
    }
    const char *name = PyUnicode_AsUTF8(key);
    PyRef head = PyRef::steal(PyTuple_GetSlice(value, 0, 3));
    PyObject *type_object;
    const char *nick, *blurb;
    // Nick and blurb may be None, which gives null. Otherwise they point into strings that the
    // value tuple keeps alive until the spec has been made.
    if (!name || !head || !PyArg_ParseTuple(head.get(), "Ozz", &type_object, &nick, &blurb))
        return false;
    GType type = gtype_from_pyobject(type_object, true);
    if (!type)
        return false;
    PyObject *last = PyTuple_GET_ITEM(value, n - 1);
    if (!PyLong_Check(last)) {
        PyErr_SetString(PyExc_TypeError, "last element in __gproperties__ value tuple must be an int");
        return false;
    }
    gint flags;
    if (!pyobject_to_gint(last, &flags))
        return false;
    // The texts are the Python strings' own, which GLib must copy: a flag
    // saying they are static would leave it pointing into freed strings.
    flags &= ~(G_PARAM_STATIC_NAME | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
    // What lies between the blurb and the flags: for (type, nick, blurb, 0, 100, 5, 3), n is 7 and
    // the slice from 3 to 6 is (0, 100, 5).
    PyRef range = PyRef::steal(PyTuple_GetSlice(value, 3, n - 1));
    if (!range)
        return false;
    GParamSpec *spec = make_param_spec(name, type, nick, blurb, range.get(), static_cast<GParamFlags>(flags));
    if (!spec)
        return false;
    // Held across the installation, which refuses a name the class already
    // has without taking the GParamSpec.
    g_param_spec_ref_sink(spec);
    // All properties share id 1. GLib only needs it to be non-zero, and the get and set bridges
    // ignore it and go by the GParamSpec.
    g_object_class_install_property(klass, 1, spec);
    // An installed spec lives on by the class's reference; a refused one is freed here.
    g_param_spec_unref(spec);
    return true;
}

// Stops at the first failing entry; properties installed before it remain on the class.
bool add_properties(GObjectClass *klass, PyObject *properties) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(properties, &pos, &key, &value)) {
        if (!add_property(klass, key, value))
            return false;
    }
    return true;
}

// The class's own dict entry, which a successful pass removes; false with
// an error when it is there but no dict.
bool take_class_table(PyTypeObject *klass, PyObject *attribute, const char *not_a_dict,
                      bool (*add)(gpointer, PyObject *), gpointer g_class) {
    // A key that cannot be compared counts as no entry, as it always has.
    PyObject *table = nullptr;
    // Looks in the class's own dict, not through attribute look-up, which would also find a base
    // class's table and declare its entries again for this type.
    int found = PyDict_GetItemRef(klass->tp_dict, attribute, &table);
    if (found < 0)
        PyErr_Clear();
    if (found <= 0)
        return true;
    // Keeps the table alive while add walks it, whatever happens to the dict entry meanwhile.
    PyRef held = PyRef::steal(table);
    if (!PyDict_Check(table)) {
        PyErr_SetString(PyExc_TypeError, not_a_dict);
        return false;
    }
    // After a failure the entry stays in the class and the error stays pending.
    if (!add(g_class, table))
        return false;
    // Deleted as an attribute rather than from tp_dict directly, so that Python also refreshes its
    // cached look-ups for the type.
    return PyObject_DelAttr(reinterpret_cast<PyObject *>(klass), attribute) == 0;
}

// Fits add_signals to the signature take_class_table expects: signals are registered on the GType,
// properties on the class struct.
bool add_class_signals(gpointer g_class, PyObject *table) {
    return add_signals(G_TYPE_FROM_CLASS(g_class), table);
}

bool add_class_properties(gpointer g_class, PyObject *table) {
    return add_properties(static_cast<GObjectClass *>(g_class), table);
}

}  // namespace

// Every Python class level stores the same four bridges. A parent's slot may therefore hold the
// bridge again, which is why chained in instance.cpp walks up until it finds a different function.
// Properties are handled only when the signals succeeded, so at most one failure is pending.
void object_class_init(gpointer g_class, gpointer class_data) {
    auto *object_class = static_cast<GObjectClass *>(g_class);
    object_class->set_property = object_set_property;
    object_class->get_property = object_get_property;
    object_class->dispose = object_dispose;
    object_class->constructed = object_constructed;
    auto *klass = static_cast<PyTypeObject *>(class_data);
    // Errors stay pending for the registration, which looks for one once
    // the class is made.
    if (take_class_table(klass, names::gsignals, "__gsignals__ attribute not a dict!", add_class_signals, g_class))
        take_class_table(klass, names::gproperties, "__gproperties__ attribute not a dict!", add_class_properties,
                         g_class);
}

// Appends to out in sequence order. After a failure out may hold the types found so far, so the
// caller must not use it.
bool gtypes_of_sequence(PyObject *sequence, std::vector<GType> *out) {
    Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0)
        return false;
    // create_signal narrows the count to the guint GLib takes, so a larger one must be stopped
    // here.
    if (static_cast<size_t>(n) > G_MAXUINT) {
        PyErr_SetString(PyExc_ValueError, "too large");
        return false;
    }
    out->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = PyRef::steal(PySequence_GetItem(sequence, i));
        // A failed item fetch and a failed look-up both end as 0, with the exception already set.
        // A sequence that shrinks during the loop ends this way too.
        GType type = item ? gtype_from_pyobject(item.get(), true) : 0;
        if (!type)
            return false;
        out->push_back(type);
    }
    return true;
}

// Recurses to the root before running its own hooks: for a type C below B below A, the hooks of A
// run first, then B's, then C's. All get the class struct and Python class of the type being
// initialised, not those of the ancestor they were added to.
int run_class_init_hooks(GType gtype, gpointer g_class, PyTypeObject *klass) {
    if (GType parent = g_type_parent(gtype)) {
        if (int status = run_class_init_hooks(parent, g_class, klass))
            return status;
    }
    using Hook = int (*)(gpointer, PyTypeObject *);
    // A type without hooks has no such data, and the null list skips the loop.
    for (auto *l = static_cast<GSList *>(g_type_get_qdata(gtype, quarks.class_init)); l; l = l->next) {
        // The list holds bare pointers, so each must have been stored from a function with exactly
        // the Hook signature. A non-zero result skips the remaining hooks, descendants' included.
        if (int status = reinterpret_cast<Hook>(l->data)(g_class, klass))
            return status;
    }
    return 0;
}

}  // namespace gi
