// apt_pkg.TagSection, apt_pkg.TagFile and the field edits apt_pkg.Tag,
// TagRemove, TagRename and TagRewrite.
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/tagfile.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "apt_pkg.h"

namespace {

struct TagSecRecord : OwnerWrapper<pkgTagSection> {
    char *data;          // own copy of the text, or NULL when it lives in a TagFile's buffer
    bool bytes;          // values as bytes instead of str
    PyObject *encoding;  // codec name for values, or NULL for UTF-8
};

// A TagFile holds its current section (the one step() and jump() refill and
// iteration replaces), and that section holds nothing of the TagFile while it
// is current: the two never form a cycle, so a dropped TagFile goes with its
// buffers at once. A section the TagFile lets go of while someone else still
// holds it, and which reads from the TagFile's buffer, takes a reference to
// the TagFile then (let_go_of_section), keeping the buffer alive for as long
// as the section lives.
struct TagFileRecord : OwnerWrapper<pkgTagFile> {
    PyObject *section;  // the current section, or NULL until one is needed
    // The section iteration handed out before the current one (it owns its
    // text), or NULL: once nothing else holds it, a later step of the
    // iteration fills it again in place of a new one.
    PyObject *spare;
    FileFd fd;
    bool bytes;
    PyObject *encoding;
    bool constructed;   // fd and wrapped_value hold live objects
};

PyObject *as_object(TagSecRecord *r) { return &r->ob_base; }
PyObject *as_object(TagFileRecord *r) { return &r->ob_base; }
TagSecRecord *section_record(PyObject *self) { return reinterpret_cast<TagSecRecord *>(self); }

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

// The text a section keeps for itself: NUL-terminated and ended by a blank
// line, by which the library tells where a section ends. Text may come
// without one: with no final newline, or as a section of a file with CRLF
// line ends, which the library ends at its last CR. Empty text is no section
// and gets no blank line. Sets `length` to the copy's, without the NUL.
char *own_copy(const char *text, size_t &length) {
    char *copy = new char[length + 3];
    memcpy(copy, text, length);
    size_t n = length;
    copy[n++] = '\n';
    bool blank_line = n >= 2 && (copy[n - 2] == '\n' || (n >= 3 && copy[n - 2] == '\r' && copy[n - 3] == '\n'));
    if (length > 0 && !blank_line)
        copy[n++] = '\n';
    copy[n] = '\0';
    length = n;
    return copy;
}

// A new section object without text, reading with the given settings.
PyObject *new_section(PyTypeObject *type, bool bytes, PyObject *encoding) {
    auto *w = WrapperNew<pkgTagSection>(type, nullptr);
    if (w == nullptr)
        return nullptr;
    TagSecRecord *r = static_cast<TagSecRecord *>(w);
    r->data = nullptr;
    r->bytes = bytes;
    r->encoding = Py_XNewRef(encoding);
    return as_object(r);
}

// Whether the section reads from the buffer of the TagFile that last filled
// it rather than from its own copy, which it reads from the start.
bool reads_buffer(TagSecRecord *r) {
    const char *start, *stop;
    r->wrapped_value.GetSection(start, stop);
    return start != nullptr && start != r->data;
}

// Points the section at a copy of the text it reads, so that it no longer
// depends on the buffer it was filled from; false when the library cannot
// read the copy.
bool own_its_text(TagSecRecord *s) {
    const char *start, *stop;
    s->wrapped_value.GetSection(start, stop);
    size_t length = static_cast<size_t>(stop - start);
    char *copy = own_copy(start, length);
    delete[] std::exchange(s->data, copy);
    return s->wrapped_value.Scan(s->data, static_cast<unsigned long>(length) + 1, true);
}

void section_dealloc(TagSecRecord *self) {
    PyObject_GC_UnTrack(self);
    if (!self->no_delete)
        self->wrapped_value.~pkgTagSection();
    delete[] self->data;
    Py_CLEAR(self->encoding);
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *section_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"text", "bytes", nullptr};
    const char *text;
    Py_ssize_t length;
    char bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s#|b", kwlist, &text, &length, &bytes))
        return nullptr;
    // Only the caller's length counts: a bytes-like buffer need not be
    // NUL-terminated, and nothing past it is read.
    if (memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
        return native::fail<PyObject *>(PyExc_ValueError, "Input contains NUL byte");
    return native::guarded([&]() -> PyObject * {
        PyRef self = PyRef::steal(new_section(type, bytes != 0, nullptr));
        if (!self)
            return nullptr;
        TagSecRecord *r = section_record(self.get());
        size_t copied = static_cast<size_t>(length);
        r->data = own_copy(text, copied);
        bool ok;
        {
            ErrorStackScope quiet;
            ok = r->wrapped_value.Scan(r->data, static_cast<unsigned long>(copied), true);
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

PyObject *section_find_impl(TagSecRecord *self, PyObject *args, bool raw) {
    const char *name, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "s|z", &name, &fallback))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        const pkgTagSection &section = self->wrapped_value;
        if (raw) {
            unsigned int pos;
            if (section.Find(name, pos)) {
                const char *start, *stop;
                section.Get(start, stop, pos);
                return convert(self, start, static_cast<size_t>(stop - start));
            }
        } else {
            const char *start, *end;
            if (section.Find(name, start, end))
                return convert(self, start, static_cast<size_t>(end - start));
        }
        if (fallback == nullptr)
            Py_RETURN_NONE;
        return convert(self, fallback, strlen(fallback));
    });
}

PyObject *section_find(TagSecRecord *self, PyObject *args) { return section_find_impl(self, args, false); }
PyObject *section_find_raw(TagSecRecord *self, PyObject *args) { return section_find_impl(self, args, true); }

PyObject *section_find_flag(TagSecRecord *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        unsigned long flags = 0;
        ErrorStackScope quiet;
        if (!self->wrapped_value.FindFlag(name, flags, 1UL))
            Py_RETURN_NONE;
        return PyBool_FromLong(flags != 0);
    });
}

