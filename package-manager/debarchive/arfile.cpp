// debarchive.ArArchive and debarchive.ArMember: ar archives read through
// libapt-pkg's ARArchive, their members as records, bytes, files and tar
// readers.
#include <apt-pkg/error.h>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "debarchive.h"
#include "extract.h"

using debarchive::Descriptor;

namespace {

// ArMember ----------------------------------------------------------------------

// The member, or NULL with ValueError once the collector has cut the member
// from its archive (whose list holds the member).
const ARArchive::Member *member_of(ArMemberRecord *self) {
    // The owner reference keeps the archive, and with it the list node behind wrapped_value,
    // alive. Once it is gone the pointer may dangle, so owner is tested before wrapped_value is
    // handed out, and the getters and repr all come through here.
    if (self->owner == nullptr)
        return native::fail<const ARArchive::Member *>(PyExc_ValueError, "The member's archive has been cleared");
    return self->wrapped_value;
}

// One body for every numeric attribute: the field is a template argument, so each instantiation is
// a plain getter that fits the table below.
template <auto Field>
PyObject *member_number(ArMemberRecord *self) {
    const ARArchive::Member *member = member_of(self);
    if (member == nullptr)
        return nullptr;
    // Python integers have no fixed width, so large sizes and offsets arrive whole instead of
    // wrapping.
    return PyLong_FromUnsignedLongLong(member->*Field);
}

PyObject *member_name(ArMemberRecord *self) {
    const ARArchive::Member *member = member_of(self);
    return member != nullptr ? native::guarded([&] { return CppPyPath(member->Name); }) : nullptr;
}

PyObject *member_repr(ArMemberRecord *self) {
    const ARArchive::Member *member = member_of(self);
    if (member == nullptr)
        return nullptr;
    // PyUnicode_FromFormat decodes the name as UTF-8 and replaces bytes that do not fit, so a name
    // in another encoding still gives a repr.
    return PyUnicode_FromFormat("<%s object: name:'%s'>", Py_TYPE(self)->tp_name, member->Name.c_str());
}

// Values are read from the archive's list node at each access, not copied into the record, so
// every attribute here raises ValueError once the member has lost its archive.
PyGetSetDef member_getset[] = {
    native::read_only<member_name>("name", "The name of the file."),
    native::read_only<member_number<&ARArchive::Member::MTime>>("mtime", "Last time of modification."),
    native::read_only<member_number<&ARArchive::Member::UID>>("uid", "The user ID of the owner."),
    native::read_only<member_number<&ARArchive::Member::GID>>("gid", "The group id of the owner."),
    native::read_only<member_number<&ARArchive::Member::Mode>>("mode", "The mode of the file."),
    native::read_only<member_number<&ARArchive::Member::Size>>("size", "The size of the files."),
    native::read_only<member_number<&ARArchive::Member::Start>>("start",
                                                                "The offset in the archive where the file starts."),
    native::end_of_getset,
};

// ArArchive -----------------------------------------------------------------------

PyObject *new_member(ArArchiveRecord *archive, const ARArchive::Member *member) {
    // The member stays in the archive's list: borrowed, never deleted here.
    return CppFromValue<ARArchive::Member *>(&PyArMember_Type, const_cast<ARArchive::Member *>(member), false,
                                             reinterpret_cast<PyObject *>(archive));
}

// The member of that name, or NULL with LookupError.
const ARArchive::Member *find_member(ArArchiveRecord *self, const PathArg &name) {
    // When several members share the name, the one with the lowest offset is taken. getmember,
    // extractdata, extract and gettar all look up through here and so agree on which member a name
    // means.
    const ARArchive::Member *member = first_member(*self->wrapped_value, name.c_path);
    if (member == nullptr)
        PyErr_Format(PyExc_LookupError, "No member named '%s'", name.c_path);
    return member;
}

// Also serves archive[name], through the mapping table below.
PyObject *ararchive_getmember(ArArchiveRecord *self, PyObject *arg) {
    PathArg name;
    // The argument arrives as a bare object rather than a tuple, so the "O&" converter is called
    // by hand; a zero result means its exception is already set.
    if (!PathArg::Converter(arg, &name))
        return nullptr;
    const ARArchive::Member *member = find_member(self, name);
    return member != nullptr ? new_member(self, member) : nullptr;
}

// Follows the sq_contains protocol: 1 or 0 for the answer, -1 with an exception set. A missing
// name is an ordinary 0 here, which is why this calls first_member and not find_member, which
// would raise LookupError.
int ararchive_contains(ArArchiveRecord *self, PyObject *arg) {
    PathArg name;
    if (!PathArg::Converter(arg, &name))
        return -1;
    return first_member(*self->wrapped_value, name.c_path) != nullptr;
}

PyObject *ararchive_getmembers(ArArchiveRecord *self) {
    return native::guarded([&]() -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (const ARArchive::Member *m : archive_members(*self->wrapped_value)) {
            PyRef member = PyRef::steal(new_member(self, m));
            // PyList_Append takes a reference of its own, so the PyRef drops the loop's reference
            // each round. On failure the list goes the same way, with the members gathered so far.
            if (!member || PyList_Append(list.get(), member.get()) < 0)
                return nullptr;
        }
        return list.release();
    });
}

