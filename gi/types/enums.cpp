// Enum and flags classes: subclasses of gi._enum.GEnum and GFlags made for
// GTypes (or of enum.IntEnum and IntFlag for enums that introspection alone
// describes), one per GType; C values as their members, and Python numbers,
// names and tuples of names as C values.
//
// Enums and flags are twins: each routine below is written once and told
// which of the two it serves by a Kind.
#include "types/types.h"

#include <cstring>

#include "call/call.h"
#include "native/gil.h"
#include "repository/prefix.h"
#include "repository/repository.h"

namespace gi {

namespace {

// Carries enum and flags values both ways between GLib and Python, with a Kind passed down to
// select types, bases and storage. Setup fills the base classes first, since new classes derive
// from them. A class is then made from a GType's values, from introspection or both, or an
// existing Python class is registered as a new GType; where there is a GType, its data keeps the
// class. C values look the class up there and call it with the number, importing or making it when
// absent. Python values go through integer conversion or a lookup of GLib's names and nicks.
struct Kind {
    bool flags;
    GType fundamental;
    const char *word;       // in "as enum" / "as flags"
    const char *info_word;  // EnumInfo / FlagsInfo
    PyObject **gbase;       // GEnum / GFlags
    PyObject **plain_base;  // IntEnum / IntFlag
    GQuark Quarks::*key;
};

// The tables hold addresses of globals and a pointer to a Quarks member, not their values, so they
// can be constant although setup_base and setup_enum_bases fill those in later.
const Kind enum_kind = {false, G_TYPE_ENUM, "enum", "EnumInfo", &globals.genum, &globals.int_enum,
                        &Quarks::enum_class};
const Kind flags_kind = {true, G_TYPE_FLAGS, "flags", "FlagsInfo", &globals.gflags, &globals.int_flag,
                         &Quarks::flags_class};

const Kind &kind_of(bool flags) { return flags ? flags_kind : enum_kind; }

// The namespace key of a value's text: ASCII upper case, "-" as "_".
PyObject *member_key(const char *text) {
    // The nick "red-hot" becomes RED_HOT, which Python code can write as an attribute.
    OwnedString key = OwnedString::steal(g_ascii_strup(text, -1));
    g_strdelimit(key.get(), "-", '_');
    return PyUnicode_FromString(key.get());
}

bool put_member(PyObject *ns, const char *text, PyObject *value) {
    PyRef key = PyRef::steal(member_key(text));
    if (!key || !value)
        return false;
    // A key already present counts as success and keeps its first value. Enum namespaces raise an
    // error when a member name is set twice, and the same value can arrive both from the GType and
    // from introspection.
    int present = PySequence_Contains(ns, key.get());
    if (present < 0)
        return false;
    return present || PyObject_SetItem(ns, key.get(), value) == 0;
}

// One record of GLib's value table, of either kind.
struct ValueRecord {
    long value;
    const char *name;
    const char *nick;
};

// Visits the records in table order until visit returns false. The strings belong to the type
// class, which is released at the end, so visit must not keep pointers to them.
template <typename F>
void for_each_value(GType gtype, bool flags, F &&visit) {
    gpointer klass = g_type_class_ref(gtype);
    if (flags) {
        auto *f = static_cast<GFlagsClass *>(klass);
        for (guint i = 0; i < f->n_values; i++)
            if (!visit(ValueRecord{static_cast<long>(f->values[i].value), f->values[i].value_name,
                                   f->values[i].value_nick}))
                break;
    } else {
        auto *e = static_cast<GEnumClass *>(klass);
        for (guint i = 0; i < e->n_values; i++)
            if (!visit(ValueRecord{e->values[i].value, e->values[i].value_name, e->values[i].value_nick}))
                break;
    }
    g_type_class_unref(klass);
}

// Flags pass through guint so that the top bit stays positive: 0x80000000 gives 2147483648 even
// where long has 32 bits and holds it as a negative number.
PyObject *python_number(long value, bool flags) {
    return flags ? PyLong_FromUnsignedLong(static_cast<guint>(value))
                 : PyLong_FromLong(static_cast<gint>(value));
}

// Returns a new reference, or null with an exception set. With G_TYPE_NONE the values come from
// info alone, the base is the plain Python one and nothing is stored on a type.
PyObject *new_class(PyObject *module, const char *type_name, GType gtype, GIBaseInfo *info,
                    const Kind &kind) {
    PyObject *base;
    if (gtype == G_TYPE_NONE) {
        if (!info) {
            PyErr_SetString(PyExc_ValueError, "cannot create enum without a GType or EnumInfo");
            return nullptr;
        }
        base = *kind.plain_base;
    } else {
        if (!g_type_is_a(gtype, kind.fundamental)) {
            PyErr_Format(PyExc_TypeError,
                         "Trying to register gtype '%s' as %s when in fact it is of type '%s'",
                         g_type_name(gtype), kind.word, g_type_name(G_TYPE_FUNDAMENTAL(gtype)));
            return nullptr;
        }
        base = *kind.gbase;
    }
    // Introspection reports G_TYPE_NONE for an enum without a registered type, so this comparison
    // also holds when both sides have no GType.
    if (info && gi_registered_type_info_get_g_type(info) != gtype) {
        PyErr_Format(PyExc_ValueError, "gtype '%s' does not match %s '%s'", g_type_name(gtype),
                     kind.info_word, gi_base_info_get_name(info));
        return nullptr;
    }
    PyRef bases = PyRef::steal(PyTuple_Pack(1, base));
    PyRef name = PyRef::steal(PyUnicode_FromString(type_name));
    if (!bases || !name)
        return nullptr;
    // The namespace has to come from the metaclass's __prepare__: the enum machinery records
    // member names as they are set and would not accept an ordinary dict.
    PyObject *metaclass = reinterpret_cast<PyObject *>(Py_TYPE(base));
    PyRef ns = PyRef::steal(PyObject_CallMethod(metaclass, "__prepare__", "OO", name.get(), bases.get()));
    if (!ns)
        return nullptr;
    bool ok = true;
    if (gtype != G_TYPE_NONE)
        for_each_value(gtype, kind.flags, [&](const ValueRecord &v) {
            PyRef number = PyRef::steal(python_number(v.value, kind.flags));
            return ok = put_member(ns.get(), v.nick, number.get());
        });
    if (!ok)
        return nullptr;
    // Introspected values come after those of the GType, so put_member adds only names that are
    // still absent. The 64-bit number is cut to 32 bits with the sign the kind needs: all bits set
    // becomes 4294967295 for flags and -1 for an enum.
    if (info) {
        int n = gi_enum_info_get_n_values(info);
        for (int i = 0; ok && i < n; i++) {
            InfoRef value = InfoRef::steal(gi_enum_info_get_value(info, i));
            gint64 number = gi_value_info_get_value(value.get());
            PyRef py = PyRef::steal(kind.flags ? PyLong_FromUnsignedLong(static_cast<guint32>(number))
                                               : PyLong_FromLong(static_cast<gint32>(number)));
            ok = put_member(ns.get(), gi_base_info_get_name(value.get()), py.get());
        }
        if (!ok)
            return nullptr;
    }
    if (module && module != Py_None) {
        PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
        if (!module_name || PyObject_SetItem(ns.get(), names::module, module_name.get()) < 0)
            return nullptr;
    }
    // Names with double underscores on both sides are not turned into members, so __gtype__ and
    // the module name can share the namespace with the values.
    if (gtype != G_TYPE_NONE) {
        PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
        if (!wrapper || PyObject_SetItem(ns.get(), names::gtype, wrapper.get()) < 0)
            return nullptr;
    }
    PyObject *klass = PyObject_CallFunctionObjArgs(metaclass, name.get(), bases.get(), ns.get(), nullptr);
    if (!klass)
        return nullptr;
    // Without this flag Python refuses to derive from the class.
    reinterpret_cast<PyTypeObject *>(klass)->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    if (gtype != G_TYPE_NONE) {
        // The type data holds a reference: the class lives as long as the type.
        auto *old = static_cast<PyObject *>(g_type_get_qdata(gtype, quarks.*kind.key));
        g_type_set_qdata(gtype, quarks.*kind.key, Py_NewRef(klass));
        Py_XDECREF(old);
    }
    return klass;
}

// Makes the class and, when a module is given, puts the class and a constant for each value into
// it. Returns a new reference or null.
PyObject *add_class(PyObject *module, const char *type_name, const char *prefix, GType gtype,
                    const Kind &kind) {
    const char *function = kind.flags ? "qsl_flags_add" : "qsl_enum_add";
    if (!type_name)
        return precondition_failed(function, "typename != NULL"), nullptr;
    // For flags a wrong GType is reported by a GLib warning, with no Python exception set, so this
    // branch can run before the lock is taken. The enum case raises a TypeError and needs the
    // lock.
    if (!g_type_is_a(gtype, kind.fundamental) && kind.flags) {
        g_warning("Trying to register gtype '%s' as flags when in fact it is of type '%s'", g_type_name(gtype),
                  g_type_name(G_TYPE_FUNDAMENTAL(gtype)));
        return nullptr;
    }
    // A native caller need not hold the lock; the error below needs it.
    native::GilAcquire gil;
    if (!g_type_is_a(gtype, kind.fundamental))
        return PyErr_Format(PyExc_TypeError, "Trying to register gtype '%s' as enum when in fact it is of type '%s'",
                            g_type_name(gtype), g_type_name(G_TYPE_FUNDAMENTAL(gtype)));
    PyObject *klass = new_class(module, type_name, gtype, nullptr, kind);
    if (klass && module) {
        // No prefix is the empty one: every name stays whole.
        const char *strip = prefix ? prefix : "";
        bool ok = native::add_object(module, type_name, PyRef::borrow(klass)) == 0;
        // The constants are members, obtained by calling the class with the number, and are named
        // after the full C name rather than the nick. The loop ends at the first failure, since ok
        // then stays false.
        for_each_value(gtype, kind.flags, [&](const ValueRecord &v) {
            PyRef number = PyRef::steal(python_number(v.value, kind.flags));
            PyRef member = PyRef::steal(number ? PyObject_CallOneArg(klass, number.get()) : nullptr);
            const char *name = strip_constant_prefix(v.name, strip);
            return ok = ok && native::add_object(module, name, std::move(member)) == 0;
        });
        // This drops the caller's reference alone; the one held by the type data remains.
        if (!ok)
            Py_CLEAR(klass);
    }
    return klass;
}

// Finds the class in the type data, then by import, then by making one that belongs to no module,
// and calls it with number. Returns a new reference.
PyObject *member_from_gtype(GType gtype, PyObject *number, const Kind &kind) {
    PyRef klass = PyRef::borrow(static_cast<PyObject *>(g_type_get_qdata(gtype, quarks.*kind.key)));
    if (!klass) {
        klass = PyRef::steal(import_class_for_gtype(gtype));
        if (!klass) {
            // An exception means the import itself failed and is passed on. Without one,
            // introspection does not know the GType, and a class is made from GLib's value table.
            if (PyErr_Occurred())
                return nullptr;
            klass = PyRef::steal(add_class(nullptr, g_type_name(gtype), nullptr, gtype, kind));
            if (!klass)
                return nullptr;
        }
    }
    PyObject *member = PyObject_CallOneArg(klass.get(), number);
    // A number the class refuses is returned as a plain int, so a C value outside the known set
    // still reaches Python: 7 for an enum with members 0 to 2 stays 7. Exceptions other than
    // ValueError are passed on.
    if (!member && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return Py_NewRef(number);
    }
    return member;
}

// A value of the GType named by its name or its nick.
template <typename Number>
int value_by_text(GType type, const Kind &kind, PyObject *text, Number *out) {
    // GLib's table is the sole source of names here, so a type without one is refused before text
    // is looked at. flags_get_value relies on this order when it passes a tuple just to get this
    // error.
    if (type == G_TYPE_NONE || !g_type_is_a(type, kind.fundamental)) {
        PyErr_Format(PyExc_TypeError,
                     "could not convert string to %s because there is no GType associated to look up the value",
                     kind.flags ? "flag" : "enum");
        return -1;
    }
    const char *name = PyUnicode_AsUTF8(text);
    if (!name)
        return -1;
    gpointer klass = g_type_class_ref(type);
    bool found = false;
    if (kind.flags) {
        auto *f = static_cast<GFlagsClass *>(klass);
        // The full name is tried before the nick, so a text that is one value's name and another's
        // nick gives the former.
        GFlagsValue *v = g_flags_get_value_by_name(f, name);
        if (!v)
            v = g_flags_get_value_by_nick(f, name);
        // The value is copied out before the class is released, because the record belongs to the
        // class. On failure *out is left as it was.
        if ((found = v != nullptr))
            *out = static_cast<Number>(v->value);
    } else {
        auto *e = static_cast<GEnumClass *>(klass);
        GEnumValue *v = g_enum_get_value_by_name(e, name);
        if (!v)
            v = g_enum_get_value_by_nick(e, name);
        if ((found = v != nullptr))
            *out = static_cast<Number>(v->value);
    }
    g_type_class_unref(klass);
    if (!found)
        PyErr_SetString(PyExc_TypeError, "could not convert string");
    return found ? 0 : -1;
}

// ---- The getters of GEnum and GFlags -------------------------------------------------

// The GType of a member's class, which must be of the given kind.
GType member_gtype(PyObject *self, const Kind &kind) {
    // Read from the class, not the member, so each member of a class answers alike. Returns 0 with
    // an exception set when the attribute is missing, is not a type wrapper or is of the other
    // kind.
    PyRef gtype = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)), names::gtype));
    if (!gtype)
        return 0;
    if (!Py_IS_TYPE(gtype.get(), &TypeWrapperType)) {
        PyErr_SetString(PyExc_TypeError, "__gtype__ attribute not a typecode");
        return 0;
    }
    GType type = type_wrapper_gtype(gtype.get());
    if (G_TYPE_FUNDAMENTAL(type) != kind.fundamental) {
        PyErr_Format(PyExc_TypeError, "__gtype__ attribute not a%s %s typecode", kind.flags ? "" : "n",
                     kind.flags ? "flags" : "enum");
        return 0;
    }
    return type;
}

