// apt_pkg.TagSection, apt_pkg.TagFile and the field edits apt_pkg.Tag,
// TagRemove, TagRename and TagRewrite.
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/tagfile.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "apt_pkg.h"

namespace {

struct TagSecRecord : OwnerWrapper<pkgTagSection> {
    char *data;          // own copy of the text, or NULL when it lives in a TagFile's buffer
    bool bytes;          // values as bytes instead of str
    PyObject *encoding;  // codec name for values, or NULL for UTF-8
};

struct TagFileRecord : OwnerWrapper<pkgTagFile> {
    PyObject *section;  // the TagSection that step() and jump() refill
    FileFd fd;
    bool bytes;
    PyObject *encoding;
    bool constructed;   // fd and wrapped_value hold live objects
};

TagSecRecord *section_record(PyObject *self) { return reinterpret_cast<TagSecRecord *>(self); }
TagFileRecord *file_record(PyObject *self) { return reinterpret_cast<TagFileRecord *>(self); }

PyObject *convert(TagSecRecord *r, const char *start, size_t length) {
    if (r->bytes)
        return PyBytes_FromStringAndSize(start, static_cast<Py_ssize_t>(length));
    if (r->encoding != nullptr) {
        const char *codec = PyUnicode_AsUTF8(r->encoding);
        if (codec == nullptr)
            return nullptr;
        return PyUnicode_Decode(start, static_cast<Py_ssize_t>(length), codec, "strict");
    }
    return PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(length), "strict");
}

// TagSection ---------------------------------------------------------------

// The text a section keeps for itself: a copy ended by the blank line that
// closes a section, and NUL-terminated.
char *own_copy(const char *text, size_t length) {
    char *copy = new char[length + 2];
    memcpy(copy, text, length);
    copy[length] = '\n';
    copy[length + 1] = '\0';
    return copy;
}

// A new section object without text, reading with the given settings.
PyObject *new_section(PyTypeObject *type, PyObject *owner, bool bytes, PyObject *encoding) {
    auto *w = WrapperNew<pkgTagSection>(type, owner);
    if (w == nullptr)
        return nullptr;
    TagSecRecord *r = static_cast<TagSecRecord *>(w);
    r->data = nullptr;
    r->bytes = bytes;
    r->encoding = Py_XNewRef(encoding);
    return reinterpret_cast<PyObject *>(w);
}

void section_dealloc(PyObject *self) {
    TagSecRecord *r = section_record(self);
    PyObject_GC_UnTrack(self);
    if (!r->no_delete)
        r->wrapped_value.~pkgTagSection();
    delete[] r->data;
    Py_CLEAR(r->encoding);
    Py_CLEAR(r->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *section_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"text", "bytes", nullptr};
    const char *text;
    Py_ssize_t length;
    char bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s#|b", const_cast<char **>(kwlist), &text, &length, &bytes))
        return nullptr;
    // Only the caller's length counts: a bytes-like buffer need not be
    // NUL-terminated, and nothing past it is read.
    if (memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
        return native::fail<PyObject *>(PyExc_ValueError, "Input contains NUL byte");
    return native::guarded([&]() -> PyObject * {
        PyRef self = PyRef::steal(new_section(type, nullptr, bytes != 0, nullptr));
        if (!self)
            return nullptr;
        TagSecRecord *r = section_record(self.get());
        r->data = own_copy(text, static_cast<size_t>(length));
        bool ok;
        {
            ErrorStackScope quiet;
            ok = r->wrapped_value.Scan(r->data, static_cast<unsigned long>(length) + 1, true);
        }
        if (!ok) {
            std::cerr << r->data << std::endl;
            PyErr_SetString(PyExc_ValueError, "Unable to parse section data");
            return nullptr;
        }
        r->wrapped_value.Trim();
        return self.release();
    });
}

PyObject *section_find_impl(PyObject *self, PyObject *args, bool raw) {
    const char *name, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "s|z", &name, &fallback))
        return nullptr;
    TagSecRecord *r = section_record(self);
    return native::guarded([&]() -> PyObject * {
        const pkgTagSection &section = r->wrapped_value;
        if (raw) {
            unsigned int pos;
            if (section.Find(name, pos)) {
                const char *start, *stop;
                section.Get(start, stop, pos);
                return convert(r, start, static_cast<size_t>(stop - start));
            }
        } else {
            const char *start, *end;
            if (section.Find(name, start, end))
                return convert(r, start, static_cast<size_t>(end - start));
        }
        if (fallback == nullptr)
            Py_RETURN_NONE;
        return convert(r, fallback, strlen(fallback));
    });
}

