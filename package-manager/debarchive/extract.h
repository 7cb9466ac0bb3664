// Writing archive members into a directory without ever leaving it.
//
// Member names come from the archive, so they are outside input: every name
// is cut into its components first, and one that is absolute or climbs with
// ".." is refused. The components are then opened one by one from the
// target directory's descriptor with O_NOFOLLOW, so no symbolic link, however
// it got there, is ever followed on the way; the entry itself is made with
// the *at() call of its kind in the directory reached that way. Nothing here
// changes the process's working directory.
#pragma once

#include <Python.h>

#include <apt-pkg/dirstream.h>

#include <string>
#include <string_view>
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
    // are made when `create` is set. -1 with errno set otherwise.
    int directory(const std::vector<std::string_view> &parts, size_t count, bool create);
    // Where an entry of that name goes, as the target and the name joined,
    // for messages.
    std::string path(std::string_view name) const;

private:
    std::string root_path_;
    Descriptor root_;
    std::vector<std::string> names_;  // the chain: names_[i] is opened as chain_[i]
    std::vector<Descriptor> chain_;
};

// Writes all of size bytes to fd, however many writes it takes; false with
// errno set.
bool write_all(int fd, const unsigned char *data, size_t size);

// Why an entry is not written.
inline constexpr const char *kNameLeadsOut = "Refusing a name that leads out of the target directory";
inline constexpr const char *kLinkLeadsOut = "Refusing a link to a target outside the target directory";
inline constexpr const char *kNotRegular = "Refusing to write over what is not a regular file";

// PermissionError for an entry that is not written, with the reason and the
// entry's name or path; NULL.
PyObject *refuse(const char *why, const std::string &path);

// The directory stream of TarFile.extractall: every entry of the archive
// written below the target, links only to targets inside it, devices and
// FIFOs only by root. A failure sets a Python exception (see error()) and
// stops the walk; a partly written file is removed again. Directories get
// their mode, owner and times once the walk is over (finish()), so that
// read-only directories can still be filled and their times stay those of
// the archive.
class ExtractStream : public pkgDirStream {
public:
    explicit ExtractStream(TargetTree &tree) : tree_(tree) {}
    ~ExtractStream() override;

    bool DoItem(Item &item, int &fd) override;
    bool Process(Item &item, const unsigned char *data, unsigned long long size, unsigned long long pos) override;
    bool FinishedFile(Item &item, int fd) override;
    bool Fail(Item &item, int fd) override;

    // Applies the directories' metadata; false with OSError set.
    bool finish();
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
    bool refused(const char *why, const char *name);
    bool failed(int error, const char *name);
    void discard_file();

    TargetTree &tree_;
    std::vector<std::string_view> parts_;
    std::vector<Directory> directories_;
    // The regular file being written: its descriptor, directory and name.
    Descriptor file_;
    int file_parent_ = -1;
    std::string file_base_;
    std::string file_name_;
    bool error_ = false;
};

}  // namespace debarchive
