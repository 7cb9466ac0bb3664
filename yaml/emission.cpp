// Event emission: the package's event objects as libyaml events, libyaml's
// emitter errors as exceptions, and the string fields both need.
#include <climits>
#include <initializer_list>
#include <memory>
#include <utility>

#include "args.h"
#include "emitter.h"
#include "event_fields.h"
#include "module.h"
#include "names.h"
#include "native/errors.h"
#include "native/pyref.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

namespace {

// Reads an attribute and converts it as a string field; None gives no field
// unless `required`.
bool attribute_field(PyObject *obj, PyObject *attr, const char *what, bool required,
                     StringField *out) {
    // For an optional None the field is left as the caller declared it, without data. A required
    // None goes on to the conversion and fails there as a TypeError such as "value must be a
    // string". A false result leaves an exception set.
    PyRef value = PyRef::steal(PyObject_GetAttr(obj, attr));
    if (!value) return false;
    if (value.get() == Py_None && !required) return true;
    return convert_string_field(value.get(), what, out);
}

// `out` is an int and not a bool because a truth test can itself fail, which shows as a negative
// number.
bool attribute_truth(PyObject *obj, PyObject *attr, int *out) {
    PyRef value = PyRef::steal(PyObject_GetAttr(obj, attr));
    if (!value) return false;
    *out = truth(value.get());
    return *out >= 0;
}

// Goes through general item access, so a list or another subscriptable object works as well as a
// tuple. A missing item leaves the exception raised by the look-up.
bool item_as_int(PyObject *obj, long index, int *out) {
    PyRef key = PyRef::steal(PyLong_FromLong(index));
    if (!key) return false;
    PyRef item = PyRef::steal(PyObject_GetItem(obj, key.get()));
    return item && to_c_int(item.get(), out);
}

// Reads version, tags and explicit in that order, stopping at the first that raises.
// version_directive is left unset when the version is falsy, so its address is passed on only if
// has_version says it was filled.
bool document_start_event(PyObject *event_object, yaml_event_t *event) {
    PyRef version = PyRef::steal(PyObject_GetAttr(event_object, names::version));
    if (!version) return false;
    yaml_version_directive_t version_directive;
    bool has_version = false;
    if (!read_optional_version(version.get(), &version_directive, &has_version)) return false;
    PyRef tags = PyRef::steal(PyObject_GetAttr(event_object, names::tags));
    if (!tags) return false;
    // An allocation failure here throws a C++ exception, which travels up to the guarded() call in
    // CEmitter_emit. The object must outlive the initialiser below, since the directive pairs
    // point into strings it keeps alive.
    auto directives = std::make_unique<TagDirectives>();
    if (!fill_optional_tags(tags.get(), directives.get())) return false;
    int explicit_ = 0;
    if (!attribute_truth(event_object, names::explicit_, &explicit_)) return false;
    // libyaml asks whether the start is implicit, the opposite of the attribute, so explicit=True
    // is passed as 0.
    return init_document_start_event(event, has_version ? &version_directive : nullptr,
                                     *directives, explicit_ ? 0 : 1);
}

// Anchor and tag may be None, but the value may not. The length check has to pass before
// init_scalar_event, which casts the size to int.
bool scalar_event(PyObject *event_object, yaml_event_t *event) {
    StringField anchor, tag, value;
    if (!attribute_field(event_object, names::anchor, "anchor", false, &anchor) ||
        !attribute_field(event_object, names::tag, "tag", false, &tag) ||
        !attribute_field(event_object, names::value, "value", true, &value) ||
        !check_scalar_length(value))
        return false;
    PyRef implicit = PyRef::steal(PyObject_GetAttr(event_object, names::implicit));
    if (!implicit) return false;
    int plain_implicit = 0, quoted_implicit = 0;
    // `implicit` is a pair: item 0 applies to the plain style and item 1 to the quoted styles.
    // None counts as 0 for both.
    if (implicit.get() != Py_None && (!item_as_int(implicit.get(), 0, &plain_implicit) ||
                                      !item_as_int(implicit.get(), 1, &quoted_implicit)))
        return false;
    PyRef style_obj = PyRef::steal(PyObject_GetAttr(event_object, names::style));
    if (!style_obj) return false;
    bool error = false;
    yaml_scalar_style_t style = scalar_style_of(style_obj.get(), &error);
    // The flag is tested first because the style returned with an error is only a filler.
    return !error &&
           init_scalar_event(event, anchor, tag, value, plain_implicit, quoted_implicit, style);
}

// Here implicit is a single truth value, not a pair as for scalars. A falsy flow_style gives the
// block style.
bool collection_start_event(PyObject *event_object, yaml_event_t *event, bool sequence) {
    StringField anchor, tag;
    if (!attribute_field(event_object, names::anchor, "anchor", false, &anchor) ||
        !attribute_field(event_object, names::tag, "tag", false, &tag))
        return false;
    int implicit = 0, flow = 0;
    if (!attribute_truth(event_object, names::implicit, &implicit) ||
        !attribute_truth(event_object, names::flow_style, &flow))
        return false;
    return init_collection_start_event(event, sequence, anchor, tag, implicit, flow);
}

// Picks the event type by identity of the object's class with the package's event classes, then
// fills `event` for that type. An instance of a subclass matches none of them and ends in the
// TypeError below. False means an exception is set and there is no event to emit.
bool convert_event(CEmitterObject *self, PyObject *event_object, yaml_event_t *event) {
    PyRef cls = PyRef::steal(PyObject_GetAttr(event_object, names::dunder_class));
    if (!cls) return false;
    const std::pair<PyObject *, yaml_event_type_t> kinds[] = {
        {names::StreamStartEvent, YAML_STREAM_START_EVENT},
        {names::StreamEndEvent, YAML_STREAM_END_EVENT},
        {names::DocumentStartEvent, YAML_DOCUMENT_START_EVENT},
        {names::DocumentEndEvent, YAML_DOCUMENT_END_EVENT},
        {names::AliasEvent, YAML_ALIAS_EVENT},
        {names::ScalarEvent, YAML_SCALAR_EVENT},
        {names::SequenceStartEvent, YAML_SEQUENCE_START_EVENT},
        {names::MappingStartEvent, YAML_MAPPING_START_EVENT},
        {names::SequenceEndEvent, YAML_SEQUENCE_END_EVENT},
        {names::MappingEndEvent, YAML_MAPPING_END_EVENT}};
    yaml_event_type_t kind = YAML_NO_EVENT;
    // The classes are looked up again for every event and the search ends at the first match, so
    // the position in the table decides the cost: a ScalarEvent takes six look-ups and a
    // MappingEndEvent ten.
    for (const auto &[name, type] : kinds) {
        PyRef candidate = PyRef::steal(lookup_global(name));
        if (!candidate) return false;
        if (candidate.get() == cls.get()) {
            kind = type;
            break;
        }
    }
    switch (kind) {
    case YAML_STREAM_START_EVENT: {
        PyRef encoding_obj = PyRef::steal(PyObject_GetAttr(event_object, names::encoding));
        if (!encoding_obj) return false;
        bool error = false;
        yaml_encoding_t encoding = encoding_of(encoding_obj.get(), &error);
        if (error) return false;
        // None asks for text output, and the flag stays set on the emitter afterwards. While it is
        // set the encoding is forced to UTF-8, even if the event names a UTF-16 one. The encoding
        // is converted first so that a failed comparison leaves the flag as it was.
        if (encoding_obj.get() == Py_None) self->text_output = 1;
        if (self->text_output) encoding = YAML_UTF8_ENCODING;
        yaml_stream_start_event_initialize(event, encoding);
        return true;
    }
    case YAML_STREAM_END_EVENT: yaml_stream_end_event_initialize(event); return true;
    case YAML_DOCUMENT_START_EVENT: return document_start_event(event_object, event);
    case YAML_DOCUMENT_END_EVENT: {
        int explicit_ = 0;
        if (!attribute_truth(event_object, names::explicit_, &explicit_)) return false;
        // Inverted as for the document start: libyaml takes "implicit", the event has "explicit".
        yaml_document_end_event_initialize(event, explicit_ ? 0 : 1);
        return true;
    }
    case YAML_ALIAS_EVENT: {
        StringField anchor;
        return attribute_field(event_object, names::anchor, "anchor", true, &anchor) &&
               init_alias_event(event, anchor);
    }
    case YAML_SCALAR_EVENT: return scalar_event(event_object, event);
    case YAML_SEQUENCE_START_EVENT: return collection_start_event(event_object, event, true);
    case YAML_MAPPING_START_EVENT: return collection_start_event(event_object, event, false);
    case YAML_SEQUENCE_END_EVENT: yaml_sequence_end_event_initialize(event); return true;
    case YAML_MAPPING_END_EVENT: yaml_mapping_end_event_initialize(event); return true;
    case YAML_NO_EVENT: break;  // not one of the package's event classes
    }
    // Formats with Python's % operator, which calls the object's own string conversion. If that
    // raises, its exception stays in place of the TypeError.
    PyRef format = PyRef::steal(PyUnicode_FromString("invalid event %s"));
    if (!format) return false;
    PyRef message = PyRef::steal(PyNumber_Remainder(format.get(), event_object));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return false;
}

}  // namespace