PyObject *text_or_none(const char *text) {
    return text ? PyUnicode_FromString(text) : Py_NewRef(Py_None);
}

PyObject *enum_value_text(PyObject *self, bool nick) {
    gint value;
    if (!pyobject_to_gint(self, &value))
        return nullptr;
    GType type = member_gtype(self, enum_kind);
    if (!type)
        return nullptr;
    // The text is copied into a Python string before the type class, which owns it, is released. A
    // number without a record raises ValueError, while a record whose text is null gives None.
    auto *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
    GEnumValue *entry = g_enum_get_value(klass, value);
    PyObject *result = entry ? text_or_none(nick ? entry->value_nick : entry->value_name)
                             : PyErr_Format(PyExc_ValueError, "no GEnumValue found for %d", value);
    g_type_class_unref(klass);
    return result;
}

PyObject *enum_value_name(PyObject *self) { return enum_value_text(self, false); }
PyObject *enum_value_nick(PyObject *self) { return enum_value_text(self, true); }

PyObject *flags_texts(PyObject *self, bool nick, bool first_only) {
    // The mask conversion wraps and does not overflow, so -2 becomes 4294967294, every bit but the
    // lowest. Its error result is also a possible value, so the exception has to be checked.
    auto bits = static_cast<guint>(PyLong_AsUnsignedLongMask(self));
    if (PyErr_Occurred())
        return nullptr;
    GType type = member_gtype(self, flags_kind);
    if (!type)
        return nullptr;
    auto *klass = static_cast<GFlagsClass *>(g_type_class_ref(type));
    PyObject *result;
    if (first_only) {
        // GLib returns the first record whose bits are all set, and considers a zero record only
        // when bits is 0. No match gives None.
        GFlagsValue *first = g_flags_get_first_value(klass, bits);
        result = first ? text_or_none(nick ? first->value_nick : first->value_name) : Py_NewRef(Py_None);
    } else {
        PyRef list = PyRef::steal(PyList_New(0));
        bool ok = static_cast<bool>(list);
        for (guint i = 0; ok && i < klass->n_values; i++) {
            const GFlagsValue &entry = klass->values[i];
            // A record counts when all its bits are set, so combined values appear beside their
            // parts: bits 6 lists records 2, 4 and 6 but not 8. A zero record matches whatever the
            // bits are.
            if ((bits & entry.value) != entry.value)
                continue;
            PyRef item = PyRef::steal(text_or_none(nick ? entry.value_nick : entry.value_name));
            ok = item && PyList_Append(list.get(), item.get()) == 0;
        }
        result = ok ? list.release() : nullptr;
    }
    g_type_class_unref(klass);
    return result;
}

