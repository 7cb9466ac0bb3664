// The FFI object: one set of C declarations, the one look-up through which
// every type argument of its methods goes (declaration text, a CType or a
// cdata), the per-object cache from text to type, and its methods.
#include "declarations/declarations.h"
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <pythread.h>

#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// How many opcode words one declaration text may need; realize_text keeps an array of this size on
// the stack and tells the parser its limit.
constexpr uint32_t parse_capacity = 1200;
// Also fixes the size of the stack buffer in ffi_report_parse_error, so the length test there must
// come before the buffer is filled.
constexpr Py_ssize_t longest_echoed_text = 500;
constexpr int max_include_depth = 100;

// The parser's error, with the text echoed on a second line and a caret
// under the offending token on a third, for texts short enough to read.
PyObject *ffi_report_parse_error(const ParseInfo &info, const char *text, Py_ssize_t len) {
    if (len > longest_echoed_text)
        return PyErr_Format(ffi_error, "%s", info.error_text);
    Py_ssize_t at = static_cast<Py_ssize_t>(info.error_offset);
    // Room for the worst case of 500 bytes of text: a newline, 500 characters, a newline, 500
    // spaces, the caret and the final NUL make 1004, which is 2 * 500 + 4.
    char shown[2 * longest_echoed_text + 4];
    char *p = shown;
    *p++ = '\n';
    for (Py_ssize_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        *p++ = (c == '\t' || c == '\n') ? ' ' : (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    *p++ = '\n';
    // An error offset of 4 gives four spaces and so a caret under the fifth byte. The second
    // condition keeps the padding within the text's length, on which the buffer size relies.
    for (Py_ssize_t i = 0; i < at && i < len; i++)
        *p++ = ' ';
    *p++ = '^';
    *p = '\0';
    return PyErr_Format(ffi_error, "%s%s", info.error_text, shown);
}

// Parses and realizes one declaration text; nothing is written back into
// the tables but what realizing their own slots stores.
PyObject *realize_text(FFIObj *ffi, PyObject *text) {
    Py_ssize_t len;
    // The UTF-8 buffer belongs to the str object, so it needs no freeing and stays valid while the
    // caller holds the text.
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &len);
    if (!utf8)
        return nullptr;
    TypeBuilder *b = &ffi->ffi_builder;
    // The parser writes its opcodes here and not into the builder's tables. The array dies with
    // this call, so the type must be fully realized before returning.
    OpWord out[parse_capacity];
    ParseInfo info = {&b->ctx, out, parse_capacity, 0, nullptr};
    uint32_t used = 0;
    int index = parse_type_text(&info, utf8, &used);
    // The parser reads up to the first NUL: what follows one would be lost.
    if (index >= 0 && static_cast<Py_ssize_t>(strlen(utf8)) != len) {
        // Turned into an ordinary parse error: for a text of "int", a NUL and "x", len is 5 but
        // strlen gives 3, and the caret goes under the fourth byte.
        info.error_text = "unexpected symbol";
        info.error_offset = strlen(utf8);
        index = -1;
    }
    if (index < 0)
        return ffi_report_parse_error(info, utf8, len);
    // Just the words the parser used are offered, so an index beyond them falls outside the
    // array's count. The result may be a function type's 1-tuple, which ffi_lookup_type unpacks.
    return realize_type_or_function(b, OpArray{out, used}, index);
}

// Builds the TypeError's list of accepted kinds from the accept bits. Text and cdata without ctype
// gives "expected a string or cdata object", as the skipped kind leaves both its name and its glue
// empty.
PyObject *lookup_type_error(PyObject *arg, int accept) {
    const char *kinds[3] = {"", "", ""};
    const char *glue[3] = {"", "", ""};
    const char *names[3] = {"string", "ctype object", "cdata object"};
    const int bits[3] = {TYPEARG_TEXT, TYPEARG_CTYPE, TYPEARG_CDATA};
    bool any = false;
    for (int i = 0; i < 3; i++) {
        if (!(accept & bits[i]))
            continue;
        // The joining word belongs to the kind after it and is left out for the first accepted
        // kind, so the message cannot begin with " or ".
        glue[i] = any ? " or " : "";
        kinds[i] = names[i];
        any = true;
    }
    // The slots in the fixed order: string, " or ", ctype, " or ", cdata.
    return PyErr_Format(PyExc_TypeError, "expected a %s%s%s%s%s, got '%.200s'", kinds[0], glue[1],
                        kinds[1], glue[2], kinds[2], Py_TYPE(arg)->tp_name);
}

FFIObj *as_ffi(PyObject *ob) { return reinterpret_cast<FFIObj *>(ob); }

// ---- the type ----

PyObject *ffi_new(PyTypeObject *type, PyObject *, PyObject *) {
    // The arguments are ignored here because tp_init receives the same ones. What this returns is
    // already a valid FFI without tables.
    return as_object(ffi_new_object(type, true));
}

void ffi_dealloc(FFIObj *ffi) {
    // Untracking comes first so that the garbage collector cannot visit the object while its
    // fields are being taken apart. It does no harm to an FFI that was created untracked.
    PyObject_GC_UnTrack(ffi);
    Py_CLEAR(ffi->ffi_once_cache);
    // The flag tells the release whether the tables belong to a compiled module or were built for
    // this FFI.
    builder_release(&ffi->ffi_builder, ffi->ffi_static_ctx != 0);
    Py_TYPE(ffi)->tp_free(ffi);
}

int ffi_traverse(FFIObj *ffi, visitproc visit, void *arg) {
    // The cache holds arbitrary Python results, and these may refer back to this FFI, so the
    // collector has to see them.
    Py_VISIT(ffi->ffi_once_cache);
    return builder_traverse(&ffi->ffi_builder, visit, arg);
}

// ---- methods ----

using Keywords = const char *[];

PyObject *ffi_alignof(FFIObj *ffi, PyObject *arg) {
    CTypeDescrObject *ct = ffi_lookup_type(ffi, arg, TYPEARG_TEXT | TYPEARG_CTYPE | TYPEARG_CDATA);
    if (!ct)
        return nullptr;
    Py_ssize_t align = ctype_alignment(ct);
    // A negative alignment is the failure mark, with the exception left by ctype_alignment.
    return align < 0 ? nullptr : PyLong_FromSsize_t(align);
}

PyObject *ffi_sizeof(FFIObj *ffi, PyObject *arg) {
    // A cdata is handed on whole, because the look-up below would reduce it to its type. The cdata
    // bit in that look-up therefore serves just to name the kind in the TypeError.
    if (CData_Check(arg))
        return b_sizeof(nullptr, arg);
    CTypeDescrObject *ct = ffi_lookup_type(ffi, arg, TYPEARG_TEXT | TYPEARG_CTYPE | TYPEARG_CDATA);
    if (!ct)
        return nullptr;
    // A lazy struct may not have its layout yet, so its fields are forced before the size is read.
    if ((ct->ct_flags & (CT_STRUCT | CT_UNION)) && ct->ct_fields_pending && force_lazy_struct(ct) < 0)
        return nullptr;
    // A negative size marks a type whose size is not known, such as an incomplete one.
    if (ct->ct_bytesize < 0)
        return PyErr_Format(ffi_error, "don't know the size of ctype '%s'", ct->ct_name);
    return PyLong_FromSsize_t(ct->ct_bytesize);
}

PyObject *ffi_typeof(FFIObj *ffi, PyObject *arg) {
    // A ctype object is not accepted here, unlike in alignof and sizeof.
    CTypeDescrObject *ct = ffi_lookup_type(ffi, arg, TYPEARG_TEXT | TYPEARG_CDATA);
    if (ct)
        return Py_NewRef(as_object(ct));
    // The look-up has failed and left its exception set. A Lib function is the remaining
    // possibility; for any other argument that first exception is what the caller sees.
    LibObj *lib = lib_of_builtin(arg);
    if (!lib)
        return nullptr;
    // The argument turned out to be a Lib function, so the look-up's TypeError no longer applies
    // and must not remain set beside a result.
    PyErr_Clear();
    return lib_builtin_type(lib, arg);
}

// The offset of a chain of field names and indexes, args[first:], from *ct.
int field_walk(CTypeDescrObject **ct, PyObject *args, Py_ssize_t first, Py_ssize_t *offset) {
    *offset = 0;
    // Each step moves *ct on to the type it reached, and the next name or index is applied to
    // that. With field "b" at offset 8 holding an array of 4-byte ints, the chain "b", 3 adds 8
    // and then 12, giving 20.
    for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(args); i++) {
        Py_ssize_t step;
        // The third argument tells field_step whether this is a later step of the chain rather
        // than the first.
        if (field_step(ct, PyTuple_GET_ITEM(args, i), i != first, &step) < 0)
            return -1;
        // A sum that does not fit is reported instead of wrapping round to a plausible but wrong
        // offset.
        if (__builtin_add_overflow(*offset, step, offset)) {
            PyErr_SetString(PyExc_OverflowError, "array offset would overflow a Py_ssize_t");
            return -1;
        }
    }
    return 0;
}

