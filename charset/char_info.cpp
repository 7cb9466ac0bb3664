// CharInfo: the per-character record every detector reads. ASCII characters
// are classified by fixed code-point ranges; every other character by the str
// predicates and the companion functions.
#include "md.h"

namespace sift {

// Classifies one character at a time into a reusable record. char_info_update stores the character
// and branches at code point 128: update_ascii works from fixed ranges, while update_other fills
// the basic classes, then the flags, then the script bits derived from them, and last punct and
// sym, which depend on printable. Two process-wide caches save repeated work: masks, tied to a
// version of md's globals, and known_classes, filled on demand. An update that fails midway leaves
// the remaining fields with the values of the previous character.
PyTypeObject *CharInfo_type = nullptr;

namespace {

using R = CharInfoObject;

// Records are reused, so a member added here also needs a value in init and on each path of
// update_ascii and update_other; otherwise it keeps what the last character left.
const FieldSpec fields[] = {
    SIFT_FIELD(R, character, Str), SIFT_FIELD(R, printable, Bool), SIFT_FIELD(R, alpha, Bool),
    SIFT_FIELD(R, upper, Bool), SIFT_FIELD(R, lower, Bool), SIFT_FIELD(R, space, Bool),
    SIFT_FIELD(R, digit, Bool), SIFT_FIELD(R, is_ascii, Bool), SIFT_FIELD(R, case_variable, Bool),
    SIFT_FIELD(R, flags, Int), SIFT_FIELD(R, accentuated, Bool), SIFT_FIELD(R, latin, Bool),
    SIFT_FIELD(R, is_cjk, Bool), SIFT_FIELD(R, is_arabic, Bool), SIFT_FIELD(R, is_glyph, Bool),
    SIFT_FIELD(R, punct, Bool), SIFT_FIELD(R, sym, Bool),
};
constexpr int kFieldCount = sizeof(fields) / sizeof(fields[0]);

int init(R *self) {
    // init can run again on a used record through __init__, so the character held until now is
    // released here.
    Py_XSETREF(self->character, Py_NewRef(names::lit_empty));
    self->printable = self->alpha = self->upper = self->lower = self->space = self->digit =
        self->is_ascii = self->case_variable = 0;
    self->flags.set_small(0);
    self->accentuated = self->latin = self->is_cjk = self->is_arabic = self->is_glyph =
        self->punct = self->sym = 0;
    return 0;
}

// Carries no data; only the address of its one instance is used, in the class spec.
struct InitTable {};
const InitTable vtable_marker{};

const ClassSpec spec = {"CharInfo", "glyphsift.md.CharInfo", fields, kFieldCount, sizeof(R),
                        &CharInfo_type, &vtable_marker, native::with_self<init>};

int fail_at(int line) {
    add_traceback(kMdSource, "update", line);
    return -1;
}

// The flag constants the script bits come from, as converted at one version
// of md's globals: while that version stands the globals hold the same int
// objects, so reading and converting them again would give the same masks.
// The letters of ASCII read only _LATIN, every other character all five.
struct FlagMasks {
    uint64_t latin_version = 0;  // 0: nothing kept
    uint64_t all_version = 0;
    // Meaningful only after a version has matched: latin goes with either version, the other four
    // with all_version alone.
    int64_t accentuated, latin, cjk, arabic, glyph;
};
FlagMasks masks;

// The value of an int as a mask, when it fits the inline form of a flags
// field (IntField::assign would keep it inline too).
bool inline_mask(PyObject *value, int64_t *out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is a valid mask unless an exception is pending. A value that does not fit is no error for
    // the caller: the exception is cleared and the mask is simply not kept.
    if (overflow || v == IntField::kUnset || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

// The classes update_other asks of a code point, from the interpreter's
// Unicode tables, which never change while it runs: kept per code point of the
// Basic Multilingual Plane once asked.
enum : uint8_t {
    kPrintable = 1,
    kAlpha = 2,
    kUpper = 4,
    kLower = 8,
    kSpace = 16,
    kDigit = 32,
    // Tells a code point that was asked and has no class, stored as 128, from one never asked,
    // stored as 0.
    kClassesKnown = 128,
};
// One byte per code point, zero at start. Code points from 0x10000 up are not kept and are looked
// up each time.
uint8_t known_classes[0x10000];

uint8_t unicode_classes(Py_UCS4 cp) {
    if (cp < 0x10000 && known_classes[cp])
        return known_classes[cp];
    // For U+00E9, a printable lowercase letter, this gives 128 + 1 + 2 + 8 = 139.
    uint8_t classes = kClassesKnown | (Py_UNICODE_ISPRINTABLE(cp) ? kPrintable : 0) |
                      (Py_UNICODE_ISALPHA(cp) ? kAlpha : 0) |
                      (Py_UNICODE_ISUPPER(cp) ? kUpper : 0) |
                      (Py_UNICODE_ISLOWER(cp) ? kLower : 0) |
                      (Py_UNICODE_ISSPACE(cp) ? kSpace : 0) |
                      (Py_UNICODE_ISDIGIT(cp) ? kDigit : 0);
    if (cp < 0x10000)
        known_classes[cp] = classes;
    return classes;
}

// A str method of the character, answered from the interpreter's Unicode
// tables for an exact str (whose methods cannot be replaced) and called by
// name for a subclass; the result must be a bool.
int str_predicate(PyObject *c, Py_UCS4 cp, PyObject *method, int line) {
    if (PyUnicode_CheckExact(c)) {
        if (method == names::isprintable)
            return Py_UNICODE_ISPRINTABLE(cp) ? 1 : 0;
        if (method == names::isalpha)
            return Py_UNICODE_ISALPHA(cp) ? 1 : 0;
        if (method == names::isupper)
            return Py_UNICODE_ISUPPER(cp) ? 1 : 0;
        // Any method other than the three above is answered as islower, so callers may pass only
        // these four names.
        return Py_UNICODE_ISLOWER(cp) ? 1 : 0;
    }
    int r = bool_result(PyObject_CallMethodNoArgs(c, method));
    return r < 0 ? fail_at(line) : r;
}

// Where update reads the companion functions of md's globals.
struct {
    GlobalSite flags, punctuation, symbol;
} sites;

// A companion predicate of md's globals called with the character; it must
// return a bool.
int companion_predicate(GlobalSite &site, PyObject *name, PyObject *c, int line) {
    int r = global_predicate(site, md_globals, name, c);
    return r < 0 ? fail_at(line) : r;
}

int classify_punct_sym(R *self, PyObject *c, int punct_line, int sym_line) {
    // Callers must have set printable for the new character first. An unprintable one gets both
    // bits cleared without calling either companion.
    if (!self->printable) {
        self->punct = self->sym = 0;
        return 0;
    }
    int punct = companion_predicate(sites.punctuation, names::is_punctuation, c, punct_line);
    if (punct < 0)
        return -1;
    self->punct = (char)punct;
    int sym = companion_predicate(sites.symbol, names::is_symbol, c, sym_line);
    if (sym < 0)
        return -1;
    self->sym = (char)sym;
    return 0;
}

int update_ascii(R *self, PyObject *c, Py_UCS4 cp) {
    self->is_ascii = 1;
    self->accentuated = self->is_cjk = self->is_arabic = self->is_glyph = 0;
    bool upper = cp >= 'A' && cp <= 'Z', lower = cp >= 'a' && cp <= 'z';
    // Exactly one of upper and lower holds for an ASCII letter, so case_variable is 1 and the
    // remaining classes are known without calling anything.
    if (upper || lower) {
        self->printable = self->alpha = self->case_variable = 1;
        self->upper = upper;
        self->lower = lower;
        self->space = self->digit = self->punct = self->sym = 0;
        uint64_t version = globals_version();
        // Version 0 means there is no version to rely on, so the constant is then read anew and
        // not kept.
        if (version && masks.latin_version == version) {
            self->flags.set_small(masks.latin);
        } else {
            PyObject *latin = int_global(names::_LATIN);
            if (!latin || !self->flags.assign(latin))
                return fail_at(upper ? 120 : 133);
            // Kept only when the value fits in 64 bits. Otherwise each letter goes on reading the
            // global, which still gives correct flags.
            if (version && inline_mask(latin, &masks.latin))
                masks.latin_version = version;
        }
        self->latin = 1;
        return 0;
    }
    // From here on the character is not a letter, so its flags are 0 and no script constant has to
    // be read.
    self->alpha = self->upper = self->lower = self->case_variable = self->latin = 0;
    self->flags.set_small(0);
    if (cp >= '0' && cp <= '9') {
        self->printable = self->digit = 1;
        self->space = self->punct = self->sym = 0;
        return 0;
    }
    // Codes 9 to 13 are the tab and line controls. Of this group only the blank itself is
    // printable: a tab ends with space 1 and printable 0.
    if (cp == ' ' || (cp >= 9 && cp <= 13)) {
        self->printable = cp == ' ';
        self->space = 1;
        self->digit = self->punct = self->sym = 0;
        return 0;
    }
    self->space = self->digit = 0;
    // What remains is marks such as '!' and the other control codes. '!' is printable, so both
    // companions are asked; code 0 is not and gets punct and sym 0.
    int printable = str_predicate(c, cp, names::isprintable, 165);
    if (printable < 0)
        return -1;
    self->printable = (char)printable;
    return classify_punct_sym(self, c, 174, 175);
}

// accentuated, latin, is_cjk, is_arabic and is_glyph from the flags, each
// constant read from md's globals in that order.
int derive_script_bits(R *self) {
    // Read before the constants, so that if the globals change during the loop the masks are
    // stored under the older version and will not match later.
    uint64_t version = globals_version();
    // The shortcut also needs inline flags; a big value has to go through the object arithmetic in
    // bits_overlap.
    if (version && masks.all_version == version && !self->flags.big) {
        int64_t bits = self->flags.small;
        self->accentuated = (bits & masks.accentuated) != 0;
        self->latin = (bits & masks.latin) != 0;
        self->is_cjk = (bits & masks.cjk) != 0;
        self->is_arabic = (bits & masks.arabic) != 0;
        self->is_glyph = (bits & masks.glyph) != 0;
        return 0;
    }
    struct {
        PyObject *name;
        char R::*member;
        int64_t FlagMasks::*mask;
        int line;
    } const derived[] = {{names::_ACCENTUATED, &R::accentuated, &FlagMasks::accentuated, 194},
                         {names::_LATIN, &R::latin, &FlagMasks::latin, 195},
                         {names::_CJK, &R::is_cjk, &FlagMasks::cjk, 196},
                         {names::_ARABIC, &R::is_arabic, &FlagMasks::arabic, 197},
                         {names::_GLYPH_MASK, &R::is_glyph, &FlagMasks::glyph, 198}};
    // Filled apart from masks and copied over only once all five have been read and fit, so the
    // shared copy never mixes constants of two versions.
    FlagMasks fresh;
    bool all_inline = version != 0;
    for (const auto &d : derived) {
        PyObject *mask = int_global(d.name);
        int v = mask ? bits_overlap(self->flags, mask) : -1;
        if (v < 0)
            return fail_at(d.line);
        self->*d.member = (char)v;
        // Once one constant does not fit, later ones are no longer converted, but their script
        // bits are still derived; only the caching is given up.
        all_inline = all_inline && inline_mask(mask, &(fresh.*d.mask));
    }
    if (all_inline) {
        // Renews the Latin version as well, which spares the next ASCII letter its own read of
        // _LATIN.
        fresh.latin_version = fresh.all_version = version;
        masks = fresh;
    }
    return 0;
}

int update_other(R *self, PyObject *c, Py_UCS4 cp) {
    self->is_ascii = 0;
    // Looked up even for a str subclass, because space and digit come from these tables in both
    // cases; only the four predicates below honour overridden methods.
    uint8_t classes = unicode_classes(cp);
    if (PyUnicode_CheckExact(c)) {
        // An exact str's methods cannot be replaced: the Unicode tables answer.
        self->printable = (classes & kPrintable) != 0;
        self->alpha = (classes & kAlpha) != 0;
        self->upper = (classes & kUpper) != 0;
        self->lower = (classes & kLower) != 0;
    } else {
        struct {
            PyObject *method;
            char R::*member;
            int line;
        } const predicates[] = {{names::isprintable, &R::printable, 179},
                                {names::isalpha, &R::alpha, 180},
                                {names::isupper, &R::upper, 181},
                                {names::islower, &R::lower, 182}};
        for (const auto &p : predicates) {
            int v = str_predicate(c, cp, p.method, p.line);
            if (v < 0)
                return -1;
            self->*p.member = (char)v;
        }
    }
    self->space = (classes & kSpace) != 0;
    self->digit = (classes & kDigit) != 0;
    // True when exactly one of the two holds: U+00E9 is lower only and gives 1, while a CJK
    // ideograph is neither and gives 0.
    self->case_variable = self->lower != self->upper;
    // Only letters are passed to _character_flags. Anything else gets 0, which makes each script
    // bit below come out as 0.
    if (self->alpha) {
        PyObject *fn = global(sites.flags, md_globals, names::_character_flags);
        if (!fn)
            return fail_at(190);
        PyRef bits = PyRef::steal(call_fast(fn, c));
        if (!bits)
            return fail_at(190);
        if (!PyLong_Check(bits.get())) {
            type_mismatch("int", bits.get());
            return fail_at(190);
        }
        if (!self->flags.assign(bits.get()))
            return fail_at(190);
    } else {
        self->flags.set_small(0);
    }
    // Has to follow the flags assignment, since it reads nothing else of the character.
    if (derive_script_bits(self) < 0)
        return -1;
    return classify_punct_sym(self, c, 202, 203);
}

using Class = NativeClass<spec>;

PyObject *init_entry(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                     PyObject *kwnames) {
    static constexpr auto params = parameters("__init__", 0);
    if (!params.check(nargs, kwnames))
        return nullptr;
    // Takes the same two steps as char_info_new, so calling __init__ on a used record returns it
    // to the empty state.
    native::with_self<init>(self);
    reinterpret_cast<NativeObject *>(self)->complete = true;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    native::onearg<Class::setup>("__internal_quern_setup"),
    native::noargs<quern_getstate>("__getstate__"),
    native::onearg<quern_setstate>("__setstate__"),
    // The interpreter-level init slot outranks this entry in the class dict.
    native::fastcall_keywords<init_entry>("__init__", "__init__($self)\n--\n\n"),
    native::fastcall_keywords<char_info_update_entry>("update", "update($self, character)\n--\n\n"),
    native::end_of_methods,
};

// The extra element stays zeroed and ends the table, which create_char_info fills before it hands
// it to the type.
PyGetSetDef getsets[kFieldCount + 1];

}  // namespace

PyObject *int_global(PyObject *name) {
    PyObject *value = global(md_globals, name);
    if (value && !PyLong_Check(value)) {
        type_mismatch("int", value);
        return nullptr;
    }
    return value;
}

// Gives 1, 0, or -1 with an exception set. Flags 6 and mask 4 share a bit and give 1; flags 6 and
// mask 1 give 0.
int bits_overlap(const IntField &bits, PyObject *mask) {
    if (!bits.big) {
        int overflow = 0;
        long long m = PyLong_AsLongLongAndOverflow(mask, &overflow);
        if (!overflow && !(m == -1 && PyErr_Occurred()))
            return (bits.small & m) != 0;
        // A mask beyond 64 bits is not a failure: the state is cleared and the test is repeated
        // with Python ints, which have no size limit.
        PyErr_Clear();
    }
    PyRef value = PyRef::steal(bits.to_object());
    PyRef both = PyRef::steal(value ? PyNumber_And(value.get(), mask) : nullptr);
    return both ? PyObject_IsTrue(both.get()) : -1;
}

int char_info_update(PyObject *self_, PyObject *c) {
    R *self = reinterpret_cast<R *>(self_);
    // The character is stored before anything can fail.
    Py_XSETREF(self->character, Py_NewRef(c));
    if (!ensure_complete(self_, spec))
        return fail_at(103);
    // The length macro does not check its argument, so c must already be known to be a str;
    // char_info_update_entry tests this before it calls.
    Py_ssize_t length = PyUnicode_GET_LENGTH(c);
    // Both an empty string and a longer one end here, with the text already stored in the record
    // but the classes not updated.
    if (length != 1) {
        PyErr_Format(PyExc_TypeError,
                     "ord() expected a character, but a string of length %zd found", length);
        return fail_at(103);
    }
    Py_UCS4 cp = PyUnicode_READ_CHAR(c, 0);
    return cp < 128 ? update_ascii(self, c, cp) : update_other(self, c, cp);
}

PyObject *char_info_update_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
    static constexpr auto params = parameters("update", 1, "character");
    PyObject *a[1];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    // The type test on self is exact, so an instance of a subclass is refused as well.
    if (Py_TYPE(self) != CharInfo_type || !PyUnicode_Check(a[0])) {
        if (Py_TYPE(self) != CharInfo_type)
            type_mismatch("glyphsift.md.CharInfo", self);
        else
            type_mismatch("str", a[0]);
        add_traceback(kMdSource, "update", 97);
        return nullptr;
    }
    if (char_info_update(self, a[0]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *char_info_new() {
    if (!CharInfo_type) {
        PyErr_SetString(PyExc_RuntimeError, "glyphsift.md is not initialised");
        return nullptr;
    }
    // Until release, the record is owned here, so an early return frees it. The caller receives
    // the only reference.
    PyRef self = PyRef::steal(native_alloc(spec, CharInfo_type));
    if (!self)
        return nullptr;
    native::with_self<init>(self.get());
    reinterpret_cast<NativeObject *>(self.get())->complete = true;
    return self.release();
}

int create_char_info(PyObject *globals) {
    // The accessors must be filled first, because the next call builds the type from this table.
    fill_getsets(spec, getsets);
    return Class::create(globals, methods, getsets, "CharInfo()\n--\n\n", nullptr, true);
}

}  // namespace sift
