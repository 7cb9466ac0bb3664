// Scoped ownership of what wrapped C libraries hand out.
//
// Handle<T, Release> owns one T* and calls Release on it when the holder goes:
// a GI info, a D-Bus message or pending call, a journal or login monitor, a
// block from g_malloc. Like PyRef it is made by saying what happens to the
// pointer: steal() takes over a reference the caller was given, borrow()
// (only where the library has a Retain call) takes one of its own. Each
// subsystem names the handles it uses once:
//
//     using MessageRef = native::Handle<DBusMessage, dbus_message_unref, dbus_message_ref>;
//     using InfoRef = native::Handle<GIBaseInfo, gi_base_info_unref>;
//     using GString = native::Handle<char, g_free>;
//
// Scope<T, Init, Release> is for a library struct that lives in place, made
// ready by Init and torn down by Release on every path out of the scope:
//
//     using ErrorScope = native::Scope<DBusError, dbus_error_init, dbus_error_free>;
#pragma once

#include <type_traits>
#include <utility>

namespace native {

template <typename T, auto Release, auto Retain = nullptr>
class Handle {
public:
    constexpr Handle() noexcept = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other)
            reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }

    // Takes over a pointer the caller owns; nullptr gives an empty handle.
    static Handle steal(T *ptr) noexcept { return Handle(ptr); }
    // Takes a reference of its own to a pointer someone else owns.
    static Handle borrow(T *ptr) noexcept {
        // By type: the address of a shared library's function is no constant
        // that may be compared with null when sanitizers are on.
        static_assert(!std::is_null_pointer_v<decltype(Retain)>,
                      "this library type has no retain call");
        if (ptr)
            Retain(ptr);
        return Handle(ptr);
    }

    T *get() const noexcept { return ptr_; }
    T *operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the pointer to the caller; the handle is empty afterwards.
    [[nodiscard]] T *release() noexcept { return std::exchange(ptr_, nullptr); }
    // Releases what is held and takes over ptr.
    void reset(T *ptr = nullptr) noexcept {
        T *old = std::exchange(ptr_, ptr);
        if (old)
            Release(old);
    }
    // For a library call that returns the pointer through an argument: what is
    // held is released first, and the handle owns whatever the call stores.
    T **out() noexcept {
        reset();
        return &ptr_;
    }

private:
    explicit Handle(T *ptr) noexcept : ptr_(ptr) {}
    T *ptr_ = nullptr;
};

template <typename T, auto Init, auto Release>
class Scope {
public:
    Scope() noexcept { Init(&value_); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    ~Scope() { Release(&value_); }

    T *get() noexcept { return &value_; }
    const T *get() const noexcept { return &value_; }
    T *operator->() noexcept { return &value_; }
    const T *operator->() const noexcept { return &value_; }

private:
    T value_;
};

}  // namespace native