PyObject *section_find(PyObject *self, PyObject *args) { return section_find_impl(self, args, false); }
PyObject *section_find_raw(PyObject *self, PyObject *args) { return section_find_impl(self, args, true); }

PyObject *section_find_flag(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        unsigned long flags = 0;
        ErrorStackScope quiet;
        if (!section_record(self)->wrapped_value.FindFlag(name, flags, 1UL))
            Py_RETURN_NONE;
        return PyBool_FromLong(flags != 0);
    });
}

PyObject *section_bytes(PyObject *self, PyObject *) {
    const char *start, *stop;
    section_record(self)->wrapped_value.GetSection(start, stop);
    return PyLong_FromSsize_t(start != nullptr ? stop - start : 0);
}

PyObject *section_keys(PyObject *self, PyObject *) {
    const pkgTagSection &section = section_record(self)->wrapped_value;
    return native::guarded([&]() -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (unsigned int i = 0; i < section.Count(); ++i) {
            const char *start, *stop;
            section.Get(start, stop, i);
            const char *colon = static_cast<const char *>(memchr(start, ':', static_cast<size_t>(stop - start)));
            if (!AppendNew(list.get(),
                           PyUnicode_DecodeUTF8(start, (colon != nullptr ? colon : stop) - start, "strict")))
                return nullptr;
        }
        return list.release();
    });
}

// A descriptor from an int or an object with fileno().
int descriptor_of(PyObject *file) {
    int fd = PyObject_AsFileDescriptor(file);
    if (fd == -1) {
        PyErr_SetString(PyExc_TypeError, "Argument must be string, fd or have a fileno() method");
    }
    return fd;
}

PyObject *section_write(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "order", "rewrite", nullptr};
    PyObject *file, *order, *rewrite;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO!O!", const_cast<char **>(kwlist), &file, &PyList_Type, &order,
                                     &PyList_Type, &rewrite))
        return nullptr;
    int fd = descriptor_of(file);
    if (fd == -1)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        std::unique_ptr<const char *[]> order_array(ListToCharChar(order, true));
        if (!order_array)
            return nullptr;
        std::vector<pkgTagSection::Tag> tags;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rewrite); ++i) {
            PyObject *item = PyList_GET_ITEM(rewrite, i);
            if (!PyObject_TypeCheck(item, &PyTag_Type))
                return native::fail<PyObject *>(PyExc_TypeError, "Wrong type for tag in list");
            tags.push_back(GetCpp<pkgTagSection::Tag>(item));
        }
        FileFd out;
        if (!out.OpenDescriptor(fd, FileFd::ReadWrite, FileFd::None, false))
            return HandleErrors(nullptr);
        bool ok = section_record(self)->wrapped_value.Write(out, order_array.get(), tags);
        return HandleErrors(PyBool_FromLong(ok));
    });
}

Py_ssize_t section_length(PyObject *self) { return section_record(self)->wrapped_value.Count(); }

const char *key_text(PyObject *key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be str.");
        return nullptr;
    }
    return PyUnicode_AsUTF8(key);
}

PyObject *section_subscript(PyObject *self, PyObject *key) {
    const char *name = key_text(key);
    if (name == nullptr)
        return nullptr;
    TagSecRecord *r = section_record(self);
    return native::guarded([&]() -> PyObject * {
        const char *start, *end;
        if (!r->wrapped_value.Find(name, start, end)) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        return convert(r, start, static_cast<size_t>(end - start));
    });
}

int section_contains(PyObject *self, PyObject *key) {
    const char *name = key_text(key);
    if (name == nullptr)
        return -1;
    return section_record(self)->wrapped_value.Exists(name) ? 1 : 0;
}

