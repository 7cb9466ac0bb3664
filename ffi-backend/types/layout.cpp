// Struct and union types: declaration, the field descriptor and the layout
// engine that places fields and bit fields as the C compilers do.
#include "types/types.h"

#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ligo {

using native::PyRef;

// ---- the field descriptor ----

namespace {

// A field's type can lead back to its struct (`struct node *next`): the
// collector must see that reference, or every such struct lives forever.
void cfield_dealloc(CFieldObj *cf) {
    PyObject_GC_UnTrack(cf);
    Py_DECREF(as_object(cf->fld_type));
    PyObject_GC_Del(cf);
}

int cfield_traverse(CFieldObj *cf, visitproc visit, void *arg) {
    Py_VISIT(as_object(cf->fld_type));
    return 0;
}

PyObject *cf_type(CFieldObj *cf) { return Py_NewRef(as_object(cf->fld_type)); }
PyObject *cf_offset(CFieldObj *cf) { return PyLong_FromSsize_t(cf->fld_offset); }
PyObject *cf_bitshift(CFieldObj *cf) { return PyLong_FromLong(cf->fld_bitshift); }
PyObject *cf_bitsize(CFieldObj *cf) { return PyLong_FromLong(cf->fld_bitsize); }
PyObject *cf_flags(CFieldObj *cf) { return PyLong_FromLong(cf->fld_flags); }

PyGetSetDef cfield_getsets[] = {
    native::read_only<cf_type>("type"),
    native::read_only<cf_offset>("offset"),
    native::read_only<cf_bitshift>("bitshift"),
    native::read_only<cf_bitsize>("bitsize"),
    native::read_only<cf_flags>("flags"),
    native::end_of_getset,
};

}  // namespace

PyTypeObject CField_Type = native::static_type({
    .tp_name = "_ligo_backend.CField",
    .tp_basicsize = sizeof(CFieldObj),
    .tp_dealloc = native::with_self<cfield_dealloc>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<cfield_traverse>,
    .tp_getset = cfield_getsets,
    .tp_free = PyObject_GC_Del,
});

// ---- the layout engine ----

namespace {

// Makes a CField owned by the dict; the returned pointer is borrowed.
CFieldObj *add_field(PyObject *interned_dict, PyObject *name, CTypeDescrObject *ftype,
                     Py_ssize_t offset, int bitshift, int bitsize, uint8_t flags) {
    CFieldObj *cf = PyObject_GC_New(CFieldObj, &CField_Type);
    if (!cf)
        return nullptr;
    cf->fld_type = as_ctype(Py_NewRef(as_object(ftype)));
    cf->fld_offset = offset;
    cf->fld_bitshift = static_cast<short>(bitshift);
    cf->fld_bitsize = static_cast<short>(bitsize);
    cf->fld_flags = flags;
    cf->fld_next = nullptr;
    PyObject_GC_Track(cf);
    PyRef field = PyRef::steal(as_object(cf));
    PyObject *interned = Py_NewRef(name);
    PyUnicode_InternInPlace(&interned);
    PyRef key = PyRef::steal(interned);
    Py_ssize_t before = PyDict_Size(interned_dict);
    if (PyDict_SetItem(interned_dict, key.get(), field.get()) < 0)
        return nullptr;
    if (PyDict_Size(interned_dict) != before + 1) {
        PyErr_Format(PyExc_KeyError, "duplicate field name '%U'", key.get());
        return nullptr;
    }
    return cf;  // the dict holds it
}

}  // namespace

void position_error(CTypeDescrObject *ct, const char *lead, const char *fname, Py_ssize_t cdef,
                    Py_ssize_t compiler) {
    PyErr_Format(ffi_error,
                 "%s: %s%s%s (cdef says %zd, but C compiler says %zd). fix it or use \"...;\" as "
                 "the last field in the cdef for %s to make it flexible",
                 ct->ct_name, lead, fname ? fname : "", fname ? "'" : "", cdef, compiler,
                 ct->ct_name);
}