PyObject *flags_first_value_name(PyObject *self) { return flags_texts(self, false, true); }
PyObject *flags_first_value_nick(PyObject *self) { return flags_texts(self, true, true); }
PyObject *flags_value_names(PyObject *self) { return flags_texts(self, false, false); }
PyObject *flags_value_nicks(PyObject *self) { return flags_texts(self, true, false); }

// Descriptors keep pointers to these entries, so the tables must outlive the classes they are
// installed on. The closing entry, which has no name, ends the loop in install_getters.
PyGetSetDef enum_getters[] = {
    native::read_only<enum_value_name>("value_name"),
    native::read_only<enum_value_nick>("value_nick"),
    native::end_of_getset,
};

PyGetSetDef flags_getters[] = {
    native::read_only<flags_first_value_name>("first_value_name"),
    native::read_only<flags_first_value_nick>("first_value_nick"),
    native::read_only<flags_value_names>("value_names"),
    native::read_only<flags_value_nicks>("value_nicks"),
    native::end_of_getset,
};

bool install_getters(PyObject *klass, PyGetSetDef *getters) {
    for (PyGetSetDef *g = getters; g->name; g++) {
        PyRef descr = PyRef::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(klass), g));
        if (!descr || PyObject_SetAttrString(klass, g->name, descr.get()) < 0)
            return false;
    }
    return true;
}

