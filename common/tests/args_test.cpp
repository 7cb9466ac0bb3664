// The argument layer against the interpreter's own parsers: every call of a
// table of parameter lists (each count of positional arguments with every
// pair of keywords, a stray one among them) is given to both, and the two
// must agree on the outcome, the values placed and the exact error.
#include "native/args.h"
#include "native/pyref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The interpreter's checks that its generated parsers call; exported, and
// declared here as the test's oracles.
extern "C" {
// Returns 1 for null or an empty dict, and 0 with TypeError set once the dict holds an entry. The
// positional-only test takes its expected text from it.
PyAPI_FUNC(int) _PyArg_NoKeywords(const char *funcname, PyObject *kwargs);
// Sets a TypeError and returns nothing, so a caller collects the text with take_error() straight
// afterwards.
PyAPI_FUNC(void) _PyArg_BadArgument(const char *fname, const char *displayname, const char *expected,
                                    PyObject *arg);
}

namespace {

using native::PyRef;

// The pending error as "TypeName: text" (cleared), or "" for none.
std::string take_error() {
    // Fetching the exception also clears it and passes its reference on. The clearing matters as
    // much as the text: the next parser must start with no error pending, or its result would be
    // mixed up with the old one.
    PyObject *raised = PyErr_GetRaisedException();
    if (!raised)
        return "";
    PyRef exc = PyRef::steal(raised);
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    return std::string(Py_TYPE(exc.get())->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
}

// The specializations of parameters<N> below repeat these names as literals, so spelling and order
// must stay the same in both places; otherwise the two parsers would be given different parameter
// lists.
const char *const all_names[] = {"alpha", "beta", "gamma", "delta"};

// A parameter list of the table, as args.h and as a format.
struct List {
    // May be null, for a function without a name; format() then leaves out the ":name" suffix and
    // the interpreter words its errors without it.
    const char *function;
    std::size_t count;
    // Must not exceed count: format() writes one O for each required parameter, and the
    // interpreter's parser expects a name in the keyword list for each O.
    std::size_t required;

    // Required parameters come before the bar and optional ones after it: {"f", 3, 1} gives
    // "O|OO:f", while {"f", 2, 2} gives "OO:f" with no bar.
    std::string format() const {
        std::string f(required, 'O');
        if (count > required)
            f += "|" + std::string(count - required, 'O');
        if (function)
            f += std::string(":") + function;
        return f;
    }
};

// One call: its positional values and its keywords in order.
struct Call {
    PyRef args;    // tuple
    PyRef kwargs;  // dict, or empty
    // Borrowed pointers in vectorcall layout: two positional values and two keywords give 100,
    // 101, 200, 201, with kwnames naming the last two. The args tuple and the kwargs dict own the
    // objects, so the vector is valid just as long as they are.
    std::vector<PyObject *> vector;  // positional values, then keyword values
    PyRef kwnames;
    std::string text;
};

// Builds the same call in both calling conventions from the same objects, so results can later be
// compared by pointer. Positional values count from 100 and keyword values from 200, which shows
// where a misplaced value came from. The keys must be distinct: a repeated one would replace its
// value in the dict while kwnames and the vector kept both entries.
Call make_call(std::size_t nargs, const std::vector<PyObject *> &keys) {
    Call call;
    call.args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
    for (std::size_t i = 0; i < nargs; i++) {
        PyObject *value = PyLong_FromSize_t(100 + i);
        // The tuple takes over the new reference, and the vector entry below borrows from it.
        PyTuple_SET_ITEM(call.args.get(), i, value);
        call.vector.push_back(value);
        call.text += std::to_string(100 + i) + ", ";
    }
    // Without keywords both holders stay empty, so the parsers receive null for the dict and for
    // the names instead of empty containers.
    if (!keys.empty()) {
        call.kwargs = PyRef::steal(PyDict_New());
        call.kwnames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
        for (std::size_t k = 0; k < keys.size(); k++) {
            PyRef value = PyRef::steal(PyLong_FromSize_t(200 + k));
            PyDict_SetItem(call.kwargs.get(), keys[k], value.get());
            // PyTuple_SET_ITEM steals a reference, while keys[k] is borrowed from the test's own
            // holders, hence the extra reference.
            PyTuple_SET_ITEM(call.kwnames.get(), k, Py_NewRef(keys[k]));
            call.vector.push_back(value.get());  // the dict keeps it alive
            // The repr works for the int key too, and tells it from a string in a failure message:
            // 'alpha'=200, 7=201.
            PyRef repr = PyRef::steal(PyObject_Repr(keys[k]));
            call.text += std::string(PyUnicode_AsUTF8(repr.get())) + "=" + std::to_string(200 + k) + ", ";
        }
    }
    return call;
}

// The interpreter's parse of a call: its error, or the values it placed.
std::string oracle(const List &list, const Call &call, PyObject **out) {
    // Four names at most, plus the null entry that ends the list for the interpreter.
    const char *kwlist[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < list.count; i++)
        kwlist[i] = all_names[i];
    // The interpreter leaves the output of an omitted optional parameter untouched, so null set
    // here is what marks it as not given.
    for (int i = 0; i < 4; i++)
        out[i] = nullptr;
    std::string format = list.format();
    // Four output pointers are passed whatever the list's length; the parser uses as many as the
    // format has O's and ignores the rest.
    if (PyArg_ParseTupleAndKeywords(call.args.get(), call.kwargs.get(), format.c_str(), kwlist, &out[0],
                                    &out[1], &out[2], &out[3]))
        return "";
    return take_error();
}

// The number of names is part of the type, so a count known at run time can't choose it. The
// template is declared without a body, and the specializations for 0 to 4 supply the lists.
template <std::size_t N>
native::Parameters<N> parameters(const List &list, native::Wording wording);

template <>
native::Parameters<0> parameters<0>(const List &l, native::Wording w) { return {w, l.function, l.required}; }
template <>
native::Parameters<1> parameters<1>(const List &l, native::Wording w) {
    return {w, l.function, l.required, "alpha"};
}
template <>
native::Parameters<2> parameters<2>(const List &l, native::Wording w) {
    return {w, l.function, l.required, "alpha", "beta"};
}
template <>
native::Parameters<3> parameters<3>(const List &l, native::Wording w) {
    return {w, l.function, l.required, "alpha", "beta", "gamma"};
}
template <>
native::Parameters<4> parameters<4>(const List &l, native::Wording w) {
    return {w, l.function, l.required, "alpha", "beta", "gamma", "delta"};
}

// args.h's parse of the call, by vector (when every key is a str) and by tuple
// and dict; both must agree with the oracle's error and values.
int compared = 0;

// An empty string stands for success, so one comparison covers both the outcome and the wording:
// if one parser accepts what the other refuses, the strings differ.
template <std::size_t N>
void expect_agreement(const List &list, const Call &call, bool vector_too) {
    compared++;
    PyObject *expected_out[4];
    std::string expected = oracle(list, call, expected_out);
    native::Parameters<N> params = parameters<N>(list, native::Wording::keyword_parser);
    // An array of length zero is not valid C++, so the empty parameter list gets one unused
    // element. The array starts uninitialized: for an omitted parameter the comparison below holds
    // if parse() itself stores null.
    PyObject *out[N > 0 ? N : 1];
    std::string context = "f=" + std::string(list.function ? list.function : "(none)") + " " + list.format() +
                          " call (" + call.text + ")";

    bool parsed = params.parse(call.args.get(), call.kwargs.get(), out);
    // A failed parse has its error taken here, which also clears it before the vector form is
    // tried.
    EXPECT_EQ(parsed ? "" : take_error(), expected) << "tuple and dict, " << context;
    // Values are compared when both parsers accepted the call; after a refusal the outputs carry
    // no meaning. The comparison is by identity, as both were given the same objects.
    for (std::size_t i = 0; parsed && expected.empty() && i < N; i++)
        EXPECT_EQ(out[i], expected_out[i]) << "tuple and dict, parameter " << i << ", " << context;

    if (!vector_too)
        return;
    Py_ssize_t nargs = PyTuple_GET_SIZE(call.args.get());
    parsed = params.parse(call.vector.data(), nargs, call.kwnames.get(), out);
    EXPECT_EQ(parsed ? "" : take_error(), expected) << "vector, " << context;
    for (std::size_t i = 0; parsed && expected.empty() && i < N; i++)
        EXPECT_EQ(out[i], expected_out[i]) << "vector, parameter " << i << ", " << context;
}

// Turns the run-time count into the template argument. The explicit <N> in each call picks the
// template above, so this overload does not call itself. A count above 4 would match no case and
// compare nothing.
void expect_agreement(const List &list, const Call &call, bool vector_too) {
    switch (list.count) {
    case 0: return expect_agreement<0>(list, call, vector_too);
    case 1: return expect_agreement<1>(list, call, vector_too);
    case 2: return expect_agreement<2>(list, call, vector_too);
    case 3: return expect_agreement<3>(list, call, vector_too);
    case 4: return expect_agreement<4>(list, call, vector_too);
    }
}

TEST(Parameters, AgreeWithTheInterpretersKeywordParserOnEveryCallOfTheTable) {
    std::vector<PyRef> keys;
    for (const char *name : all_names)
        keys.push_back(PyRef::steal(PyUnicode_FromString(name)));
    keys.push_back(PyRef::steal(PyUnicode_FromString("bogus")));
    PyRef not_a_str = PyRef::steal(PyLong_FromLong(7));
    // The cast gives both list elements the type const char *; a bare nullptr has a type of its
    // own and the list's element type could not be deduced.
    for (const char *function : {"f", static_cast<const char *>(nullptr)}) {
        for (std::size_t count = 0; count <= 4; count++) {
            for (std::size_t required = 0; required <= count; required++) {
                List list{function, count, required};
                // The keywords that can matter: the list's own names and a stray one.
                std::vector<PyObject *> candidates;
                for (std::size_t i = 0; i < count; i++)
                    candidates.push_back(keys[i].get());
                candidates.push_back(keys[4].get());
                // Goes one past count, so that each list also meets a call with too many
                // positional arguments.
                for (std::size_t nargs = 0; nargs <= count + 1; nargs++) {
                    expect_agreement(list, make_call(nargs, {}), true);
                    for (PyObject *first : candidates) {
                        expect_agreement(list, make_call(nargs, {first}), true);
                        // A non-string key can be expressed in a dict but not in a vectorcall's
                        // names, hence the false. Both orders are tried because the order of keys
                        // can decide which error is reported first.
                        expect_agreement(list, make_call(nargs, {first, not_a_str.get()}), false);
                        expect_agreement(list, make_call(nargs, {not_a_str.get(), first}), false);
                        for (PyObject *second : candidates) {
                            // Each pair comes up in both orders; a key paired with itself is
                            // skipped because make_call needs distinct keys.
                            if (second != first)
                                expect_agreement(list, make_call(nargs, {first, second}), true);
                        }
                    }
                }
            }
        }
    }
    // Guards against loops that shrink unnoticed. A list of count parameters has m = count + 1
    // candidates and (m + 1) squared calls for each nargs and required; for count 4 that is 36 * 6
    // * 5 = 1080. Over the five counts this makes 1834, and 3668 with both function values.
    EXPECT_GT(compared, 1000);
}

// The outcome of parsing a call (positional values, then the names of
// keywords, each given None): "" or the error.
template <std::size_t N>
std::string parse_with(const native::Parameters<N> &params, std::vector<PyObject *> args,
                       std::vector<const char *> keywords) {
    // Taken before the resize below, which appends one None for each keyword: two positional
    // values and "line" give three slots with nargs still 2.
    Py_ssize_t nargs = static_cast<Py_ssize_t>(args.size());
    args.resize(args.size() + keywords.size(), Py_None);
    PyRef kwnames;
    if (!keywords.empty()) {
        kwnames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        // The new string's reference goes straight into the tuple, so nothing is left to release.
        for (std::size_t k = 0; k < keywords.size(); k++)
            PyTuple_SET_ITEM(kwnames.get(), k, PyUnicode_FromString(keywords[k]));
    }
    PyObject *out[N > 0 ? N : 1];
    return params.parse(args.data(), nargs, kwnames.get(), out) ? "" : take_error();
}

TEST(Parameters, PositionalCountWordingNamesPositionalArgumentsFirstThenKeywordsInOrder) {
    // Three parameters, the first two required; the messages below say "at most 3" and "at least
    // 2" because the two numbers differ.
    constexpr native::Parameters mark{native::Wording::positional_count, "__init__", 2, "name", "index", "line"};
    PyObject *x = Py_None;
    EXPECT_EQ(parse_with(mark, {x, x}, {"line"}), "");
    // Too many positional arguments are reported ahead of the stray keyword.
    EXPECT_EQ(parse_with(mark, {x, x, x, x}, {"bogus"}),
              "TypeError: __init__() takes at most 3 positional arguments (4 given)");
    EXPECT_EQ(parse_with(mark, {}, {}), "TypeError: __init__() takes at least 2 positional arguments (0 given)");
    EXPECT_EQ(parse_with(mark, {x}, {"name"}),
              "TypeError: __init__() got multiple values for keyword argument 'name'");
    // Both keywords are wrong, "name" because the first positional value already filled it; the
    // one that comes first is reported.
    EXPECT_EQ(parse_with(mark, {x, x}, {"bogus", "name"}),
              "TypeError: __init__() got an unexpected keyword argument 'bogus'");
    // The stray keyword is reported although both required parameters are missing too, so keywords
    // are examined before the required count.
    EXPECT_EQ(parse_with(mark, {}, {"line", "bogus"}),
              "TypeError: __init__() got an unexpected keyword argument 'bogus'");
    // A required parameter left out counts the arguments before it as given.
    EXPECT_EQ(parse_with(mark, {}, {"name"}), "TypeError: __init__() takes at least 2 positional arguments (1 given)");
    // "index" is given, but "name" before it is not, so the count stops at 0.
    EXPECT_EQ(parse_with(mark, {}, {"index"}), "TypeError: __init__() takes at least 2 positional arguments (0 given)");
    // With required equal to the number of names the wording becomes "exactly", and a count of 1
    // takes the singular.
    constexpr native::Parameters one{native::Wording::positional_count, "emit", 1, "event"};
    EXPECT_EQ(parse_with(one, {}, {}), "TypeError: emit() takes exactly 1 positional argument (0 given)");
    constexpr native::Parameters none{native::Wording::positional_count, "dispose", 0};
    EXPECT_EQ(parse_with(none, {x}, {"x"}), "TypeError: dispose() takes exactly 0 positional arguments (1 given)");
    EXPECT_EQ(parse_with(none, {}, {"x"}), "TypeError: dispose() got an unexpected keyword argument 'x'");
    EXPECT_TRUE(none.check(0, nullptr));
    PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "y"));
    EXPECT_FALSE(none.check(0, kwnames.get()));  // no values needed to refuse them
    EXPECT_EQ(take_error(), "TypeError: dispose() got an unexpected keyword argument 'y'");
}