PyObject *ffi_offsetof(FFIObj *ffi, PyObject *args) {
    if (PyTuple_GET_SIZE(args) < 2)
        return PyErr_Format(PyExc_TypeError, "offsetof() expects at least 2 arguments");
    CTypeDescrObject *ct = ffi_lookup_type(ffi, PyTuple_GET_ITEM(args, 0), TYPEARG_TEXT | TYPEARG_CTYPE);
    Py_ssize_t offset;
    // The || order matters: with no type the walk must not start, and offset is then still unset.
    if (!ct || field_walk(&ct, args, 1, &offset) < 0)
        return nullptr;
    return PyLong_FromSsize_t(offset);
}

// Takes the type pointed to, not the pointer type: an int item gives an int * cdata holding the
// address.
PyObject *pointer_cdata(CTypeDescrObject *item, char *address) {
    PyRef ptr = PyRef::steal(build_pointer_type(item));
    return ptr ? new_simple_cdata(address, as_ctype(ptr.get())) : nullptr;
}

PyObject *address_of_lib_attr(PyObject *args) {
    PyObject *lib, *name;
    // Needs exactly a Lib and a str, so a chain of fields is refused for the Lib form.
    if (!PyArg_ParseTuple(args, "O!U:addressof", &Lib_Type, &lib, &name))
        return nullptr;
    // A borrowed reference from the Lib's cache. Returning it, or something borrowed through it,
    // needs a new reference.
    PyObject *x = lib_cached_attr(reinterpret_cast<LibObj *>(lib), name, 0);
    if (!x)
        return nullptr;
    // A global variable is cached as a proxy and not as its value; its address may have to be
    // asked for, and NULL comes with an error already set.
    if (GlobSupport_Check(x)) {
        auto *gs = reinterpret_cast<FFIGlobSupportObj *>(x);
        char *address = glob_support_address(gs);
        return address ? pointer_cdata(gs->gsp_type, address) : nullptr;
    }
    if (PyObject *fn = builtin_func_as_cdata(x))
        return Py_NewRef(fn);
    // builtin_func_as_cdata returns NULL both for an object that is not a Lib function and for a
    // real failure. Without this test a failure would be reported as a constant.
    if (PyErr_Occurred())
        return nullptr;
    // A function may also be cached as a function-pointer cdata, which is already the address
    // asked for. What is left after this is a constant, which has no address.
    if (CData_Check(x) && (as_cdata(x)->c_type->ct_flags & CT_FUNCTIONPTR))
        return Py_NewRef(x);
    return PyErr_Format(PyExc_AttributeError, "cannot take the address of the constant '%.200U'", name);
}