PyObject *section_bytes(TagSecRecord *self) {
    const char *start, *stop;
    self->wrapped_value.GetSection(start, stop);
    return PyLong_FromSsize_t(start != nullptr ? stop - start : 0);
}

PyObject *section_keys(TagSecRecord *self) {
    const pkgTagSection &section = self->wrapped_value;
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

PyObject *section_write(TagSecRecord *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "order", "rewrite", nullptr};
    PyObject *file, *order, *rewrite;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO!O!", kwlist, &file, &PyList_Type, &order,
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
        bool ok = self->wrapped_value.Write(out, order_array.get(), tags);
        return HandleErrors(PyBool_FromLong(ok));
    });
}

Py_ssize_t section_length(TagSecRecord *self) { return self->wrapped_value.Count(); }

const char *key_text(PyObject *key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be str.");
        return nullptr;
    }
    return PyUnicode_AsUTF8(key);
}

PyObject *section_subscript(TagSecRecord *self, PyObject *key) {
    const char *name = key_text(key);
    if (name == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        const char *start, *end;
        if (!self->wrapped_value.Find(name, start, end)) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        return convert(self, start, static_cast<size_t>(end - start));
    });
}

int section_contains(TagSecRecord *self, PyObject *key) {
    const char *name = key_text(key);
    if (name == nullptr)
        return -1;
    return self->wrapped_value.Exists(name) ? 1 : 0;
}

// str() must give a str: in bytes mode the text is decoded as UTF-8.
PyObject *section_str(TagSecRecord *self) {
    const char *start, *stop;
    self->wrapped_value.GetSection(start, stop);
    size_t length = start != nullptr ? static_cast<size_t>(stop - start) : 0;
    if (self->bytes)
        return PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(length), "strict");
    return convert(self, start != nullptr ? start : "", length);
}

PyMethodDef section_methods[] = {
    native::varargs<section_find>("find",
        "find(name: str[, default = None]) -> str\n\nThe value of the field, or default when the section lacks it."),
    native::varargs<section_find_raw>("find_raw",
        "find_raw(name: str[, default = None]) -> str\n\nThe whole field line, or default when the section lacks it."),
    native::varargs<section_find_flag>("find_flag",
        "find_flag(name: str) -> bool\n\nThe field read as a yes/no flag; None when it is no flag."),
    native::noargs<section_bytes>("bytes", "bytes() -> int\n\nThe length of the section's text in bytes."),
    native::keywords<section_write>("write",
        "write(file: int, order: List[str], rewrite: List[Tag]) -> None\n\nWrite the section to the file, with the "
        "fields in the given order and the given rewrites applied."),
    native::noargs<section_keys>("keys", "keys() -> list\n\nThe field names, in order."),
    native::varargs<section_find>("get", "get(name: str[, default = None]) -> str\n\nThe same as find()."),
    native::end_of_methods,
};