// str() must give a str: in bytes mode the text is decoded as UTF-8.
PyObject *section_str(PyObject *self) {
    TagSecRecord *r = section_record(self);
    const char *start, *stop;
    r->wrapped_value.GetSection(start, stop);
    size_t length = start != nullptr ? static_cast<size_t>(stop - start) : 0;
    if (r->bytes)
        return PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(length), "strict");
    return convert(r, start != nullptr ? start : "", length);
}

PyMethodDef section_methods[] = {
    {"find", section_find, METH_VARARGS,
     "find(name: str[, default = None]) -> str\n\nThe value of the field, or default when the section lacks it."},
    {"find_raw", section_find_raw, METH_VARARGS,
     "find_raw(name: str[, default = None]) -> str\n\nThe whole field line, or default when the section lacks it."},
    {"find_flag", section_find_flag, METH_VARARGS,
     "find_flag(name: str) -> bool\n\nThe field read as a yes/no flag; None when it is no flag."},
    {"bytes", section_bytes, METH_NOARGS, "bytes() -> int\n\nThe length of the section's text in bytes."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(section_write)), METH_VARARGS | METH_KEYWORDS,
     "write(file: int, order: List[str], rewrite: List[Tag]) -> None\n\nWrite the section to the file, "
     "with the fields in the given order and the given rewrites applied."},
    {"keys", section_keys, METH_NOARGS, "keys() -> list\n\nThe field names, in order."},
    {"get", section_find, METH_VARARGS,
     "get(name: str[, default = None]) -> str\n\nThe same as find()."},
    {nullptr, nullptr, 0, nullptr}};

PyMappingMethods section_as_mapping = {section_length, section_subscript, nullptr};
PySequenceMethods section_as_sequence = {
    .sq_contains = section_contains,
};

// TagFile ------------------------------------------------------------------

int file_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(file_record(self)->section);
    Py_VISIT(file_record(self)->owner);
    return 0;
}

int file_clear(PyObject *self) {
    Py_CLEAR(file_record(self)->section);
    Py_CLEAR(file_record(self)->owner);
    return 0;
}

void file_dealloc(PyObject *self) {
    TagFileRecord *r = file_record(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(r->section);
    if (r->constructed) {
        r->wrapped_value.~pkgTagFile();
        r->fd.~FileFd();
        r->constructed = false;
    }
    Py_CLEAR(r->encoding);
    Py_CLEAR(r->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *file_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "bytes", nullptr};
    PyObject *file;
    char bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|b", const_cast<char **>(kwlist), &file, &bytes))
        return nullptr;
    PyRook_Filename path;
    int fd = -1;
    PyRef encoding;
    if (!path.init(file)) {
        if (PyErr_Occurred())
            return nullptr;
        fd = descriptor_of(file);
        if (fd == -1)
            return nullptr;
        PyRef attr = PyRef::steal(PyObject_GetAttrString(file, "encoding"));
        if (!attr)
            PyErr_Clear();
        else if (PyUnicode_Check(attr.get()))
            encoding = std::move(attr);
    }
    return native::guarded([&]() -> PyObject * {
        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self)
            return nullptr;
        TagFileRecord *r = file_record(self.get());
        r->owner = Py_NewRef(file);
        r->bytes = bytes != 0;
        r->encoding = encoding.release();
        new (&r->fd) FileFd();
        // The tag file reads its first block when it is made: open first.
        if (path.c_path != nullptr)
            r->fd.Open(path.c_path, FileFd::ReadOnly, FileFd::Extension);
        else
            r->fd.OpenDescriptor(fd, FileFd::ReadOnlyGzip, FileFd::None, false);
        try {
            new (&r->wrapped_value) pkgTagFile(&r->fd, 65536);
        } catch (...) {
            r->fd.~FileFd();
            throw;
        }
        r->constructed = true;
        r->section = new_section(&PyTagSection_Type, self.get(), r->bytes, r->encoding);
        if (r->section == nullptr)
            return nullptr;
        return HandleErrors(self.release());
    });
}

PyObject *file_step(PyObject *self, PyObject *) {
    TagFileRecord *r = file_record(self);
    return native::guarded([&] {
        return HandleErrors(PyBool_FromLong(r->wrapped_value.Step(section_record(r->section)->wrapped_value)));
    });
}