PyObject *ffi_addressof(FFIObj *ffi, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0)
        return PyErr_Format(PyExc_TypeError, "addressof() expects at least 1 argument");
    PyObject *first = PyTuple_GET_ITEM(args, 0);
    // The Lib form has to be tested first, as a Lib is not a cdata and would be refused below.
    if (Lib_Check(first))
        return address_of_lib_attr(args);
    if (!CData_Check(first))
        return as_object(ffi_lookup_type(ffi, first, TYPEARG_CDATA));  // raises its TypeError
    CDataObj *cd = as_cdata(first);
    CTypeDescrObject *ct = cd->c_type;
    Py_ssize_t offset = 0;
    if (n == 1) {
        // Without a field, the object itself must be the memory whose address is wanted. A pointer
        // cdata is accepted just in the other branch, where a name or index leads to something it
        // points to.
        if (!(ct->ct_flags & (CT_STRUCT | CT_UNION | CT_ARRAY_TYPE)))
            return PyErr_Format(PyExc_TypeError, "expected a cdata struct/union/array object");
    } else {
        if (!(ct->ct_flags & (CT_STRUCT | CT_UNION | CT_ARRAY_TYPE | CT_DATA_POINTER)))
            return PyErr_Format(PyExc_TypeError, "expected a cdata struct/union/array/pointer object");
        // The walk leaves the type of the last item in ct, which becomes the type pointed to. For
        // an int * holding 1000 and the index 3, the offset is 12 and the result an int * of 1012.
        if (field_walk(&ct, args, 1, &offset) < 0)
            return nullptr;
    }
    // The address is computed, not reached: an offset the caller asked for
    // may lead anywhere.
    uintptr_t address = reinterpret_cast<uintptr_t>(cd->c_ptr) + static_cast<uintptr_t>(offset);
    // Unsigned arithmetic makes a negative offset wrap to the lower address without undefined
    // behaviour.
    return pointer_cdata(ct, reinterpret_cast<char *>(address));
}

PyObject *ffi_cast(FFIObj *ffi, PyObject *args) {
    PyObject *cdecl, *source;
    if (!PyArg_ParseTuple(args, "OO:cast", &cdecl, &source))
        return nullptr;
    // A cdata is refused as the target type, although it is welcome as the value to convert.
    CTypeDescrObject *ct = ffi_lookup_type(ffi, cdecl, TYPEARG_TEXT | TYPEARG_CTYPE);
    return ct ? cast_to_ctype(ct, source) : nullptr;
}

// No alloc and no free function of the caller's; the final 0 means that clearing is not skipped,
// as the last field is true when the memory should be left uncleared.
const AllocatorParams default_allocator = {nullptr, nullptr, 0};

PyObject *ffi_new_cdata(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"cdecl", "init", nullptr};
    PyObject *cdecl, *init = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:new", names, &cdecl, &init))
        return nullptr;
    CTypeDescrObject *ct = ffi_lookup_type(ffi, cdecl, TYPEARG_TEXT | TYPEARG_CTYPE);
    return ct ? direct_newp(ct, init, &default_allocator) : nullptr;
}

