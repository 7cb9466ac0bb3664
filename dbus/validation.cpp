// The syntax of object paths, member, interface, error and bus names, and
// libdbus's own check of signatures. These checks run before any name or
// signature reaches libdbus, which would abort the process on an invalid one.
#include "relaycore.h"

#include <array>
#include <cstring>

namespace relay {

namespace {

// The classes of the characters names are made of, one look-up per character
// (a name is checked each time a message is made or changed).
enum : unsigned char { kLetter = 1, kDigit = 2, kUnderscore = 4, kHyphen = 8 };

// Filled in at compile time. Entries not set here stay 0 and so belong to no class, which covers
// punctuation, control characters and every byte above 127; a name with non-ASCII UTF-8 text
// therefore fails at its first such byte.
constexpr std::array<unsigned char, 256> kCharClass = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[c] = classes[c - 'A' + 'a'] = kLetter;
    for (int c = '0'; c <= '9'; ++c)
        classes[c] = kDigit;
    classes['_'] = kUnderscore;
    classes['-'] = kHyphen;
    return classes;
}();

// classes is a mask of the accepted classes: with kLetter | kDigit (3), 'x' gives 1 & 3, which is
// true, and '-' gives 8 & 3, which is false. The cast matters where char is signed, since byte
// 0xC3 would otherwise index the table at -61.
bool in_class(char c, unsigned char classes) {
    return kCharClass[static_cast<unsigned char>(c)] & classes;
}
bool is_digit(char c) { return in_class(c, kDigit); }

// Always returns false, so a check can set the exception and fail in one statement. Formats
// without %c leave the extra argument c unread.
bool invalid(const char *format, const char *name, int c = 0) {
    PyErr_Format(PyExc_ValueError, format, name, c);
    return false;
}

}  // namespace

// An empty path fails the first test, because its first character is the terminator. The root "/"
// is accepted early, since the test for a trailing slash would refuse it.
bool check_object_path(const char *path) {
    if (path[0] != '/')
        return invalid("Invalid object path '%s': does not start with '/'", path);
    if (path[1] == '\0')
        return true;
    for (const char *p = path + 1; *p; ++p) {
        if (*p == '/') {
            // Looking back is within bounds because the loop starts at the second character. On
            // its first round p[-1] is the leading slash, so "//a" is caught here as well as
            // "/a//b".
            if (p[-1] == '/')
                return invalid("Invalid object path '%s': contains substring '//'", path);
        } else if (!in_class(*p, kLetter | kDigit | kUnderscore)) {
            return invalid("Invalid object path '%s': contains invalid character '%c'", path,
                           (unsigned char)*p);
        }
    }
    // The loop lets "/a/" through, as its last slash follows a letter, so the ending needs a test
    // of its own.
    if (path[strlen(path) - 1] == '/')
        return invalid("Invalid object path '%s': ends with '/' and is not just '/'", path);
    return true;
}

namespace {

// libdbus reports that it ran out of memory while checking a signature as an
// invalid signature whose message is its out-of-memory text, or, when even
// that error could not be made, as DBUS_ERROR_NO_MEMORY.
bool checked_signature(dbus_bool_t (*validate)(const char *, DBusError *), const char *text,
                       const char *invalid_message) {
    ErrorScope error;
    if (validate(text, error.get()))
        return true;
    // The message may be null, so it is tested before strcmp. Telling the two cases apart gives
    // the caller a MemoryError instead of blaming a signature that may be valid.
    if (dbus_error_has_name(error.get(), DBUS_ERROR_NO_MEMORY) ||
        (error->message && strcmp(error->message, "Out of memory") == 0))
        PyErr_NoMemory();
    else
        PyErr_SetString(PyExc_ValueError, invalid_message);
    return false;
}

}  // namespace

// Accepts any run of complete types, including none: "", "s" and "ia{sv}" all pass.
bool check_signature(const char *text, const char *invalid_message) {
    return checked_signature(dbus_signature_validate, text, invalid_message);
}

// Accepts exactly one complete type: "a{sv}" passes, while "" and "ii" fail.
bool check_single_signature(const char *text, const char *invalid_message) {
    return checked_signature(dbus_signature_validate_single, text, invalid_message);
}

// A member name is a single element, so unlike interface and bus names it may hold no dot; hyphens
// are refused too.
bool check_member_name(const char *name) {
    size_t len = strlen(name);
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid member name: may not be empty");
        return false;
    }
    if (len > 255)
        return invalid("Invalid member name '%s': too long (> 255 characters)", name);
    for (const char *p = name; *p; ++p) {
        // Digits are refused only in first place: "Get2" passes and "2Get" fails.
        if (is_digit(*p)) {
            if (p == name)
                return invalid("Invalid member name '%s': must not start with a digit", name);
        } else if (!in_class(*p, kLetter | kUnderscore)) {
            return invalid("Invalid member name '%s': contains invalid character '%c'", name,
                           (unsigned char)*p);
        }
    }
    return true;
}

