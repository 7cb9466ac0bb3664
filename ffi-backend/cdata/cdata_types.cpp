// The five C data types and their iterator: records, allocation, lifetimes,
// collector support and representations.
#include "cdata/cdata.h"
#include "calls/calls.h"
#include "types/types.h"

#include "native/pyref.h"
#include "native/type.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

namespace ligo {

using native::PyRef;

namespace {

// Addresses of the live handles, so that from_handle() never reads an
// address that is not one (the object there may be long gone).
std::unordered_set<const void *> *live_handles = nullptr;

// Every record made here has the type CData_Type, even when T is larger, so T must begin with the
// fields of CDataObj. Only those are initialised; the caller fills in the rest. The memory comes
// from PyObject_Malloc to match the PyObject_Free in cdata_dealloc.
template <typename T>
T *new_view_record(CTypeDescrObject *ct, char *data) {
    auto *cd = static_cast<T *>(PyObject_Malloc(sizeof(T)));
    if (!cd)
        return reinterpret_cast<T *>(PyErr_NoMemory());
    PyObject_Init(as_object(cd), &CData_Type);
    init_cdata_head(reinterpret_cast<CDataObj *>(cd), ct, data);
    return cd;
}

// Weak references are cleared first, while the object is still whole, because their callbacks can
// run Python code. The type is released last, so a deallocator must read the type's flags before
// this call. The record itself is left for the caller to free.
void clear_common(CDataObj *cd) {
    if (cd->c_weakrefs)
        PyObject_ClearWeakRefs(as_object(cd));
    Py_DECREF(as_object(cd->c_type));
}

// A view does not own its data, so only the record goes. A value stored inside the record, as
// new_inline_cdata makes it, goes with it.
void cdata_dealloc(CDataObj *cd) {
    clear_common(cd);
    PyObject_Free(cd);
}

void cdataowning_dealloc(CDataOwnObj *cd) {
    // Read before clear_common, which may drop the last reference to the type.
    uint32_t flags = cd->head.c_type->ct_flags;
    if (flags & (CT_IS_VOID_PTR | CT_FUNCTIONPTR))
        Py_FatalError("cdata CDataOwning_Type with unexpected type flags");
    // Such a pointer holds its struct as a separate object; this gives up the pointer's share, and
    // the struct lives on if someone took it through p[0].
    if (flags & CT_IS_PTR_TO_OWNED)
        Py_DECREF(cd->u.structobj);
    clear_common(&cd->head);
    // The record was allocated with malloc or calloc in allocate_owning_object, and its data lies
    // in the same block, so one free() ends both.
    free(cd);
}

// A __CDataOwnGC is a handle (void *) or a callback (a function type).
bool is_callback(const CDataOwnRefObj *cd) { return (cd->head.c_type->ct_flags & CT_FUNCTIONPTR) != 0; }
// A bare cast that checks nothing: call it only after is_callback() has said yes.
CDataClosureObj *as_callback(CDataOwnRefObj *cd) { return reinterpret_cast<CDataClosureObj *>(cd); }

// The three collected kinds can hold each other in chains of any length (a
// handle to a handle, gc() of a gc() result, from_buffer() over a buffer
// over a from_buffer() cdata): their deallocations go through the
// interpreter's trashcan, which unwinds a long chain without one C frame
// per link.
void cdataowninggc_dealloc(CDataOwnRefObj *cd) {
    // Untracking comes first, so that a collection started by code run below never visits a
    // half-destroyed object.
    PyObject_GC_UnTrack(cd);
    Py_TRASHCAN_BEGIN(cd, native::with_self<cdataowninggc_dealloc>)
    if (is_callback(cd)) {
        closure_release(as_callback(cd));
    } else if (cd->head.c_type->ct_flags & CT_IS_VOID_PTR) {
        // The address leaves the registry before the kept object is released: that release can run
        // Python code, which must no longer find this handle alive.
        live_handles->erase(cd);
        Py_XDECREF(cd->keeper);
    } else {
        Py_FatalError("cdata CDataOwningGC_Type with unexpected type flags");
    }
    clear_common(&cd->head);
    PyObject_GC_Del(cd);
    Py_TRASHCAN_END
}

// Only references that can be part of a cycle are reported: those of the closure or the kept
// object.
int cdataowninggc_traverse(CDataOwnRefObj *cd, visitproc visit, void *arg) {
    if (is_callback(cd))
        return closure_traverse(as_callback(cd), visit, arg);
    if (cd->head.c_type->ct_flags & CT_IS_VOID_PTR)
        Py_VISIT(cd->keeper);
    return 0;
}

// The kept object is replaced by None, not by null, so the handle still has an object to show in
// its repr after the collector has broken a cycle.
int cdataowninggc_clear(CDataOwnRefObj *cd) {
    if (is_callback(cd))
        closure_clear(as_callback(cd));
    else if (cd->head.c_type->ct_flags & CT_IS_VOID_PTR)
        Py_XSETREF(cd->keeper, Py_NewRef(Py_None));
    return 0;
}

void cdatafrombuf_dealloc(CDataBufObj *cd) {
    // Saved because the record is freed first. Releasing the view comes last, since it can run the
    // exporter's code and free a whole chain of objects.
    Py_buffer *view = cd->view;
    PyObject_GC_UnTrack(cd);
    Py_TRASHCAN_BEGIN(cd, native::with_self<cdatafrombuf_dealloc>)
    clear_common(&cd->head);
    PyObject_GC_Del(cd);
    free_view(view);
    Py_TRASHCAN_END
}

// The view's reference to the exporter is the one that can form a cycle. After a release it is
// null, which Py_VISIT skips.
int cdatafrombuf_traverse(CDataBufObj *cd, visitproc visit, void *arg) {
    Py_VISIT(cd->view->obj);
    return 0;
}

// Gives up the buffer but keeps the view structure, which the repr still reads and the deallocator
// frees later.
int cdatafrombuf_clear(CDataBufObj *cd) {
    release_view(cd->view);
    return 0;
}

// Takes over both references; either may be NULL.
void gcp_destructor_step(PyObject *destructor_ref, PyObject *target_ref) {
    // Both references are adopted at once, so each is dropped on every way out of the function.
    PyRef destructor = PyRef::steal(destructor_ref);
    PyRef target = PyRef::steal(target_ref);
    // No destructor means it has already run or there was none; only the target is released.
    if (!destructor)
        return;
    PyObject *arg = target ? target.get() : Py_None;
    // An object can die while an exception is on its way up. That exception is set aside, because
    // Python code must not be called with one pending, and is put back at the end.
    PyObject *pending = PyErr_GetRaisedException();
    // A deallocator has no caller to raise to, so an exception from the destructor is reported as
    // unraisable and dropped.
    if (!PyRef::steal(PyObject_CallOneArg(destructor.get(), arg)))
        _my_PyErr_WriteUnraisable(PyErr_GetRaisedException(), "From callback for ffi.gc ", arg, nullptr);
    PyErr_SetRaisedException(pending);
}

void cdatagcp_dealloc(CDataGCPObj *cd) {
    PyObject_GC_UnTrack(cd);
    Py_TRASHCAN_BEGIN(cd, native::with_self<cdatagcp_dealloc>)
    PyObject *destructor = cd->destructor;
    // Both fields are copied out because the record is freed before the destructor runs. The
    // destructor receives the target, not this object. If gcp_finalize ran earlier both are null,
    // so the destructor is not called twice.
    PyObject *target = cd->target;
    clear_common(&cd->head);
    PyObject_GC_Del(cd);
    gcp_destructor_step(destructor, target);
    Py_TRASHCAN_END
}

int cdatagcp_traverse(CDataGCPObj *cd, visitproc visit, void *arg) {
    Py_VISIT(cd->destructor);
    Py_VISIT(cd->target);
    return 0;
}

// ---- representations ----

PyObject *repr_value_text(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_PRIMITIVE_ANY) {
        if (ct->ct_flags & CT_IS_ENUM)
            return enum_text(ct, cd->c_ptr, true);
        // Formatted directly, since converting a long double gives another cdata whose repr would
        // come back here. 1.5 prints as 1.500000E+00.
        if (ct->ct_flags & CT_EXTENDED_FLOAT) {
            char buf[128];
            snprintf(buf, sizeof buf, "%LE", read_raw_longdouble_data(cd->c_ptr));
            return PyUnicode_FromString(buf);
        }
        PyRef value = PyRef::steal(convert_to_object(cd->c_ptr, ct));
        if (!value)
            return nullptr;
        return PyObject_Repr(value.get());
    }
    // A type without a fixed length does not show the count in its name, so the text gives it
    // instead of the address.
    if ((ct->ct_flags & CT_ARRAY_TYPE) && ct->ct_count_or_align < 0)
        return PyUnicode_FromFormat("sliced length %zd", get_array_length(cd));
    if (!cd->c_ptr)
        return PyUnicode_FromString("NULL");
    return PyUnicode_FromFormat("%p", cd->c_ptr);
}

// Shows how much memory the object holds, not where it is.
PyObject *cdataowning_repr(CDataObj *cd) {
    return PyUnicode_FromFormat("<cdata '%s' owning %zd bytes>", cd->c_type->ct_name, cdata_byte_size(cd));
}

PyObject *cdataowninggc_repr(CDataOwnRefObj *cd) {
    if (is_callback(cd))
        return closure_repr(as_callback(cd));
    if (cd->head.c_type->ct_flags & CT_IS_VOID_PTR)
        return PyUnicode_FromFormat("<cdata '%s' handle to %R>", cd->head.c_type->ct_name, cd->keeper);
    return cdataowning_repr(&cd->head);
}

PyObject *cdatafrombuf_repr(CDataBufObj *cd) {
    CTypeDescrObject *ct = cd->head.c_type;
    // A released view has no exporter any more, so this test must come before its type is read
    // below.
    if (!cd->view->obj)
        return PyUnicode_FromFormat("<cdata '%s' buffer RELEASED>", ct->ct_name);
    const char *from = Py_TYPE(cd->view->obj)->tp_name;
    if (ct->ct_flags & CT_ARRAY_TYPE)
        return PyUnicode_FromFormat("<cdata '%s' buffer len %zd from '%.200s' object>", ct->ct_name,
                                    get_array_length(&cd->head), from);
    return PyUnicode_FromFormat("<cdata '%s' buffer from '%.200s' object>", ct->ct_name, from);
}

const char cdata_doc[] =
    "The internal base type for CData objects.  Use FFI.CData to access it.  Always check with "
    "isinstance(): subtypes are sometimes returned on CPython, for performance reasons.";
const char subtype_doc[] =
    "This is an internal subtype of _CDataBase for performance only on CPython.  Check with "
    "isinstance(x, ffi.CData).";

}  // namespace

