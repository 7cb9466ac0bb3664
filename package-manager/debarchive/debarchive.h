// What the sources of the debarchive module share: its records and type
// objects, the conversions every method uses, and the one guard that keeps a
// walk's descriptor from being moved under it.
#pragma once

#include <Python.h>

#include <apt-pkg/arfile.h>
#include <apt-pkg/dirstream.h>
#include <apt-pkg/extracttar.h>
#include <apt-pkg/fileutl.h>

#include <string>
#include <vector>

#include "generic.h"
#include "tarwalk.h"
#include "native/errors.h"
#include "native/export.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

using native::PyRef;

// The `file` argument of every archive type, as their doc strings put it.
#define DEBARCHIVE_FILE_DOC                                                     \
    "The parameter 'file' may be a string specifying the path of a file, or\n" \
    "a file-like object providing the fileno() method. It may also be an int\n" \
    "specifying a file descriptor (returned by e.g. os.open())."

extern NATIVE_EXPORT PyTypeObject PyArMember_Type;
extern NATIVE_EXPORT PyTypeObject PyArArchive_Type;
extern NATIVE_EXPORT PyTypeObject PyDebFile_Type;
extern NATIVE_EXPORT PyTypeObject PyTarFile_Type;
extern NATIVE_EXPORT PyTypeObject PyTarMember_Type;
extern NATIVE_EXPORT PyTypeObject PyFileFd_Type;

// debarchive.__FileFd: the handle an archive and every tar reader made from
// one of its members read through. Its owner is the Python object that gave
// the descriptor (none when the archive opened a path itself).
using FileFdRecord = OwnerWrapper<FileFd>;

struct ArArchiveRecord : OwnerWrapper<ARArchive *> {
    PyObject *fd;  // the debarchive.__FileFd the reader reads; NULL once cleared
};

struct DebFileRecord : ArArchiveRecord {
    PyObject *data;
    PyObject *control;
    PyObject *debian_binary;
};

// The reader reads the file `fd` shares its descriptor with: `fd` itself when
// Python code made the object, the archive's handle when an archive did (the
// owner is then that archive's debarchive.__FileFd).
struct TarFileRecord : OwnerWrapper<debarchive::TarReader *> {
    unsigned long long min;  // where the tar data starts; 64 bits, members lie anywhere
    FileFd fd;
};

using ArMemberRecord = OwnerWrapper<ARArchive::Member *>;

// Name and LinkTarget point at the member's own copies.
using TarMemberRecord = OwnerWrapper<pkgDirStream::Item>;

// A path argument for "O&": PyRook_Filename, taking os.PathLike objects as
// well and refusing a NUL inside the text, which the C string would
// otherwise cut short without a word.
struct PathArg : PyRook_Filename {
    static int Converter(PyObject *object, void *out);
    // 1 with the path taken, 0 for an object that is no path (nothing
    // raised), -1 with an exception set.
    int take(PyObject *object);
    Py_ssize_t size() const { return PyBytes_GET_SIZE(holder); }
};

// The archive's file handle, or NULL with ValueError once the archive has
// been cleared by the collector.
FileFd *archive_file(ArArchiveRecord *self);

// A new debarchive.__FileFd on `file`: a path is opened read-only (owner
// none), anything else must give a descriptor, which the handle wraps
// without closing it (owner `file`). NULL with an exception when `file` is
// none of these or its descriptor is being walked; a path that cannot be
// opened leaves libapt-pkg's error on its stack for the caller.
PyObject *open_file_handle(PyObject *file);

// A debarchive.TarFile reading `member` of `archive` with the decompressor
// `comp`, holding the archive's debarchive.__FileFd. Messages the library
// queues are left on its stack for the caller.
PyObject *tarfile_on_member(ArArchiveRecord *archive, const ARArchive::Member &member, const std::string &comp);

// The members in the order the archive holds them.
std::vector<const ARArchive::Member *> archive_members(ARArchive &archive);
// The first member of that name in the archive, or null.
const ARArchive::Member *first_member(ARArchive &archive, const char *name);

// The whole of one member as bytes: MemoryError when it cannot be held,
// apt_pkg.Error when the archive cannot be read.
PyObject *read_member(ArArchiveRecord *archive, const ARArchive::Member &member);

// ar archive construction, shared with DebFile (which passes its own type).
PyObject *ararchive_new(PyTypeObject *type, PyObject *args, PyObject *kwds);
int ararchive_traverse(ArArchiveRecord *self, visitproc visit, void *arg);
int ararchive_clear(ArArchiveRecord *self);
void ararchive_dealloc(ArArchiveRecord *self);

// Every reader of one archive shares its operating-system descriptor and so
// its position: a walk positions it at its member's start and then reads on
// from wherever the last read left it. Anything that moves the descriptor
// while a walk of it is under way (a callback walking the same archive again,
// reading an ar member of it, opening it again) would make the outer walk read
// the wrong bytes, so a walk claims its descriptor for its duration and those
// uses are refused with RuntimeError. Everything runs under the interpreter
// lock, so a plain list of claimed descriptors serves.
class WalkClaim {
public:
    explicit WalkClaim(int fd);
    ~WalkClaim();
    WalkClaim(const WalkClaim &) = delete;
    WalkClaim &operator=(const WalkClaim &) = delete;
    // False (with RuntimeError set) when the descriptor was already claimed.
    explicit operator bool() const { return claimed_; }
    // False with RuntimeError when a walk holds fd.
    static bool available(int fd);

private:
    int fd_;
    bool claimed_;
};

// OSError for errno `error` on `path` (decoded with the file-system encoding).
PyObject *os_error(int error, const std::string &path);