namespace {

// Byte arithmetic of a layout, false where the result would not fit a
// Py_ssize_t. Alignments are powers of two.
bool add_bytes(Py_ssize_t a, Py_ssize_t b, Py_ssize_t *out) { return !__builtin_add_overflow(a, b, out); }

bool align_bytes(Py_ssize_t v, Py_ssize_t align, Py_ssize_t *out) {
    if (__builtin_add_overflow(v, align - 1, out))
        return false;
    *out &= ~(align - 1);
    return true;
}

// What the sflags and pack arguments ask for.
struct Rules {
    bool msvc;        // MSVC bit-field rules (gcc's ms_struct)
    bool arm;         // every field raises the struct's alignment
    bool big_endian;  // bit positions count from a unit's most significant end
    bool packed;      // __attribute__((packed)): fields aligned to 1 byte
    Py_ssize_t pack;  // #pragma pack(pack): fields aligned to at most pack; 0 for none
    bool check_positions;

    // Packed either way: gcc moves no bit field to a unit of its own then.
    bool packing() const { return packed || pack > 0; }
    // The alignment packing leaves a field whose type has `natural`.
    Py_ssize_t limit(Py_ssize_t natural) const {
        if (packed)
            return 1;
        return pack > 0 ? std::min(natural, pack) : natural;
    }

    static Rules from(int sflags, int pack) {
        bool packed = (sflags & SL_PACKED) != 0;
        return {(sflags & SL_MSVC_BITFIELDS) != 0, (sflags & SL_ARM_BITFIELDS) != 0,
                (sflags & SL_BIG_ENDIAN) != 0,     packed,
                packed ? 0 : pack,                 (sflags & SL_CHECK_POSITIONS) != 0};
    }
};

// One item of the field list, parsed.
struct FieldItem {
    PyObject *name = nullptr;  // borrowed from the item
    CTypeDescrObject *type = nullptr;
    int bitsize = -1;          // -1: not a bit field
    Py_ssize_t offset = -1;    // -1: not given
    const char *cname = nullptr;  // UTF-8 of name, for messages
    bool named = false;
    Py_ssize_t natural = 1;    // the alignment of its type
    Py_ssize_t align = 1;      // the same, limited by packing
};

int parse_field_item(PyObject *item, FieldItem *f) {
    if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError, "list item must be a tuple, not %.200s", Py_TYPE(item)->tp_name);
        return -1;
    }
    PyObject *ftype;
    if (!PyArg_ParseTuple(item, "O!O!|in:list item", &PyUnicode_Type, &f->name, &CTypeDescr_Type,
                          &ftype, &f->bitsize, &f->offset))
        return -1;
    f->type = as_ctype(ftype);
    f->cname = PyUnicode_AsUTF8(f->name);
    if (!f->cname)
        return -1;
    f->named = PyUnicode_GET_LENGTH(f->name) > 0;
    if ((f->type->ct_flags & (CT_STRUCT | CT_UNION)) && f->type->ct_fields_pending &&
        force_lazy_struct(f->type) < 0)
        return -1;
    return 0;
}

// Where a field went: its storage unit's offset and its first bit in it.
struct Placed {
    Py_ssize_t unit = 0;
    int shift = 0;
};

// The state of one layout, one field after the other; on failure nothing of
// it reaches the struct.
class Layout {
public:
    Layout(CTypeDescrObject *ct, Rules rules, PyRef fields)
        : ct_(ct), rules_(rules), fields_(std::move(fields)), is_union_((ct->ct_flags & CT_UNION) != 0) {}

    int place(FieldItem &f, Py_ssize_t index, bool last);
    int finish(Py_ssize_t totalsize, Py_ssize_t totalalignment, bool has_fields);

private:
    int check_size(const FieldItem &f, bool last);
    void raise_alignment(Py_ssize_t align) { alignment_ = std::max(alignment_, align); }
    bool rounded_position(Py_ssize_t *out) const { return add_bytes(byte_, bit_ != 0 ? 1 : 0, out); }
    int overflow();
    int link(CFieldObj *cf);

    int place_plain(const FieldItem &f, uint8_t flags);
    int place_anonymous_member(const FieldItem &f, uint8_t flags);
    int place_bit_field(const FieldItem &f, uint8_t flags);
    int gcc_bit_field(const FieldItem &f, Placed *at);
    int msvc_bit_field(const FieldItem &f, Placed *at);
    void union_bit_field(const FieldItem &f);