PyObject *cdata_repr(CDataObj *cd) {
    PyRef text = PyRef::steal(repr_value_text(cd));
    if (!text)
        return nullptr;
    // The & shows that the struct is held by reference: the text after it is the address, not the
    // content.
    const char *amp = (cd->c_type->ct_flags & (CT_STRUCT | CT_UNION)) ? " &" : "";
    return PyUnicode_FromFormat("<cdata '%s%s' %U>", cd->c_type->ct_name, amp, text.get());
}

PyObject *enum_text(CTypeDescrObject *ct, const char *data, bool with_number) {
    // The sign must follow the enum's own type to find the right dictionary key: the same four
    // 0xFF bytes are -1 when signed and 4294967295 when unsigned.
    PyRef value = PyRef::steal((ct->ct_flags & CT_INT_SIGNED)
                                   ? PyLong_FromLongLong(read_raw_signed_data(data, ct->ct_bytesize))
                                   : PyLong_FromUnsignedLongLong(read_raw_unsigned_data(data, ct->ct_bytesize)));
    if (!value)
        return nullptr;
    // For an enum ct_stuff is a tuple whose second item maps values to names. The name is borrowed
    // from it.
    PyObject *name = PyDict_GetItemWithError(PyTuple_GET_ITEM(ct->ct_stuff, 1), value.get());
    // A value without a name is legal in C and is shown as its plain number.
    if (!name)
        return PyErr_Occurred() ? nullptr : PyObject_Str(value.get());
    // A value 2 named B gives "2: B" with the number and "B" without it.
    if (with_number)
        return PyUnicode_FromFormat("%S: %S", value.get(), name);
    return Py_NewRef(name);
}