PyObject *ararchive_getnames(ArArchiveRecord *self) {
    return native::guarded([&]() -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (const ARArchive::Member *m : archive_members(*self->wrapped_value)) {
            PyRef name = PyRef::steal(CppPyString(m->Name));
            if (!name || PyList_Append(list.get(), name.get()) < 0)
                return nullptr;
        }
        return list.release();
    });
}

// Iterates over a list built once at the start. The iterator holds its own reference to that list,
// so letting go of members on return does not end it.
PyObject *ararchive_iter(ArArchiveRecord *self) {
    PyRef members = PyRef::steal(ararchive_getmembers(self));
    return members ? PyObject_GetIter(members.get()) : nullptr;
}

PyObject *ararchive_extractdata(ArArchiveRecord *self, PyObject *args) {
    PathArg name;
    if (!PyArg_ParseTuple(args, "O&:extractdata", PathArg::Converter, &name))
        return nullptr;
    const ARArchive::Member *member = find_member(self, name);
    return member != nullptr ? read_member(self, *member) : nullptr;
}

// One member on its way into the target: written in full under a hidden name
// in its directory, then renamed over its own name. A file that is there
// already, a hard link to a file elsewhere among them, is replaced and never
// written to.
struct Staged {
    // Borrowed from the archive's list, which outlives the extraction.
    const ARArchive::Member *member;
    // An owned descriptor of the directory. Staging and renaming both work relative to it, so they
    // act in the directory that place() examined even if its path is renamed meanwhile.
    Descriptor parent;
    // base is the last component and the final name within parent; path serves only error
    // messages. temporary stays empty until stage() picks a name, which is how the clean-up in
    // extract_members tells that there is nothing to unlink.
    std::string base, path, temporary;
};

