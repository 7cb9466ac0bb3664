// gi.Repository: the process's default introspection repository.
#include "binding.h"

#include <cstring>

namespace gi {

namespace {

// Gives Python one object standing for the process's GIRepository. The static get_default builds
// it on first use around default_repository() and hands the same one back afterwards; its methods
// parse their arguments, ask the library through repo_of and turn the answer into lists, strings,
// booleans or info objects from info_new. The object and the library pointer sit in file-level
// variables and are not released here, so the plain pointer inside the object stays valid. Asking
// for the infos, version or typelib path of a namespace that is not loaded raises RuntimeError.
struct RepositoryObject {
    PyObject_HEAD
    GIRepository *repository;
};

// Owns one reference of its own, so the object outlives callers that drop theirs.
PyObject *singleton = nullptr;
GIRepository *default_repo = nullptr;

GIRepository *repo_of(PyObject *self) { return reinterpret_cast<RepositoryObject *>(self)->repository; }

// Takes over a NULL-terminated string vector and gives a list of its strings.
PyObject *list_from_strv(char **strings) {
    // A null vector gives an empty list, and the loop ends at the first string that cannot be
    // converted or appended.
    PyRef list = PyRef::steal(PyList_New(0));
    bool ok = static_cast<bool>(list);
    for (char **s = strings; ok && s && *s; s++) {
        PyRef item = PyRef::steal(PyUnicode_FromString(*s));
        ok = item && PyList_Append(list.get(), item.get()) == 0;
    }
    g_strfreev(strings);
    return ok ? list.release() : nullptr;
}

// The one str argument, by position or keyword, that most methods take.
bool string_argument(PyObject *args, PyObject *kwargs, const char *keyword, const char *format,
                     const char **out) {
    // The text written to out belongs to the Python string in args or kwargs, so it must not be
    // freed and is good only while they live. An s format refuses None and embedded nulls.
    const char *kwlist[] = {keyword, nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), out);
}

PyObject *not_loaded(const char *ns) {
    return PyErr_Format(PyExc_RuntimeError, "Namespace '%s' not loaded", ns);
}

PyObject *repository_get_default(PyObject *, PyObject *) {
    if (!singleton) {
        PyObject *self = RepositoryType.tp_alloc(&RepositoryType, 0);
        if (!self)
            return nullptr;
        reinterpret_cast<RepositoryObject *>(self)->repository = default_repository();
        // Published after its pointer is filled; a failed allocation leaves it null, and the next
        // call tries again.
        singleton = self;
    }
    return Py_NewRef(singleton);
}

PyObject *repository_enumerate_versions(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.enumerate_versions", &ns))
        return nullptr;
    return list_from_strv(gi_repository_enumerate_versions(repo_of(self), ns, nullptr));
}

PyObject *repository_require(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "version", "lazy", nullptr};
    const char *ns;
    const char *version = nullptr;
    PyObject *lazy = nullptr;
    // The z format turns None into null, so version=None and no version reach the library alike.
    // lazy is taken as a plain object and tested for truth below, which may raise.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|zO:Repository.require",
                                     const_cast<char **>(kwlist), &ns, &version, &lazy))
        return nullptr;
    GIRepositoryLoadFlags flags = GI_REPOSITORY_LOAD_FLAG_NONE;
    if (lazy) {
        int truth = PyObject_IsTrue(lazy);
        if (truth < 0)
            return nullptr;
        if (truth)
            flags = GI_REPOSITORY_LOAD_FLAG_LAZY;
    }
    GError *error = nullptr;
    // Failure is read from error, not from the returned typelib, which is ignored. PyErr_SetString
    // copies the message, so the error can be freed right after.
    gi_repository_require(repo_of(self), ns, version, flags, &error);
    if (error) {
        PyErr_SetString(globals.repository_error, error->message);
        g_error_free(error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *repository_get_infos(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_infos", &ns))
        return nullptr;
    // A negative count means the namespace is not loaded; a count of 0 gives an empty tuple.
    int n = gi_repository_get_n_infos(repo_of(self), ns);
    if (n < 0)
        return not_loaded(ns);
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (int i = 0; i < n; i++) {
        GIBaseInfo *info = gi_repository_get_info(repo_of(self), ns, static_cast<unsigned>(i));
        PyObject *item = info_new(info);
        // The library hands over a reference and info_new takes another for the Python object, so
        // this one is dropped even when wrapping failed.
        gi_base_info_unref(info);
        if (!item)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

PyObject *find_by_name(PyObject *self, const char *ns, const char *name);

PyObject *repository_find_by_name_slow(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "name", nullptr};
    const char *ns, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss:Repository.find_by_name",
                                     const_cast<char **>(kwlist), &ns, &name))
        return nullptr;
    return find_by_name(self, ns, name);
}

// The common call, two str by position, is parsed here; everything else goes
// through the interpreter's parser and its messages.
PyObject *repository_find_by_name(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    // A keyword, a wrong count or a non-string falls through to the slow path.
    if (nargs == 2 && !kwnames && PyUnicode_Check(args[0]) && PyUnicode_Check(args[1])) {
        Py_ssize_t ns_size, name_size;
        const char *ns = PyUnicode_AsUTF8AndSize(args[0], &ns_size);
        const char *name = ns ? PyUnicode_AsUTF8AndSize(args[1], &name_size) : nullptr;
        if (!name)
            return nullptr;
        // A null character inside a string would cut the C text short: the letters a and b around
        // a null have size 3 but strlen 1. Such a call goes on to the parser, which raises for it.
        if (strlen(ns) == static_cast<size_t>(ns_size) && strlen(name) == static_cast<size_t>(name_size))
            return find_by_name(self, ns, name);
    }
    // Rebuilds the ordinary tuple and dict from the fast-call array, where keyword values follow
    // the positional ones in the order of kwnames. For find_by_name("Gtk", name="Button"), nargs
    // is 1, kwnames is ("name",) and args[1] holds "Button".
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
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    return repository_find_by_name_slow(self, tuple.get(), kwargs.get());
}

PyObject *find_by_name(PyObject *self, const char *ns, const char *name) {
    char *trimmed = nullptr;
    size_t length = strlen(name);
    // Python code writes a name that is a keyword with one trailing underscore.
    if (length > 1 && name[length - 1] == '_') {
        // One underscore is dropped for the keyword test: "import_" becomes "import", a keyword,
        // and is looked up so, while "foo_" keeps its underscore. A lone "_" is left as it is by
        // the length test.
        trimmed = g_strndup(name, length - 1);
        PyRef keyword = PyRef::steal(is_python_keyword(trimmed));
        if (!keyword) {
            g_free(trimmed);
            return nullptr;
        }
        if (keyword.get() != Py_True) {
            g_free(trimmed);
            trimmed = nullptr;
        }
    }
    GIBaseInfo *info = gi_repository_find_by_name(repo_of(self), ns, trimmed ? trimmed : name);
    g_free(trimmed);
    if (!info)
        Py_RETURN_NONE;
    PyObject *result = info_new(info);
    gi_base_info_unref(info);
    return result;
}

PyObject *repository_get_typelib_path(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_typelib_path", &ns))
        return nullptr;
    const char *path = gi_repository_get_typelib_path(repo_of(self), ns);
    if (!path)
        return not_loaded(ns);
    // Decodes with the file system encoding and its error handler, since a path need not be valid
    // UTF-8.
    return PyUnicode_DecodeFSDefault(path);
}

PyObject *repository_get_version(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_version", &ns))
        return nullptr;
    const char *version = gi_repository_get_version(repo_of(self), ns);
    if (!version)
        return not_loaded(ns);
    return PyUnicode_FromString(version);
}

PyObject *repository_get_loaded_namespaces(PyObject *self, PyObject *) {
    return list_from_strv(gi_repository_get_loaded_namespaces(repo_of(self), nullptr));
}

PyObject *repository_get_dependencies(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_dependencies", &ns))
        return nullptr;
    return list_from_strv(gi_repository_get_dependencies(repo_of(self), ns, nullptr));
}

PyObject *repository_get_immediate_dependencies(PyObject *self, PyObject *args,
                                                PyObject *kwargs) {
    const char *ns;
    if (!string_argument(args, kwargs, "namespace", "s:Repository.get_immediate_dependencies", &ns))
        return nullptr;
    return list_from_strv(gi_repository_get_immediate_dependencies(repo_of(self), ns, nullptr));
}

PyObject *repository_is_registered(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "version", nullptr};
    const char *ns;
    const char *version = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z:Repository.is_registered",
                                     const_cast<char **>(kwlist), &ns, &version))
        return nullptr;
    return PyBool_FromLong(gi_repository_is_registered(repo_of(self), ns, version));
}