PyMappingMethods section_as_mapping = {
    .mp_length = native::with_self<section_length>,
    .mp_subscript = native::with_self<section_subscript>,
};
PySequenceMethods section_as_sequence = {
    .sq_contains = native::with_self<section_contains>,
};

// TagFile ------------------------------------------------------------------

// Drops the TagFile's hold on its current section, which takes a reference
// to the TagFile when it is still held elsewhere and reads from the buffer.
// A current section has no owner, so this is the only one it gets. With
// keep_spare, a section of the TagFile's own kind that does not read from
// the buffer becomes the spare instead.
void let_go_of_section(TagFileRecord *r, bool keep_spare = false) {
    PyObject *section = std::exchange(r->section, nullptr);
    if (section == nullptr)
        return;
    TagSecRecord *s = section_record(section);
    bool buffer = reads_buffer(s);
    if (keep_spare && !buffer && Py_IS_TYPE(section, &PyTagSection_Type)) {
        Py_XSETREF(r->spare, section);
        return;
    }
    if (Py_REFCNT(section) > 1 && buffer)
        s->owner = Py_NewRef(as_object(r));
    Py_DECREF(section);
}

// The spare, taken from the TagFile, when the TagFile holds the only
// reference to it: no one can tell it from a new section once it is filled
// again (its type has no weak references, and every step of the library
// starts a section afresh). NULL otherwise.
PyObject *reusable_spare(TagFileRecord *r) {
    if (r->spare == nullptr || Py_REFCNT(r->spare) != 1)
        return nullptr;
    return std::exchange(r->spare, nullptr);
}

// The current section (borrowed), made when there is none yet.
PyObject *current_section(TagFileRecord *r) {
    if (r->section == nullptr)
        r->section = new_section(&PyTagSection_Type, r->bytes, r->encoding);
    return r->section;
}

// Drops the current section as the TagFile goes for good. The finalizer has
// handed over any section held elsewhere by then; one held elsewhere now was
// made afterwards, by a caller that reached the TagFile again (through a weak
// reference, say). That section gets its own copy of its text, or failing
// that is left empty, rather than reading freed memory.
void drop_section(TagFileRecord *r) noexcept {
    if (r->section != nullptr && Py_REFCNT(r->section) > 1) {
        TagSecRecord *s = section_record(r->section);
        bool detached = !reads_buffer(s);
        try {
            detached = detached || own_its_text(s);
        } catch (...) {
        }
        if (!detached) {
            s->wrapped_value.~pkgTagSection();
            new (&s->wrapped_value) pkgTagSection();
        }
    }
    Py_CLEAR(r->section);
    Py_CLEAR(r->spare);
}

// Runs once, before the TagFile goes: a section still held elsewhere that
// reads from the buffer takes the TagFile over, and the TagFile stays until
// that section goes.
void file_finalize(TagFileRecord *self) {
    PyObject *pending = PyErr_GetRaisedException();
    let_go_of_section(self);
    PyErr_SetRaisedException(pending);
}

int file_traverse(TagFileRecord *self, visitproc visit, void *arg) {
    Py_VISIT(self->section);
    Py_VISIT(self->spare);
    Py_VISIT(self->owner);
    return 0;
}

int file_clear(TagFileRecord *self) {
    drop_section(self);
    Py_CLEAR(self->owner);
    return 0;
}

void file_dealloc(TagFileRecord *self) {
    if (PyObject_CallFinalizerFromDealloc(as_object(self)) < 0)
        return;  // taken over by a section
    PyObject_GC_UnTrack(self);
    drop_section(self);
    if (self->constructed) {
        self->wrapped_value.~pkgTagFile();
        self->fd.~FileFd();
        self->constructed = false;
    }
    Py_CLEAR(self->encoding);
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *file_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "bytes", nullptr};
    PyObject *file;
    char bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|b", kwlist, &file, &bytes))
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
        auto *r = reinterpret_cast<TagFileRecord *>(self.get());
        r->owner = Py_NewRef(file);
        r->bytes = bytes != 0;
        r->encoding = encoding.release();
        new (&r->fd) FileFd();
        try {
            // The tag file reads its first block when it is made: open first.
            if (path.c_path != nullptr)
                r->fd.Open(path.c_path, FileFd::ReadOnly, FileFd::Extension);
            else
                r->fd.OpenDescriptor(fd, FileFd::ReadOnlyGzip, FileFd::None, false);
            new (&r->wrapped_value) pkgTagFile(&r->fd, 65536);
        } catch (...) {
            r->fd.~FileFd();
            throw;
        }
        r->constructed = true;
        if (current_section(r) == nullptr)
            return nullptr;
        return HandleErrors(self.release());
    });
}