PyObject *file_offset(PyObject *self, PyObject *) {
    return PyLong_FromUnsignedLong(file_record(self)->wrapped_value.Offset());
}

PyObject *file_jump(PyObject *self, PyObject *args) {
    int offset;
    if (!PyArg_ParseTuple(args, "i", &offset))
        return nullptr;
    TagFileRecord *r = file_record(self);
    return native::guarded([&] {
        return HandleErrors(
            PyBool_FromLong(r->wrapped_value.Jump(section_record(r->section)->wrapped_value, offset)));
    });
}

PyObject *file_close(PyObject *self, PyObject *) {
    return native::guarded([&] {
        file_record(self)->fd.Close();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *file_enter(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *file_exit(PyObject *self, PyObject *args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        file_record(self)->fd.Close();
        if (_error->empty(GlobalError::WARNING))
            Py_RETURN_FALSE;
        PyObject *result = HandleErrors(Py_NewRef(Py_False));
        if (result != nullptr || type == Py_None)
            return result;
        PyErr_WriteUnraisable(self);
        Py_RETURN_FALSE;
    });
}

PyObject *file_get_section(PyObject *self, void *) { return Py_NewRef(file_record(self)->section); }

PyObject *file_iter(PyObject *self) { return Py_NewRef(self); }

// Iteration hands out sections that own a copy of their text, so each stays
// valid after later steps.
PyObject *file_next(PyObject *self) {
    TagFileRecord *r = file_record(self);
    return native::guarded([&]() -> PyObject * {
        Py_CLEAR(r->section);
        r->section = new_section(&PyTagSection_Type, self, r->bytes, r->encoding);
        if (r->section == nullptr)
            return nullptr;
        TagSecRecord *s = section_record(r->section);
        if (!r->wrapped_value.Step(s->wrapped_value)) {
            // The end of the file (NULL without an exception), unless the
            // library left messages: an error raises, warnings only warn.
            Py_XDECREF(HandleErrors(Py_NewRef(Py_None)));
            return nullptr;
        }
        const char *start, *stop;
        s->wrapped_value.GetSection(start, stop);
        size_t length = static_cast<size_t>(stop - start);
        s->data = own_copy(start, length);
        if (!s->wrapped_value.Scan(s->data, static_cast<unsigned long>(length) + 2, true))
            return HandleErrors(nullptr);
        return Py_NewRef(r->section);
    });
}

PyMethodDef file_methods[] = {
    {"step", file_step, METH_NOARGS, "step() -> bool\n\nRead the next section into the section attribute."},
    {"offset", file_offset, METH_NOARGS, "offset() -> int\n\nThe byte offset of the section read last."},
    {"jump", file_jump, METH_VARARGS, "jump(offset: int) -> bool\n\nRead the section at the byte offset into the section attribute."},
    {"close", file_close, METH_NOARGS, "close()\n\nClose the stream."},
    {"__enter__", file_enter, METH_NOARGS, "Return the tag file itself."},
    {"__exit__", file_exit, METH_VARARGS, "Close the stream."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef file_getset[] = {
    {"section", file_get_section, nullptr, "The TagSection that step() and jump() fill.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Tag and its kinds --------------------------------------------------------

PyObject *tag_get_action(PyObject *self, void *) {
    return PyLong_FromLong(GetCpp<pkgTagSection::Tag>(self).Action);
}
PyObject *tag_get_name(PyObject *self, void *) { return CppPyString(GetCpp<pkgTagSection::Tag>(self).Name); }
PyObject *tag_get_data(PyObject *self, void *) { return CppPyString(GetCpp<pkgTagSection::Tag>(self).Data); }

PyGetSetDef tag_getset[] = {
    {"action", tag_get_action, nullptr, "REMOVE, RENAME or REWRITE.", nullptr},
    {"name", tag_get_name, nullptr, "The name of the field edited.", nullptr},
    {"data", tag_get_data, nullptr, "The new value (REWRITE) or the new name (RENAME).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject *new_tag(PyTypeObject *type, const pkgTagSection::Tag &tag) {
    return reinterpret_cast<PyObject *>(WrapperNew<pkgTagSection::Tag>(type, nullptr, tag));
}

PyObject *tag_remove_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"name", nullptr};
    const char *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s", const_cast<char **>(kwlist), &name))
        return nullptr;
    if (*name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "Tag name may not be empty.");
    return native::guarded([&] { return new_tag(type, pkgTagSection::Tag::Remove(name)); });
}

PyObject *tag_rename_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"old_name", "new_name", nullptr};
    const char *old_name, *new_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ss", const_cast<char **>(kwlist), &old_name, &new_name))
        return nullptr;
    if (*old_name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "Old tag name may not be empty.");
    if (*new_name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "New tag name may not be empty.");
    return native::guarded([&] { return new_tag(type, pkgTagSection::Tag::Rename(old_name, new_name)); });
}

PyObject *tag_rewrite_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"name", "data", nullptr};
    const char *name, *data;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ss", const_cast<char **>(kwlist), &name, &data))
        return nullptr;
    if (*name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "Tag name may not be empty.");
    if (*data == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "New value may not be empty.");
    return native::guarded([&] { return new_tag(type, pkgTagSection::Tag::Rewrite(name, data)); });
}

}  // namespace

