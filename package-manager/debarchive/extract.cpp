// The confined writing of archive entries: name checks, the descriptor chain
// below the target, the undo record, and TarFile.extractall's directory
// stream.
#include "extract.h"

#include <apt-pkg/error.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "debarchive.h"

namespace debarchive {

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Both times of an entry: archives carry only the modification time, which
// may lie before 1970 (the field then holds its two's complement).
struct EntryTimes {
    explicit EntryTimes(unsigned long mtime) {
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(static_cast<long>(mtime));
        times[0].tv_nsec = times[1].tv_nsec = 0;
    }
    timespec times[2];
};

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

bool owner_and_time(int parent, const char *base, const pkgDirStream::Item &item) {
    if (fchownat(parent, base, static_cast<uid_t>(item.UID), static_cast<gid_t>(item.GID), AT_SYMLINK_NOFOLLOW) !=
            0 &&
        errno != EPERM)
        return false;
    EntryTimes when(item.MTime);
    return utimensat(parent, base, when.times, AT_SYMLINK_NOFOLLOW) == 0;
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

std::string join(const std::vector<std::string_view> &parts, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            joined += '/';
        joined += parts[i];
    }
    return joined;
}

bool TargetTree::open(const char *path) {
    // The target itself is the caller's choice and may be reached through
    // links; only what lies below it is the archive's.
    root_path_ = path != nullptr ? path : "";
    root_.reset(::open(path != nullptr ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    forget();
    return static_cast<bool>(root_);
}

void TargetTree::forget() {
    names_.clear();
    chain_.clear();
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
            if (mkdirat(at, name.c_str(), 0777) == 0) {
                if (undo_ != nullptr)
                    undo_->made(join(parts, i + 1), true);
            } else if (errno != EEXIST) {
                return -1;
            }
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

// Undo ------------------------------------------------------------------------------

void Undo::made(std::string path, bool directory) {
    made_paths_.insert(path);
    made_.push_back({std::move(path), directory});
}

void Undo::moved(std::string directory, std::string name, std::string aside) {
    // An entry of the archive may take the very name something was moved
    // to: moved again, that something keeps one record, at its new place.
    for (Moved &earlier : moved_) {
        if (earlier.directory == directory && earlier.aside == name) {
            earlier.aside = std::move(aside);
            return;
        }
    }
    moved_.push_back({std::move(directory), std::move(name), std::move(aside)});
}

void Undo::undo(TargetTree &tree) {
    tree.forget();
    std::vector<std::string_view> parts;
    // The directory of path and its last component, or -1.
    auto place = [&](const std::string &path, std::string &base) {
        split_name(path, parts);
        if (parts.empty())
            return -1;
        base = parts.back();
        return tree.directory(parts, parts.size() - 1, false);
    };
    std::string base;
    // Directories whose modes were applied may no longer let their
    // contents go: opened up first.
    for (const Made &made : made_) {
        int parent = made.directory ? place(made.path, base) : -1;
        if (parent >= 0)
            fchmodat(parent, base.c_str(), 0700, 0);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        int parent = place(it->path, base);
        if (parent >= 0)
            unlinkat(parent, base.c_str(), it->directory ? AT_REMOVEDIR : 0);
    }
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        split_name(it->directory, parts);
        int parent = tree.directory(parts, parts.size(), false);
        if (parent >= 0)
            renameat(parent, it->aside.c_str(), parent, it->name.c_str());
    }
    made_.clear();
    made_paths_.clear();
    moved_.clear();
    tree.forget();
}

void Undo::commit(TargetTree &tree) {
    std::vector<std::string_view> parts;
    for (const Moved &moved : moved_) {
        split_name(moved.directory, parts);
        int parent = tree.directory(parts, parts.size(), false);
        if (parent >= 0)
            unlinkat(parent, moved.aside.c_str(), 0);
    }
    made_.clear();
    made_paths_.clear();
    moved_.clear();
}

std::string hidden_name() {
    static unsigned long counter = 0;
    return ".debarchive-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool move_aside(int parent, const char *base, std::string &aside) {
    for (int tries = 0; tries < 100; ++tries) {
        aside = hidden_name();
        if (renameat2(parent, base, parent, aside.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE: look first.
            struct stat st;
            if (fstatat(parent, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            return renameat(parent, base, parent, aside.c_str()) == 0;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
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

ExtractStream::~ExtractStream() {
    if (!kept_)
        abandon();
    tree_.keep_undo(nullptr);
}

void ExtractStream::abandon() {
    file_.reset();
    undo_.undo(tree_);
}

bool ExtractStream::refused(const char *why, const char *name) {
    refuse(why, name);
    error_ = true;
    return false;
}

bool ExtractStream::failed(int error, const char *name) {
    os_error(error, tree_.path(name));
    error_ = true;
    file_.reset();
    return false;
}

bool ExtractStream::DoItem(Item &item, int &fd) {
    fd = -1;
    try {
        return make(item, fd);
    } catch (...) {
        native::set_error_from_current_exception();
        error_ = true;
        return false;
    }
}

bool ExtractStream::make(Item &item, int &fd) {
    if (!split_name(item.Name, parts_))
        return refused(kNameLeadsOut, item.Name);
    if (parts_.empty()) {
        // "./": the target itself, whose mode and times stay the caller's.
        if (item.Type == Item::Directory)
            return true;
        return refused("Refusing an entry that would replace the target directory", item.Name);
    }
    path_ = join(parts_, parts_.size());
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

// A name this extraction made is simply removed; anything else is moved
// aside, to be removed once the extraction stands or put back if it fails.
// A directory is never replaced.
bool ExtractStream::make_room(int parent, const std::string &base) {
    struct stat st;
    if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (undo_.was_made(path_)) {
        if (unlinkat(parent, base.c_str(), 0) != 0)
            return false;
        undo_.unmade(path_);
        return true;
    }
    std::string aside;
    if (!move_aside(parent, base.c_str(), aside))
        return false;
    undo_.moved(join(parts_, parts_.size() - 1), base, std::move(aside));
    return true;
}

template <class Make>
bool ExtractStream::create(int parent, const std::string &base, bool directory, Make make) {
    if (make() != 0 && (errno != EEXIST || !make_room(parent, base) || make() != 0))
        return false;
    undo_.made(path_, directory);
    return true;
}

bool ExtractStream::make_file(Item &item, int parent, const std::string &base, int &fd) {
    // O_EXCL: a name that is taken is moved aside, never opened, so nothing
    // is written through a link that was there before.
    int out = -1;
    bool made = create(parent, base, false, [&] {
        out = openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return out < 0 ? -1 : 0;
    });
    if (!made)
        return failed(errno, item.Name);
    file_.reset(out);
    written_ = 0;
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
        // Made as the archive gives it, absolute or climbing: it is never
        // followed while extracting.
        if (!create(parent, base, false, [&] { return symlinkat(item.LinkTarget, parent, base.c_str()); }) ||
            !owner_and_time(parent, base.c_str(), item))
            return failed(errno, item.Name);
        return true;
    }
    // A hard link's target is another entry's name, held to the same rules
    // and reached the same way.
    std::vector<std::string_view> target;
    if (!split_name(item.LinkTarget, target) || target.empty())
        return refused(kLinkLeadsOut, item.Name);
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
    // Flags 0: a symbolic link gets a second name, and is not followed.
    if (!create(here.get(), base, false,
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
    if (!create(parent, base, false, [&] { return mknodat(parent, base.c_str(), kind | mode, device); }) ||
        !owner_and_time(parent, base.c_str(), item) ||
        fchmodat(parent, base.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno, item.Name);
    return true;
}

bool ExtractStream::make_directory(Item &item, int parent, const std::string &base) {
    // Owner-writable until keep(): the archive may still fill it.
    if (mkdirat(parent, base.c_str(), 0700) == 0) {
        undo_.made(path_, true);
    } else {
        if (errno != EEXIST)
            return failed(errno, item.Name);
        struct stat st;
        if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno, item.Name);
        if (!S_ISDIR(st.st_mode) &&
            !create(parent, base, true, [&] { return mkdirat(parent, base.c_str(), 0700); }))
            return failed(errno, item.Name);
    }
    directories_.push_back({path_, item.Mode & 07777, item.UID, item.GID, item.MTime});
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
    // A sparse file's data skips its holes, which stay holes here.
    if (pos != written_ && lseek(file_.get(), static_cast<off_t>(pos), SEEK_SET) < 0)
        return failed(errno, item.Name);
    if (!write_all(file_.get(), data, static_cast<size_t>(size)))
        return failed(errno, item.Name);
    written_ = pos + size;
    return true;
}

bool ExtractStream::FinishedFile(Item &item, int) {
    if (!file_)
        return true;
    if (written_ < item.Size && ftruncate(file_.get(), static_cast<off_t>(item.Size)) != 0)
        return failed(errno, item.Name);
    EntryTimes when(item.MTime);
    if (futimens(file_.get(), when.times) != 0)
        return failed(errno, item.Name);
    if (file_.reset() != 0)
        return failed(errno, item.Name);
    return true;
}

// The reader calls this when the data could not be had or written; the
// whole extraction is undone when the stream goes.
bool ExtractStream::Fail(Item &, int) {
    file_.reset();
    return false;
}

bool ExtractStream::apply_directory_metadata() {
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

bool ExtractStream::keep() {
    undo_.commit(tree_);
    kept_ = true;
    return apply_directory_metadata();
}

}  // namespace debarchive
