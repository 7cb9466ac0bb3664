// Struct and union types: declaration, the field descriptor and the layout
// engine that places fields and bit fields as the C compilers do.
#include "backend.h"

#include "native/pyref.h"

#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// The field holds one reference of its own, on its type. fld_next is borrowed, since each field in
// a chain is kept alive by the dict add_field put it in, so releasing it here would drop a
// reference nobody took.
void cfield_dealloc(PyObject *self) {
    auto *cf = reinterpret_cast<CFieldObj *>(self);
    Py_DECREF(as_object(cf->fld_type));
    PyObject_Free(self);
}

PyObject *cf_type(PyObject *self, void *) {
    return Py_NewRef(as_object(reinterpret_cast<CFieldObj *>(self)->fld_type));
}
PyObject *cf_offset(PyObject *self, void *) {
    return PyLong_FromSsize_t(reinterpret_cast<CFieldObj *>(self)->fld_offset);
}
// For a member that is not a bit field this returns the marker layout_struct stored,
// BITSHIFT_PLAIN or BITSHIFT_EMPTY_ARRAY, so a caller has to rule those out before using it as a
// shift.
PyObject *cf_bitshift(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<CFieldObj *>(self)->fld_bitshift);
}
// The width in bits, or -1 for a member that is not a bit field.
PyObject *cf_bitsize(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<CFieldObj *>(self)->fld_bitsize);
}
PyObject *cf_flags(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<CFieldObj *>(self)->fld_flags);
}