// Accepts exact str and bytes only, so instances of subclasses are refused. Nothing is copied:
// `out` points into the object's own buffer. On failure no owner has been set and the field must
// not be used.
bool convert_string_field(PyObject *obj, const char *what, StringField *out) {
    if (PyUnicode_CheckExact(obj)) {
        // The size counts UTF-8 bytes, not characters, so "é" gives 2. A str with a lone surrogate
        // has no UTF-8 form and fails here with an exception.
        const char *data = PyUnicode_AsUTF8AndSize(obj, &out->size);
        if (!data) return false;
        out->data = data;
        out->from_bytes = false;
    } else if (PyBytes_CheckExact(obj)) {
        out->data = PyBytes_AS_STRING(obj);
        out->size = PyBytes_GET_SIZE(obj);
        // Bytes are taken unchecked. The mark lets explains_failure find out later whether they
        // were the reason libyaml refused the field.
        out->from_bytes = true;
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be a string", what);
        return false;
    }
    // This reference keeps the buffer alive after the caller has dropped its own, for example when
    // attribute_field returns.
    out->owner = PyRef::borrow(obj);
    return true;
}

namespace {

// libyaml's initialisers fail for invalid UTF-8 as well as for memory, and
// only a bytes field can carry invalid UTF-8. True when `field` accounts for
// the failure, with the exception set.
bool explains_failure(const StringField &field, const char *what) {
    if (!field.data || !field.from_bytes) return false;
    PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(field.data, field.size, "strict"));
    // Bytes that decode cleanly can't be the cause, so the caller goes on to its next field.
    if (decoded) return false;
    // Decoding failed for another reason, such as memory. That exception is already set and stands
    // as the report.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return true;
    // The decode error gives way to an EmitterError that names the field: a tag of b"\xff" reports
    // "tag is not valid UTF-8".
    PyErr_Clear();
    PyRef text = PyRef::steal(PyUnicode_FromFormat("%s is not valid UTF-8", what));
    if (!text) return true;
    PyObject *args[] = {text.get()};
    raise_global(names::EmitterError, args, 1);
    return true;
}