// Serves both interface and error names, which share one syntax: at least two elements joined by
// dots, none of them empty or starting with a digit.
bool check_interface_name(const char *name) {
    size_t len = strlen(name);
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid interface or error name: may not be empty");
        return false;
    }
    if (len > 255)
        return invalid("Invalid interface or error name '%s': too long (> 255 characters)", name);
    bool dot_seen = false;
    char last = '\0';
    // last trails p by one character. It is updated in the loop header, so the continue for
    // letters does not skip it; in "a.1" the digit is reached with last == '.' and refused.
    for (const char *p = name; *p; last = *p++) {
        if (in_class(*p, kLetter | kUnderscore))
            continue;
        if (is_digit(*p)) {
            if (p == name)
                return invalid("Invalid interface or error name '%s': must not start with a digit",
                               name);
            if (last == '.')
                return invalid("Invalid interface or error name '%s': a digit may not follow '.'",
                               name);
        } else if (*p == '.') {
            // A leading dot needs its own test, because last is still '\0' there and the ".." test
            // would miss it.
            if (p == name)
                return invalid("Invalid interface or error name '%s': must not start with '.'",
                               name);
            if (last == '.')
                return invalid("Invalid interface or error name '%s': contains substring '..'",
                               name);
            dot_seen = true;
        } else {
            return invalid("Invalid interface or error name '%s': contains invalid character '%c'",
                           name, (unsigned char)*p);
        }
    }
    if (last == '.')
        return invalid("Invalid interface or error name '%s': must not end with '.'", name);
    if (!dot_seen)
        return invalid("Invalid interface or error name '%s': must contain '.'", name);
    return true;
}

// The leading ':' decides which rules apply, and the two flags say which kinds the caller accepts.
// With both flags false no name passes.
bool check_bus_name(const char *name, bool allow_unique, bool allow_well_known) {
    size_t len = strlen(name);
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid bus name: may not be empty");
        return false;
    }
    const bool unique = name[0] == ':';
    if (unique && !allow_unique)
        return invalid("Invalid well-known bus name '%s':only unique names may start with ':'",
                       name);
    if (!unique && !allow_well_known)
        return invalid("Invalid unique bus name '%s': unique names must start with ':'", name);
    if (len > 255)
        return invalid("Invalid bus name '%s': too long (> 255 characters)", name);
    const char *start = name;
    // The walk starts after the colon, so a second ':' further on is an invalid character. A lone
    // ":" is refused here.
    if (unique) {
        ++start;
        if (*start == '\0')
            return invalid("Invalid bus name '%s': must contain '.'", name);
    } else if (is_digit(name[0])) {
        return invalid("Invalid bus name '%s': must not start with a digit", name);
    }
    bool dot_seen = false;
    char last = '\0';
    for (const char *p = start; *p; last = *p++) {
        // Hyphens are allowed in bus names, though not in interface names: "org.my-app" passes
        // here and fails in check_interface_name.
        if (in_class(*p, kLetter | kUnderscore | kHyphen))
            continue;
        if (is_digit(*p)) {
            // In ":1.42" the 4 follows a dot and passes because the name is unique; "com.1x"
            // fails.
            if (!unique && last == '.')
                return invalid("Invalid bus name '%s': a digit may not follow '.' except in a "
                               "unique name starting with ':'",
                               name);
        } else if (*p == '.') {
            // Compared with start and not name, so that ":.1" is refused as well as ".a".
            if (p == start)
                return invalid("Invalid bus name '%s': must not start with '.'", name);
            if (last == '.')
                return invalid("Invalid bus name '%s': contains substring '..'", name);
            dot_seen = true;
        } else {
            return invalid("Invalid bus name '%s': contains invalid character '%c'", name,
                           (unsigned char)*p);
        }
    }
    if (last == '.')
        return invalid("Invalid bus name '%s': must not end with '.'", name);
    if (!dot_seen)
        return invalid("Invalid bus name '%s': must contain '.'", name);
    return true;
}

namespace {

// The check has already set the exception when it returns false, so null is enough here. The "s"
// format refuses a str with an embedded null character, so no text can hide behind a terminator
// that the check would stop at.
PyObject *validate_with(bool (*check)(const char *), PyObject *args, const char *format) {
    const char *text;
    if (!PyArg_ParseTuple(args, format, &text))
        return nullptr;
    if (!check(text))
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject *validate_interface_name(PyObject *, PyObject *args) {
    return validate_with(check_interface_name, args, "s:validate_interface_name");
}

PyObject *validate_member_name(PyObject *, PyObject *args) {
    return validate_with(check_member_name, args, "s:validate_member_name");
}

PyObject *validate_object_path(PyObject *, PyObject *args) {
    return validate_with(check_object_path, args, "s:validate_object_path");
}

// Parses its own arguments because it takes keywords and two flags, which validate_with has no way
// to pass on. Both flags default to true, so either kind of name is accepted unless the caller
// narrows it.
PyObject *validate_bus_name(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"name", "allow_unique", "allow_well_known", nullptr};
    const char *name;
    int allow_unique = 1, allow_well_known = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|ii:validate_bus_name",
                                     kwlist, &name, &allow_unique,
                                     &allow_well_known))
        return nullptr;
    if (!check_bus_name(name, allow_unique != 0, allow_well_known != 0))
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace relay