TEST(Parameters, PositionalCountWordingRefusesKeysThatAreNoStrings) {
    constexpr native::Parameters one{native::Wording::positional_count, "__init__", 1, "stream"};
    PyRef args = PyRef::steal(PyTuple_New(0));
    // Passed as a dict, the form in which a key can be an int. The missing required "stream" goes
    // unreported because the key error comes first.
    PyRef kwargs = PyRef::steal(Py_BuildValue("{i:i}", 1, 2));
    PyObject *out[1];
    EXPECT_FALSE(one.parse(args.get(), kwargs.get(), out));
    EXPECT_EQ(take_error(), "TypeError: __init__() keywords must be strings");
}

TEST(Parameters, InvalidKeywordWordingDiffersInTheStrayKeywordAlone) {
    constexpr native::Parameters f{native::Wording::keyword_parser_invalid_keyword, "mess_ratio", 1,
                                   "decoded_sequence", "debug"};
    PyObject *x = Py_None;
    EXPECT_EQ(parse_with(f, {x}, {"bogus"}), "TypeError: 'bogus' is an invalid keyword argument for mess_ratio()");
    // Too many arguments are worded "arguments (3 given)", without the "positional" of the
    // positional_count wording.
    EXPECT_EQ(parse_with(f, {x, x, x}, {}), "TypeError: mess_ratio() takes at most 2 arguments (3 given)");
}