// Blames the first field in the list that has invalid UTF-8, so with a bad anchor and a bad value
// the anchor is named. If no field explains the failure, memory is the cause that remains.
void report_initializer_failure(
    std::initializer_list<std::pair<const StringField *, const char *>> fields) {
    for (const auto &[field, what] : fields)
        if (explains_failure(*field, what)) return;
    PyErr_NoMemory();
}

// Goes through the directives in the order they were read, each handle before its prefix.
void report_tag_failure(const TagDirectives &directives) {
    for (Py_ssize_t i = 0; i < directives.count; i++)
        if (explains_failure(directives.handles[i], "tag handle") ||
            explains_failure(directives.prefixes[i], "tag prefix"))
            return;
    PyErr_NoMemory();
}

// Reads `tags` as a mapping from handle to prefix, by iterating its keys and fetching each item.
// {"!a!": "x", "!b!": "y"} gives two pairs and a count of 2. Entries past the count may be half
// filled after a failure and are not to be read.
bool fill_tag_directives(PyObject *tags, TagDirectives *out) {
    Py_ssize_t length = PyObject_Length(tags);
    if (length < 0) return false;
    if (length > max_tag_directives) {
        PyErr_SetString(PyExc_ValueError, "too many tags");
        return false;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(tags));
    if (!iterator) return false;
    out->count = 0;
    for (;;) {
        PyRef handle = PyRef::steal(PyIter_Next(iterator.get()));
        // PyIter_Next returns null both at the end and on an error; only the exception state tells
        // them apart.
        if (!handle) {
            if (PyErr_Occurred()) return false;
            break;
        }
        // The reported length may have lied: the array holds no more than this.
        if (out->count == max_tag_directives) {
            PyErr_SetString(PyExc_ValueError, "too many tags");
            return false;
        }
        PyRef prefix = PyRef::steal(PyObject_GetItem(tags, handle.get()));
        if (!prefix) return false;
        Py_ssize_t i = out->count;
        if (!convert_string_field(handle.get(), "tag handle", &out->handles[i]) ||
            !convert_string_field(prefix.get(), "tag prefix", &out->prefixes[i]))
            return false;
        // The pairs borrow their pointers from handles[i] and prefixes[i], which own the strings.
        // The cast is needed because libyaml's struct has non-const members, though its
        // initialiser just copies from them.
        out->pairs[i].handle = const_cast<yaml_char_t *>(out->handles[i].chars());
        out->pairs[i].prefix = const_cast<yaml_char_t *>(out->prefixes[i].chars());
        // Counted only once both strings and both pointers are in place, so everything below the
        // count is a complete directive.
        out->count = i + 1;
    }
    return true;
}

}  // namespace

