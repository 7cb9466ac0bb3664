// apt_pkg.Configuration: libapt-pkg's configuration tree, and the functions
// that read files and command lines into it.
#include <apt-pkg/cmndline.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "apt_pkg.h"

namespace {

// A view made by subtree() remembers where its root item hung in the tree
// it came from, so that a root removed from that tree is noticed instead of
// being used after it was freed.
struct ConfigurationRecord : OwnerWrapper<Configuration *> {
    // Compared by address only and never read through, so it may outlive the item it points to.
    // Never null in a view, since subtree() refuses a key with no item.
    const Configuration::Item *view_root;
    // Owned by this record. Null marks an object that is not a view, for which tree() skips the
    // check of the root item.
    std::string *view_key;
};

ConfigurationRecord *record(PyObject *self) { return reinterpret_cast<ConfigurationRecord *>(self); }

// The tree behind self, or NULL with ValueError when self is a view whose
// root item is gone from the tree it was taken from.
Configuration *tree(PyObject *self) {
    // Every use of a wrapped tree goes through here first, because another object may have changed
    // the items in between. The pointer returned is good for the current call and should not be
    // kept.
    ConfigurationRecord *r = record(self);
    if (r->view_key != nullptr) {
        // A view can be taken from a view, so the owner is checked first, up to an object that is
        // no view. Looking the key up in a parent that is itself stale would read freed items.
        Configuration *parent = tree(r->owner);
        if (parent == nullptr)
            return nullptr;
        // The key is looked up again in the parent instead of following the stored pointer. A key
        // that no longer resolves gives null, which cannot equal the stored root, and an item
        // created anew at another address differs as well.
        if (parent->Tree(r->view_key->c_str()) != r->view_root) {
            PyErr_SetString(PyExc_ValueError, "The configuration item this view is rooted at was cleared");
            return nullptr;
        }
    }
    return r->wrapped_value;
}

void configuration_dealloc(ConfigurationRecord *self) {
    // This has to come before the shared deallocator, after which self may no longer be touched.
    // For a tree that is no view it deletes null, which does nothing.
    delete std::exchange(self->view_key, nullptr);
    CppDeallocPtr<Configuration *>(&self->ob_base);
}

PyObject *configuration_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist))
        return nullptr;
    // The owner is null because a new tree stands alone. The tree is created inside the callback,
    // so an exception from its constructor is raised within native::guarded.
    return native::guarded(
        [&] { return WrapperNewPtr<Configuration>(type, nullptr, [] { return new Configuration(); }); });
}

// Common frame of the methods: the tree is resolved anew on each call, and body runs only when it
// is still attached. On failure the exception set by tree() is passed on as null.
template <class Body>
PyObject *with_tree(PyObject *self, Body body) {
    Configuration *cnf = tree(self);
    if (cnf == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * { return body(*cnf); });
}

PyObject *cnf_find(PyObject *self, PyObject *args) {
    const char *name, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "s|s", &name, &fallback))
        return nullptr;
    // An omitted fallback reaches Find as null and gives an empty string. An item that exists with
    // an empty value also yields the fallback, so find cannot tell it from a missing one; exists
    // can.
    return with_tree(self, [&](Configuration &c) { return CppPyString(c.Find(name, fallback)); });
}

PyObject *cnf_find_file(PyObject *self, PyObject *args) {
    const char *name, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "s|s", &name, &fallback))
        return nullptr;
    // FindFile puts the values of the parent items in front of a relative value: with Dir set to
    // "/" and Dir::Etc to "etc/apt", the key Dir::Etc gives "/etc/apt".
    return with_tree(self, [&](Configuration &c) { return CppPyPath(c.FindFile(name, fallback)); });
}

PyObject *cnf_find_dir(PyObject *self, PyObject *args) {
    const char *name, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "s|s", &name, &fallback))
        return nullptr;
    return with_tree(self, [&](Configuration &c) { return CppPyPath(c.FindDir(name, fallback)); });
}

PyObject *cnf_find_i(PyObject *self, PyObject *args) {
    const char *name;
    int fallback = 0;
    if (!PyArg_ParseTuple(args, "s|i", &name, &fallback))
        return nullptr;
    // The fallback is also returned when the value does not start with a number.
    return with_tree(self, [&](Configuration &c) { return PyLong_FromLong(c.FindI(name, fallback)); });
}