// Imports both base classes into the globals that kind points to, then gives the GLib one its
// fundamental GType and getters. Classes made later inherit the getters and replace __gtype__ with
// their own.
bool setup_base(const Kind &kind, const char *plain_name, const char *gname, PyGetSetDef *getters) {
    PyRef enum_module = PyRef::steal(PyImport_ImportModule("enum"));
    if (!enum_module || !(*kind.plain_base = PyObject_GetAttrString(enum_module.get(), plain_name)))
        return false;
    PyRef companion = PyRef::steal(PyImport_ImportModule("gi._enum"));
    if (!companion || !(*kind.gbase = PyObject_GetAttrString(companion.get(), gname)))
        return false;
    PyRef gtype = PyRef::steal(type_wrapper_new(kind.fundamental));
    return gtype && PyObject_SetAttr(*kind.gbase, names::gtype, gtype.get()) == 0 &&
           install_getters(*kind.gbase, getters);
}

// The value records of a Python enum class, for GLib to keep for the life
// of the process.
template <typename Value>
Value *value_table(PyObject *klass, const Kind &kind) {
    // Iterating an enum class skips aliases, so two names for one number give a single record,
    // under the first name.
    PyRef members = PyRef::steal(PySequence_List(klass));
    if (!members)
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(members.get());
    // The extra zeroed record is the end mark GLib looks for when it reads the table.
    Value *table = g_new0(Value, n + 1);
    // Frees the strings of the records before upto, then the table. Each failure below happens
    // before record i gets its strings, so passing i covers all that was allocated.
    auto release = [&](Py_ssize_t upto) {
        for (Py_ssize_t j = 0; j < upto; j++) {
            g_free(const_cast<char *>(table[j].value_name));
            g_free(const_cast<char *>(table[j].value_nick));
        }
        g_free(table);
        return nullptr;
    };
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *member = PyList_GET_ITEM(members.get(), i);
        PyRef name = PyRef::steal(PyObject_GetAttrString(member, "name"));
        if (!name)
            return release(i);
        if (!PyUnicode_Check(name.get())) {
            PyErr_Format(PyExc_TypeError, "%s value names should be strings", kind.word);
            return release(i);
        }
        const char *text = PyUnicode_AsUTF8(name.get());
        PyRef number = PyRef::steal(PyNumber_Long(member));
        if (!text || !number)
            return release(i);
        if (kind.flags) {
            // A negative Python number keeps its low bits instead of raising, so -1 becomes a
            // record with all 32 bits set.
            table[i].value = static_cast<decltype(table[i].value)>(PyLong_AsUnsignedLongMask(number.get()));
        } else {
            table[i].value = static_cast<decltype(table[i].value)>(PyLong_AsLong(number.get()));
        }
        if (PyErr_Occurred())
            return release(i);
        table[i].value_name = g_strdup(text);
        // The reverse of member_key: RED_HOT gets the nick "red-hot", while value_name keeps the
        // Python spelling.
        char *nick = g_ascii_strdown(text, -1);
        g_strdelimit(nick, "_", '-');
        table[i].value_nick = nick;
    }
    return table;
}

}  // namespace

