// gi._gi.ResultTuple: tuples of a call's results whose items can also be read
// by the names of the out-arguments.
#include "call/call.h"

#include "native/compat/python.h"

namespace gi {

namespace {

constexpr Py_ssize_t max_cached_size = 9;
// The cap applies to each size separately, so at most 9 * 100 = 900 blocks stay parked.
constexpr int max_cached_per_size = 100;

// Released instances of 1 to 9 items, linked through their first item slot.
PyObject *free_list[max_cached_size + 1];
// Length of the list at the same index of free_list, so both must change together. Index 0 stays
// unused because an empty tuple has no item slot to hold the link.
int free_count[max_cached_size + 1];

// Returns a new reference to the name-to-position dict stored on the class. It asks the tuple's
// own getattro, since going through resulttuple_getattro would come straight back here and
// recurse.
PyObject *indices_of(PyObject *self) {
    PyRef name = PyRef::steal(PyUnicode_FromString("__tuple_indices"));
    if (!name)
        return nullptr;
    PyObject *indices = PyTuple_Type.tp_getattro(self, name.get());
    if (indices && !PyDict_Check(indices)) {
        Py_DECREF(indices);
        PyErr_SetString(PyExc_TypeError, "__tuple_indices must be a dict");
        return nullptr;
    }
    return indices;
}

// Out-argument names are tried before ordinary attributes, so a result named "count" hides
// tuple.count. Names not in the dict fall through to the normal tuple lookup.
PyObject *resulttuple_getattro(PyObject *self, PyObject *name) {
    PyRef indices = PyRef::steal(indices_of(self));
    if (!indices)
        return nullptr;
    PyObject *index = PyDict_GetItemWithError(indices.get(), name);
    if (index) {
        Py_ssize_t i = PyLong_AsSsize_t(index);
        // -1 is also a valid conversion result, so only a pending exception marks failure; a real
        // -1 is rejected by the range check below.
        if (i == -1 && PyErr_Occurred())
            return nullptr;
        // The instance's size is chosen separately from the class's name list, so a stored
        // position may lie past the end.
        if (i < 0 || i >= PyTuple_GET_SIZE(self))
            return PyErr_Format(PyExc_IndexError, "result index %zd out of range", i);
        PyObject *item = PyTuple_GET_ITEM(self, i);
        // A slot can still be null, because resulttuple_new hands out tuples before their items
        // are set; it reads as None.
        return Py_NewRef(item ? item : Py_None);
    }
    if (PyErr_Occurred())
        return nullptr;
    return PyTuple_Type.tp_getattro(self, name);
}

PyObject *resulttuple_repr(PyObject *self) {
    PyRef name = PyRef::steal(PyUnicode_FromString("__repr_format"));
    if (!name)
        return nullptr;
    PyRef format = PyRef::steal(PyTuple_Type.tp_getattro(self, name.get()));
    if (!format)
        return nullptr;
    // The instance itself serves as the argument tuple, so its length must match the number of %r
    // fields in the format.
    return PyUnicode_Format(format.get(), self);
}

// Reduces to a call of plain tuple: the slice of a subclass instance is an exact tuple, so names
// are lost in pickles and copies. The inner parentheses make that tuple the single constructor
// argument.
PyObject *resulttuple_reduce(PyObject *self, PyObject *) {
    PyRef items = PyRef::steal(PyTuple_GetSlice(self, 0, PyTuple_GET_SIZE(self)));
    if (!items)
        return nullptr;
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject *>(&PyTuple_Type), items.get());
}

PyObject *resulttuple_dir(PyObject *self, PyObject *) {
    // Lists the type rather than the instance, as dir on self would call this method again.
    PyRef names = PyRef::steal(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    if (!names)
        return nullptr;
    PyRef indices = PyRef::steal(indices_of(self));
    if (!indices)
        return nullptr;
    PyRef keys = PyRef::steal(PyDict_Keys(indices.get()));
    if (!keys || PyList_Extend(names.get(), keys.get()) < 0)
        return nullptr;
    return names.release();
}

PyObject *resulttuple_new_type_method(PyObject *, PyObject *args) {
    PyObject *names;
    if (!PyArg_ParseTuple(args, "O:ResultTuple._new_type", &names))
        return nullptr;
    if (!PyList_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "not a list");
        return nullptr;
    }
    // Formatting a name runs its __str__, which could change the caller's
    // list while it is walked: work on a private copy.
    PyRef copy = PyRef::steal(PyList_GetSlice(names, 0, PY_SSIZE_T_MAX));
    if (!copy)
        return nullptr;
    return resulttuple_new_type(copy.get());
}

// Only instances laid out exactly like the result classes are kept: a Python
// subclass with a dict or weak references carries a larger header in 3.13,
// which the collector would misread once the block served another class.
bool reusable_layout(PyTypeObject *type) {
    return type->tp_basicsize == PyTuple_Type.tp_basicsize &&
           type->tp_itemsize == PyTuple_Type.tp_itemsize &&
           !(type->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
                               Py_TPFLAGS_PREHEADER)) &&
           type->tp_free == PyObject_GC_Del;
}