// Where the member goes: a name that stays below the target, in a directory
// that is there, and not over a directory. False with the exception set;
// nothing is written yet.
bool place(debarchive::TargetTree &tree, const ARArchive::Member &member, Staged &staged) {
    std::vector<std::string_view> parts;
    staged.member = &member;
    // Set ahead of the checks so that the OSErrors below can name the file.
    staged.path = tree.path(member.Name);
    // An empty parts must stop here: further down, parts.size() - 1 would wrap around and
    // parts.back() would have no element to return.
    if (!debarchive::split_name(member.Name, parts) || parts.empty()) {
        debarchive::refuse(debarchive::kNameLeadsOut, member.Name);
        return false;
    }
    // The last part is left out of the count, since it names the file itself: a name of three
    // parts asks for the directory made by the first two.
    int parent = tree.directory(parts, parts.size() - 1, false);
    // The duplicate belongs to this Staged, so it stays open while the tree goes on to look up
    // directories for other members.
    if (parent < 0 || !(staged.parent = Descriptor(fcntl(parent, F_DUPFD_CLOEXEC, 0)))) {
        os_error(errno, staged.path);
        return false;
    }
    staged.base = parts.back();
    struct stat st;
    // A failing fstatat, as when nothing has that name yet, is no obstacle. Symbolic links are not
    // followed, so a link to a directory passes and the rename later replaces the link itself.
    // Finding a directory now matters because renaming a file over one fails, and by then earlier
    // members would already be in place.
    if (fstatat(staged.parent.get(), staged.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        os_error(EISDIR, staged.path);
        return false;
    }
    return true;
}

// false, for a call that set an exception and returned NULL.
bool raised(PyObject *) { return false; }

// Copies the member's data into a new hidden file beside its name, with the
// member's owner, mode and time. False with the exception set and the file
// removed again.
bool stage(FileFd &file, Staged &staged) {
    const ARArchive::Member &member = *staged.member;
    Descriptor out;
    // Only a name already taken is worth another attempt, with a fresh name and at most 100 times;
    // any other error ends the loop at once with errno still describing it.
    for (int tries = 0; !out && tries < 100; ++tries) {
        staged.temporary = debarchive::hidden_name();
        // O_EXCL refuses an existing entry of any kind, symbolic links included, so the data goes
        // into a file created here. Mode 0600 keeps it private until the member's own mode is set.
        out = Descriptor(openat(staged.parent.get(), staged.temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST)
            break;
    }
    if (!out) {
        // No file was created under the last name tried, and it may belong to someone else, so it
        // is cleared to keep the caller's clean-up from unlinking it.
        staged.temporary.clear();
        os_error(errno, staged.path);
        return false;
    }
    // Wrapping the steps in a lambda gives each failure a plain return while the removal of the
    // unfinished file stays in one place after it.
    bool copied = [&] {
        // Owner before mode: a chown by root clears the set-id bits. A
        // caller who may not give the file away keeps it.
        if (fchown(out.get(), static_cast<uid_t>(member.UID), static_cast<gid_t>(member.GID)) != 0 &&
            errno != EPERM)
            return raised(os_error(errno, staged.path));
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
        // becomes 0644.
        if (fchmod(out.get(), static_cast<mode_t>(member.Mode & 07777)) != 0)
            return raised(os_error(errno, staged.path));
        // The archive's position is shared and stands wherever the last read left it, so each
        // member seeks to its own start.
        if (!file.Seek(member.Start))
            return raised(HandleErrors());
        constexpr size_t kChunk = 64 * 1024;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
        // A member of 150000 bytes is copied as 65536, 65536 and 18928 bytes; an empty one skips
        // the loop and leaves an empty file. Asking for no more than left keeps the read from
        // running into the next member's header.
        for (unsigned long long left = member.Size; left > 0;) {
            size_t chunk = static_cast<size_t>(std::min<unsigned long long>(left, kChunk));
            if (!file.Read(buffer.get(), chunk))
                return raised(HandleErrors());
            if (!debarchive::write_all(out.get(), buffer.get(), chunk))
                return raised(os_error(errno, staged.path));
            left -= chunk;
        }
        // Set after the last write, since writing would move the modification time on again.
        // Access and modification time both get the member's whole seconds.
        timespec times[2] = {{static_cast<time_t>(member.MTime), 0}, {static_cast<time_t>(member.MTime), 0}};
        if (futimens(out.get(), times) != 0)
            return raised(os_error(errno, staged.path));
        // A failure reported here counts as a failed copy, so the file is unlinked rather than
        // renamed into place.
        if (out.reset() != 0)
            return raised(os_error(errno, staged.path));
        return true;
    }();
    if (!copied)
        unlinkat(staged.parent.get(), staged.temporary.c_str(), 0);
    return copied;
}

// Writes the members below target (the current directory when empty), all
// or none: every name is checked before anything is written, and the files
// are renamed into place only once all of them are whole.
PyObject *extract_members(ArArchiveRecord *self, const std::vector<const ARArchive::Member *> &members,
                          const char *target) {
    FileFd *file = archive_file(self);
    // The copy moves the archive's shared position, which would make a walk under way on the same
    // descriptor read the wrong bytes. Testing first means a refusal leaves the target untouched.
    if (file == nullptr || !WalkClaim::available(file->Fd()))
        return nullptr;
    // Reached by extractall on an archive without members. It returns before the target is opened,
    // so a target that does not exist goes unnoticed, and members.front() below has an element to
    // name.
    if (members.empty())
        Py_RETURN_TRUE;
    debarchive::TargetTree tree;
    if (!tree.open(*target != '\0' ? target : nullptr))
        return os_error(errno, tree.path(members.front()->Name));
    std::vector<Staged> staged(members.size());
    // This loop finishes before the first stage() call, so a bad name in the last member is found
    // while nothing has been written.
    for (size_t i = 0; i < members.size(); ++i)
        if (!place(tree, *members[i], staged[i]))
            return nullptr;
    ErrorStackScope own;
    // Unlinks the temporaries from index from onwards. Entries not yet staged have an empty name
    // and are passed over.
    auto discard = [&](size_t from) {
        for (size_t i = from; i < staged.size(); ++i)
            if (!staged[i].temporary.empty())
                unlinkat(staged[i].parent.get(), staged[i].temporary.c_str(), 0);
    };
    for (Staged &one : staged) {
        if (!stage(*file, one)) {
            // Removes the files staged for earlier members. stage() has dealt with the failing one
            // itself, so unlinking that name again finds nothing.
            discard(0);
            return nullptr;
        }
    }
    // Each rename stays within one directory, so it swaps the finished file in atomically. Members
    // sharing a name are renamed in archive order, and the last one is what remains.
    for (size_t i = 0; i < staged.size(); ++i) {
        if (renameat(staged[i].parent.get(), staged[i].temporary.c_str(), staged[i].parent.get(),
                     staged[i].base.c_str()) != 0) {
            // Saved because the unlinkat calls in discard may overwrite errno. Discarding starts
            // at i, as the temporaries before it have already been renamed away.
            int error = errno;
            discard(i);
            return os_error(error, staged[i].path);
        }
    }
    Py_RETURN_TRUE;
}

// The optional target of extract and extractall: the current directory when
// none is given.
const char *target_of(const PathArg &target) { return target.c_path != nullptr ? target.c_path : ""; }

PyObject *ararchive_extract(ArArchiveRecord *self, PyObject *args) {
    PathArg name, target;
    if (!PyArg_ParseTuple(args, "O&|O&:extract", PathArg::Converter, &name, PathArg::Converter, &target))
        return nullptr;
    // Looked up before the target is touched, so an unknown name raises LookupError without any
    // file-system work.
    const ARArchive::Member *member = find_member(self, name);
    if (member == nullptr)
        return nullptr;
    return native::guarded([&] { return extract_members(self, {member}, target_of(target)); });
}

PyObject *ararchive_extractall(ArArchiveRecord *self, PyObject *args) {
    PathArg target;
    if (!PyArg_ParseTuple(args, "|O&:extractall", PathArg::Converter, &target))
        return nullptr;
    // Archive order means the copies read the archive front to back.
    return native::guarded(
        [&] { return extract_members(self, archive_members(*self->wrapped_value), target_of(target)); });
}

PyObject *ararchive_gettar(ArArchiveRecord *self, PyObject *args) {
    PathArg name;
    const char *comp;
    if (!PyArg_ParseTuple(args, "O&s:gettar", PathArg::Converter, &name, &comp))
        return nullptr;
    const ARArchive::Member *member = find_member(self, name);
    if (member == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The library may queue messages even when a reader was made, so a non-null result still
        // passes through HandleErrors; a null one already has its exception set.
        PyObject *tar = tarfile_on_member(self, *member, comp);
        return tar != nullptr ? HandleErrors(tar) : nullptr;
    });
}

PyMethodDef ararchive_methods[] = {
    native::onearg<ararchive_getmember>("getmember",
        "getmember(name: str) -> ArMember\n\n"
        "The member of that name; LookupError when the archive has none."),
    native::varargs<ararchive_gettar>("gettar",
        "gettar(name: str, comp: str) -> TarFile\n\n"
        "A TarFile reading the member of that name, decompressed with the\n"
        "compressor named comp (\"gzip\", \"xz\", ...; empty for none). It reads\n"
        "through this archive's file, which it keeps open."),
    native::varargs<ararchive_extractdata>("extractdata",
        "extractdata(name: str) -> bytes\n\n"
        "The whole data of the member of that name; LookupError when the\n"
        "archive has none."),
    native::varargs<ararchive_extract>("extract",
        "extract(name: str[, target: str]) -> bool\n\n"
        "Write the member of that name as a file into the directory target\n"
        "(the current directory by default), with the member's mode, owner\n"
        "(where the caller may set it) and time. A file of that name is\n"
        "replaced, never written to. OSError when the file cannot be written\n"
        "or would lie outside target; nothing is left behind then."),
    native::varargs<ararchive_extractall>("extractall",
        "extractall([target: str]) -> bool\n\n"
        "Write every member into the directory target, as extract() does:\n"
        "all of them, or none when one fails."),
    native::noargs<ararchive_getmembers>("getmembers",
        "getmembers() -> list\n\nEvery member of the archive, as ArMember objects, in archive order."),
    native::noargs<ararchive_getnames>("getnames",
        "getnames() -> list\n\nThe names of every member, in archive order."),
    native::end_of_methods,
};

// Indexing is getmember, so a missing name raises LookupError itself and not its subclass
// KeyError: callers that catch only KeyError will miss it.
PyMappingMethods ararchive_as_mapping = {
    .mp_subscript = native::with_self<ararchive_getmember>,
};

// Without this slot Python would answer "in" by iterating and comparing the name with ArMember
// objects.
PySequenceMethods ararchive_as_sequence = {
    .sq_contains = native::with_self<ararchive_contains>,
};

}  // namespace