    CTypeDescrObject *ct_;
    Rules rules_;
    PyRef fields_;  // the fields dict, name -> CField
    bool is_union_;
    Py_ssize_t byte_ = 0;  // the position: bytes and bits 0 to 7
    int bit_ = 0;
    Py_ssize_t maxbyte_ = 0;
    Py_ssize_t alignment_ = 1;
    // MSVC: the size of the unit the last bit field opened (0: none open)
    // and its bits still free.
    Py_ssize_t unit_size_ = 0;
    Py_ssize_t unit_free_ = 0;
    CFieldObj *first_ = nullptr;
    CFieldObj **link_ = &first_;
};

int Layout::overflow() {
    PyErr_Format(PyExc_OverflowError, "size of '%s' would overflow a Py_ssize_t", ct_->ct_name);
    return -1;
}

int Layout::link(CFieldObj *cf) {
    if (!cf)
        return -1;
    *link_ = cf;
    link_ = &cf->fld_next;
    return 0;
}

// A field of unknown size is an open array, at the end or at a given offset.
int Layout::check_size(const FieldItem &f, bool last) {
    CTypeDescrObject *ftype = f.type;
    if (ftype->ct_bytesize < 0) {
        if ((ftype->ct_flags & CT_ARRAY_TYPE) && f.bitsize < 0 && (last || f.offset != -1)) {
            ct_->ct_layout_flags |= CT_LAYOUT_VAR_ARRAY;
            return 0;
        }
        PyErr_Format(PyExc_TypeError, "field '%s.%s' has ctype '%s' of unknown size", ct_->ct_name,
                     f.cname, ftype->ct_name);
        return -1;
    }
    if (ftype->ct_layout_flags & CT_LAYOUT_VAR_ARRAY)
        ct_->ct_layout_flags |= CT_LAYOUT_VAR_ARRAY;
    return 0;
}

int Layout::place(FieldItem &f, Py_ssize_t index, bool last) {
    if (check_size(f, last) < 0)
        return -1;
    if (is_union_) {
        // Every member starts afresh at the union's start.
        byte_ = 0;
        bit_ = 0;
        unit_size_ = 0;
    }
    f.natural = ctype_alignment(f.type);
    if (f.natural < 0)
        return -1;
    f.align = rules_.limit(f.natural);
    // An unnamed bit field leaves the alignment to gcc, a `:0` to MSVC's
    // rules (which have their own case for it).
    bool msvc = rules_.msvc;
    if (rules_.arm || f.bitsize < 0 || (msvc && f.bitsize != 0) || (!msvc && f.named))
        raise_alignment(f.align);
    uint8_t flags = (is_union_ && index > 0) ? CF_SKIP_IN_LIST_INIT : 0;
    int r = f.bitsize < 0 ? place_plain(f, flags) : place_bit_field(f, flags);
    if (r < 0)
        return -1;
    Py_ssize_t end;
    if (!rounded_position(&end))
        return overflow();
    maxbyte_ = std::max(maxbyte_, end);
    return 0;
}

int Layout::place_plain(const FieldItem &f, uint8_t flags) {
    CTypeDescrObject *ftype = f.type;
    Py_ssize_t rounded, natural_offset;
    if (!rounded_position(&rounded) || !align_bytes(rounded, f.natural, &natural_offset) ||
        !align_bytes(rounded, f.align, &byte_))
        return overflow();
    bit_ = 0;
    if (natural_offset != byte_)
        ct_->ct_layout_flags |= CT_LAYOUT_PACKED;
    if (f.offset >= 0) {
        if (f.offset != byte_) {
            if (rules_.check_positions) {
                position_error(ct_, "wrong offset for field '", f.cname, byte_, f.offset);
                return -1;
            }
            ct_->ct_layout_flags |= CT_LAYOUT_FIXED;
        }
        byte_ = f.offset;
    }
    if (!f.named && (ftype->ct_flags & (CT_STRUCT | CT_UNION))) {
        if (place_anonymous_member(f, flags) < 0)
            return -1;
    } else {
        int bitshift = BITSHIFT_PLAIN;
        if ((ftype->ct_flags & CT_ARRAY_TYPE) && ftype->ct_count_or_align <= 0)
            bitshift = BITSHIFT_EMPTY_ARRAY;
        if (link(add_field(fields_.get(), f.name, ftype, byte_, bitshift, -1, flags)) < 0)
            return -1;
    }
    if (ftype->ct_bytesize > 0 && !add_bytes(byte_, ftype->ct_bytesize, &byte_))
        return overflow();
    unit_size_ = 0;
    return 0;
}