PyObject *enum_new_class(PyObject *module, const char *type_name, GType gtype, GIBaseInfo *info, bool flags) {
    return new_class(module, type_name, gtype, info, kind_of(flags));
}

PyObject *enum_add(PyObject *module, const char *type_name, const char *prefix, GType gtype) {
    return add_class(module, type_name, prefix, gtype, enum_kind);
}

PyObject *flags_add(PyObject *module, const char *type_name, const char *prefix, GType gtype) {
    return add_class(module, type_name, prefix, gtype, flags_kind);
}

// Returns a new reference to the member for value, or a plain int when the class has none.
// G_TYPE_INVALID is refused first, as there is no type data to search.
PyObject *enum_from_gtype(GType gtype, gint value) {
    if (gtype == G_TYPE_INVALID)
        return precondition_failed("qsl_enum_from_gtype", "gtype != G_TYPE_INVALID"), nullptr;
    PyRef number = PyRef::steal(PyLong_FromLong(value));
    return number ? member_from_gtype(gtype, number.get(), enum_kind) : nullptr;
}

PyObject *flags_from_gtype(GType gtype, guint value) {
    if (gtype == G_TYPE_INVALID)
        return precondition_failed("qsl_flags_from_gtype", "gtype != G_TYPE_INVALID"), nullptr;
    PyRef number = PyRef::steal(PyLong_FromUnsignedLong(value));
    return number ? member_from_gtype(gtype, number.get(), flags_kind) : nullptr;
}