// Collects pointers to the reader's own list nodes, so the result is usable only while that reader
// exists and must not be deleted through.
std::vector<const ARArchive::Member *> archive_members(ARArchive &archive) {
    std::vector<const ARArchive::Member *> members;
    for (const ARArchive::Member *m = archive.Members(); m != nullptr; m = m->Next)
        members.push_back(m);
    // The reader lists its members last first: in the file, each starts
    // after the one before.
    std::stable_sort(members.begin(), members.end(),
                     [](const ARArchive::Member *a, const ARArchive::Member *b) { return a->Start < b->Start; });
    return members;
}

// One pass without sorting: as the list is not in file order, the lowest offset seen so far is
// kept. With matches at offsets 300 and then 68, the second replaces the first. Names are compared
// whole, so a prefix does not match.
const ARArchive::Member *first_member(ARArchive &archive, const char *name) {
    const ARArchive::Member *first = nullptr;
    for (const ARArchive::Member *m = archive.Members(); m != nullptr; m = m->Next)
        if (m->Name == name && (first == nullptr || m->Start < first->Start))
            first = m;
    return first;
}

PyObject *read_member(ArArchiveRecord *archive, const ARArchive::Member &member) {
    FileFd *file = archive_file(archive);
    // The seek below would pull the shared position from under a walk of the same descriptor, so
    // it is refused while one is under way.
    if (file == nullptr || !WalkClaim::available(file->Fd()))
        return nullptr;
    ErrorStackScope own;
    if (!file->Seek(member.Start))
        return HandleErrors();
    PyRef data;
    // A size beyond Py_ssize_t would turn negative in the cast. Such a member leaves data empty
    // and ends in the same MemoryError as a failed allocation.
    if (member.Size <= static_cast<unsigned long long>(PY_SSIZE_T_MAX))
        data = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(member.Size)));
    if (!data) {
        // Drops the allocation's own exception in favour of one that names the member.
        PyErr_Clear();
        return native::fail<PyObject *>(PyExc_MemoryError, "Member '%s' is too large to read into memory",
                                        member.Name.c_str());
    }
    // Fills the new bytes object in place, avoiding a second copy. This is allowed because no
    // other code has seen the object yet; after a failed read the PyRef discards it.
    if (!file->Read(PyBytes_AS_STRING(data.get()), member.Size))
        return HandleErrors();
    return data.release();
}

