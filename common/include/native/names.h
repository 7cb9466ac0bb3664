// Interned names: the attribute, method and key strings a module looks up
// again and again, made once at module set-up so that each look-up is one
// probe with a cached hash, and released at teardown.
//
// A module lists its names once, in a header, as inline variables tied to one
// table; every translation unit then uses them by name:
//
//     namespace yamlbind::names {
//     inline constinit native::NameTable table;
//     inline native::Name read{table, "read"};
//     inline native::Name dunder_class{table, "__class__"};
//     }
//
//     if (names::table.create() < 0) return -1;          // at set-up
//     PyObject_GetAttr(stream, names::read);             // anywhere after
//     names::table.clear();                              // at teardown
//
// The table is constant-initialized, so it exists before any Name registers
// itself with it during the library's static initialization; the order in
// which names register does not matter. Texts are UTF-8.
//
// A module whose names serve every module object and interpreter for the life
// of the process (its state is process-wide) simply never clears its table.
#pragma once

#include <Python.h>

namespace native {

class Name;

class NameTable {
public:
    constexpr NameTable() noexcept = default;
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;

    // Interns every name not made yet; 0, or -1 with the error set. After a
    // failure the names made so far stay, and a later call makes the rest.
    int create() noexcept;
    // Drops every name; the table can be created again.
    void clear() noexcept;
    bool created() const noexcept { return created_; }

private:
    friend class Name;
    Name *first_ = nullptr;
    bool created_ = false;
};

class Name {
public:
    Name(NameTable &table, const char *text) noexcept : text_(text), next_(table.first_) {
        table.first_ = this;
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    // The interned string, borrowed; nullptr before the table is created.
    PyObject *get() const noexcept { return object_; }
    operator PyObject *() const noexcept { return object_; }
    const char *text() const noexcept { return text_; }

private:
    friend class NameTable;
    const char *text_;
    Name *next_;
    PyObject *object_ = nullptr;
};

inline int NameTable::create() noexcept {
    for (Name *name = first_; name; name = name->next_) {
        if (name->object_)
            continue;
        name->object_ = PyUnicode_InternFromString(name->text_);
        if (!name->object_)
            return -1;
    }
    created_ = true;
    return 0;
}

inline void NameTable::clear() noexcept {
    for (Name *name = first_; name; name = name->next_)
        Py_CLEAR(name->object_);
    created_ = false;
}

}  // namespace native
