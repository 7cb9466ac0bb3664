// gi.Repository: the process's default introspection repository.
#include "repository/repository.h"

#include <cstring>

#include "types/types.h"

namespace gi {

namespace {

// Exposes one process-wide introspection repository to Python as a single shared object whose
// methods parse their arguments, query the library and turn the answer into lists, tuples, strings
// or info objects. default_repository creates the library handle on first use, and
// repository_get_default wraps that same pointer, so the Python methods and the C++ callers of
// namespace_loaded see the same loaded namespaces. Name look-ups pass through namespace_loaded
// first, which remembers the last namespace it found. setup_repository must run before require can
// fail properly, since it creates the exception that require raises.
struct RepositoryObject {
    PyObject_HEAD
    GIRepository *repository;
};

// Holds one strong reference that is not given up here, so the wrapper outlives the Python
// variables that refer to it and get_default keeps returning the same object.
PyObject *singleton = nullptr;
GIRepository *default_repo = nullptr;

// The strings of a NULL-terminated string vector, as a list.
PyObject *list_from_strv(OwnedStrv strings) {
    // The vector is taken by value, so its strings are freed on every return, failures included;
    // the list holds its own copies. A null vector gives an empty list, not an error.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (char **s = strings.get(); s && *s; s++) {
        PyRef item = PyRef::steal(PyUnicode_FromString(*s));
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// The one str argument, by position or keyword, that most methods take.
bool string_argument(PyObject *args, PyObject *kwargs, const char *keyword, const char *format,
                     const char **out) {
    // The format must hold exactly one "s", since one output pointer is passed. The resulting text
    // belongs to the Python string in args or kwargs and is valid while the caller keeps those.
    const char *kwlist[] = {keyword, nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, out);
}

// PyErr_Format returns a null pointer after setting the exception, so callers can return this
// result directly as their failure value.
PyObject *not_loaded(const char *ns) {
    return PyErr_Format(PyExc_RuntimeError, "Namespace '%s' not loaded", ns);
}

PyObject *repository_get_default(PyObject *, PyObject *) {
    if (!singleton) {
        PyObject *self = RepositoryType.tp_alloc(&RepositoryType, 0);
        if (!self)
            return nullptr;
        // The wrapper borrows the pointer that default_repository owns. The singleton is assigned
        // after this, so a failed allocation leaves it null and the next call tries again.
        reinterpret_cast<RepositoryObject *>(self)->repository = default_repository();
        singleton = self;
    }
    // The caller gets its own reference; the static one must stay, or the object could be freed
    // while singleton still pointed to it.
    return Py_NewRef(singleton);
}

PyObject *repository_enumerate_versions(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.enumerate_versions", &ns))
        return nullptr;
    return list_from_strv(
        OwnedStrv::steal(gi_repository_enumerate_versions(self->repository, ns, nullptr)));
}

PyObject *repository_require(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "version", "lazy", nullptr};
    const char *ns;
    // The "z" in the format maps None to a null pointer, so leaving version out and passing None
    // both let the library choose the version.
    const char *version = nullptr;
    PyObject *lazy = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|zO:Repository.require",
                                     kwlist, &ns, &version, &lazy))
        return nullptr;
    GIRepositoryLoadFlags flags = GI_REPOSITORY_LOAD_FLAG_NONE;
    if (lazy) {
        // The lazy argument may be any object, and its truth test can run Python code that raises;
        // a negative result means that exception is already set and must be passed on.
        int truth = PyObject_IsTrue(lazy);
        if (truth < 0)
            return nullptr;
        if (truth)
            flags = GI_REPOSITORY_LOAD_FLAG_LAZY;
    }
    OwnedError error;
    // Failure is read from the error, so the returned typelib is ignored. For example, a version
    // conflict becomes a RepositoryError with the library's own message, and success returns None.
    gi_repository_require(self->repository, ns, version, flags, error.out());
    if (error) {
        PyErr_SetString(globals.repository_error, error->message);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *repository_get_infos(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_infos", &ns))
        return nullptr;
    int n = gi_repository_get_n_infos(self->repository, ns);
    if (n < 0)
        return not_loaded(ns);
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // The library hands over a reference, which the holder drops at the end of each pass.
        // info_new leaves it with the caller, so the Python object must not rely on this one.
        InfoRef info = InfoRef::steal(
            gi_repository_get_info(self->repository, ns, static_cast<unsigned>(i)));
        PyObject *item = info_new(info.get());
        if (!item)
            return nullptr;
        // The tuple takes over the reference to item. If a later info_new fails, releasing the
        // tuple also releases the items stored so far; the slots not yet filled are null, which
        // its deallocator accepts.
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

PyObject *find_by_name(RepositoryObject *self, const char *ns, const char *name);

PyObject *repository_find_by_name_slow(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "name", nullptr};
    const char *ns, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss:Repository.find_by_name",
                                     kwlist, &ns, &name))
        return nullptr;
    return find_by_name(self, ns, name);
}

