// Writing archive members into a directory without ever leaving it.
//
// Member names come from the archive, so they are outside input: every name
// is cut into its components first, and one that is absolute or climbs with
// ".." is refused. The components are then opened one by one from the
// target directory's descriptor with O_NOFOLLOW, so no symbolic link, however
// it got there, is ever followed on the way; the entry itself is made with
// the *at() call of its kind in the directory reached that way, and a name
// that is taken is moved out of the way first, never opened. Since nothing is
// ever written through a link, symbolic links are made exactly as the
// archive gives them. Nothing here changes the process's working directory.
//
// An extraction that fails is undone: what it made is removed and what it
// moved out of the way is put back, so that a refused or damaged archive
// leaves the target as it was.
#pragma once

#include <Python.h>

#include <apt-pkg/dirstream.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace debarchive {

// An owned operating-system descriptor, closed when the holder goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held; the close's own result, 0 when nothing was held.
    int reset(int fd = -1);

private:
    int fd_ = -1;
};

// The components of a member name: "./a//b/" gives {"a", "b"}, "" and "./"
// give none (the target itself). False for an absolute name and for one with
// a ".." component.
bool split_name(std::string_view name, std::vector<std::string_view> &parts);

// parts[0 .. count) joined with slashes: a path below the target.
std::string join(const std::vector<std::string_view> &parts, size_t count);

class Undo;

// The target directory and the chain of directories below it that the last
// entry was written into: archives list their entries directory by
// directory, so most entries reuse the whole chain and open nothing.
class TargetTree {
public:
    // Opens the target (the current directory for an empty path); false
    // with errno set.
    bool open(const char *path);
    // The directory that parts[0 .. count) name below the target, opened
    // component by component without following links; missing directories
    // are made when `create` is set (and noted in the undo record, when one
    // is kept). -1 with errno set otherwise.
    int directory(const std::vector<std::string_view> &parts, size_t count, bool create);
    // Drops the chain, whose directories may have gone.
    void forget();
    // Where an entry of that name goes, as the target and the name joined,
    // for messages.
    std::string path(std::string_view name) const;
    void keep_undo(Undo *undo) { undo_ = undo; }

private:
    std::string root_path_;
    Descriptor root_;
    std::vector<std::string> names_;  // the chain: names_[i] is opened as chain_[i]
    std::vector<Descriptor> chain_;
    Undo *undo_ = nullptr;
};

// What one extraction made below the target, oldest first, and what it moved
// out of the way of its entries.
class Undo {
public:
    void made(std::string path, bool directory);
    bool was_made(const std::string &path) const { return made_paths_.count(path) != 0; }
    // A name the extraction made and then removed again for a later entry.
    void unmade(const std::string &path) { made_paths_.erase(path); }
    void moved(std::string directory, std::string name, std::string aside);
    // Removes what was made, newest first, then puts back what was moved.
    // As much as can be is undone; what cannot stays.
    void undo(TargetTree &tree);
    // Removes what was moved out of the way: the extraction stands.
    void commit(TargetTree &tree);

private:
    struct Made {
        std::string path;
        bool directory;
    };
    struct Moved {
        std::string directory, name, aside;
    };
    std::vector<Made> made_;
    std::unordered_set<std::string> made_paths_;
    std::vector<Moved> moved_;
};

// A new name for a file on its way in or out, hidden and unlikely to be
// taken; callers still make it with O_EXCL or RENAME_NOREPLACE.
std::string hidden_name();

// Moves what is at parent/base (no directory) to a free hidden name in the
// same directory, which it returns; false with errno set.
bool move_aside(int parent, const char *base, std::string &aside);

// Writes all of size bytes to fd, however many writes it takes; false with
// errno set.
bool write_all(int fd, const unsigned char *data, size_t size);

// Why an entry is not written.
inline constexpr const char *kNameLeadsOut = "Refusing a name that leads out of the target directory";
inline constexpr const char *kLinkLeadsOut = "Refusing a hard link to an entry outside the target directory";

// PermissionError for an entry that is not written, with the reason and the
// entry's name or path; NULL.
PyObject *refuse(const char *why, const std::string &path);

// The directory stream of TarFile.extractall: every entry of the archive
// written below the target, hard links only to entries inside it, devices
// and FIFOs only by root. A failure sets a Python exception (see error())
// and stops the walk. Unless keep() is called, the extraction is undone when
// the stream goes. Directories get their mode, owner and times only once
// keep() has removed what the extraction replaced, the last change made
// inside them: so read-only directories can still be filled and emptied of
// what was replaced, and their times stay those of the archive.
class ExtractStream : public pkgDirStream {
public:
    explicit ExtractStream(TargetTree &tree) : tree_(tree) { tree_.keep_undo(&undo_); }
    ~ExtractStream() override;

    bool DoItem(Item &item, int &fd) override;
    bool Process(Item &item, const unsigned char *data, unsigned long long size, unsigned long long pos) override;
    bool FinishedFile(Item &item, int fd) override;
    bool Fail(Item &item, int fd) override;

    // Lets the extraction stand: what it replaced goes for good, then the
    // directories get their metadata. False with OSError set when that
    // cannot be applied; the entries stay written all the same.
    bool keep();
    // Whether a Python exception stopped the walk.
    bool error() const { return error_; }

private:
    struct Directory {
        std::string name;
        unsigned long mode, uid, gid, mtime;
    };

    bool make(Item &item, int &fd);
    bool make_file(Item &item, int parent, const std::string &base, int &fd);
    bool make_link(Item &item, int parent, const std::string &base);
    bool make_node(Item &item, int parent, const std::string &base);
    bool make_directory(Item &item, int parent, const std::string &base);
    // Runs make(), which makes the entry at parent/base (0, or -1 with
    // errno), moving what holds the name out of the way when it is taken;
    // notes what it made.
    template <class Make>
    bool create(int parent, const std::string &base, bool directory, Make make);
    bool make_room(int parent, const std::string &base);
    bool refused(const char *why, const char *name);
    bool failed(int error, const char *name);
    bool apply_directory_metadata();
    void discard_file();
    void abandon();

    TargetTree &tree_;
    Undo undo_;
    bool kept_ = false;
    std::vector<std::string_view> parts_;
    std::string path_;  // parts_ joined
    std::vector<Directory> directories_;
    // The regular file being written: its descriptor and how far.
    Descriptor file_;
    unsigned long long written_ = 0;
    bool error_ = false;
};

}  // namespace debarchive
