// The journal reader type and what its source files share.
#pragma once

#include <Python.h>

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "field_cache.h"
#include "native/names.h"
#include "scoped.h"

// A descriptor the caller gave `files`, with the file it named at the open.
struct GivenFile {
    int fd;
    dev_t device;
    ino_t inode;
};

// The open journal and the descriptors it was opened from. libsystemd closes
// the descriptors of a journal with it, and aborts the process when one was
// closed already (or crashes when one number comes twice): it reads copies
// instead, and the caller's descriptors are closed with the journal here, as
// the type's doc promises, each only while it still names the file it named
// at the open, so that one the caller closed meanwhile, or whose number went
// to another file, is left alone.
class OpenJournal {
public:
    OpenJournal() = default;
    OpenJournal(const OpenJournal &) = delete;
    OpenJournal &operator=(const OpenJournal &) = delete;
    ~OpenJournal() { reset(); }

    sd_journal *get() const noexcept { return journal_.get(); }
    explicit operator bool() const noexcept { return bool(journal_); }
    void reset() noexcept {
        if (journal_) {
            journal_.reset();
            if (--open_count == 0)
                reader::forget_items();
        }
        close_given();
    }
    void reset(sd_journal *journal, std::vector<GivenFile> &&given) noexcept {
        reset();
        journal_.reset(journal);
        if (journal_)
            open_count++;
        given_ = std::move(given);
    }

private:
    void close_given() noexcept {
        for (const GivenFile &f : given_) {
            struct stat now;
            if (fstat(f.fd, &now) == 0 && now.st_dev == f.device && now.st_ino == f.inode)
                ::close(f.fd);
        }
        given_.clear();
    }

    // The journals open in the process (under the interpreter lock, as
    // every reset is).
    static inline size_t open_count = 0;

    sdpy::Journal journal_;
    std::vector<GivenFile> given_;
};

struct Reader {
    PyObject_HEAD
    OpenJournal journal;  // empty before a successful open and after close
    bool busy;            // a thread is inside an unlocked libsystemd call
};

extern PyTypeObject ReaderType;
extern PyTypeObject MonotonicType;

namespace reader {

// The names the reader looks methods up by, made at the module's set-up and
// kept for the process: a name made for each look-up would stay behind in
// the interpreter's type attribute cache, which keeps every name it is
// asked for.
namespace names {
inline constinit native::NameTable table;
inline native::Name next{table, "_next"};
}  // namespace names

inline bool idle(Reader *self) noexcept { return sdpy::check_idle(self, "Reader"); }
using Unlocked = sdpy::UnlockedCall<Reader>;

// Runs one libsystemd call on the journal that needs no Python objects
// without the interpreter lock.
template <typename Call>
int unlocked(Reader *self, Call call) {
    Unlocked scope(self);
    return call(self->journal.get());
}

// Splits a "NAME=value" item that libsystemd hands out; false (with OSError
// set) when it holds no '='.
bool split_field(const void *data, size_t length, const char **value, size_t *value_length);

// reader_open.cpp
int init(Reader *self, PyObject *args, PyObject *kwds);
PyObject *close(Reader *self, PyObject *);
PyObject *enter(Reader *self, PyObject *);
PyObject *exit(Reader *self, PyObject *args);
PyObject *get_closed(Reader *self, void *);

// reader_position.cpp
PyObject *fileno(Reader *self, PyObject *);
PyObject *reliable_fd(Reader *self, PyObject *);
PyObject *get_events(Reader *self, PyObject *);
PyObject *get_timeout(Reader *self, PyObject *);
PyObject *get_timeout_ms(Reader *self, PyObject *);
PyObject *get_usage(Reader *self, PyObject *);
PyObject *next(Reader *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *previous(Reader *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *seek_head(Reader *self, PyObject *);
PyObject *seek_tail(Reader *self, PyObject *);
PyObject *seek_realtime(Reader *self, PyObject *args);
PyObject *seek_monotonic(Reader *self, PyObject *args);
PyObject *get_start(Reader *self, PyObject *);
PyObject *get_end(Reader *self, PyObject *);
PyObject *process(Reader *self, PyObject *);
PyObject *wait(Reader *self, PyObject *args);
PyObject *seek_cursor(Reader *self, PyObject *args);
PyObject *has_runtime_files(Reader *self, PyObject *);
PyObject *has_persistent_files(Reader *self, PyObject *);

// reader_entry.cpp
PyObject *get(Reader *self, PyObject *args);
PyObject *get_all(Reader *self, PyObject *);
PyObject *get_realtime(Reader *self, PyObject *);
PyObject *get_monotonic(Reader *self, PyObject *);
PyObject *get_cursor(Reader *self, PyObject *);
PyObject *test_cursor(Reader *self, PyObject *args);
PyObject *get_catalog(Reader *self, PyObject *);

// reader_query.cpp
PyObject *add_match(Reader *self, PyObject *args, PyObject *kwds);
PyObject *add_disjunction(Reader *self, PyObject *);
PyObject *add_conjunction(Reader *self, PyObject *);
PyObject *flush_matches(Reader *self, PyObject *);
PyObject *query_unique(Reader *self, PyObject *args);
PyObject *enumerate_fields(Reader *self, PyObject *);
PyObject *get_data_threshold(Reader *self, void *);
int set_data_threshold(Reader *self, PyObject *value, void *);

}  // namespace reader