void resulttuple_dealloc(PyObject *self) {
    // Must come first, so that the collector never visits the tuple while its items are dropped or
    // while slot 0 holds a free-list link.
    PyObject_GC_UnTrack(self);
    Py_ssize_t size = Py_SIZE(self);
    auto *tuple = reinterpret_cast<PyTupleObject *>(self);
    for (Py_ssize_t i = 0; i < size; i++)
        Py_CLEAR(tuple->ob_item[i]);
    // Checked after the items are released, since their destructors may free other result tuples
    // and change the count.
    if (size > 0 && size <= max_cached_size && free_count[size] < max_cached_per_size &&
        reusable_layout(Py_TYPE(self))) {
        // Push onto the list for this size. The block keeps its size field, which is why
        // resulttuple_new does not set it again.
        tuple->ob_item[0] = free_list[size];
        free_list[size] = self;
        free_count[size]++;
        return;
    }
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef resulttuple_methods[] = {
    native::noargs<resulttuple_reduce>("__reduce__"),
    native::noargs<resulttuple_dir>("__dir__"),
    native::varargs<resulttuple_new_type_method>("_new_type", nullptr, METH_STATIC),
    native::end_of_methods,
};

}  // namespace

// The size stays 0 for the tuple's own to be inherited.
PyTypeObject ResultTupleType = native::static_type({
    .tp_name = "gi._gi.ResultTuple",
    .tp_dealloc = native::with_self<resulttuple_dealloc>,
    .tp_repr = native::with_self<resulttuple_repr>,
    .tp_getattro = native::with_self<resulttuple_getattro>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = resulttuple_methods,
    .tp_base = &PyTuple_Type,
});

// Builds a _ResultTuple class from a list of names, where None marks an unnamed result. For [None,
// "a"] the format becomes "(%r, a=%r)" and the indices {"a": 1}. The list must not change during
// the call, as its length is read once and its items are borrowed.
PyObject *resulttuple_new_type(PyObject *names) {
    PyRef formats = PyRef::steal(PyList_New(0));
    PyRef indices = PyRef::steal(PyDict_New());
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef slots = PyRef::steal(PyTuple_New(0));
    if (!formats || !indices || !dict || !slots)
        return nullptr;
    // Empty slots keep instances free of a dict and weak references, which reusable_layout
    // requires for caching.
    if (PyDict_SetItemString(dict.get(), "__slots__", slots.get()) < 0)
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyList_GET_ITEM(names, i);
        PyRef format;
        if (name == Py_None) {
            format = PyRef::steal(PyUnicode_FromString("%r"));
        } else {
            format = PyRef::steal(PyUnicode_FromFormat("%S=%%r", name));
            PyRef index = PyRef::steal(PyLong_FromSsize_t(i));
            // The position counts unnamed results too. If a name occurs twice, the later position
            // wins.
            if (!format || !index || PyDict_SetItem(indices.get(), name, index.get()) < 0)
                return nullptr;
        }
        if (!format || PyList_Append(formats.get(), format.get()) < 0)
            return nullptr;
    }
    PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
    if (!separator)
        return nullptr;
    PyRef joined = PyRef::steal(PyUnicode_Join(separator.get(), formats.get()));
    if (!joined)
        return nullptr;
    PyRef repr_format = PyRef::steal(PyUnicode_FromFormat("(%U)", joined.get()));
    if (!repr_format || PyDict_SetItemString(dict.get(), "__repr_format", repr_format.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__tuple_indices", indices.get()) < 0)
        return nullptr;
    PyObject *klass = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O",
                                            "_ResultTuple", &ResultTupleType, dict.get());
    if (!klass)
        return nullptr;
    // Python code cannot subclass the finished class.
    reinterpret_cast<PyTypeObject *>(klass)->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    return klass;
}

// Returns a new reference whose items are all null; the caller has to fill them.
PyObject *resulttuple_new(PyTypeObject *type, Py_ssize_t size) {
    if (size > 0 && size <= max_cached_size && free_list[size]) {
        PyObject *self = free_list[size];
        auto *tuple = reinterpret_cast<PyTupleObject *>(self);
        free_list[size] = tuple->ob_item[0];
        free_count[size]--;
        // Slot 0 still holds the link to the next free block, which must be gone before the
        // collector can see the tuple.
        for (Py_ssize_t i = 0; i < size; i++)
            tuple->ob_item[i] = nullptr;
        Py_SET_TYPE(self, type);
        // An instance of a heap type owns a reference to its type, and a recycled block needs a
        // fresh one.
        Py_INCREF(type);
        native::new_reference(self);
        PyObject_GC_Track(self);
        return self;
    }
    return type->tp_alloc(type, size);
}

}  // namespace gi