PyObject *cnf_find_b(PyObject *self, PyObject *args) {
    const char *name;
    int fallback = 0;
    // Python's bool is an int, so "i" takes True and False as well as numbers; a nonzero number
    // counts as true. A value that FindB does not recognise as a boolean word gives the fallback
    // too.
    if (!PyArg_ParseTuple(args, "s|i", &name, &fallback))
        return nullptr;
    return with_tree(self, [&](Configuration &c) { return PyBool_FromLong(c.FindB(name, fallback != 0)); });
}

PyObject *cnf_set(PyObject *self, PyObject *args) {
    const char *name, *value;
    if (!PyArg_ParseTuple(args, "ss", &name, &value))
        return nullptr;
    return with_tree(self, [&](Configuration &c) {
        // Set creates the items missing along the path. Through a view it writes into the items of
        // the tree the view came from, so the change shows there as well.
        c.Set(name, value);
        Py_RETURN_NONE;
    });
}

PyObject *cnf_exists(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return with_tree(self, [&](Configuration &c) { return PyBool_FromLong(c.Exists(name)); });
}

PyObject *cnf_subtree(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    // The return type is spelled out because the body returns both nullptr and a PyObject pointer,
    // from which none could be deduced.
    return with_tree(self, [&](Configuration &c) -> PyObject * {
        const Configuration::Item *item = c.Tree(name);
        if (item == nullptr) {
            PyErr_SetString(PyExc_KeyError, name);
            return nullptr;
        }
        // The new Configuration works on the existing items instead of copying them. Passing self
        // as the owner keeps those items' tree alive and gives tree() the object in which to look
        // the key up again.
        PyRef view = PyRef::steal(
            WrapperNewPtr<Configuration>(&PyConfiguration_Type, self, [&] { return new Configuration(item); }));
        if (!view)
            return nullptr;
        ConfigurationRecord *r = record(view.get());
        // If this allocation throws, the PyRef drops the view, whose key is still null, so its
        // deallocation stays valid.
        r->view_key = new std::string(name);
        r->view_root = item;
        return view.release();
    });
}

// The item all top-level items hang from; NULL for an empty tree.
const Configuration::Item *tree_root(const Configuration &c) {
    // With a null name Tree gives the first top-level item, not the root, so the root is reached
    // through that item's parent. In a view this is the item the view is rooted at.
    const Configuration::Item *top = c.Tree(nullptr);
    return top != nullptr ? top->Parent : nullptr;
}

PyObject *list_items(PyObject *self, PyObject *args, bool values) {
    const char *root = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &root))
        return nullptr;
    return with_tree(self, [&](Configuration &c) -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // With no top-level item tree_root() has no root to give, and the names below would have
        // nothing to stop at.
        if (!values && c.Tree(nullptr) == nullptr)
            return list.release();
        // A root that does not exist gives an empty list, not a KeyError.
        const Configuration::Item *top = c.Tree(root);
        if (top == nullptr)
            return list.release();
        // A named root gives the item itself, so the walk starts at its first child; a null name
        // already gave the first top-level item. Without children the loop below does not run.
        if (root != nullptr)
            top = top->Child;
        // Names end below this item, which makes them relative to the tree asked: in a view of
        // "A", the item A::B::C is named "B::C".
        const Configuration::Item *stop = tree_root(c);
        for (; top != nullptr; top = top->Next) {
            if (!AppendNew(list.get(), values ? CppPyString(top->Value) : CppPyString(top->FullTag(stop))))
                return nullptr;
        }
        return list.release();
    });
}

PyObject *cnf_list(PyObject *self, PyObject *args) { return list_items(self, args, false); }
PyObject *cnf_value_list(PyObject *self, PyObject *args) { return list_items(self, args, true); }

PyObject *cnf_my_tag(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return with_tree(self, [&](Configuration &c) {
        // The root is found through its first child, so a tree without items gives an empty
        // string.
        const Configuration::Item *root = tree_root(c);
        return CppPyString(root != nullptr ? root->Tag : std::string());
    });
}

PyObject *cnf_clear(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return with_tree(self, [&](Configuration &c) {
        // Views rooted below the key are not told about this; tree() finds out at their next use.
        c.Clear(name);
        Py_RETURN_NONE;
    });
}

PyObject *cnf_dump(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return with_tree(self, [&](Configuration &c) {
        std::ostringstream out;
        c.Dump(out);
        return CppPyString(out.str());
    });
}