PyObject *repository_prepend_library_path(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *directory;
    if (!string_argument(args, kwargs, "directory", "s:Repository.prepend_library_path", &directory))
        return nullptr;
    gi_repository_prepend_library_path(repo_of(self), directory);
    Py_RETURN_NONE;
}

PyObject *repository_prepend_search_path(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *directory;
    if (!string_argument(args, kwargs, "directory", "s:Repository.prepend_search_path", &directory))
        return nullptr;
    gi_repository_prepend_search_path(repo_of(self), directory);
    Py_RETURN_NONE;
}

// These functions take three arguments, not PyCFunction's two. The step through void (*)() quiets
// the compiler's warning about the cast, and METH_KEYWORDS makes the interpreter pass all three,
// so flags and signature must change together.
#define KW_METHOD(name, fn) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, nullptr}

// get_default is static, so it runs with a null self and must not use repo_of. find_by_name takes
// the array calling convention, which its flags must match. The null entry ends the table.
PyMethodDef repository_methods[] = {
    {"get_default", repository_get_default, METH_NOARGS | METH_STATIC, nullptr},
    KW_METHOD("enumerate_versions", repository_enumerate_versions),
    KW_METHOD("require", repository_require),
    KW_METHOD("get_infos", repository_get_infos),
    {"find_by_name", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repository_find_by_name)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    KW_METHOD("get_typelib_path", repository_get_typelib_path),
    KW_METHOD("get_version", repository_get_version),
    {"get_loaded_namespaces", repository_get_loaded_namespaces, METH_NOARGS, nullptr},
    KW_METHOD("get_dependencies", repository_get_dependencies),
    KW_METHOD("get_immediate_dependencies", repository_get_immediate_dependencies),
    KW_METHOD("is_registered", repository_is_registered),
    KW_METHOD("prepend_library_path", repository_prepend_library_path),
    KW_METHOD("prepend_search_path", repository_prepend_search_path),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

GIRepository *default_repository() {
    // The dup call returns a reference of its own, which default_repo keeps. Callers share that
    // one reference and must not drop it.
    if (!default_repo)
        default_repo = gi_repository_dup_default();
    return default_repo;
}

PyTypeObject RepositoryType = [] {
    PyTypeObject t = blank_type("gi.Repository", sizeof(RepositoryObject), Py_TPFLAGS_DEFAULT);
    t.tp_methods = repository_methods;
    return t;
}();

}  // namespace gi