namespace {

// The C value of an int, or of a str naming a value by its name or nick:
// 1 when the object is neither, for the caller to go on.
template <typename Number>
int simple_value(GType type, const Kind &kind, PyObject *object, Number *out,
                 bool (*number)(PyObject *, Number *)) {
    // A null object counts as zero. Otherwise the result is 0 with *out set, -1 with an exception
    // set, or 1 with neither, which lets flags go on to tuples.
    if (!object) {
        *out = 0;
        return 0;
    }
    // Integers only: a float would be cut to an enum value without a word.
    if (PyIndex_Check(object))
        return number(object, out) ? 0 : -1;
    if (PyUnicode_Check(object))
        return value_by_text(type, kind, object, out);
    return 1;
}

}  // namespace

int enum_get_value(GType type, PyObject *object, gint *out) {
    if (!out)
        return precondition_failed("qsl_enum_get_value", "val != NULL"), -1;
    int status = simple_value(type, enum_kind, object, out, pyobject_to_gint);
    // Status 1 means neither an integer nor a string, and for an enum there is nothing further to
    // try.
    if (status <= 0)
        return status;
    PyErr_SetString(PyExc_TypeError, "enum values must be strings or ints");
    return -1;
}

int flags_get_value(GType type, PyObject *object, guint *out) {
    if (!out)
        return precondition_failed("qsl_flags_get_value", "val != NULL"), -1;
    int status = simple_value(type, flags_kind, object, out, pyobject_to_guint);
    if (status <= 0)
        return status;
    if (PyTuple_Check(object)) {
        *out = 0;
        if (type == G_TYPE_NONE)
            return value_by_text(type, flags_kind, object, out);  // the missing GType is the error
        // Each name adds its bits: two names worth 1 and 4 give 5, and an empty tuple gives 0.
        // Items must be strings, so an integer inside the tuple is refused.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); i++) {
            PyObject *item = PyTuple_GET_ITEM(object, i);
            guint bits;
            if (!PyUnicode_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "could not convert string");
                return -1;
            }
            if (value_by_text(type, flags_kind, item, &bits) < 0)
                return -1;
            *out |= bits;
        }
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, "flag values must be strings, ints, longs, or tuples");
    return -1;
}