PyObject *cnf_keys(PyObject *self, PyObject *args) {
    const char *root = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &root))
        return nullptr;
    return with_tree(self, [&](Configuration &c) -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // The walk goes depth first without recursion, listing an item before its children. A
        // named root is itself the first entry, and one that does not exist gives an empty list.
        const Configuration::Item *top = c.Tree(root);
        const Configuration::Item *tree_top = tree_root(c);
        // Marks where the climb back up ends when a root is named; without one it stays null and
        // the check against tree_top ends the walk.
        const Configuration::Item *stop = root != nullptr ? top : nullptr;
        while (top != nullptr) {
            if (!AppendNew(list.get(), CppPyString(top->FullTag(tree_top))))
                return nullptr;
            if (top->Child != nullptr) {
                top = top->Child;
                continue;
            }
            // At a leaf, climb until an item has a next sibling. For A, A::B and C the walk lists
            // A, goes down to A::B, climbs back to A and moves on to C.
            while (top != nullptr && top->Next == nullptr) {
                // Without a named root, the climb from the last top-level item arrives at the root
                // item, which has no siblings in a tree that is not a view.
                if (top == tree_top) {
                    top = nullptr;
                    break;
                }
                top = top->Parent;
                // Back at the named root everything below it has been listed; going on would
                // continue with its siblings.
                if (top == stop)
                    top = nullptr;
            }
            if (top != nullptr)
                top = top->Next;
        }
        return list.release();
    });
}

// "get" is bound to the same function as "find", so unlike a dict's get it returns an empty
// string, not None, for a missing key.
PyMethodDef configuration_methods[] = {
    native::varargs<cnf_find>("find",
        "find(key: str[, default: str = '']) -> str\n\nReturn the value of the given key."),
    native::varargs<cnf_find_file>("find_file",
        "find_file(key: str[, default: str = '']) -> str\n\nReturn the value of the key as a file name."),
    native::varargs<cnf_find_dir>("find_dir",
        "find_dir(key: str[, default: str = '']) -> str\n\nReturn the value of the key as a directory name."),
    native::varargs<cnf_find_i>("find_i", "find_i(key: str[, default: int = 0]) -> int\n\nReturn the value as an int."),
    native::varargs<cnf_find_b>("find_b",
        "find_b(key: str[, default: bool = False]) -> bool\n\nReturn the value as a bool."),
    native::varargs<cnf_set>("set", "set(key: str, value: str)\n\nSet the given key to the given value."),
    native::varargs<cnf_exists>("exists", "exists(key: str) -> bool\n\nCheck whether the given key exists."),
    native::varargs<cnf_subtree>("subtree",
        "subtree(key: str) -> apt_pkg.Configuration\n\nReturn a view of the tree below the given key."),
    native::varargs<cnf_list>("list", "list([root: str]) -> list\n\nReturn the full names of the children of root."),
    native::varargs<cnf_value_list>("value_list",
        "value_list([root: str]) -> list\n\nReturn the values of the children of root."),
    native::varargs<cnf_my_tag>("my_tag", "my_tag() -> str\n\nReturn the tag of the root of this tree."),
    native::varargs<cnf_clear>("clear", "clear(key: str)\n\nRemove the key and everything below it."),
    native::varargs<cnf_dump>("dump", "dump() -> str\n\nReturn the whole tree as text."),
    native::varargs<cnf_keys>("keys", "keys([root: str]) -> list\n\nReturn the full names of all items below root."),
    native::varargs<cnf_find>("get", "get(key: str[, default: str = '']) -> str\n\nThe same as find()."),
    native::end_of_methods,
};

PyObject *cnf_subscript(PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetNone(PyExc_TypeError);
        return nullptr;
    }
    // The text belongs to the key object, which the caller holds for the length of the call, so it
    // is not freed here.
    const char *name = PyUnicode_AsUTF8(key);
    if (name == nullptr)
        return nullptr;
    return with_tree(self, [&](Configuration &c) -> PyObject * {
        // Find gives an empty string both for a missing item and for an empty value, so existence
        // is tested first to raise KeyError for the former only.
        if (!c.Exists(name)) {
            PyErr_SetString(PyExc_KeyError, name);
            return nullptr;
        }
        return CppPyString(c.Find(name));
    });
}