TEST(Parameters, AreAKeywordListForTheInterpretersParser) {
    static constexpr native::Parameters call{"call", 1, "obj", "alternate"};
    PyRef args = PyRef::steal(Py_BuildValue("(i)", 1));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:i}", "alternate", 2));
    PyObject *obj = nullptr, *alternate = nullptr;
    // The format must match the object's one required and one optional parameter. ASSERT ends the
    // test on failure, before the null alternate could be converted.
    ASSERT_TRUE(PyArg_ParseTupleAndKeywords(args.get(), kwargs.get(), "O|O", call.keywords(), &obj, &alternate));
    EXPECT_EQ(PyLong_AsLong(alternate), 2);
    EXPECT_STREQ(call.argument(1).name, "alternate");
}

TEST(PositionalParameters, AgreeWithTheInterpretersTupleParser) {
    for (Py_ssize_t min = 0; min <= 2; min++) {
        for (Py_ssize_t max = min; max <= 3; max++) {
            // check() sees a count and no values, so the interpreter's parser serves here for its
            // outcome and message alone.
            native::PositionalParameters params("newp", min, max);
            // The bar is written even when nothing follows it: min 1 and max 3 give "O|OO:newp",
            // min and max 2 give "OO|:newp".
            std::string format = std::string(static_cast<size_t>(min), 'O') + "|" +
                                 std::string(static_cast<size_t>(max - min), 'O') + ":newp";
            for (Py_ssize_t nargs = 0; nargs <= 4; nargs++) {
                PyRef args = PyRef::steal(PyTuple_New(nargs));
                std::vector<PyObject *> vector;
                for (Py_ssize_t i = 0; i < nargs; i++) {
                    PyTuple_SET_ITEM(args.get(), i, Py_NewRef(Py_None));
                    vector.push_back(Py_None);
                }
                // Three slots cover the largest max; shorter formats leave the later ones unused.
                PyObject *o[3];
                std::string expected =
                    PyArg_ParseTuple(args.get(), format.c_str(), &o[0], &o[1], &o[2]) ? "" : take_error();
                EXPECT_EQ(params.check(nargs) ? "" : take_error(), expected) << format << " with " << nargs;
            }
        }
    }
    // The same stray keyword twice, as vectorcall names for the native checks and as a dict for
    // the interpreter's, whose message is then expected from both native calls.
    PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "x"));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:i}", "x", 1));
    ASSERT_FALSE(_PyArg_NoKeywords("newp", kwargs.get()));
    std::string expected = take_error();
    EXPECT_FALSE(native::PositionalParameters("newp", 0, 1).check(0, kwnames.get()));
    EXPECT_EQ(take_error(), expected);
    EXPECT_FALSE(native::no_keywords("newp", kwnames.get()));
    EXPECT_EQ(take_error(), expected);
}