// Turns an existing Python enum class into a new GType called type_name and ties the two together.
// Returns false with an exception set on failure.
bool enum_register_values(PyObject *klass, const char *type_name, bool flags) {
    const Kind &kind = kind_of(flags);
    GType gtype;
    if (flags) {
        GFlagsValue *table = value_table<GFlagsValue>(klass, kind);
        if (!table)
            return false;
        // GLib keeps the pointer to the table and does not copy it, so the table must not be freed
        // once the type exists.
        gtype = g_flags_register_static(type_name, table);
    } else {
        GEnumValue *table = value_table<GEnumValue>(klass, kind);
        if (!table)
            return false;
        gtype = g_enum_register_static(type_name, table);
    }
    if (!gtype) {
        PyErr_Format(PyExc_RuntimeError, "Unable to register %s '%s'", kind.word, type_name);
        return false;
    }
    // With this entry member_from_gtype turns C values of the new type into members of this very
    // class. The attribute set afterwards hides the __gtype__ inherited from the base, so the
    // getters look in the right table.
    g_type_set_qdata(gtype, quarks.*kind.key, Py_NewRef(klass));
    PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
    return wrapper && PyObject_SetAttr(klass, names::gtype, wrapper.get()) == 0;
}

bool setup_enum_bases(Exports &exports) {
    // The quark must exist before classes of the kind are stored, because new_class and the
    // lookups read it through kind.key at each use.
    quarks.enum_class = g_quark_from_static_string("QslEnum::class");
    if (!setup_base(enum_kind, "IntEnum", "GEnum", enum_getters))
        return false;
    quarks.flags_class = g_quark_from_static_string("QslFlags::class");
    return setup_base(flags_kind, "IntFlag", "GFlags", flags_getters) &&
           exports.add("GEnum", PyRef::borrow(globals.genum)) &&
           exports.add("GFlags", PyRef::borrow(globals.gflags));
}

// ---- Module functions ----------------------------------------------------------------------

namespace {

// The two keyword lists differ in the name of the last argument alone. G_TYPE_NONE is a nonzero
// GType, so it passes the check below and leads to a class described by introspection only.
PyObject *add_from_python(PyObject *args, PyObject *kwargs, bool flags) {
    static const char *enum_kwlist[] = {"module", "name", "g_type", "enum_info", nullptr};
    static const char *flags_kwlist[] = {"module", "name", "g_type", "flags_info", nullptr};
    PyObject *module, *gtype_object, *info_object;
    const char *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, flags ? "OsOO:flags_add" : "OsOO:enum_add",
                                     flags ? flags_kwlist : enum_kwlist, &module, &name,
                                     &gtype_object, &info_object))
        return nullptr;
    if (module != Py_None && !PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "first argument must be module or None");
        return nullptr;
    }
    GType gtype = gtype_from_pyobject(gtype_object, true);
    if (!gtype)
        return nullptr;
    GIBaseInfo *info = nullptr;
    // An object of another type, such as None, means no introspection data. For flags, an enum's
    // info that does not describe flags is ignored in the same way. The pointer is borrowed from
    // the argument, which outlives the call.
    if (Py_IS_TYPE(info_object, &EnumInfoType)) {
        info = reinterpret_cast<BaseInfoObject *>(info_object)->info.get();
        if (flags && !gi_is_flags_info(info))
            info = nullptr;
    }
    return enum_new_class(module, name, gtype, info, flags);
}

PyObject *register_from_python(PyObject *args, bool flags) {
    PyObject *klass;
    const char *type_name;
    if (!PyArg_ParseTuple(args, flags ? "O!z:flags_register" : "O!z:enum_register", &PyType_Type, &klass,
                          &type_name))
        return nullptr;
    // The class must derive from GEnum or GFlags, which supply the value getters; a plain IntEnum
    // is refused with a TypeError.
    int derived = PyObject_IsSubclass(klass, *kind_of(flags).gbase);
    if (derived < 0)
        return nullptr;
    if (!derived) {
        PyErr_SetString(PyExc_TypeError, flags ? "class is not a GFlags" : "class is not a GEnum");
        return nullptr;
    }
    // Passing None as the name asks for one made from the class's module and name. The string is
    // owned here, outside the if, so that it is still alive when the type is registered.
    OwnedString made;
    if (!type_name) {
        made.reset(make_subclass_type_name(klass));
        type_name = made.get();
    }
    if (!enum_register_values(klass, type_name, flags))
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject *module_enum_add(PyObject *, PyObject *args, PyObject *kwargs) {
    return add_from_python(args, kwargs, false);
}
PyObject *module_flags_add(PyObject *, PyObject *args, PyObject *kwargs) {
    return add_from_python(args, kwargs, true);
}
PyObject *module_enum_register(PyObject *, PyObject *args) { return register_from_python(args, false); }
PyObject *module_flags_register(PyObject *, PyObject *args) { return register_from_python(args, true); }

}  // namespace gi