// Serves both assignment and del: Python passes a null value for del. Deleting a key that does not
// exist raises nothing, since Clear ignores it.
int cnf_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (!PyUnicode_Check(key) || (value != nullptr && !PyUnicode_Check(value))) {
        PyErr_SetNone(PyExc_TypeError);
        return -1;
    }
    const char *name = PyUnicode_AsUTF8(key);
    const char *text = value != nullptr ? PyUnicode_AsUTF8(value) : nullptr;
    // Encoding can fail, for instance on a lone surrogate. Such a failure must end here, because
    // below a null text means that the key is to be cleared.
    if (name == nullptr || (value != nullptr && text == nullptr))
        return -1;
    PyObject *done = with_tree(self, [&](Configuration &c) {
        if (text == nullptr)
            c.Clear(name);
        else
            c.Set(name, text);
        Py_RETURN_NONE;
    });
    if (done == nullptr)
        return -1;
    // The slot reports success as an int, so the reference to None that with_tree returned is
    // given back.
    Py_DECREF(done);
    return 0;
}

int cnf_contains(PyObject *self, PyObject *key) {
    // No type check is needed before this: for an object that is not a str the call itself sets
    // TypeError and returns null.
    const char *name = PyUnicode_AsUTF8(key);
    if (name == nullptr)
        return -1;
    // tree() is called directly because this slot returns an int, with -1 for an exception, where
    // with_tree gives an object.
    Configuration *cnf = tree(self);
    if (cnf == nullptr)
        return -1;
    return cnf->Exists(name) ? 1 : 0;
}

// The first slot, the length, is left null: len() raises TypeError, and an empty tree still counts
// as true in a condition.
PyMappingMethods configuration_as_mapping = {nullptr, cnf_subscript, cnf_ass_subscript};
PySequenceMethods configuration_as_sequence = {
    .sq_contains = cnf_contains,
};

// Takes subclasses and views too, and resolves them through tree(), so a stale view is refused
// before the library sees it. A null result always comes with an exception set.
Configuration *configuration_arg(PyObject *object) {
    if (!PyObject_TypeCheck(object, &PyConfiguration_Type)) {
        PyErr_SetString(PyExc_TypeError, "argument 1: expected Configuration.");
        return nullptr;
    }
    return tree(object);
}

PyObject *read_config(PyObject *args, bool sectional, bool directory) {
    PyObject *cnf_object;
    // Declared outside the lambda below so that the converted name lives until reading is over.
    PyRook_Filename path;
    if (!PyArg_ParseTuple(args, "OO&", &cnf_object, PyRook_Filename::Converter, &path))
        return nullptr;
    Configuration *cnf = configuration_arg(cnf_object);
    if (cnf == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The library's file reader never ends on a directory: its reads
        // fail without reaching the end of the stream.
        if (!directory && DirectoryExists(path.c_path)) {
            // Errno adds the system's text for errno to its message. No system call has failed
            // here, so the code is set by hand.
            errno = EISDIR;
            _error->Errno("read", "Unable to read %s", path.c_path);
            return HandleErrors(nullptr);
        }
        // The sectional flag matters for a single file only. The final 0 is the include depth, as
        // this file is not included from another.
        bool ok = directory ? ReadConfigDir(*cnf, path.c_path, false, 0)
                            : ReadConfigFile(*cnf, path.c_path, sectional, 0);
        return HandleErrors(ok ? Py_NewRef(Py_None) : nullptr);
    });
}

// Names are matched without regard to case, so "hasarg" works like "HasArg". An omitted or unknown
// type gives 0, meaning no flags, and raises no error.
unsigned long option_flags(const char *type) {
    if (type == nullptr)
        return 0;
    static const struct {
        const char *name;
        unsigned long flags;
    } names[] = {{"HasArg", CommandLine::HasArg},         {"IntLevel", CommandLine::IntLevel},
                 {"Boolean", CommandLine::Boolean},       {"InvBoolean", CommandLine::InvBoolean},
                 {"ConfigFile", CommandLine::ConfigFile}, {"ArbItem", CommandLine::ArbItem}};
    for (const auto &n : names)
        if (strcasecmp(type, n.name) == 0)
            return n.flags;
    return 0;
}

}  // namespace

PyObject *LoadConfig(PyObject *, PyObject *args) { return read_config(args, false, false); }
// In sectional reading the word before a brace becomes part of the path: zone "a" { type "b"; };
// sets zone::a::type to "b".
PyObject *LoadConfigISC(PyObject *, PyObject *args) { return read_config(args, true, false); }
PyObject *LoadConfigDir(PyObject *, PyObject *args) { return read_config(args, false, true); }