// The "allocator" that new_allocator() returns, bound to (ffi, alloc, free,
// should clear).
PyObject *allocator_call(PyObject *bound, PyObject *args, PyObject *kwds) {
    static Keywords names = {"cdecl", "init", nullptr};
    PyObject *cdecl, *init = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:allocator", names, &cdecl, &init))
        return nullptr;
    // These are borrowed from the bound tuple, which the running call keeps alive. None stands for
    // "not given" and becomes the NULL that default_allocator also uses.
    PyObject *alloc = PyTuple_GET_ITEM(bound, 1), *free_fn = PyTuple_GET_ITEM(bound, 2);
    // The sense is turned round here: the tuple holds "should clear", while the parameter says "do
    // not clear".
    AllocatorParams params = {alloc == Py_None ? nullptr : alloc, free_fn == Py_None ? nullptr : free_fn,
                              PyTuple_GET_ITEM(bound, 3) == Py_False};
    CTypeDescrObject *ct = ffi_lookup_type(as_ffi(PyTuple_GET_ITEM(bound, 0)), cdecl, TYPEARG_TEXT | TYPEARG_CTYPE);
    return ct ? direct_newp(ct, init, &params) : nullptr;
}

// A built-in function object keeps a pointer to its PyMethodDef, so this must outlive the
// allocators made from it and cannot be a local.
PyMethodDef allocator_def = native::keywords<allocator_call>(
    "allocator", "allocator(cdecl, init=None) -> cdata\n\nLike ffi.new(), with the allocator's own "
                 "alloc and free functions.");

PyObject *ffi_new_allocator(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"alloc", "free", "should_clear_after_alloc", nullptr};
    PyObject *alloc = Py_None, *free_fn = Py_None;
    int should_clear = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOi:new_allocator", names, &alloc, &free_fn,
                                     &should_clear))
        return nullptr;
    // A free function on its own would be given memory that its matching alloc never supplied.
    if (alloc == Py_None && free_fn != Py_None)
        return PyErr_Format(PyExc_TypeError, "cannot pass 'free' without 'alloc'");
    // The integer is reduced to True or False because allocator_call compares by identity with
    // Py_False; a stored 0 would count as "clear". The FFI in the tuple stays alive as long as the
    // allocator.
    PyRef bound = PyRef::steal(Py_BuildValue("(OOOO)", ffi, alloc, free_fn, should_clear ? Py_True : Py_False));
    return bound ? PyCFunction_New(&allocator_def, bound.get()) : nullptr;
}

PyObject *ffi_from_buffer(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"cdecl", "python_buffer", "require_writable", nullptr};
    PyObject *cdecl, *buffer = nullptr;
    int require_writable = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|Oi:from_buffer", names, &cdecl, &buffer,
                                     &require_writable))
        return nullptr;
    // With one argument, that argument is the buffer and the type is the char array. With two, the
    // first is looked up as the type, and a failed look-up ends the call.
    CTypeDescrObject *ct = g_ct_chararray;
    if (!buffer)
        buffer = cdecl;
    else if (!(ct = ffi_lookup_type(ffi, cdecl, TYPEARG_TEXT | TYPEARG_CTYPE)))
        return nullptr;
    return cdata_from_buffer(ct, buffer, require_writable);
}

// Covers the space and codes 9 to 13, from tab to carriage return, whatever the locale.
bool is_c_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

PyObject *ffi_getctype(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"cdecl", "replace_with", nullptr};
    PyObject *cdecl;
    const char *replace = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|s:getctype", names, &cdecl, &replace))
        return nullptr;
    CTypeDescrObject *ct = ffi_lookup_type(ffi, cdecl, TYPEARG_TEXT | TYPEARG_CTYPE);
    if (!ct)
        return nullptr;
    // Both ends are trimmed first, because the choices below look at the first character of what
    // remains.
    while (is_c_space(*replace))
        replace++;
    size_t len = strlen(replace);
    while (len > 0 && is_c_space(replace[len - 1]))
        len--;
    // An array suffix binds tighter than a star, so "int[3]" with "*" must become "int(*)[3]";
    // without parentheses it would read as an array of pointers.
    bool parens = len > 0 && replace[0] == '*' && (ct->ct_flags & CT_ARRAY_TYPE);
    // A space separates a name or star from the type, as in "int x" or "int *", while "[5]" and
    // "(" attach directly. An empty replacement adds nothing.
    bool space = len > 0 && !parens && replace[0] != '[' && replace[0] != '(';
    size_t name_len = strlen(ct->ct_name), insert = static_cast<size_t>(ct->ct_name_insert);
    // Must match the copies below exactly, since the bytes object is created uninitialised. For
    // "int[3]" and "*" it is 6 + 1 + 2 = 9.
    size_t total = name_len + len + (parens ? 2 : 0) + (space ? 1 : 0);
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!bytes)
        return nullptr;
    char *p = PyBytes_AS_STRING(bytes.get());
    // ct_name_insert splits the type's name at the place where a declared name goes: "int" before
    // it and "[3]" after it in the example.
    memcpy(p, ct->ct_name, insert);
    p += insert;
    if (parens)
        *p++ = '(';
    if (space)
        *p++ = ' ';
    memcpy(p, replace, len);
    p += len;
    if (parens)
        *p++ = ')';
    memcpy(p, ct->ct_name + insert, name_len - insert);
    // The replacement came in as UTF-8 and goes back out as such.
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), static_cast<Py_ssize_t>(total), nullptr);
}

// ---- init_once ----