PyObject *new_simple_cdata(char *data, CTypeDescrObject *ct) {
    return as_object(new_view_record<CDataObj>(ct, data));
}

// Needed for array types of open length: get_array_length reads the length from this larger
// record, which new_simple_cdata does not allocate.
PyObject *new_sized_cdata(char *data, CTypeDescrObject *ct, Py_ssize_t length) {
    CDataLenObj *cd = new_view_record<CDataLenObj>(ct, data);
    if (cd)
        cd->length = length;
    return as_object(cd);
}

CDataObj *new_inline_cdata(CTypeDescrObject *ct) {
    // The address is not known until the record exists, so it starts as null and is then pointed
    // at the zeroed storage inside the record. The data therefore lives exactly as long as the
    // object.
    CDataInlineObj *cd = new_view_record<CDataInlineObj>(ct, nullptr);
    if (!cd)
        return nullptr;
    memset(&cd->value, 0, sizeof cd->value);
    cd->head.c_ptr = cd->value.raw;
    return &cd->head;
}

CDataOwnObj *allocate_owning_object(Py_ssize_t size, CTypeDescrObject *ct, bool dont_clear) {
    size_t header = offsetof(CDataOwnObj, u);
    // The limit is checked before adding, so the sum below cannot overflow; a negative size is
    // refused as out of memory as well.
    if (size < 0 || static_cast<size_t>(size) > PY_SSIZE_T_MAX - header - sizeof(CDataOwnObj))
        return reinterpret_cast<CDataOwnObj *>(PyErr_NoMemory());
    size_t total = header + static_cast<size_t>(size);
    // Small data would leave the block shorter than the record type, whose union also has room for
    // other members; a 1-byte item still gets a full record.
    if (total < sizeof(CDataOwnObj))
        total = sizeof(CDataOwnObj);
    // With dont_clear the data keeps whatever bytes the block held. The header fields are set
    // below in both cases.
    auto *cd = static_cast<CDataOwnObj *>(dont_clear ? malloc(total) : calloc(1, total));
    if (!cd)
        return reinterpret_cast<CDataOwnObj *>(PyErr_NoMemory());
    PyObject_Init(as_object(cd), &CDataOwn_Type);
    init_cdata_head(&cd->head, ct, cd->u.data.raw);
    // -1 says that no length is recorded, which owned_var_length passes on as "unknown".
    cd->length = -1;
    return cd;
}