PyObject *ParseCommandLine(PyObject *, PyObject *args) {
    PyObject *cnf_object, *options, *argv;
    // Both sequences must be real lists, which lets the items be fetched with PyList_GET_ITEM
    // below; a tuple raises TypeError.
    if (!PyArg_ParseTuple(args, "OO!O!", &cnf_object, &PyList_Type, &options, &PyList_Type, &argv))
        return nullptr;
    Configuration *cnf = configuration_arg(cnf_object);
    if (cnf == nullptr)
        return nullptr;
    if (PyList_Size(argv) < 1) {
        PyErr_SetString(PyExc_ValueError, "argv is an empty sequence");
        return nullptr;
    }
    // The library trims quotes and line breaks off the program name and then
    // reads its last character without looking at the length: a name of
    // nothing else makes it read before the text.
    PyObject *program = PyList_GET_ITEM(argv, 0);
    if (PyUnicode_Check(program)) {
        // Starts out true so that an empty name, for which the loop does not run, is refused as
        // well. The first other character ends the loop: "'a" passes at the a.
        bool only_trimmed = true;
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(program); i < n && only_trimmed; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(program, i);
            only_trimmed = c == '"' || c == '\'' || c == '\r' || c == '\n';
        }
        if (only_trimmed) {
            PyErr_SetString(PyExc_ValueError,
                            "argv[0] must name the program: it is empty or only quotes and line breaks");
            return nullptr;
        }
    }
    return native::guarded([&]() -> PyObject * {
        // The option texts point into str objects the options list holds.
        Py_ssize_t count = PyList_Size(options);
        // One entry more than there are options: the library finds the end of the table by an
        // entry without names. Two options make three entries, the last left zeroed.
        std::vector<CommandLine::Args> table(static_cast<size_t>(count) + 1, CommandLine::Args{0, nullptr, nullptr, 0});
        for (Py_ssize_t i = 0; i < count; ++i) {
            char short_opt;
            // The type stays null for a tuple of three, which option_flags() turns into 0. The
            // long name may be None and is then null.
            const char *long_opt, *conf_name, *type = nullptr;
            PyObject *option = PyList_GET_ITEM(options, i);
            // Checked by hand because PyArg_ParseTuple reports anything but a tuple as a
            // SystemError, which would not point at the caller's argument.
            if (!PyTuple_Check(option)) {
                PyErr_SetString(PyExc_TypeError, "options must be tuples");
                return nullptr;
            }
            if (!PyArg_ParseTuple(option, "Czs|s", &short_opt, &long_opt, &conf_name, &type))
                return nullptr;
            table[i] = CommandLine::Args{short_opt, long_opt, conf_name, option_flags(type)};
        }
        // Frees the array of pointers on every way out, but not the texts. It is declared before
        // command_line and so outlives it, as the table does, whose entries command_line refers
        // to.
        std::unique_ptr<const char *[]> arguments(ListToCharChar(argv, false));
        if (!arguments)
            return nullptr;
        CommandLine command_line(table.data(), cnf);
        // Parse stores option values straight into cnf, so options handled before a bad one stay
        // set when this fails.
        if (!command_line.Parse(static_cast<int>(PyList_Size(argv)), arguments.get()))
            return HandleErrors(nullptr);
        // FileList holds the arguments that are no options, without the program name: with -q
        // declared as a Boolean, ["prog", "-q", "pkg"] returns ["pkg"].
        return HandleErrors(CharCharToList(command_line.FileList, command_line.FileSize()));
    });
}

// The result is not a view to tree(), as no key is set, so nothing checks that obj still exists.
// Without Delete, Owner has to keep it alive.
PyObject *PyConfiguration_FromCpp(Configuration *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<Configuration *>(&PyConfiguration_Type, obj, Delete, Owner);
}

// The basic size must be that of ConfigurationRecord, not of the plain wrapper: record() casts
// every instance, subclasses included, and reaches the two view fields at its end.
PyTypeObject PyConfiguration_Type = native::static_type({
    .tp_name = "apt_pkg.Configuration",
    .tp_basicsize = sizeof(ConfigurationRecord),
    .tp_dealloc = native::with_self<configuration_dealloc>,
    .tp_as_sequence = &configuration_as_sequence,
    .tp_as_mapping = &configuration_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Configuration()\n\nA configuration tree: options named by '::'-joined paths, each with a\n"
              "value and children. Reads like a mapping from names to values.",
    .tp_methods = configuration_methods,
    .tp_new = configuration_new,
});