// ---- converters ---------------------------------------------------------------------------------

TEST(Converters, NameTheArgumentAsTheGeneratedParsersDo) {
    constexpr native::Parameters params{"f", 1, "name"};
    PyRef number = PyRef::steal(PyLong_FromLong(1));
    // None is tried beside an int because the interpreter's message says "not None" for it, where
    // other values are described by their type's name.
    for (PyObject *value : {number.get(), Py_None}) {
        _PyArg_BadArgument("f", "argument 'name'", "str", value);
        std::string by_name = take_error();
        EXPECT_EQ(native::str_argument(params.argument(0), value), nullptr);
        EXPECT_EQ(take_error(), by_name);
        _PyArg_BadArgument("g", "argument 2", "str", value);
        std::string by_position = take_error();
        // argument() counts from zero while the message counts from one, so argument(1) must read
        // "argument 2".
        EXPECT_EQ(native::utf8_argument(native::PositionalParameters("g", 2, 2).argument(1), value), nullptr);
        EXPECT_EQ(take_error(), by_position);
    }
}

TEST(Converters, GiveTheTextOrTheRecord) {
    constexpr native::Parameters params{"f", 1, "name"};
    PyRef text = PyRef::steal(PyUnicode_FromString("caf\xc3\xa9"));
    EXPECT_STREQ(native::utf8_argument(params.argument(0), text.get()), "caf\xc3\xa9");
    // The explicit length keeps the null character; a call taking a C string would stop after "a".
    // Such a text must be refused, since a char pointer alone would show the caller just the part
    // before the null.
    PyRef with_nul = PyRef::steal(PyUnicode_FromStringAndSize("a\0b", 3));
    EXPECT_EQ(native::utf8_argument(params.argument(0), with_nul.get()), nullptr);
    EXPECT_EQ(take_error(), "ValueError: embedded null character");

    static constexpr native::InstanceOf<PyListObject> list_argument{&PyList_Type};
    PyRef list = PyRef::steal(PyList_New(0));
    PyListObject *as_list = list_argument(params.argument(0), list.get());
    // The converter returns the very object it was given under its record type, not a copy.
    EXPECT_EQ(reinterpret_cast<PyObject *>(as_list), list.get());
    EXPECT_EQ(list_argument(params.argument(0), text.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: f() argument 'name' must be list, not str");
    // The call inside decltype is not executed, so the null argument is harmless; what is checked
    // is the static result type, which spares callers a cast.
    static_assert(std::is_same_v<decltype(list_argument(params.argument(0), nullptr)), PyListObject *>);
}

}  // namespace