PyObject *file_step(TagFileRecord *self) {
    return native::guarded([&]() -> PyObject * {
        PyObject *section = current_section(self);
        if (section == nullptr)
            return nullptr;
        return HandleErrors(PyBool_FromLong(self->wrapped_value.Step(section_record(section)->wrapped_value)));
    });
}

PyObject *file_offset(TagFileRecord *self) { return PyLong_FromUnsignedLong(self->wrapped_value.Offset()); }

PyObject *file_jump(TagFileRecord *self, PyObject *args) {
    int offset;
    if (!PyArg_ParseTuple(args, "i", &offset))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        PyObject *section = current_section(self);
        if (section == nullptr)
            return nullptr;
        return HandleErrors(
            PyBool_FromLong(self->wrapped_value.Jump(section_record(section)->wrapped_value, offset)));
    });
}

PyObject *file_close(TagFileRecord *self) {
    return native::guarded([&] {
        self->fd.Close();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *file_enter(PyObject *self) { return Py_NewRef(self); }

PyObject *file_exit(TagFileRecord *self, PyObject *args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        self->fd.Close();
        if (_error->empty(GlobalError::WARNING))
            Py_RETURN_FALSE;
        PyObject *result = HandleErrors(Py_NewRef(Py_False));
        if (result != nullptr || type == Py_None)
            return result;
        PyErr_WriteUnraisable(as_object(self));
        Py_RETURN_FALSE;
    });
}

PyObject *file_get_section(TagFileRecord *self) { return Py_XNewRef(current_section(self)); }

PyObject *file_iter(PyObject *self) { return Py_NewRef(self); }

// Iteration hands out sections that own a copy of their text, so each stays
// valid after later steps. The section it handed out the step before last is
// filled again when no one holds it any more, which spares making a section
// (an object and the library's tables) for each.
PyObject *file_next(TagFileRecord *self) {
    return native::guarded([&]() -> PyObject * {
        PyObject *reused = reusable_spare(self);
        let_go_of_section(self, true);
        self->section = reused;
        PyObject *section = current_section(self);
        if (section == nullptr)
            return nullptr;
        TagSecRecord *s = section_record(section);
        if (!self->wrapped_value.Step(s->wrapped_value)) {
            // The step started the section afresh; its old text goes.
            delete[] std::exchange(s->data, nullptr);
            // The end of the file (NULL without an exception), unless the
            // library left messages: an error raises, warnings only warn.
            Py_XDECREF(HandleErrors(Py_NewRef(Py_None)));
            return nullptr;
        }
        if (!own_its_text(s))
            return HandleErrors(nullptr);
        return Py_NewRef(section);
    });
}

PyMethodDef file_methods[] = {
    native::noargs<file_step>("step", "step() -> bool\n\nRead the next section into the section attribute."),
    native::noargs<file_offset>("offset", "offset() -> int\n\nThe byte offset of the section read last."),
    native::varargs<file_jump>("jump",
        "jump(offset: int) -> bool\n\nRead the section at the byte offset into the section attribute."),
    native::noargs<file_close>("close", "close()\n\nClose the stream."),
    native::noargs<file_enter>("__enter__", "Return the tag file itself."),
    native::varargs<file_exit>("__exit__", "Close the stream."),
    native::end_of_methods,
};

PyGetSetDef file_getset[] = {
    native::read_only<file_get_section>("section", "The TagSection that step() and jump() fill."),
    native::end_of_getset,
};

// Tag and its kinds --------------------------------------------------------

PyObject *tag_get_action(PyObject *self, void *) {
    return PyLong_FromLong(GetCpp<pkgTagSection::Tag>(self).Action);
}
PyObject *tag_get_name(PyObject *self, void *) { return CppPyString(GetCpp<pkgTagSection::Tag>(self).Name); }
PyObject *tag_get_data(PyObject *self, void *) { return CppPyString(GetCpp<pkgTagSection::Tag>(self).Data); }

PyGetSetDef tag_getset[] = {
    native::read_only<tag_get_action>("action", "REMOVE, RENAME or REWRITE."),
    native::read_only<tag_get_name>("name", "The name of the field edited."),
    native::read_only<tag_get_data>("data", "The new value (REWRITE) or the new name (RENAME)."),
    native::end_of_getset,
};

PyObject *new_tag(PyTypeObject *type, const pkgTagSection::Tag &tag) {
    return reinterpret_cast<PyObject *>(WrapperNew<pkgTagSection::Tag>(type, nullptr, tag));
}

PyObject *tag_remove_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"name", nullptr};
    const char *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s", kwlist, &name))
        return nullptr;
    if (*name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "Tag name may not be empty.");
    return native::guarded([&] { return new_tag(type, pkgTagSection::Tag::Remove(name)); });
}