// An anonymous struct or union member: its fields become ours, in place.
int Layout::place_anonymous_member(const FieldItem &f, uint8_t flags) {
    if (force_lazy_struct(f.type) < 0)
        return -1;
    // The member's dict holds its fields in the order of its chain.
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(f.type->ct_stuff, &pos, &name, &value)) {
        auto *cf = reinterpret_cast<CFieldObj *>(value);
        Py_ssize_t offset;
        if (!add_bytes(cf->fld_offset, byte_, &offset))
            return overflow();
        if (link(add_field(fields_.get(), name, cf->fld_type, offset, cf->fld_bitshift, cf->fld_bitsize,
                           cf->fld_flags | flags)) < 0)
            return -1;
    }
    ct_->ct_layout_flags |= CT_LAYOUT_FIXED;
    return 0;
}

int Layout::place_bit_field(const FieldItem &f, uint8_t flags) {
    CTypeDescrObject *ftype = f.type;
    const char *sname = ct_->ct_name;
    if (f.offset >= 0) {
        PyErr_Format(PyExc_TypeError, "field '%s.%s' is a bitfield, but a fixed offset is specified",
                     sname, f.cname);
        return -1;
    }
    if (!(ftype->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE))) {
        PyErr_Format(PyExc_TypeError, "field '%s.%s' declared as '%s' cannot be a bit field", sname,
                     f.cname, ftype->ct_name);
        return -1;
    }
    Py_ssize_t size = ftype->ct_bytesize;
    if (f.bitsize > 8 * size) {
        PyErr_Format(PyExc_TypeError,
                     "bit field '%s.%s' is declared '%s:%d', which exceeds the width of the type", sname,
                     f.cname, ftype->ct_name, f.bitsize);
        return -1;
    }
    if (f.bitsize == 0 && f.named) {
        PyErr_Format(PyExc_TypeError, "field '%s.%s' is declared with :0", sname, f.cname);
        return -1;
    }
    Placed at;
    if (is_union_)
        union_bit_field(f);
    else if ((rules_.msvc ? msvc_bit_field(f, &at) : gcc_bit_field(f, &at)) < 0)
        return -1;
    if (f.bitsize == 0 || !f.named)
        return 0;
    int shift = at.shift;
    if (rules_.big_endian)
        shift = static_cast<int>(8 * size) - f.bitsize - shift;
    return link(add_field(fields_.get(), f.name, ftype, at.unit, shift, f.bitsize, flags));
}

// gcc's rules. Unpacked, a bit field that would cross a boundary of its
// type's alignment starts at the next one. Packed, by the attribute or by a
// pack limit, it goes on at the next bit whatever it crosses; then it is held
// in the unit that starts at its first byte when the aligned unit holding its
// first bit is too short for it, and a named field that would reach beyond
// that one too is refused. A `:0` aligns the next field to its type, packed
// or not.
int Layout::gcc_bit_field(const FieldItem &f, Placed *at) {
    Py_ssize_t size = f.type->ct_bytesize;
    if (f.bitsize == 0) {
        Py_ssize_t rounded;
        if (!rounded_position(&rounded) || !align_bytes(rounded, f.natural, &byte_))
            return overflow();
        bit_ = 0;
        return 0;
    }
    Py_ssize_t unit = byte_ & ~(f.align - 1);
    Py_ssize_t used = (byte_ - unit) * 8 + bit_;
    if (used + f.bitsize > 8 * size) {
        if (!rules_.packing()) {
            if (!add_bytes(unit, f.align, &unit))
                return overflow();
            byte_ = unit;
            bit_ = 0;
            used = 0;
        } else {
            unit = byte_;
            used = bit_;
            // An unnamed one has no unit to be held in: it only takes its bits.
            if (used + f.bitsize > 8 * size && f.named) {
                PyErr_Format(PyExc_NotImplementedError,
                             "with 'packed', gcc would compile field '%s.%s' to reuse some bits in "
                             "the previous field",
                             ct_->ct_name, f.cname);
                return -1;
            }
        }
    }
    at->unit = unit;
    at->shift = static_cast<int>(used);
    bit_ += f.bitsize;
    if (!add_bytes(byte_, bit_ / 8, &byte_))
        return overflow();
    bit_ %= 8;
    return 0;
}