// Each setter slot is null, so Python code can read these attributes but not assign them; the
// all-null entry ends the table.
PyGetSetDef cfield_getsets[] = {
    {"type", cf_type, nullptr, nullptr, nullptr},
    {"offset", cf_offset, nullptr, nullptr, nullptr},
    {"bitshift", cf_bitshift, nullptr, nullptr, nullptr},
    {"bitsize", cf_bitsize, nullptr, nullptr, nullptr},
    {"flags", cf_flags, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Makes a CField owned by the dict; the returned pointer is borrowed.
CFieldObj *add_field(PyObject *interned_dict, PyObject *name, CTypeDescrObject *ftype,
                     Py_ssize_t offset, int bitshift, int bitsize, uint8_t flags) {
    CFieldObj *cf = PyObject_New(CFieldObj, &CField_Type);
    if (!cf)
        return nullptr;
    // From here the PyRef owns the new object, so each failing return below frees it. The
    // deallocator drops fld_type, which is why that member is filled in before anything that can
    // fail.
    PyRef field = PyRef::steal(as_object(cf));
    cf->fld_type = as_ctype(Py_NewRef(as_object(ftype)));
    cf->fld_offset = offset;
    cf->fld_bitshift = static_cast<short>(bitshift);
    cf->fld_bitsize = static_cast<short>(bitsize);
    cf->fld_flags = flags;
    cf->fld_next = nullptr;
    // Interning may swap the pointer for another string object and release the one passed in. It
    // therefore works on a reference of our own, and the PyRef takes over the result afterwards.
    PyObject *interned = Py_NewRef(name);
    PyUnicode_InternInPlace(&interned);
    PyRef key = PyRef::steal(interned);
    // Storing under an existing key replaces the value without growing the dict, so a size that
    // did not rise by one reveals a duplicate. This also catches a clash between an outer field
    // and one lifted out of an anonymous member.
    Py_ssize_t before = PyDict_Size(interned_dict);
    if (PyDict_SetItem(interned_dict, key.get(), field.get()) < 0)
        return nullptr;
    if (PyDict_Size(interned_dict) != before + 1) {
        PyErr_Format(PyExc_KeyError, "duplicate field name '%U'", key.get());
        return nullptr;
    }
    return cf;  // the dict holds it
}

// Rounds v up to a multiple of align, which must be a power of two for the mask to work:
// align_up(5, 4) is 8 & ~3 = 8, and align_up(8, 4) stays 8.
Py_ssize_t align_up(Py_ssize_t v, Py_ssize_t align) { return (v + align - 1) & ~(align - 1); }

// Sets the Python error and leaves returning -1 to the caller. For a field, lead ends with an
// opening quote and the closing one is added here; a null fname leaves out both the name and that
// quote. cdef is the value computed from the declaration, compiler the one passed in.
void position_error(CTypeDescrObject *ct, const char *lead, const char *fname, Py_ssize_t cdef,
                    Py_ssize_t compiler) {
    PyErr_Format(ffi_error,
                 "%s: %s%s%s (cdef says %zd, but C compiler says %zd). fix it or use \"...;\" as "
                 "the last field in the cdef for %s to make it flexible",
                 ct->ct_name, lead, fname ? fname : "", fname ? "'" : "", cdef, compiler,
                 ct->ct_name);
}

// One list item after unpacking. A bitsize of -1 means not a bit field and an offset of -1 means
// none was given; both are optional in the tuple. The object pointers are borrowed from that
// tuple.
struct FieldItem {
    PyObject *name;
    CTypeDescrObject *type;
    int bitsize;
    Py_ssize_t offset;
    const char *cname;  // UTF-8 of name, for messages
};

// Lays out `ct` from `fields`; on failure returns -1 with nothing stored.
int layout_struct(CTypeDescrObject *ct, PyObject *fields, Py_ssize_t totalsize,
                  Py_ssize_t totalalignment, int sflags, int pack) {
    // Callers may leave the bit field scheme and the byte order unset; the defaults are the x86
    // scheme and little endian.
    if (!(sflags & (SL_MSVC_BITFIELDS | SL_ARM_BITFIELDS | SL_X86_BITFIELDS)))
        sflags |= SL_X86_BITFIELDS;
    if (!(sflags & (SL_BIG_ENDIAN | SL_LITTLE_ENDIAN)))
        sflags |= SL_LITTLE_ENDIAN;
    // Upper bound on a field's alignment, large enough by default to have no effect. SL_PACKED
    // lowers it to 1 and wins over pack; a positive pack sets the bound itself and also turns on
    // SL_PACKED, which the bit field code tests later.
    Py_ssize_t pack_limit = Py_ssize_t(1) << 30;
    if (sflags & SL_PACKED) {
        pack_limit = 1;
    } else if (pack > 0) {
        pack_limit = pack;
        sflags |= SL_PACKED;
    }
    const bool msvc = (sflags & SL_MSVC_BITFIELDS) != 0;
    const bool is_union = (ct->ct_flags & CT_UNION) != 0;

    ct->ct_layout_flags &= ~(CT_LAYOUT_FIXED | CT_LAYOUT_PACKED);
    PyRef fields_dict = PyRef::steal(PyDict_New());
    if (!fields_dict)
        return -1;
    PyObject *interned = fields_dict.get();
    Py_ssize_t nb_fields = PyList_GET_SIZE(fields);
    // byteoffset and bitoffset form the running position, bitoffset counting the bits used in the
    // byte at byteoffset. maxbyte is the furthest end reached so far. The two prev_unit values
    // describe the open storage unit and matter just to the MSVC scheme.
    Py_ssize_t byteoffset = 0, maxbyte = 0, alignment = 1;
    int bitoffset = 0;
    Py_ssize_t prev_unit_size = 0, prev_unit_free = 0;
    CFieldObj *first = nullptr;
    // link points at the slot the next field goes into, first the head and then the fld_next of
    // the last field added, so the chain keeps declaration order without a special case for the
    // first field.
    CFieldObj **link = &first;
    const char *sname = ct->ct_name;

    for (Py_ssize_t i = 0; i < nb_fields; i++) {
        PyObject *item = PyList_GET_ITEM(fields, i);
        FieldItem f{nullptr, nullptr, -1, -1, nullptr};
        if (!PyTuple_Check(item)) {
            PyErr_Format(PyExc_TypeError, "list item must be a tuple, not %.200s",
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        {
            PyObject *ftype_ob;
            if (!PyArg_ParseTuple(item, "O!O!|in:list item", &PyUnicode_Type, &f.name,
                                  &CTypeDescr_Type, &ftype_ob, &f.bitsize, &f.offset))
                return -1;
            f.type = as_ctype(ftype_ob);
        }
        f.cname = PyUnicode_AsUTF8(f.name);
        if (!f.cname)
            return -1;
        {
            CTypeDescrObject *ftype = f.type;
            // A nested struct or union whose fields are still pending has to be completed first,
            // because its size, alignment and field chain are read below.
            if ((ftype->ct_flags & (CT_STRUCT | CT_UNION)) &&
                ftype->ct_fields_pending) {
                if (force_lazy_struct(ftype) < 0)
                    return -1;
            }
            // A negative size is accepted for an open array that comes last or has an explicit
            // offset, since nothing else needs its end. Other types of unknown size are refused,
            // including a struct containing itself by value: its size is still -1 during its own
            // layout.
            if (ftype->ct_bytesize < 0) {
                if ((ftype->ct_flags & CT_ARRAY_TYPE) && f.bitsize < 0 &&
                    (i == nb_fields - 1 || f.offset != -1)) {
                    ct->ct_layout_flags |= CT_LAYOUT_VAR_ARRAY;
                } else {
                    PyErr_Format(PyExc_TypeError, "field '%s.%s' has ctype '%s' of unknown size",
                                 sname, f.cname, ftype->ct_name);
                    return -1;
                }
            } else if (ftype->ct_layout_flags & CT_LAYOUT_VAR_ARRAY) {
                ct->ct_layout_flags |= CT_LAYOUT_VAR_ARRAY;
            }
            if (is_union)
                byteoffset = bitoffset = 0;

            Py_ssize_t falign_natural = ctype_alignment(ftype);
            if (falign_natural < 0)
                return -1;
            // Packing can lower the alignment but not raise it: with pack 4, a natural alignment
            // of 8 becomes 4 and one of 2 stays 2.
            Py_ssize_t falign = falign_natural < pack_limit ? falign_natural : pack_limit;
            bool named = PyUnicode_GET_LENGTH(f.name) > 0;

            // Decides whether this field raises the alignment of the whole type. Plain members do,
            // and so does everything in the ARM scheme. Otherwise a bit field counts under MSVC if
            // its width is not zero, and in the x86 scheme if it has a name, so there an unnamed
            // int of 5 bits leaves the alignment alone.
            if ((sflags & SL_ARM_BITFIELDS) || f.bitsize < 0 || (msvc && f.bitsize != 0) ||
                (!msvc && named)) {
                if (falign > alignment)
                    alignment = falign;
            }
            // Members of a union overlap, so those after the first are marked to be passed over
            // when initializing from a list.
            uint8_t fflags = (is_union && i > 0) ? CF_SKIP_IN_LIST_INIT : 0;

            if (f.bitsize < 0) {
                int bs = BITSHIFT_PLAIN;
                if ((ftype->ct_flags & CT_ARRAY_TYPE) && ftype->ct_count_or_align <= 0)
                    bs = BITSHIFT_EMPTY_ARRAY;
                // A plain member cannot start inside a byte: after a 3-bit field at offset 0, the
                // position moves to byte 1 before alignment is applied.
                if (bitoffset != 0) {
                    byteoffset += 1;
                    bitoffset = 0;
                }
                // Both positions are computed to learn whether packing changed anything. After one
                // char with pack 1, an int would naturally go to 4 but lands at 1, so the type is
                // flagged as packed.
                Py_ssize_t natural = align_up(byteoffset, falign_natural);
                byteoffset = align_up(byteoffset, falign);
                if (natural != byteoffset)
                    ct->ct_layout_flags |= CT_LAYOUT_PACKED;
                if (f.offset >= 0) {
                    // A given offset replaces the computed one. If they differ, SL_CHECK_POSITIONS
                    // turns that into an error; without it the type is marked as having a fixed
                    // layout.
                    if (f.offset != byteoffset) {
                        if (sflags & SL_CHECK_POSITIONS) {
                            position_error(ct, "wrong offset for field '", f.cname, byteoffset,
                                           f.offset);
                            return -1;
                        }
                        ct->ct_layout_flags |= CT_LAYOUT_FIXED;
                    }
                    byteoffset = f.offset;
                }
                if (!named && (ftype->ct_flags & (CT_STRUCT | CT_UNION))) {
                    // An anonymous member: its fields become ours, in place.
                    if (force_lazy_struct(ftype) < 0)
                        return -1;
                    // Walking the chain rather than the dict keeps the inner declaration order.
                    // Each inner field is copied with its offset moved by the position of the
                    // anonymous member, while its bit shift and width stay as they are, being
                    // relative to the field's own unit.
                    for (auto *cf = static_cast<CFieldObj *>(ftype->ct_ffi_info); cf; cf = cf->fld_next) {
                        PyObject *key, *value;
                        Py_ssize_t pos = 0;
                        PyObject *subname = nullptr;
                        // A field object does not store its name, so the name is found by
                        // searching the inner dict for the entry holding this very object.
                        while (PyDict_Next(ftype->ct_stuff, &pos, &key, &value)) {
                            if (value == as_object(cf)) {
                                subname = key;
                                break;
                            }
                        }
                        if (!subname)
                            Py_FatalError("_ligo_backend: get_field_name()");
                        CFieldObj *nf = add_field(interned, subname, cf->fld_type,
                                                  cf->fld_offset + byteoffset, cf->fld_bitshift,
                                                  cf->fld_bitsize, cf->fld_flags | fflags);
                        if (!nf)
                            return -1;
                        *link = nf;
                        link = &nf->fld_next;
                    }
                    ct->ct_layout_flags |= CT_LAYOUT_FIXED;
                } else {
                    CFieldObj *nf = add_field(interned, f.name, ftype, byteoffset, bs, -1, fflags);
                    if (!nf)
                        return -1;
                    *link = nf;
                    link = &nf->fld_next;
                }
                // An open array has a negative size and must not move the position backwards.
                if (ftype->ct_bytesize > 0)
                    byteoffset += ftype->ct_bytesize;
                // A plain member closes the current MSVC unit; a bit field after it has to start a
                // new one.
                prev_unit_size = 0;
            } else {
                Py_ssize_t size = ftype->ct_bytesize;
                if (f.offset >= 0) {
                    PyErr_Format(PyExc_TypeError,
                                 "field '%s.%s' is a bitfield, but a fixed offset is specified",
                                 sname, f.cname);
                    return -1;
                }
                if (!(ftype->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE))) {
                    PyErr_Format(PyExc_TypeError, "field '%s.%s' declared as '%s' cannot be a bit field",
                                 sname, f.cname, ftype->ct_name);
                    return -1;
                }
                if (f.bitsize > 8 * size) {
                    PyErr_Format(PyExc_TypeError,
                                 "bit field '%s.%s' is declared '%s:%d', which exceeds the width of the type",
                                 sname, f.cname, ftype->ct_name, f.bitsize);
                    return -1;
                }
                // Start of the aligned slot containing the current byte: for byte 5 and alignment
                // 4 this is 4.
                Py_ssize_t unit = byteoffset & ~(falign - 1);
                if (f.bitsize == 0) {
                    if (named) {
                        PyErr_Format(PyExc_TypeError, "field '%s.%s' is declared with :0", sname,
                                     f.cname);
                        return -1;
                    }
                    // A zero width moves the position to the next alignment boundary unless it is
                    // already on one. At byte 1 with 3 bits used and alignment 4, rounded is 2,
                    // past unit 0, so the position becomes 4; at byte 4 with no bits used it stays
                    // 4.
                    if (!msvc) {
                        Py_ssize_t rounded = byteoffset + (bitoffset != 0 ? 1 : 0);
                        if (rounded > unit)
                            unit += falign;
                        byteoffset = unit;
                        bitoffset = 0;
                    }
                    prev_unit_size = 0;
                } else {
                    Py_ssize_t shift;
                    if (!msvc) {
                        // Bits of the unit already taken. For an int of 10 bits followed by one of
                        // 20, used is 10 and 30 bits fit, so the second gets shift 10. Were it 25
                        // bits wide, 35 would exceed 32 and it would start at byte 4 with shift 0.
                        Py_ssize_t used = (byteoffset - unit) * 8 + bitoffset;
                        if (used + f.bitsize > 8 * size) {
                            // A packed 3-bit int followed by a 30-bit one needs 33 bits from the
                            // same byte, which a single int-sized unit with one shift cannot
                            // describe, so the layout is refused rather than placed differently
                            // from the compiler.
                            if ((sflags & SL_PACKED) && used % 8 != 0) {
                                PyErr_Format(PyExc_NotImplementedError,
                                             "with 'packed', gcc would compile field '%s.%s' to "
                                             "reuse some bits in the previous field",
                                             sname, f.cname);
                                return -1;
                            }
                            unit += falign;
                            byteoffset = unit;
                            bitoffset = 0;
                            shift = 0;
                        } else {
                            shift = used;
                        }
                        // Carries whole bytes out of the bit count so bitoffset stays below 8:
                        // from byte 1 and bit 2, adding 20 bits gives 22, hence byte 3 and bit 6.
                        bitoffset += f.bitsize;
                        byteoffset += bitoffset / 8;
                        bitoffset %= 8;
                    } else {
                        // A unit is shared when the type size matches and enough bits are free. In
                        // a struct, an int of 10 bits leaves 22 free with byteoffset at 4, so a
                        // following int of 20 bits gets unit 0 and shift 10. One of 25 bits opens
                        // a new unit at 4, as would a short of any width.
                        if (prev_unit_size == size && prev_unit_free >= f.bitsize) {
                            shift = 8 * prev_unit_size - prev_unit_free;
                            unit = byteoffset - size;
                        } else {
                            Py_ssize_t rounded = byteoffset + (bitoffset != 0 ? 1 : 0);
                            byteoffset = align_up(rounded, falign) + size;
                            bitoffset = 0;
                            unit = byteoffset - size;
                            shift = 0;
                            prev_unit_size = size;
                            prev_unit_free = 8 * size;
                        }
                        prev_unit_free -= f.bitsize;
                    }
                    // Shifts so far count from the first bit allocated. In big endian order that
                    // is the top of the unit, so a 10-bit field at shift 0 of a 4-byte type ends
                    // up at 32 - 10 - 0 = 22.
                    if (sflags & SL_BIG_ENDIAN)
                        shift = 8 * size - f.bitsize - shift;
                    // An unnamed bit field has used up its bits above but gets no field object, so
                    // several of them can occur without counting as duplicates.
                    if (named) {
                        CFieldObj *nf = add_field(interned, f.name, ftype, unit,
                                                  static_cast<int>(shift), f.bitsize, fflags);
                        if (!nf)
                            return -1;
                        *link = nf;
                        link = &nf->fld_next;
                    }
                }
            }
            // A partly used byte counts as a whole one. The maximum is kept because the position
            // can go back, at the start of each union member or through a given offset.
            Py_ssize_t rounded = byteoffset + (bitoffset != 0 ? 1 : 0);
            if (rounded > maxbyte)
                maxbyte = rounded;
        }
    }
    *link = nullptr;
    {
        // Trailing padding makes the size a multiple of the alignment, so 5 bytes with alignment 4
        // give 8. A type with no storage gets size 1.
        Py_ssize_t natural_size = align_up(maxbyte, alignment);
        if (natural_size == 0)
            natural_size = 1;
        if (totalsize < 0) {
            totalsize = natural_size;
        } else {
            if (totalsize != natural_size) {
                if (sflags & SL_CHECK_POSITIONS) {
                    position_error(ct, "wrong total size", nullptr, natural_size, totalsize);
                    return -1;
                }
                ct->ct_layout_flags |= CT_LAYOUT_FIXED;
            }
            // Compared with the end of the fields, not the padded size: where fields end at byte 5
            // and alignment is 4, a given size of 6 passes and 4 is refused.
            if (nb_fields > 0 && totalsize < maxbyte) {
                PyErr_Format(PyExc_TypeError,
                             "%s cannot be of size %zd: there are fields at least up to %zd",
                             sname, totalsize, maxbyte);
                return -1;
            }
        }
        if (totalalignment < 0) {
            totalalignment = alignment;
        } else if (totalalignment != alignment) {
            if (sflags & SL_CHECK_POSITIONS) {
                position_error(ct, "wrong total alignment", nullptr, alignment, totalalignment);
                return -1;
            }
            ct->ct_layout_flags |= CT_LAYOUT_FIXED;
        }
        // Whatever takes the alignment later (nesting, arrays, alignof)
        // relies on a power of two.
        if (!is_power_of_two(totalalignment)) {
            PyErr_Format(PyExc_ValueError, "%s cannot have an alignment of %zd: it must be a power of two",
                         sname, totalalignment);
            return -1;
        }
        // The type takes over the dict's reference, and that dict keeps alive the borrowed chain
        // stored in ct_ffi_info. The two therefore have to be replaced or dropped together.
        ct->ct_bytesize = totalsize;
        ct->ct_count_or_align = totalalignment;
        ct->ct_stuff = fields_dict.release();
        ct->ct_ffi_info = first;
        ct->ct_not_completed = 0;
        return 0;
    }
}

}  // namespace

PyTypeObject CField_Type{};

// Fills in the zeroed type object above. It has to run before the first layout, as add_field
// allocates its objects from this type.
int init_cfield_type() {
    PyTypeObject &t = CField_Type;
    init_static_type(t, "_ligo_backend.CField", sizeof(CFieldObj));
    t.tp_dealloc = cfield_dealloc;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_getset = cfield_getsets;
    return 0;
}

// Creates a type whose size and alignment of -1 mark it as unknown. Until
// b_complete_struct_or_union succeeds, layout_struct refuses it as a by-value field.
PyObject *new_struct_or_union_type(const char *name, uint32_t flag) {
    CTypeDescrObject *ct = ctypedescr_new_named(name);
    if (!ct)
        return nullptr;
    ct->ct_flags = flag;
    // The name must match exactly and the type must be a struct; a union called FILE does not get
    // the flag.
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

// The third argument is accepted and ignored. A totalsize or totalalignment of -1 asks for the
// computed value, and a pack of 0 means no limit.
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
    // Alignments are applied with bit masks, which give wrong offsets for anything but a power of
    // two.
    if (pack != 0 && !is_power_of_two(pack))
        return PyErr_Format(PyExc_ValueError, "pack must be a power of two, not %d", pack);
    ct->ct_in_progress = 1;
    int r = layout_struct(ct, fields, totalsize, totalalignment, sflags, pack);
    // Cleared on failure as well, so a type whose layout was refused can be completed by a later
    // call.
    ct->ct_in_progress = 0;
    if (r < 0)
        return nullptr;
    Py_RETURN_NONE;
}


}  // namespace ligo