// The common call, two str by position, is parsed here; everything else goes
// through the interpreter's parser and its messages.
PyObject *repository_find_by_name(RepositoryObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    // A null kwnames means no keywords were given. Checking both types first means a wrong type,
    // such as an int, falls through to the general parser, which raises the usual TypeError.
    if (nargs == 2 && !kwnames && PyUnicode_Check(args[0]) && PyUnicode_Check(args[1])) {
        Py_ssize_t ns_size, name_size;
        const char *ns = PyUnicode_AsUTF8AndSize(args[0], &ns_size);
        // When the first conversion fails the second is skipped and name becomes null, so the
        // single test below catches either failure with its exception still set.
        const char *name = ns ? PyUnicode_AsUTF8AndSize(args[1], &name_size) : nullptr;
        if (!name)
            return nullptr;
        // A string with an embedded null character has a longer Python size than strlen reports:
        // "a\0b" gives 3 against 1. Such a call goes on to the general parser, which rejects it,
        // instead of looking up the shortened name "a".
        if (strlen(ns) == static_cast<size_t>(ns_size) && strlen(name) == static_cast<size_t>(name_size))
            return find_by_name(self, ns, name);
    }
    PyRef tuple = PyRef::steal(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    PyRef kwargs;
    if (kwnames) {
        kwargs = PyRef::steal(PyDict_New());
        if (!kwargs)
            return nullptr;
        // In this calling convention keyword values follow the positional ones in the order of
        // kwnames. For find_by_name("Ns", name="Thing"), nargs is 1 and the value for kwnames[0]
        // is args[1].
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    return repository_find_by_name_slow(self, tuple.get(), kwargs.get());
}

// Both argument paths end here. A trailing underscore is dropped when what remains is a keyword:
// "from_" is looked up as "from", while "size_" keeps its underscore. A lone "_" is too short to
// trim. An unloaded namespace and an unknown name both give None, so an exception means a real
// failure.
PyObject *find_by_name(RepositoryObject *self, const char *ns, const char *name) {
    OwnedString trimmed;
    size_t length = strlen(name);
    // Python code writes a name that is a keyword with one trailing underscore.
    if (length > 1 && name[length - 1] == '_') {
        trimmed = OwnedString::steal(g_strndup(name, length - 1));
        PyRef keyword = PyRef::steal(is_python_keyword(trimmed.get()));
        if (!keyword)
            return nullptr;
        if (keyword.get() != Py_True)
            trimmed.reset();
    }
    // This test precedes the library look-up so that an unloaded namespace is answered with None
    // without asking the library for a name in it.
    if (!namespace_loaded(ns))
        Py_RETURN_NONE;
    InfoRef info = InfoRef::steal(
        gi_repository_find_by_name(self->repository, ns, trimmed ? trimmed.get() : name));
    if (!info)
        Py_RETURN_NONE;
    return info_new(info.get());
}

PyObject *repository_get_typelib_path(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_typelib_path", &ns))
        return nullptr;
    const char *path = gi_repository_get_typelib_path(self->repository, ns);
    if (!path)
        return not_loaded(ns);
    // A path is bytes in the file system's encoding, not necessarily UTF-8, so it is decoded the
    // way Python decodes file names.
    return PyUnicode_DecodeFSDefault(path);
}

PyObject *repository_get_version(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_version", &ns))
        return nullptr;
    const char *version = gi_repository_get_version(self->repository, ns);
    if (!version)
        return not_loaded(ns);
    return PyUnicode_FromString(version);
}

PyObject *repository_get_loaded_namespaces(RepositoryObject *self) {
    return list_from_strv(
        OwnedStrv::steal(gi_repository_get_loaded_namespaces(self->repository, nullptr)));
}

PyObject *repository_get_dependencies(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_dependencies", &ns))
        return nullptr;
    return list_from_strv(
        OwnedStrv::steal(gi_repository_get_dependencies(self->repository, ns, nullptr)));
}

PyObject *repository_get_immediate_dependencies(RepositoryObject *self, PyObject *args,
                                                PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_immediate_dependencies", &ns))
        return nullptr;
    return list_from_strv(
        OwnedStrv::steal(gi_repository_get_immediate_dependencies(self->repository, ns, nullptr)));
}

PyObject *repository_is_registered(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "version", nullptr};
    const char *ns;
    const char *version = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z:Repository.is_registered",
                                     kwlist, &ns, &version))
        return nullptr;
    // A null version, from None or an omitted argument, asks whether the namespace is loaded in
    // whatever version.
    return PyBool_FromLong(gi_repository_is_registered(self->repository, ns, version));
}