// Call this for arrays only. A negative count marks an open length, which is then read from the
// record, so such an array must have been created with a length field.
Py_ssize_t get_array_length(CDataObj *cd) {
    if (cd->c_type->ct_count_or_align >= 0)
        return cd->c_type->ct_count_or_align;
    return reinterpret_cast<CDataLenObj *>(cd)->length;
}

Py_ssize_t owned_var_length(CDataObj *cd) {
    if (!CDataOwning_Check(as_object(cd)))
        return -1;
    CDataObj *owner = cd;
    // A pointer to a separate struct object records nothing itself; the length is stored with the
    // struct.
    if (cd->c_type->ct_flags & CT_IS_PTR_TO_OWNED)
        owner = as_cdata(reinterpret_cast<CDataOwnObj *>(cd)->u.structobj);
    // Without a variable last field there is no extra size to report, and the length field is not
    // read as one.
    if (!(owner->c_type->ct_layout_flags & CT_LAYOUT_VAR_ARRAY))
        return -1;
    return reinterpret_cast<CDataLenObj *>(owner)->length;
}

// For a pointer this is the size of what it points to, so an owning pointer to a 4-byte int
// reports 4, not the size of an address. A size recorded for a variable-length struct takes
// precedence, as the type gives only the fixed part.
Py_ssize_t cdata_byte_size(CDataObj *cd) {
    Py_ssize_t stored = owned_var_length(cd);
    if (stored >= 0)
        return stored;
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_POINTER_LIKE)
        return (ct->ct_flags & CT_DATA_POINTER) ? ct->ct_item->ct_bytesize : ct->ct_bytesize;
    if (ct->ct_flags & CT_ARRAY_TYPE)
        return get_array_length(cd) * ct->ct_item->ct_bytesize;
    return ct->ct_bytesize;
}

void gcp_finalize(CDataGCPObj *cd) {
    PyObject *destructor = cd->destructor;
    PyObject *target = cd->target;
    // Cleared before the destructor runs, so a second release, or one made from inside the
    // destructor, finds nothing left to call. The local copies hand their references on.
    cd->destructor = nullptr;
    cd->target = nullptr;
    gcp_destructor_step(destructor, target);
}

// Compares the address only and never reads through it, so any value may be passed.
bool handle_is_live(const void *address) {
    return live_handles && live_handles->count(address) != 0;
}

int register_handle(const void *address) {
    // The set may fail to allocate, and a C++ exception must not travel up through the
    // interpreter's C frames. init_handle_registry has to succeed before the first call, as the
    // set is not tested here.
    try {
        live_handles->insert(address);
        return 0;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
}

int explicit_release_check(PyObject *ob) {
    PyTypeObject *t = Py_TYPE(ob);
    CTypeDescrObject *ct = as_cdata(ob)->c_type;
    // Types are compared exactly, so handles and callbacks are refused although their type derives
    // from CDataOwn_Type. An owned struct is refused too; the pointer or array that came from the
    // allocation must be used.
    if ((t == &CDataOwn_Type && (ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE))) ||
        t == &CDataFromBuf_Type || t == &CDataGCP_Type)
        return 0;
    PyErr_SetString(PyExc_ValueError,
                    "only 'cdata' object from ffi.new(), ffi.gc(), ffi.from_buffer() or "
                    "ffi.new_allocator()() can be used with the 'with' keyword or ffi.release()");
    return -1;
}

