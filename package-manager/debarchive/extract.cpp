// The confined writing of archive entries: name checks, the descriptor chain
// below the target, and TarFile.extractall's directory stream.
#include "extract.h"

#include <apt-pkg/error.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "debarchive.h"

namespace debarchive {

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Both times of an entry: archives carry only the modification time.
struct EntryTimes {
    explicit EntryTimes(unsigned long mtime) {
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
    }
    timespec times[2];
};

// Makes room for a new entry where something already is: anything but a
// directory is removed (never followed), as a fresh extraction replaces what
// an earlier one left. False with errno set.
bool make_room(int parent, const char *base) {
    struct stat st;
    if (fstatat(parent, base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlinkat(parent, base, 0) == 0;
}

// Runs create() and, when the name is taken, once more after make_room().
template <class Create>
bool create_replacing(int parent, const char *base, Create create) {
    if (create() == 0)
        return true;
    if (errno != EEXIST || !make_room(parent, base))
        return false;
    return create() == 0;
}

// Calls visit(component) for each component of a slash-separated path but
// the empty and "." ones, in order, until visit returns false; whether none
// did.
template <class Visit>
bool each_component(std::string_view path, Visit visit) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != "." && !visit(part))
            return false;
        start = end + 1;
    }
    return true;
}

// A symbolic link stays inside the target when it is relative and climbs
// only with leading ".." components, no more of them than the directories
// it lies below: what follows them only descends, and every link it may
// descend through was held to the same rule. A ".." after a descending
// component is refused even when it would land inside: through a link
// such as "self -> .", "self/../x" climbs one level further than it reads.
bool link_stays_inside(std::string_view target, size_t depth) {
    if (target.empty() || target.front() == '/')
        return false;
    size_t climbed = 0;
    bool descending = false;
    return each_component(target, [&](std::string_view part) {
        if (part == "..")
            return !descending && ++climbed <= depth;
        descending = true;
        return true;
    });
}

}  // namespace

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int Descriptor::reset(int fd) {
    int old = std::exchange(fd_, fd);
    return old >= 0 ? close(old) : 0;
}

bool split_name(std::string_view name, std::vector<std::string_view> &parts) {
    parts.clear();
    if (!name.empty() && name.front() == '/')
        return false;
    return each_component(name, [&](std::string_view part) {
        if (part == "..")
            return false;
        parts.push_back(part);
        return true;
    });
}