// The lock of one tag, and which thread runs its function: a second call
// from inside that function would otherwise wait for itself.
struct OnceLock {
    PyThread_type_lock lock;
    // Meaningful just while held is true, because it is not reset when the lock is released.
    unsigned long owner;
    bool held;
};

// A capsule stores this pointer without copying the string, so it must outlive the capsules.
// PyCapsule_GetPointer also checks the name against it.
const char once_lock_name[] = "ligo_init_once_lock";

// Runs when the last reference to the capsule goes, after which no caller can still be using the
// lock.
void once_lock_destroy(PyObject *capsule) {
    auto *record = static_cast<OnceLock *>(PyCapsule_GetPointer(capsule, once_lock_name));
    PyThread_free_lock(record->lock);
    PyMem_Free(record);
}

// Makes the entry of a tag whose function has not finished: (False, capsule of the lock).
// ffi_init_once later replaces it in the cache with (True, result).
PyObject *new_once_entry() {
    auto *record = static_cast<OnceLock *>(PyMem_Malloc(sizeof(OnceLock)));
    if (!record)
        return PyErr_NoMemory();
    record->lock = PyThread_allocate_lock();
    record->held = false;
    record->owner = 0;
    if (!record->lock) {
        PyMem_Free(record);
        return PyErr_NoMemory();
    }
    PyObject *capsule = PyCapsule_New(record, once_lock_name, once_lock_destroy);
    // Without a capsule the destructor will not run, so the lock and its record are freed by hand.
    if (!capsule) {
        PyThread_free_lock(record->lock);
        PyMem_Free(record);
        return nullptr;
    }
    // "N" hands over the capsule's reference, so the tuple becomes its owner, while "O" takes a
    // new reference to False.
    return Py_BuildValue("(ON)", Py_False, capsule);
}

PyObject *ffi_init_once(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"func", "tag", nullptr};
    PyObject *func, *tag;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:init_once", names, &func, &tag))
        return nullptr;
    // Created on the first use, so an FFI that never calls init_once carries no dictionary.
    if (!ffi->ffi_once_cache && !(ffi->ffi_once_cache = PyDict_New()))
        return nullptr;
    PyObject *cache = ffi->ffi_once_cache;
    PyRef entry = PyRef::borrow(PyDict_GetItemWithError(cache, tag));
    if (!entry) {
        if (PyErr_Occurred())
            return nullptr;
        PyRef fresh = PyRef::steal(new_once_entry());
        if (!fresh)
            return nullptr;
        // Another thread may have stored an entry since the look-up above. setdefault makes both
        // threads use the same one, and so the same lock; an unused fresh entry is dropped along
        // with its own lock.
        entry = PyRef::steal(PyObject_CallMethod(cache, "setdefault", "OO", tag, fresh.get()));
        if (!entry)
            return nullptr;
    }
    // Once the result is stored, later calls return here without touching a lock.
    if (PyTuple_GET_ITEM(entry.get(), 0) == Py_True)
        return Py_NewRef(PyTuple_GET_ITEM(entry.get(), 1));
    // The reference in entry keeps this capsule and its lock alive until the function returns,
    // even after the finished tuple has taken its place in the cache. Without it the lock could be
    // freed before it is released.
    auto *record = static_cast<OnceLock *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(entry.get(), 1), once_lock_name));
    if (!record)
        return nullptr;
    unsigned long me = PyThread_get_thread_ident();
    // This must be tested before waiting, since a thread cannot release the lock it is itself
    // waiting for. Another thread has a different identifier and goes on to wait.
    if (record->held && record->owner == me)
        return PyErr_Format(PyExc_RuntimeError, "init_once() called again for the same tag from inside its "
                                                "own function");
    // The GIL is given up during the wait. The thread that holds the lock needs it to run its
    // Python function, so keeping it here would deadlock both.
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(record->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
    record->held = true;
    // The owner and the held flag are set with both the lock and the GIL in hand, which lets the
    // test above read them under the GIL alone.
    record->owner = me;
    PyRef result;
    // The tag may have been completed during the wait, so the cache is read again. If threads A
    // and B call with the same tag, B wakes up here, finds A's (True, result) and does not call
    // its function.
    PyObject *now = PyDict_GetItemWithError(cache, tag);
    if (now && PyTuple_Check(now) && PyTuple_GET_SIZE(now) == 2 && PyTuple_GET_ITEM(now, 0) == Py_True) {
        result = PyRef::borrow(PyTuple_GET_ITEM(now, 1));
    } else if (!PyErr_Occurred()) {
        // If the function raises, the cache keeps its (False, lock) entry, and a later call with
        // the tag tries again.
        result = PyRef::steal(PyObject_CallNoArgs(func));
        PyRef done = PyRef::steal(result ? PyTuple_Pack(2, Py_True, result.get()) : nullptr);
        // A result that could not be stored is dropped, so the caller gets the exception and not a
        // value the cache does not know of.
        if (result && (!done || PyDict_SetItem(cache, tag, done.get()) < 0))
            result.reset();
    }
    // Cleared before the lock is released, because afterwards the record may belong to the next
    // thread.
    record->held = false;
    PyThread_release_lock(record->lock);
    return result.release();
}

