// Functions written for an object record instead of PyObject*.
//
// Type slots, methods and getters receive their object as PyObject*. Code here
// writes them for the record they work on, `void reader_dealloc(Reader *self)`,
// and `native::with_self<reader_dealloc>` is that function with the signature
// the interpreter calls: a thunk that casts the first parameter and forwards
// the rest unchanged, and turns a C++ exception the function lets out into the
// Python error (MemoryError for std::bad_alloc) and the slot's error result.
// A noexcept function that already takes PyObject* is used as it is. The
// other parameters and the result stay exactly those of the function, so a
// thunk given to a slot of another shape does not compile.
//
// detail::Entry does the same against a given C signature; the method and
// getter tables (methods.h) build on it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "native/errors.h"

namespace native {
namespace detail {

// R (*)(Self *, Rest...) taken apart.
template <typename Fn>
struct Signature;

template <typename R, typename Self, typename... Rest>
struct Signature<R (*)(Self *, Rest...)> {
    using Result = R;
    using Record = Self;
    using RestTuple = std::tuple<Rest...>;
    static constexpr std::size_t rest_count = sizeof...(Rest);
    static constexpr bool nothrow = false;
};

template <typename R, typename Self, typename... Rest>
struct Signature<R (*)(Self *, Rest...) noexcept> : Signature<R (*)(Self *, Rest...)> {
    static constexpr bool nothrow = true;
};

// The first N types of a parameter list, as a tuple type.
template <std::size_t N, typename Tuple, typename = std::make_index_sequence<N>>
struct FirstTypes;

template <std::size_t N, typename... T, std::size_t... I>
struct FirstTypes<N, std::tuple<T...>, std::index_sequence<I...>> {
    using Type = std::tuple<std::tuple_element_t<I, std::tuple<T...>>...>;
};

// F as a function of exactly the C signature Target, R (*)(PyObject *, Args...).
// F may take an object record where Target takes PyObject*; where Fewer is
// true it may also leave off trailing parameters it has no use for (the
// unused argument of a METH_NOARGS method, a getter's closure).
template <auto F, typename Target, bool Fewer = false>
struct Entry;

template <auto F, typename R, typename... Args, bool Fewer>
struct Entry<F, R (*)(PyObject *, Args...), Fewer> {
    using Fn = decltype(F);
    using Sig = Signature<Fn>;
    using Record = typename Sig::Record;
    static constexpr std::size_t given = Sig::rest_count;

    static_assert(std::is_same_v<typename Sig::Result, R>,
                  "the function's result type is not the one this entry returns");
    static_assert(std::is_class_v<Record>, "the first parameter must point to an object record");
    static_assert(Fewer ? given <= sizeof...(Args) : given == sizeof...(Args),
                  "the function takes the wrong number of parameters for this entry");
    static_assert(std::is_same_v<typename Sig::RestTuple,
                                 typename FirstTypes<given, std::tuple<Args...>>::Type>,
                  "the function's parameters are not the ones this entry passes");

    static constexpr bool throws = !Sig::nothrow;

    // A C++ exception never leaves for the interpreter: it becomes the
    // Python error and the error result, or an unraisable report for a slot
    // without one (a dealloc).
    static R call(PyObject *self, Args... args) noexcept {
        try {
            return call_with(self, std::forward_as_tuple(args...), std::make_index_sequence<given>{});
        } catch (...) {
            set_error_from_current_exception();
            if constexpr (std::is_void_v<R>)
                PyErr_WriteUnraisable(nullptr);
            else
                return error_value<R>();
        }
    }

    static constexpr R (*pointer)(PyObject *, Args...) = [] {
        if constexpr (std::is_same_v<Record, PyObject> && given == sizeof...(Args) && !throws)
            return static_cast<R (*)(PyObject *, Args...)>(F);
        else
            return &call;
    }();

private:
    template <typename Tuple, std::size_t... I>
    static R call_with(PyObject *self, Tuple &&args, std::index_sequence<I...>) {
        return F(reinterpret_cast<Record *>(self), std::get<I>(args)...);
    }
};

// The C signature a function written for a record stands for.
template <typename Fn>
struct PyObjectSignature;

template <typename R, typename Self, typename... Rest>
struct PyObjectSignature<R (*)(Self *, Rest...)> {
    using Type = R (*)(PyObject *, Rest...);
};

template <typename R, typename Self, typename... Rest>
struct PyObjectSignature<R (*)(Self *, Rest...) noexcept> : PyObjectSignature<R (*)(Self *, Rest...)> {};

}  // namespace detail

// F with PyObject* as its first parameter.
template <auto F>
inline constexpr auto with_self =
    detail::Entry<F, typename detail::PyObjectSignature<decltype(F)>::Type>::pointer;

}  // namespace native