PyObject *repository_prepend_library_path(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *directory;
    if (!string_argument(args, kwargs, "directory", "s:Repository.prepend_library_path", &directory))
        return nullptr;
    // Prepending puts the directory ahead of earlier ones: after adding "a" and then "b", "b" is
    // searched first. This list is for shared libraries; prepend_search_path below handles the one
    // for typelibs.
    gi_repository_prepend_library_path(self->repository, directory);
    Py_RETURN_NONE;
}

PyObject *repository_prepend_search_path(RepositoryObject *self, PyObject *args, PyObject *kwargs) {
    const char *directory;
    if (!string_argument(args, kwargs, "directory", "s:Repository.prepend_search_path", &directory))
        return nullptr;
    gi_repository_prepend_search_path(self->repository, directory);
    Py_RETURN_NONE;
}

// get_default is static, so it is called without an instance. find_by_name is the one entry that
// receives a bare argument array, which its quick path relies on. The end marker must stay last,
// because the interpreter reads the table until it.
PyMethodDef repository_methods[] = {
    native::noargs<repository_get_default>("get_default", nullptr, METH_STATIC),
    native::keywords<repository_enumerate_versions>("enumerate_versions"),
    native::keywords<repository_require>("require"),
    native::keywords<repository_get_infos>("get_infos"),
    native::fastcall_keywords<repository_find_by_name>("find_by_name"),
    native::keywords<repository_get_typelib_path>("get_typelib_path"),
    native::keywords<repository_get_version>("get_version"),
    native::noargs<repository_get_loaded_namespaces>("get_loaded_namespaces"),
    native::keywords<repository_get_dependencies>("get_dependencies"),
    native::keywords<repository_get_immediate_dependencies>("get_immediate_dependencies"),
    native::keywords<repository_is_registered>("is_registered"),
    native::keywords<repository_prepend_library_path>("prepend_library_path"),
    native::keywords<repository_prepend_search_path>("prepend_search_path"),
    native::end_of_methods,
};

}  // namespace

// The reference obtained on the first call is kept in default_repo, so callers borrow the pointer
// and must not release it.
GIRepository *default_repository() {
    if (!default_repo)
        default_repo = gi_repository_dup_default();
    return default_repo;
}

// A one-entry cache: repeated questions about the same namespace cost one string comparison, while
// alternating between two asks the library each time. Just positive answers are stored, so a
// namespace that was absent before a require is found on the next call. A null name counts as not
// loaded.
bool namespace_loaded(const char *ns) {
    if (!ns)
        return false;
    const char *known = globals.loaded_namespace.get();
    if (known && strcmp(known, ns) == 0)
        return true;
    if (!gi_repository_is_registered(default_repository(), ns, nullptr))
        return false;
    globals.loaded_namespace.reset(g_strdup(ns));
    return true;
}

PyTypeObject RepositoryType = native::static_type({
    .tp_name = "gi.Repository",
    .tp_basicsize = sizeof(RepositoryObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = repository_methods,
});

bool setup_repository(Exports &exports) {
    if (!exports.add_type("Repository", &RepositoryType))
        return false;
    globals.repository_error = PyErr_NewException("gi.RepositoryError", nullptr, nullptr);
    return exports.add("RepositoryError", PyRef::borrow(globals.repository_error));
}

}  // namespace gi
