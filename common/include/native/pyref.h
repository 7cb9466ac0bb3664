// Reference-owning holder for PyObject*.
//
// A PyRef is made only by saying what happens to the reference: steal() takes
// over a new reference (typically a call's result), borrow() takes a reference
// of its own to an object someone else owns. Code building objects reads as a
// sequence of holders ending in one release() that hands a new reference back
// to the interpreter, so early returns cannot leak.
#pragma once

#include <Python.h>

#include <utility>

namespace native {

class PyRef {
public:
    constexpr PyRef() noexcept : obj_(nullptr) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    // Takes over a new reference; nullptr (a failed call) gives an empty holder.
    static PyRef steal(PyObject *obj) noexcept { return PyRef(obj); }
    // Takes a reference of its own to a borrowed object.
    static PyRef borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference to the caller; the holder is empty afterwards.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    // A new reference for the caller while the holder keeps its own.
    [[nodiscard]] PyObject *new_ref() const noexcept {
        Py_XINCREF(obj_);
        return obj_;
    }
    void reset(PyRef other = PyRef()) noexcept { *this = std::move(other); }

private:
    explicit PyRef(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace native