PyObject *ararchive_new(PyTypeObject *type, PyObject *args, PyObject *) {
    PyObject *file;
    if (!PyArg_ParseTuple(args, "O:__new__", &file))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        PyRef handle = PyRef::steal(open_file_handle(file));
        if (!handle)
            return nullptr;
        // Created with type and not with PyArArchive_Type, because DebFile's constructor calls
        // this with its own type and needs the larger record.
        auto *self = static_cast<ArArchiveRecord *>(WrapperNew<ARArchive *>(type, nullptr, nullptr));
        if (self == nullptr)
            return nullptr;
        // From here held owns the object, so an early return runs the deallocator, which frees the
        // reader and the file handle as far as they were set.
        PyRef held = PyRef::steal(reinterpret_cast<PyObject *>(self));
        self->fd = handle.release();
        // The reader reads the signature and every member header now.
        self->wrapped_value = new ARArchive(GetCpp<FileFd>(self->fd));
        // Checked once for both steps: a path that could not be opened and a malformed archive
        // each leave their message on the library's stack instead of returning a failure.
        if (_error->PendingError())
            return HandleErrors();
        return held.release();
    });
}

// Visits the same two references that ararchive_clear drops; a reference added to the record
// belongs in both, or the collector cannot break cycles through it. DebFile's traverse ends by
// calling this one.
int ararchive_traverse(ArArchiveRecord *self, visitproc visit, void *arg) {
    Py_VISIT(self->fd);
    Py_VISIT(self->owner);
    return 0;
}