PyObject *tag_rename_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"old_name", "new_name", nullptr};
    const char *old_name, *new_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ss", kwlist, &old_name, &new_name))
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
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ss", kwlist, &name, &data))
        return nullptr;
    if (*name == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "Tag name may not be empty.");
    if (*data == '\0')
        return native::fail<PyObject *>(PyExc_ValueError, "New value may not be empty.");
    return native::guarded([&] { return new_tag(type, pkgTagSection::Tag::Rewrite(name, data)); });
}

}  // namespace

PyTypeObject PyTagSection_Type = native::static_type({
    .tp_name = "apt_pkg.TagSection",
    .tp_basicsize = sizeof(TagSecRecord),
    .tp_dealloc = native::with_self<section_dealloc>,
    .tp_as_sequence = &section_as_sequence,
    .tp_as_mapping = &section_as_mapping,
    .tp_str = native::with_self<section_str>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TagSection(text: str, [bytes: bool = False])\n\nOne section of a control file: fields read by name like a mapping;\n"
              "values are bytes instead of str with bytes=True.",
    .tp_traverse = CppTraverse<pkgTagSection>,
    .tp_clear = CppClear<pkgTagSection>,
    .tp_methods = section_methods,
    .tp_new = section_new,
});

PyTypeObject PyTagFile_Type = native::static_type({
    .tp_name = "apt_pkg.TagFile",
    .tp_basicsize = sizeof(TagFileRecord),
    .tp_dealloc = native::with_self<file_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TagFile(file, [bytes: bool = False])\n\nA control file read section by section, from a path, a descriptor\n"
              "or an object with fileno(). Iterating gives sections that own their\n"
              "text; step() and jump() refill the section attribute instead.",
    .tp_traverse = native::with_self<file_traverse>,
    .tp_clear = native::with_self<file_clear>,
    .tp_iter = file_iter,
    .tp_iternext = native::with_self<file_next>,
    .tp_methods = file_methods,
    .tp_getset = file_getset,
    .tp_new = file_new,
    .tp_finalize = native::with_self<file_finalize>,
});

PyTypeObject PyTag_Type = native::static_type({
    .tp_name = "apt_pkg.Tag",
    .tp_basicsize = sizeof(OwnerWrapper<pkgTagSection::Tag>),
    .tp_dealloc = CppDealloc<pkgTagSection::Tag>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Tag\n\nAn edit of one field applied by TagSection.write().",
    .tp_traverse = CppTraverse<pkgTagSection::Tag>,
    .tp_clear = CppClear<pkgTagSection::Tag>,
    .tp_getset = tag_getset,
});

namespace {

// The field edits: Tag's record, each with its own name, doc and constructor.
constexpr PyTypeObject tag_kind(const char *name, const char *doc, newfunc make) {
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(OwnerWrapper<pkgTagSection::Tag>),
        .tp_dealloc = CppDealloc<pkgTagSection::Tag>,
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_doc = doc,
        .tp_base = &PyTag_Type,
        .tp_new = make,
    });
}

}  // namespace

PyTypeObject PyTagRemove_Type =
    tag_kind("apt_pkg.TagRemove", "TagRemove(name: str)\n\nRemove the field with the given name.", tag_remove_new);
PyTypeObject PyTagRename_Type = tag_kind(
    "apt_pkg.TagRename", "TagRename(old_name: str, new_name: str)\n\nRename the field old_name to new_name.",
    tag_rename_new);
PyTypeObject PyTagRewrite_Type = tag_kind(
    "apt_pkg.TagRewrite", "TagRewrite(name: str, data: str)\n\nChange the value of the field to data.",
    tag_rewrite_new);