// Expects an object that explicit_release_check has accepted; any other type is silently ignored.
void explicit_release(PyObject *ob) {
    PyTypeObject *t = Py_TYPE(ob);
    if (t == &CDataOwn_Type) {
        CDataObj *cd = as_cdata(ob);
        // Memory held in the object's own block is not freed here but when the object dies. Only a
        // struct that carries a destructor has something to do now.
        if (cd->c_type->ct_flags & CT_IS_PTR_TO_OWNED) {
            PyObject *s = reinterpret_cast<CDataOwnObj *>(cd)->u.structobj;
            if (Py_IS_TYPE(s, &CDataGCP_Type))
                gcp_finalize(reinterpret_cast<CDataGCPObj *>(s));
        }
    } else if (t == &CDataFromBuf_Type) {
        release_view(reinterpret_cast<CDataBufObj *>(ob)->view);
    } else if (t == &CDataGCP_Type) {
        gcp_finalize(reinterpret_cast<CDataGCPObj *>(ob));
    }
}

int init_handle_registry() {
    // Calling this again keeps the existing set and the handles in it.
    if (!live_handles) {
        live_handles = new (std::nothrow) std::unordered_set<const void *>();
        if (!live_handles) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return 0;
}

// The base of the other four types. Slots they leave empty, such as attribute access, calls and
// comparison, are inherited from here.
PyTypeObject CData_Type = native::static_type({
    .tp_name = "_ligo_backend._CDataBase",
    .tp_basicsize = sizeof(CDataObj),
    .tp_dealloc = native::with_self<cdata_dealloc>,
    .tp_repr = native::with_self<cdata_repr>,
    .tp_as_number = &cdata_as_number,
    .tp_as_mapping = &cdata_as_mapping,
    .tp_hash = native::with_self<cdata_hash>,
    .tp_call = native::with_self<cdata_call>,
    .tp_getattro = native::with_self<cdata_getattro>,
    .tp_setattro = native::with_self<cdata_setattro>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = cdata_doc,
    .tp_richcompare = native::with_self<cdata_richcompare>,
    .tp_weaklistoffset = offsetof(CDataObj, c_weakrefs),
    .tp_iter = native::with_self<cdata_iter>,
    .tp_methods = cdata_methods,
});

PyTypeObject CDataOwn_Type = native::static_type({
    .tp_name = "_ligo_backend.__CDataOwn",
    .tp_basicsize = sizeof(CDataOwnObj),
    .tp_dealloc = native::with_self<cdataowning_dealloc>,
    .tp_repr = native::with_self<cdataowning_repr>,
    .tp_as_mapping = &cdata_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = subtype_doc,
    .tp_base = &CData_Type,
});

// Derives from CDataOwn_Type but uses a different record, so code that casts to CDataOwnObj must
// test for the exact type, as cdata_subscript does.
PyTypeObject CDataOwnGC_Type = native::static_type({
    .tp_name = "_ligo_backend.__CDataOwnGC",
    .tp_basicsize = sizeof(CDataOwnRefObj),
    .tp_dealloc = native::with_self<cdataowninggc_dealloc>,
    .tp_repr = native::with_self<cdataowninggc_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = subtype_doc,
    .tp_traverse = native::with_self<cdataowninggc_traverse>,
    .tp_clear = native::with_self<cdataowninggc_clear>,
    .tp_base = &CDataOwn_Type,
    .tp_free = PyObject_GC_Del,
});

PyTypeObject CDataFromBuf_Type = native::static_type({
    .tp_name = "_ligo_backend.__CDataFromBuf",
    .tp_basicsize = sizeof(CDataBufObj),
    .tp_dealloc = native::with_self<cdatafrombuf_dealloc>,
    .tp_repr = native::with_self<cdatafrombuf_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = subtype_doc,
    .tp_traverse = native::with_self<cdatafrombuf_traverse>,
    .tp_clear = native::with_self<cdatafrombuf_clear>,
    .tp_base = &CData_Type,
    .tp_free = PyObject_GC_Del,
});

// There is no tp_clear: the collector calls tp_finalize first, and gcp_finalize drops both
// references, which already breaks a cycle through them.
PyTypeObject CDataGCP_Type = native::static_type({
    .tp_name = "_ligo_backend.__CDataGCP",
    .tp_basicsize = sizeof(CDataGCPObj),
    .tp_dealloc = native::with_self<cdatagcp_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = subtype_doc,
    .tp_traverse = native::with_self<cdatagcp_traverse>,
    .tp_base = &CData_Type,
    .tp_free = PyObject_GC_Del,
    .tp_finalize = native::with_self<gcp_finalize>,
});

}  // namespace ligo