PyObject *ffi_integer_const(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"name", nullptr};
    const char *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:integer_const", names, &name))
        return nullptr;
    PyObject *x = ffi_fetch_int_constant(ffi, name, 0);
    // NULL without an exception means that neither this FFI nor its includes have the name. Other
    // failures keep the error they came with.
    if (!x && !PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "integer constant '%.200s' not found", name);
    return x;
}

// Reads this FFI's own tables in their stored order; the names of included FFIs are not added.
PyObject *ffi_list_types(FFIObj *ffi) {
    const TypeContext &ctx = ffi->ffi_builder.ctx;
    PyRef typedefs = PyRef::steal(PyList_New(0));
    PyRef structs = PyRef::steal(PyList_New(0));
    PyRef unions = PyRef::steal(PyList_New(0));
    if (!typedefs || !structs || !unions)
        return nullptr;
    // Returns false with the exception set when either the string or the append fails.
    auto add = [](PyObject *list, const char *name) {
        PyRef s = PyRef::steal(PyUnicode_FromString(name));
        return s && PyList_Append(list, s.get()) == 0;
    };
    for (int i = 0; i < ctx.count_typenames; i++)
        if (!add(typedefs.get(), ctx.typenames[i].name))
            return nullptr;
    for (int i = 0; i < ctx.count_struct_unions; i++) {
        const StructUnionEntry &s = ctx.struct_unions[i];
        // Names starting with '$' are left out of the result, and the union flag picks the list
        // for the rest.
        if (s.name[0] != '$' && !add(s.flags & SU_UNION ? unions.get() : structs.get(), s.name))
            return nullptr;
    }
    return PyTuple_Pack(3, typedefs.get(), structs.get(), unions.get());
}

PyObject *ffi_new_handle(FFIObj *, PyObject *x) {
    // b_newp_handle takes its arguments as a tuple, so the void * type is put in front of the
    // object.
    PyRef args = PyRef::steal(PyTuple_Pack(2, as_object(g_ct_voidp), x));
    return args ? b_newp_handle(nullptr, args.get()) : nullptr;
}

// ---- callbacks and extern "Python" functions ----

PyObject *callback_decorator_call(PyObject *bound, PyObject *fn) {
    // The bound tuple is the one ffi_callback packed. Its second item is None, and the decorated
    // function takes that place, so b_callback sees the same four arguments as in a direct call.
    PyRef args = PyRef::steal(PyTuple_Pack(4, PyTuple_GET_ITEM(bound, 0), fn, PyTuple_GET_ITEM(bound, 2),
                                           PyTuple_GET_ITEM(bound, 3)));
    return args ? b_callback(nullptr, args.get()) : nullptr;
}

PyMethodDef callback_decorator_def = native::onearg<callback_decorator_call>(
    "callback_decorator", "Turns the decorated Python function into a C callback cdata.");

PyObject *ffi_callback(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"cdecl", "python_callable", "error", "onerror", nullptr};
    PyObject *cdecl, *callable = Py_None, *error = Py_None, *onerror = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:callback", names, &cdecl, &callable,
                                     &error, &onerror))
        return nullptr;
    // The last flag lets a plain function type such as "int(int)" stand for the pointer to it,
    // which ffi_lookup_type would otherwise refuse.
    CTypeDescrObject *ct = ffi_lookup_type(ffi, cdecl, TYPEARG_TEXT | TYPEARG_CTYPE | TYPEARG_FUNC_AS_PTR);
    if (!ct)
        return nullptr;
    // The order is the argument order of b_callback, so the tuple serves both as the direct call's
    // arguments and as the decorator's bound state.
    PyRef bound = PyRef::steal(PyTuple_Pack(4, as_object(ct), callable, error, onerror));
    if (!bound)
        return nullptr;
    // None means that no callable was given, so the type has been checked already but the callback
    // waits for the decorated function.
    if (callable == Py_None)
        return PyCFunction_New(&callback_decorator_def, bound.get());
    return b_callback(nullptr, bound.get());
}

PyMethodDef def_extern_decorator_def = native::onearg<def_extern_decorator_call>(
    "def_extern_decorator", "Attaches the decorated Python function to the extern \"Python\" C function "
                            "of its name.");

PyObject *ffi_def_extern(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static Keywords names = {"name", "error", "onerror", nullptr};
    PyObject *name = Py_None, *error = Py_None, *onerror = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:def_extern", names, &name, &error, &onerror))
        return nullptr;
    // Nothing is looked up yet: the FFI, the name (None when omitted) and the error settings
    // travel with the decorator until it gets its function.
    PyRef bound = PyRef::steal(PyTuple_Pack(4, as_object(ffi), name, error, onerror));
    return bound ? PyCFunction_New(&def_extern_decorator_def, bound.get()) : nullptr;
}

// ---- errno ----

PyObject *ffi_get_errno(FFIObj *) {
    // Reads the value saved from the C calls and not the live errno, which Python's own work may
    // have changed in between.
    PyObject *x = PyLong_FromLong(saved_errno);
    errno = 0;
    return x;
}