// MSVC's rules, as gcc's ms_struct lays them out. A bit field shares the unit
// the previous one opened when that unit has its type's size and room left;
// otherwise it opens an aligned unit of its own, whose whole width it takes.
// A `:0` closes the unit a bit field just opened: it aligns what follows when
// its type's size differs from the unit's, and raises the struct's alignment
// to its type's, which a pack limit caps and the packed attribute does not.
// Anywhere else a `:0` does nothing.
int Layout::msvc_bit_field(const FieldItem &f, Placed *at) {
    Py_ssize_t size = f.type->ct_bytesize;
    if (f.bitsize == 0) {
        if (unit_size_ != 0) {
            raise_alignment(rules_.pack > 0 ? std::min(f.natural, rules_.pack) : f.natural);
            if (unit_size_ != size && !align_bytes(byte_, f.align, &byte_))
                return overflow();
        }
        unit_size_ = 0;
        return 0;
    }
    if (unit_size_ == size && unit_free_ >= f.bitsize) {
        at->unit = byte_ - size;
        at->shift = static_cast<int>(8 * size - unit_free_);
    } else {
        Py_ssize_t rounded, start;
        if (!rounded_position(&rounded) || !align_bytes(rounded, f.align, &start) ||
            !add_bytes(start, size, &byte_))
            return overflow();
        bit_ = 0;
        at->unit = start;
        at->shift = 0;
        unit_size_ = size;
        unit_free_ = 8 * size;
    }
    unit_free_ -= f.bitsize;
    return 0;
}

// In a union a bit field starts at the union's start, whatever the rules,
// and takes only the bytes its bits need.
void Layout::union_bit_field(const FieldItem &f) {
    byte_ = f.bitsize / 8;
    bit_ = f.bitsize % 8;
}

int Layout::finish(Py_ssize_t totalsize, Py_ssize_t totalalignment, bool has_fields) {
    const char *sname = ct_->ct_name;
    *link_ = nullptr;
    Py_ssize_t natural_size;
    if (!align_bytes(maxbyte_, alignment_, &natural_size))
        return overflow();
    if (natural_size == 0)
        natural_size = 1;
    if (totalsize < 0) {
        totalsize = natural_size;
    } else {
        if (totalsize != natural_size) {
            if (rules_.check_positions) {
                position_error(ct_, "wrong total size", nullptr, natural_size, totalsize);
                return -1;
            }
            ct_->ct_layout_flags |= CT_LAYOUT_FIXED;
        }
        if (has_fields && totalsize < maxbyte_) {
            PyErr_Format(PyExc_TypeError, "%s cannot be of size %zd: there are fields at least up to %zd",
                         sname, totalsize, maxbyte_);
            return -1;
        }
    }
    if (totalalignment < 0) {
        totalalignment = alignment_;
    } else if (totalalignment != alignment_) {
        if (rules_.check_positions) {
            position_error(ct_, "wrong total alignment", nullptr, alignment_, totalalignment);
            return -1;
        }
        ct_->ct_layout_flags |= CT_LAYOUT_FIXED;
    }
    // A bit field is read and written through the bytes that hold its bits
    // as this machine orders them. Big-endian bit numbering on a little-endian
    // machine can put those bytes past the end of a packed struct: refuse a
    // layout whose accesses would leave the struct.
    for (CFieldObj *cf = first_; cf; cf = cf->fld_next) {
        if (cf->fld_bitshift < 0 || cf->fld_bitsize <= 0)
            continue;
        Py_ssize_t end = cf->fld_offset + (cf->fld_bitshift + cf->fld_bitsize + 7) / 8;
        if (end > totalsize) {
            PyErr_Format(PyExc_NotImplementedError,
                         "%s: a bit field would be stored past the struct's %zd bytes with this "
                         "bit order on this machine",
                         sname, totalsize);
            return -1;
        }
    }
    // Whatever takes the alignment later (nesting, arrays, alignof) relies
    // on a power of two.
    if (!is_power_of_two(totalalignment)) {
        PyErr_Format(PyExc_ValueError, "%s cannot have an alignment of %zd: it must be a power of two",
                     sname, totalalignment);
        return -1;
    }
    ct_->ct_bytesize = totalsize;
    ct_->ct_count_or_align = totalalignment;
    ct_->ct_stuff = fields_.release();
    ct_->ct_ffi_info = first_;
    ct_->ct_not_completed = 0;
    return 0;
}

}  // namespace