bool TargetTree::open(const char *path) {
    // The target itself is the caller's choice and may be reached through
    // links; only what lies below it is the archive's.
    root_path_ = path != nullptr ? path : "";
    root_.reset(::open(path != nullptr ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    names_.clear();
    chain_.clear();
    return static_cast<bool>(root_);
}

int TargetTree::directory(const std::vector<std::string_view> &parts, size_t count, bool create) {
    size_t keep = 0;
    while (keep < count && keep < names_.size() && names_[keep] == parts[keep])
        ++keep;
    names_.resize(keep);
    chain_.resize(keep);
    for (size_t i = keep; i < count; ++i) {
        int at = i == 0 ? root_.get() : chain_.back().get();
        std::string name(parts[i]);
        int fd = openat(at, name.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                return -1;
            fd = openat(at, name.c_str(), kDirectoryFlags);
        }
        if (fd < 0)
            return -1;
        chain_.emplace_back(fd);
        names_.push_back(std::move(name));
    }
    return count == 0 ? root_.get() : chain_[count - 1].get();
}

std::string TargetTree::path(std::string_view name) const {
    std::string joined = root_path_;
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

bool write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

PyObject *refuse(const char *why, const std::string &path) {
    PyRef name = PyRef::steal(CppPyPath(path));
    if (!name)
        return nullptr;
    PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "isO", EPERM, why, name.get()));
    if (error)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

// ExtractStream ---------------------------------------------------------------

ExtractStream::~ExtractStream() { discard_file(); }

bool ExtractStream::refused(const char *why, const char *name) {
    refuse(why, name);
    error_ = true;
    return false;
}

bool ExtractStream::failed(int error, const char *name) {
    os_error(error, tree_.path(name));
    error_ = true;
    discard_file();
    return false;
}

// A file the walk could not finish is removed: a truncated file would look
// like a complete one.
void ExtractStream::discard_file() {
    if (!file_)
        return;
    file_.reset();
    unlinkat(file_parent_, file_base_.c_str(), 0);
}

bool ExtractStream::DoItem(Item &item, int &fd) {
    fd = -1;
    try {
        bool made = make(item, fd);
        // Whatever data an entry that is no file carries is read and
        // dropped by Process rather than skipped by the reader, which skips
        // by seeking and so would not notice a plain archive cut short.
        if (made)
            fd = -2;
        return made;
    } catch (...) {
        native::set_error_from_current_exception();
        error_ = true;
        return false;
    }
}

bool ExtractStream::make(Item &item, int &fd) {
    if (!split_name(item.Name, parts_)) {
        return refused(kNameLeadsOut, item.Name);
    }
    if (parts_.empty()) {
        // "./": the target itself, whose mode and times stay the caller's.
        if (item.Type == Item::Directory)
            return true;
        return refused("Refusing an entry that would replace the target directory", item.Name);
    }
    int parent = tree_.directory(parts_, parts_.size() - 1, true);
    if (parent < 0)
        return failed(errno, item.Name);
    std::string base(parts_.back());
    switch (item.Type) {
    case Item::File:
        return make_file(item, parent, base, fd);
    case Item::HardLink:
    case Item::SymbolicLink:
        return make_link(item, parent, base);
    case Item::CharDevice:
    case Item::BlockDevice:
    case Item::FIFO:
        return make_node(item, parent, base);
    case Item::Directory:
        return make_directory(item, parent, base);
    }
    return true;
}

bool ExtractStream::make_file(Item &item, int parent, const std::string &base, int &fd) {
    // O_EXCL: a name that is taken is replaced, never opened, so nothing is
    // written through a link that was there before.
    int out = -1;
    bool made = create_replacing(parent, base.c_str(), [&] {
        out = openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return out < 0 ? -1 : 0;
    });
    if (!made)
        return failed(errno, item.Name);
    file_.reset(out);
    file_parent_ = parent;
    file_base_ = base;
    // Owner before mode: a chown by root clears the set-id bits.
    if (fchown(out, static_cast<uid_t>(item.UID), static_cast<gid_t>(item.GID)) != 0 && errno != EPERM)
        return failed(errno, item.Name);
    if (fchmod(out, static_cast<mode_t>(item.Mode & 07777)) != 0)
        return failed(errno, item.Name);
    fd = -2;  // the data comes through Process, which writes it all
    return true;
}

bool ExtractStream::make_link(Item &item, int parent, const std::string &base) {
    if (item.Type == Item::SymbolicLink) {
        if (!link_stays_inside(item.LinkTarget, parts_.size() - 1)) {
            return refused(kLinkLeadsOut, item.Name);
        }
        if (!create_replacing(parent, base.c_str(), [&] { return symlinkat(item.LinkTarget, parent, base.c_str()); }))
            return failed(errno, item.Name);
        if (fchownat(parent, base.c_str(), static_cast<uid_t>(item.UID), static_cast<gid_t>(item.GID),
                     AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != EPERM)
            return failed(errno, item.Name);
        EntryTimes when(item.MTime);
        if (utimensat(parent, base.c_str(), when.times, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno, item.Name);
        return true;
    }
    // A hard link's target is another entry's name, held to the same rules
    // and reached the same way.
    std::vector<std::string_view> target;
    if (!split_name(item.LinkTarget, target) || target.empty()) {
        return refused(kLinkLeadsOut, item.Name);
    }
    if (target == parts_)
        return true;  // a link to itself: replacing the name would lose the file
    // The chain moves to the target's directory next: keep this one.
    Descriptor here(fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!here)
        return failed(errno, item.Name);
    int from = tree_.directory(target, target.size() - 1, false);
    if (from < 0)
        return failed(errno, item.LinkTarget);
    std::string from_base(target.back());
    // A hard link to a symbolic link is a second name for the link, read
    // relative to the new name's directory: "d/e/s -> ../../x" stays inside
    // where it lies, but linked as "h" it climbs out. Its target is held to
    // the rule for the depth of the new name.
    struct stat st;
    if (fstatat(from, from_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno, item.LinkTarget);
    if (S_ISLNK(st.st_mode)) {
        std::string pointed(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t length = readlinkat(from, from_base.c_str(), pointed.data(), pointed.size());
        if (length < 0)
            return failed(errno, item.LinkTarget);
        // A link that grew since fstatat is refused rather than read in part.
        if (static_cast<size_t>(length) >= pointed.size())
            return refused(kLinkLeadsOut, item.Name);
        pointed.resize(static_cast<size_t>(length));
        if (!link_stays_inside(pointed, parts_.size() - 1))
            return refused(kLinkLeadsOut, item.Name);
    }
    if (!create_replacing(here.get(), base.c_str(),
                          [&] { return linkat(from, from_base.c_str(), here.get(), base.c_str(), 0); }))
        return failed(errno, item.Name);
    return true;
}

bool ExtractStream::make_node(Item &item, int parent, const std::string &base) {
    if (geteuid() != 0) {
        _error->Warning("Not extracting %s: device files and FIFOs are made only when running as root", item.Name);
        return true;
    }
    mode_t kind = item.Type == Item::CharDevice ? S_IFCHR : item.Type == Item::BlockDevice ? S_IFBLK : S_IFIFO;
    mode_t mode = static_cast<mode_t>(item.Mode & 07777);
    dev_t device = item.Type == Item::FIFO ? 0
                                           : makedev(static_cast<unsigned int>(item.Major),
                                                     static_cast<unsigned int>(item.Minor));
    if (!create_replacing(parent, base.c_str(), [&] { return mknodat(parent, base.c_str(), kind | mode, device); }))
        return failed(errno, item.Name);
    if (fchownat(parent, base.c_str(), static_cast<uid_t>(item.UID), static_cast<gid_t>(item.GID),
                 AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EPERM)
        return failed(errno, item.Name);
    if (fchmodat(parent, base.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno, item.Name);
    EntryTimes when(item.MTime);
    if (utimensat(parent, base.c_str(), when.times, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno, item.Name);
    return true;
}

bool ExtractStream::make_directory(Item &item, int parent, const std::string &base) {
    // Owner-writable until finish(): the archive may still fill it.
    if (mkdirat(parent, base.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            return failed(errno, item.Name);
        struct stat st;
        if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno, item.Name);
        if (!S_ISDIR(st.st_mode) &&
            (unlinkat(parent, base.c_str(), 0) != 0 || mkdirat(parent, base.c_str(), 0700) != 0))
            return failed(errno, item.Name);
    }
    directories_.push_back({item.Name, item.Mode & 07777, item.UID, item.GID, item.MTime});
    return true;
}

bool ExtractStream::Process(Item &item, const unsigned char *data, unsigned long long size,
                            unsigned long long pos) {
    if (!file_)
        return true;
    // The reader hands out no more than the entry's size; more is not
    // written, whatever it claims.
    if (pos > item.Size)
        return true;
    size = std::min(size, item.Size - pos);
    if (!write_all(file_.get(), data, static_cast<size_t>(size)))
        return failed(errno, item.Name);
    return true;
}

bool ExtractStream::FinishedFile(Item &item, int) {
    if (!file_)
        return true;
    EntryTimes when(item.MTime);
    if (futimens(file_.get(), when.times) != 0)
        return failed(errno, item.Name);
    if (file_.reset() != 0) {
        int error = errno;
        unlinkat(file_parent_, file_base_.c_str(), 0);
        return failed(error, item.Name);
    }
    return true;
}

// The reader calls this when Process refused data. The base class answers
// true for a descriptor it did not open itself, which would let the walk go
// on as if the entry had been written.
bool ExtractStream::Fail(Item &, int) {
    discard_file();
    return false;
}

bool ExtractStream::finish() {
    std::vector<std::string_view> parts;
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
        split_name(it->name, parts);
        int parent = tree_.directory(parts, parts.size() - 1, false);
        std::string base(parts.back());
        const char *name = base.c_str();
        EntryTimes when(it->mtime);
        bool done = parent >= 0 &&
                    (fchownat(parent, name, static_cast<uid_t>(it->uid), static_cast<gid_t>(it->gid),
                              AT_SYMLINK_NOFOLLOW) == 0 ||
                     errno == EPERM) &&
                    fchmodat(parent, name, static_cast<mode_t>(it->mode), AT_SYMLINK_NOFOLLOW) == 0 &&
                    utimensat(parent, name, when.times, AT_SYMLINK_NOFOLLOW) == 0;
        if (!done) {
            os_error(errno, tree_.path(it->name));
            return false;
        }
    }
    directories_.clear();
    return true;
}

}  // namespace debarchive