int ffi_set_errno(FFIObj *, PyObject *value) {
    long v = PyLong_AsLong(value);  // a deletion (NULL) fails here with SystemError
    if (v == -1 && PyErr_Occurred())
        return -1;
    // A long can be wider than the int that errno is, so a value like 2147483648 is refused
    // instead of being cut short.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "errno value too large");
        return -1;
    }
    // Stored where the getter reads it; the live errno is just reset.
    saved_errno = static_cast<int>(v);
    errno = 0;
    return 0;
}

PyGetSetDef ffi_getsets[] = {
    native::read_write<ffi_get_errno, ffi_set_errno>("errno", "the value of 'errno' from/to the C calls"),
    native::end_of_getset,
};

// Entries with a b_ function bind it directly, as they work on cdata and need no declaration text
// resolved. The wrappers above exist where a type argument, this FFI's tables or its own state is
// involved.
PyMethodDef ffi_methods[] = {
    native::varargs<ffi_addressof>(
        "addressof", "addressof(cdata, [field-or-index...]) -> pointer cdata\n\nThe address of a struct, "
                     "union or array cdata, or of a field or item inside it; addressof(lib, name) gives the "
                     "address of a global variable or function of a Lib."),
    native::onearg<ffi_alignof>("alignof", "alignof(\"C type\" or cdata) -> int\n\nThe natural alignment of "
                                           "the type in bytes."),
    native::keywords<ffi_def_extern>("def_extern", "def_extern(name=None, error=None, onerror=None) -> "
                                                   "decorator\n\nA decorator that attaches a Python function "
                                                   "to an extern \"Python\" C function."),
    native::keywords<ffi_callback>(
        "callback", "callback(\"C function type\", python_callable=None, error=None, onerror=None)\n\nA C "
                    "function pointer that calls the Python callable; without a callable, a decorator."),
    native::varargs<ffi_cast>("cast", "cast(\"C type\", value) -> cdata\n\nThe value converted to the C type "
                                      "as a C cast would."),
    native::varargs<ffi_dlclose>("dlclose", "dlclose(lib)\n\nCloses the library of a Lib that dlopen() "
                                            "returned."),
    native::varargs<ffi_dlopen>("dlopen", "dlopen(libpath or None, flags=0) -> Lib\n\nLoads a shared "
                                          "library and returns its Lib over these declarations."),
    native::keywords<ffi_from_buffer>(
        "from_buffer", "from_buffer([\"C type\",] python_buffer, require_writable=False) -> cdata\n\nA cdata "
                       "array or pointer over the memory of a buffer object, which it keeps alive."),
    native::onearg<b_from_handle>("from_handle", "from_handle(void * cdata) -> object\n\nThe object that "
                                                 "new_handle() made the handle for."),
    native::keywords<b_gcp>("gc", "gc(cdata, destructor, size=0) -> cdata\n\nA new cdata for the same "
                                  "memory that calls destructor(cdata) when it is garbage-collected."),
    native::keywords<ffi_getctype>(
        "getctype", "getctype(\"C type\", replace_with=\"\") -> str\n\nThe C spelling of the type, with "
                    "replace_with put where a declared name would go."),
    native::keywords<ffi_init_once>("init_once", "init_once(func, tag) -> result\n\nCalls func() once per "
                                                 "tag, whatever the threads, and returns its result."),
    native::keywords<ffi_integer_const>("integer_const", "integer_const(name) -> int\n\nThe value of an "
                                                         "integer constant or enumerator."),
    native::noargs<ffi_list_types>("list_types", "list_types() -> (typedef names, struct names, union "
                                                 "names)"),
    native::keywords<b_memmove>("memmove", "memmove(dest, src, n)\n\nCopies n bytes between cdata or buffer "
                                           "objects, overlapping or not."),
    native::keywords<ffi_new_cdata>("new", "new(\"C type\", init=None) -> cdata\n\nAllocates zeroed memory of "
                                           "the type (a pointer or array type) and owns it."),
    native::keywords<ffi_new_allocator>(
        "new_allocator", "new_allocator(alloc=None, free=None, should_clear_after_alloc=True)\n\nA function "
                         "like new() that allocates through alloc(size) and releases through free(cdata)."),
    native::onearg<ffi_new_handle>("new_handle", "new_handle(object) -> void * cdata\n\nA handle that "
                                                 "from_handle() turns back into the object while it lives."),
    native::varargs<ffi_offsetof>("offsetof", "offsetof(\"C struct or array type\", field-or-index...) -> "
                                              "int\n\nThe offset of a field or item in bytes."),
    native::onearg<b_release>("release", "release(cdata)\n\nReleases the memory of an owning cdata now."),
    native::onearg<ffi_sizeof>("sizeof", "sizeof(\"C type\" or cdata) -> int\n\nThe size in bytes."),
    native::keywords<b_string>("string", "string(cdata, maxlen=-1) -> bytes or str\n\nThe text a char or "
                                         "wide-char pointer or array holds, or an enum's name."),
    native::onearg<ffi_typeof>("typeof", "typeof(\"C type\" or cdata) -> ctype\n\nThe C type of a "
                                         "declaration text, a cdata or a Lib function."),
    native::keywords<b_unpack>("unpack", "unpack(cdata, length) -> bytes, str or list\n\nThe first length "
                                         "items a pointer or array cdata points to."),
    native::end_of_methods,
};

}  // namespace