// Lays out `ct` from `fields`; on failure returns -1 with nothing stored.
int layout_struct(CTypeDescrObject *ct, PyObject *fields, Py_ssize_t totalsize,
                  Py_ssize_t totalalignment, int sflags, int pack) {
    ct->ct_layout_flags &= ~(CT_LAYOUT_FIXED | CT_LAYOUT_PACKED);
    // The items as they are now: a field name's hash or comparison may run
    // code that changes the caller's list.
    PyRef items = PyRef::steal(PyList_AsTuple(fields));
    PyRef dict = PyRef::steal(PyDict_New());
    if (!items || !dict)
        return -1;
    Layout layout(ct, Rules::from(sflags, pack), std::move(dict));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        FieldItem f;
        if (parse_field_item(PyTuple_GET_ITEM(items.get(), i), &f) < 0 || layout.place(f, i, i == n - 1) < 0)
            return -1;
    }
    return layout.finish(totalsize, totalalignment, n > 0);
}

PyObject *new_struct_or_union_type(const char *name, uint32_t flag) {
    CTypeDescrObject *ct = ctypedescr_new_named(name);
    if (!ct)
        return nullptr;
    ct->ct_flags = flag;
    if (flag == CT_STRUCT && (strcmp(name, "struct _IO_FILE") == 0 || strcmp(name, "FILE") == 0))
        ct->ct_flags |= CT_FILE_STRUCT;
    ct->ct_bytesize = -1;
    ct->ct_count_or_align = -1;
    ct->ct_not_completed = 1;
    return as_object(ct);
}

PyObject *b_new_struct_type(PyObject *, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:new_struct_type", &name))
        return nullptr;
    return new_struct_or_union_type(name, CT_STRUCT);
}

PyObject *b_new_union_type(PyObject *, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:new_union_type", &name))
        return nullptr;
    return new_struct_or_union_type(name, CT_UNION);
}

PyObject *b_complete_struct_or_union(PyObject *, PyObject *args) {
    PyObject *ctob, *fields, *ignored = nullptr;
    Py_ssize_t totalsize = -1;
    int totalalignment = -1, sflags = 0, pack = 0;
    if (!PyArg_ParseTuple(args, "O!O!|Oniii:complete_struct_or_union", &CTypeDescr_Type, &ctob,
                          &PyList_Type, &fields, &ignored, &totalsize, &totalalignment, &sflags, &pack))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    // A refusal leaves the type exactly as it was: it may be a completed
    // type that other code already relies on. A type being laid out (its
    // field names may run Python code) is refused the same way.
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION)) || !ct->ct_not_completed || ct->ct_in_progress)
        return PyErr_Format(PyExc_TypeError, "first arg must be a non-initialized struct or union ctype");
    if (pack != 0 && !is_power_of_two(pack))
        return PyErr_Format(PyExc_ValueError, "pack must be a power of two, not %d", pack);
    ct->ct_in_progress = 1;
    int r = layout_struct(ct, fields, totalsize, totalalignment, sflags, pack);
    ct->ct_in_progress = 0;
    if (r < 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace ligo