PyTypeObject PyTagSection_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "apt_pkg.TagSection",
    .tp_basicsize = sizeof(TagSecRecord),
    .tp_dealloc = section_dealloc,
    .tp_as_sequence = &section_as_sequence,
    .tp_as_mapping = &section_as_mapping,
    .tp_str = section_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TagSection(text: str, [bytes: bool = False])\n\nOne section of a control file: fields read by name like a mapping;\n"
              "values are bytes instead of str with bytes=True.",
    .tp_traverse = CppTraverse<pkgTagSection>,
    .tp_clear = CppClear<pkgTagSection>,
    .tp_methods = section_methods,
    .tp_new = section_new,
};

PyTypeObject PyTagFile_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "apt_pkg.TagFile",
    .tp_basicsize = sizeof(TagFileRecord),
    .tp_dealloc = file_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TagFile(file, [bytes: bool = False])\n\nA control file read section by section, from a path, a descriptor\n"
              "or an object with fileno(). Iterating gives sections that own their\n"
              "text; step() and jump() refill the section attribute instead.",
    .tp_traverse = file_traverse,
    .tp_clear = file_clear,
    .tp_iter = file_iter,
    .tp_iternext = file_next,
    .tp_methods = file_methods,
    .tp_getset = file_getset,
    .tp_new = file_new,
};

PyTypeObject PyTag_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "apt_pkg.Tag",
    .tp_basicsize = sizeof(OwnerWrapper<pkgTagSection::Tag>),
    .tp_dealloc = CppDealloc<pkgTagSection::Tag>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Tag\n\nAn edit of one field applied by TagSection.write().",
    .tp_traverse = CppTraverse<pkgTagSection::Tag>,
    .tp_clear = CppClear<pkgTagSection::Tag>,
    .tp_getset = tag_getset,
};

#define TAG_KIND(var, pyname, doc, newfunc)                      \
    PyTypeObject var = {                                         \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)             \
        .tp_name = pyname,                                       \
        .tp_basicsize = sizeof(OwnerWrapper<pkgTagSection::Tag>), \
        .tp_dealloc = CppDealloc<pkgTagSection::Tag>,            \
        .tp_flags = Py_TPFLAGS_DEFAULT,                          \
        .tp_doc = doc,                                           \
        .tp_base = &PyTag_Type,                                  \
        .tp_new = newfunc,                                       \
    }

TAG_KIND(PyTagRemove_Type, "apt_pkg.TagRemove", "TagRemove(name: str)\n\nRemove the field with the given name.",
         tag_remove_new);
TAG_KIND(PyTagRename_Type, "apt_pkg.TagRename",
         "TagRename(old_name: str, new_name: str)\n\nRename the field old_name to new_name.", tag_rename_new);
TAG_KIND(PyTagRewrite_Type, "apt_pkg.TagRewrite",
         "TagRewrite(name: str, data: str)\n\nChange the value of the field to data.", tag_rewrite_new);