// Construction has two steps: ffi_new makes an object without tables that can already be released,
// and ffi_init takes the arguments. Subclassing is allowed, and the collector flag matches the
// allocation in ffi_new_object.
PyTypeObject FFI_Type = native::static_type({
    .tp_name = "_ligo_backend.FFI",
    .tp_basicsize = sizeof(FFIObj),
    .tp_dealloc = native::with_self<ffi_dealloc>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<ffi_traverse>,
    .tp_methods = ffi_methods,
    .tp_getset = ffi_getsets,
    .tp_init = native::with_self<ffi_init>,
    .tp_new = ffi_new,
});

FFIObj *ffi_new_object(PyTypeObject *type, bool tracked) {
    // tp_alloc returns zeroed memory already tracked by the collector, while PyObject_GC_New does
    // neither. The second form leaves the object out of cycle collection, and every field has to
    // be set below.
    FFIObj *ffi = tracked ? reinterpret_cast<FFIObj *>(type->tp_alloc(type, 0)) : PyObject_GC_New(FFIObj, type);
    if (!ffi)
        return nullptr;
    ffi->ffi_once_cache = nullptr;
    ffi->ffi_static_ctx = 0;
    ffi->ffi_init_called = 0;
    // The fields are set before the dictionary is created, because a failure there runs
    // ffi_dealloc, which reads them.
    ffi->ffi_builder = TypeBuilder{};
    // Zero would claim that the tables have no fields; -1 says that the count is unknown.
    ffi->ffi_builder.count_fields = -1;
    if (!(ffi->ffi_builder.type_cache = PyDict_New())) {
        Py_DECREF(ffi);
        return nullptr;
    }
    return ffi;
}

CTypeDescrObject *ffi_lookup_type(FFIObj *ffi, PyObject *arg, int accept) {
    if ((accept & TYPEARG_TEXT) && PyUnicode_Check(arg)) {
        // The key is the text as written, so two spellings of one type get separate entries.
        PyObject *cache = ffi->ffi_builder.type_cache;
        PyObject *x = PyDict_GetItemWithError(cache, arg);
        if (!x) {
            if (PyErr_Occurred())
                return nullptr;
            // The reference held here ends with this block. The pointer returned further down is
            // borrowed from the cache entry, which is why the object is stored before use.
            PyRef made = PyRef::steal(realize_text(ffi, arg));
            if (!made)
                return nullptr;
            // An entry once present is never replaced.
            if (!(x = PyDict_SetDefault(cache, arg, made.get())))
                return nullptr;
        }
        if (CType_Check(x))
            return as_ctype(x);
        // Function types are cached as a 1-tuple around their function-pointer type, so one entry
        // serves both callers that want the pointer and those that must refuse it.
        if (accept & TYPEARG_FUNC_AS_PTR)
            return as_ctype(PyTuple_GET_ITEM(x, 0));
        unexpected_fn_type(x);
        return nullptr;
    }
    // Here and for a cdata the result is borrowed from the argument, so the caller must keep that
    // alive while using the type.
    if ((accept & TYPEARG_CTYPE) && CType_Check(arg))
        return as_ctype(arg);
    if ((accept & TYPEARG_CDATA) && CData_Check(arg))
        return as_cdata(arg)->c_type;
    // Reached also for a str when text is not among the accepted kinds, as in addressof().
    lookup_type_error(arg, accept);
    return nullptr;
}

PyObject *ffi_fetch_int_constant(FFIObj *ffi, const char *name, int depth) {
    TypeBuilder *b = &ffi->ffi_builder;
    // A negative index means that the name is not in this FFI's own globals. These are searched
    // before the includes, so a local name hides an included one.
    int i = search_by_name(b->ctx.globals, b->ctx.count_globals, name, strlen(name));
    if (i >= 0) {
        int op = op_of(b->ctx.globals[i].type_op);
        if (op == OP_ENUM || op == OP_INT_CONSTANT)
            return global_int_constant_value(b, i);
        // A name found with another kind of entry ends the search with an error; the includes are
        // not asked for a constant of the same name.
        return PyErr_Format(ffi_error,
                            "function, global variable or non-integer constant '%.200s' must be fetched from "
                            "its original 'lib' object",
                            name);
    }
    if (!b->included_ffis)
        return nullptr;
    // Stops FFIs that include each other in a circle. The count starts at 0 in integer_const(), so
    // the error comes at depth 101, and just when the name is still missing and there are more
    // includes to ask.
    if (depth > max_include_depth)
        return PyErr_Format(PyExc_RuntimeError, "recursion overflow in ffi.include() delegations");
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(b->included_ffis); k++) {
        PyObject *x = ffi_fetch_int_constant(as_ffi(PyTuple_GET_ITEM(b->included_ffis, k)), name, depth + 1);
        // The first include that has the name wins, and an error also ends the search at once, so
        // that no further look-up runs with an exception pending.
        if (x || PyErr_Occurred())
            return x;
    }
    return nullptr;
}

}  // namespace ligo