// The reader stays: its member list is what the archive's ArMember objects
// point into. Only the file goes, which archive_file() then refuses.
int ararchive_clear(ArArchiveRecord *self) {
    // Py_CLEAR nulls the field before releasing the object, so code run by the release already
    // sees the archive as cleared, and the second call from ararchive_dealloc does no harm.
    Py_CLEAR(self->fd);
    Py_CLEAR(self->owner);
    return 0;
}

// The reader goes before the file handle it refers to.
void ararchive_dealloc(ArArchiveRecord *self) {
    // Untracked first, so that a collection started by the releases below does not visit a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    if (!self->no_delete)
        delete self->wrapped_value;
    self->wrapped_value = nullptr;
    ararchive_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// With no tp_new, Python code cannot create one; records come from new_member, which borrows the
// list node and passes the archive as owner.
PyTypeObject PyArMember_Type = native::static_type({
    .tp_name = "debarchive.ArMember",
    .tp_basicsize = sizeof(ArMemberRecord),
    .tp_dealloc = CppDeallocPtr<ARArchive::Member *>,
    .tp_repr = native::with_self<member_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Represent a single file within an AR archive. For\n"
              "Debian packages this can be e.g. control.tar.gz. This class provides\n"
              "information about this file, such as the mode and size. It has no\n"
              "constructor.",
    .tp_traverse = CppTraverse<ARArchive::Member *>,
    .tp_clear = CppClear<ARArchive::Member *>,
    .tp_getset = member_getset,
});

// DebFile names this type as its base and so inherits the methods, lookup by name, "in" and
// iteration, while supplying its own constructor, traverse, clear and deallocator, which call on
// to the ones here.
PyTypeObject PyArArchive_Type = native::static_type({
    .tp_name = "debarchive.ArArchive",
    .tp_basicsize = sizeof(ArArchiveRecord),
    .tp_dealloc = native::with_self<ararchive_dealloc>,
    .tp_as_sequence = &ararchive_as_sequence,
    .tp_as_mapping = &ararchive_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ArArchive(file: str/int/file)\n\n"
              "Represent an archive in the 4.4 BSD ar format,\n"
              "which is used for e.g. deb packages.\n\n"
              DEBARCHIVE_FILE_DOC "\n"
              "The recommended way of using it is to pass in the path to the file.",
    .tp_traverse = native::with_self<ararchive_traverse>,
    .tp_clear = native::with_self<ararchive_clear>,
    .tp_iter = native::with_self<ararchive_iter>,
    .tp_methods = ararchive_methods,
    .tp_new = ararchive_new,
});