// A falsy version, such as None or an empty tuple, succeeds with `present` false and `out`
// untouched. (1, 2) gives major 1 and minor 2. `present` is set before the items are read, so it
// means something only when the function returns true.
bool read_optional_version(PyObject *version, yaml_version_directive_t *out, bool *present) {
    int given = truth(version);
    if (given < 0) return false;
    *present = given;
    return !given || (item_as_int(version, 0, &out->major) && item_as_int(version, 1, &out->minor));
}

// Falsy tags succeed and leave `out` as the caller made it, so None and {} are treated alike.
bool fill_optional_tags(PyObject *tags, TagDirectives *out) {
    int given = truth(tags);
    return given >= 0 && (!given || fill_tag_directives(tags, out));
}

// A size of exactly INT_MAX passes and one more byte raises OverflowError, where the later cast to
// int would change the number.
bool check_scalar_length(const StringField &value) {
    // libyaml takes a scalar's length as an int.
    if (value.size <= INT_MAX) return true;
    PyErr_SetString(PyExc_OverflowError, "scalar value is too long to emit");
    return false;
}

bool init_document_start_event(yaml_event_t *event, yaml_version_directive_t *version,
                               TagDirectives &tags, int implicit) {
    // libyaml takes the directives as a range whose end is one past the last pair, so two tags run
    // from pairs to pairs + 2. Without tags both pointers are null.
    yaml_tag_directive_t *start = tags.count ? tags.pairs : nullptr;
    yaml_tag_directive_t *end = tags.count ? tags.pairs + tags.count : nullptr;
    if (yaml_document_start_event_initialize(event, version, start, end, implicit)) return true;
    report_tag_failure(tags);
    return false;
}

// libyaml copies the strings into the event, so the fields may go away once this returns. Since
// its result doesn't say why it failed, the cause is worked out from the fields.
bool init_scalar_event(yaml_event_t *event, const StringField &anchor, const StringField &tag,
                       const StringField &value, int plain_implicit, int quoted_implicit,
                       yaml_scalar_style_t style) {
    if (yaml_scalar_event_initialize(event, anchor.chars(), tag.chars(), value.chars(),
                                     (int)value.size, plain_implicit, quoted_implicit, style))
        return true;
    report_initializer_failure({{&anchor, "anchor"}, {&tag, "tag"}, {&value, "value"}});
    return false;
}

bool init_collection_start_event(yaml_event_t *event, bool sequence, const StringField &anchor,
                                 const StringField &tag, int implicit, bool flow) {
    int done = sequence
                   ? yaml_sequence_start_event_initialize(
                         event, anchor.chars(), tag.chars(), implicit,
                         flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)
                   : yaml_mapping_start_event_initialize(
                         event, anchor.chars(), tag.chars(), implicit,
                         flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    if (done) return true;
    report_initializer_failure({{&anchor, "anchor"}, {&tag, "tag"}});
    return false;
}

bool init_alias_event(yaml_event_t *event, const StringField &anchor) {
    if (yaml_alias_event_initialize(event, anchor.chars())) return true;
    report_initializer_failure({{&anchor, "anchor"}});
    return false;
}

// A style that matches none of the four means plain and is no error. `error` is set only when a
// comparison raises, and is left alone otherwise, so callers start it at false.
yaml_scalar_style_t scalar_style_of(PyObject *style, bool *error) {
    const std::pair<PyObject *, yaml_scalar_style_t> styles[] = {
        {texts::style_single, YAML_SINGLE_QUOTED_SCALAR_STYLE},
        {texts::style_double, YAML_DOUBLE_QUOTED_SCALAR_STYLE},
        {texts::style_literal, YAML_LITERAL_SCALAR_STYLE},
        {texts::style_folded, YAML_FOLDED_SCALAR_STYLE}};
    if (style == Py_None) return YAML_PLAIN_SCALAR_STYLE;
    // An exact str can be compared by its single character without running Python code. Any other
    // object goes through == below, which may run code of its class and may raise.
    if (PyUnicode_CheckExact(style)) {
        // An exact str equals one of these exactly when it is that one character.
        if (PyUnicode_GET_LENGTH(style) != 1) return YAML_PLAIN_SCALAR_STYLE;
        for (const auto &[text, code] : styles)
            if (PyUnicode_READ_CHAR(style, 0) == PyUnicode_READ_CHAR(text, 0)) return code;
        return YAML_PLAIN_SCALAR_STYLE;
    }
    for (const auto &[text, code] : styles) {
        int equal = PyObject_RichCompareBool(style, text, Py_EQ);
        if (equal < 0) {
            *error = true;
            return YAML_ANY_SCALAR_STYLE;
        }
        if (equal) return code;
    }
    return YAML_PLAIN_SCALAR_STYLE;
}

// Only the two UTF-16 names are told apart. None, "utf-8" and any other value that equals neither
// give UTF-8 without an error.
yaml_encoding_t encoding_of(PyObject *encoding, bool *error) {
    if (encoding == Py_None) return YAML_UTF8_ENCODING;
    const std::pair<PyObject *, yaml_encoding_t> encodings[] = {
        {texts::utf_16_le, YAML_UTF16LE_ENCODING}, {texts::utf_16_be, YAML_UTF16BE_ENCODING}};
    for (const auto &[text, code] : encodings) {
        int equal = PyObject_RichCompareBool(encoding, text, Py_EQ);
        if (equal < 0) {
            *error = true;
            return YAML_UTF8_ENCODING;
        }
        if (equal) return code;
    }
    return YAML_UTF8_ENCODING;
}

// Returns the exception to raise and doesn't raise it; emit_event does that. For a memory error
// the result is the MemoryError class itself, not an instance. A null result means an exception is
// already set, which includes a call made when the emitter has no error to report.
PyObject *emitter_error(CEmitterObject *self) {
    PyObject *result = nullptr;
    if (self->emitter.error == YAML_MEMORY_ERROR) {
        result = Py_NewRef(PyExc_MemoryError);
    } else if (self->emitter.error == YAML_EMITTER_ERROR) {
        const char *problem = self->emitter.problem ? self->emitter.problem : "";
        PyRef text = PyRef::steal(PyUnicode_FromString(problem));
        PyObject *args[] = {text.get()};
        if (text) result = call_global(names::EmitterError, args, 1);
    } else {
        PyErr_SetString(PyExc_ValueError, "no emitter error");
    }
    if (!result) add_traceback("CEmitter._emitter_error");
    return result;
}

// On 1 `event` is initialised and is to be handed on to emit_event; on 0 an exception is set and
// `event` must not be read.
int object_to_event(CEmitterObject *self, PyObject *event_object, yaml_event_t *event) {
    if (convert_event(self, event_object, event)) return 1;
    add_traceback("CEmitter._object_to_event");
    return 0;
}

// yaml_emitter_emit takes over the event whether it succeeds or fails, so it isn't deleted here
// and must not be used again.
bool emit_event(CEmitterObject *self, yaml_event_t *event) {
    int done = yaml_emitter_emit(&self->emitter, event);
    // A Python exception set while libyaml was running comes first, even if libyaml reports
    // success: it says more than libyaml's own error, which would otherwise replace it.
    if (PyErr_Occurred()) return false;
    if (!done) {
        PyRef error = PyRef::steal(self->ops->emitter_error(self));
        if (error) raise_object(error.get());
        return false;
    }
    return true;
}

PyObject *CEmitter_emit(CEmitterObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    // The name needs its yamlbind:: prefix, since the variable being declared hides the function
    // inside its own initialiser.
    static constexpr auto parameters = yamlbind::parameters("emit", 1, "event_object");
    PyObject *event_object[1];
    bool done = false;
    if (parameters.parse(args, nargs, kwnames, event_object)) {
        EmitterUse use(self);
        // Left uninitialised on purpose: the && below reaches emit_event only after
        // object_to_event has filled it.
        yaml_event_t event;
        // guarded() reports a C++ exception as -1, so the body answers 1 or 0.
        done = use && native::guarded([&]() -> int {
            return self->ops->object_to_event(self, event_object[0], &event) && emit_event(self, &event);
        }) == 1;
    }
    if (done) Py_RETURN_NONE;
    add_traceback("CEmitter.emit");
    return nullptr;
}

}  // namespace yamlbind
