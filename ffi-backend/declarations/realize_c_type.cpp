// The realize step: type opcodes, from a module's tables or from the parser,
// turned into CTypes on first need. Structs and unions are declared with
// their size and read their fields only when something needs them; structs
// of included modules are found there; integer constants come from the
// module's getters.
#include "declarations/declarations.h"
#include "calls/calls.h"
#include "types/types.h"

#include "native/pyref.h"

#include <climits>
#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// Realize calls nested inside each other, process-wide: a type that refers
// to itself through something realize cannot break (a function taking its
// own struct by value) would otherwise recurse without end.
int nesting = 0;
constexpr int max_nesting = 1000;
// Bounds the search through included modules in find_external(), which would not end if modules
// included each other in a circle.
constexpr int max_include_depth = 100;

bool static_tables(TypeBuilder *b) { return ffi_of(b)->ffi_static_ctx != 0; }

// PyErr_Format() returns null, so a caller can set the error and leave in one return statement.
PyObject *index_error(const char *what, long long index) {
    return PyErr_Format(ffi_error, "%s index %lld out of range", what, index);
}

// ffi.error for a table that contradicts itself.
PyObject *table_error(const char *message) { return PyErr_Format(ffi_error, "%s", message); }

bool in_range(int64_t index, int64_t count) { return index >= 0 && index < count; }

// Decides whether results may be cached. Indexes into the parser's output mean nothing after that
// parse, so they must not be stored in the module's slots.
bool is_types_array(TypeBuilder *b, OpArray ops) { return ops.words == b->ctx.types && ops.words; }

// Takes a reference of its own. Without a `realized` array the object's address replaces the
// opcode in `types`, and realized_slot() tells the two apart by the low bit. The slot must be
// empty, since an older object would not be released.
void store_slot(TypeBuilder *b, int64_t index, PyObject *ob) {
    Py_INCREF(ob);
    if (b->realized)
        b->realized[index] = ob;
    else
        b->ctx.types[index] = static_cast<OpWord>(reinterpret_cast<intptr_t>(ob));
}

// Puts a slot back to what it held before store_slot(): a later realize
// tries again.
void unstore_slot(TypeBuilder *b, int64_t index, OpWord word) {
    // The object is fetched first and released last: the slot is already back in its old state if
    // the release runs other code.
    PyObject *ob = realized_slot(b, index);
    if (b->realized)
        b->realized[index] = nullptr;
    else
        b->ctx.types[index] = word;
    Py_XDECREF(ob);
}

// "x" for "$x" (an anonymous type named through a typedef); "kind x" for x.
PyObject *tag_name(const char *kind, const char *name) {
    // "$$x" and "$1" do not come from a typedef and keep the full form, as in "struct $1".
    // do_realize_lazy_struct_lock_held() reverses this naming to find the table entry again, so
    // the two must change together.
    if (name[0] == '$' && name[1] != '$' && !(name[1] >= '0' && name[1] <= '9'))
        return PyUnicode_FromString(name + 1);
    return PyUnicode_FromFormat("%s %s", kind, name);
}

PyObject *realize_word(TypeBuilder *b, OpArray ops, int64_t index);

PyObject *pointer_to(PyObject *item) {
    // A function type travels as a 1-tuple holding its function pointer type, so a pointer to it
    // is the content of the tuple, with nothing new to build.
    if (PyTuple_Check(item))
        return Py_NewRef(PyTuple_GET_ITEM(item, 0));
    return build_pointer_type(as_ctype(item));
}

PyObject *realize_array(TypeBuilder *b, OpArray ops, int64_t index, bool open) {
    Py_ssize_t length = -1;
    if (!open) {
        // The length sits in the slot after the opcode, and a table may end before it.
        if (!in_range(index + 1, ops.count))
            return index_error("type", index + 1);
        length = static_cast<Py_ssize_t>(ops.words[index + 1]);
        if (length < 0)
            return PyErr_Format(ffi_error, "array length %zd out of range", length);
    }
    PyRef item = PyRef::steal(as_object(realize_c_type_not_func(b, ops, arg_of(ops.words[index]))));
    if (!item)
        return nullptr;
    // build_array_type() takes the pointer to the item and not the item itself, so that pointer
    // type is made first.
    PyRef ptr = PyRef::steal(build_pointer_type(as_ctype(item.get())));
    if (!ptr)
        return nullptr;
    return build_array_type(as_ctype(ptr.get()), length);
}

PyObject *realize_function(TypeBuilder *b, OpArray ops, int64_t index) {
    PyRef result = PyRef::steal(as_object(realize_c_type_not_func(b, ops, arg_of(ops.words[index]))));
    if (!result)
        return nullptr;
    // The arguments run up to the end mark, which also carries the flags. The search stops at the
    // end of the table, so a list without its mark is reported and not read past.
    int64_t end = index + 1;
    while (end < ops.count && op_of(ops.words[end]) != OP_FUNCTION_END)
        end++;
    if (end >= ops.count)
        return table_error("function type without its end in the type table");
    int64_t flags = arg_of(ops.words[end]);
    // Bit 0 of the flags means variadic and bit 1 is the parser's mark for stdcall, so 0 to 3 are
    // accepted.
    if ((flags & 0xFF) >= 4)
        return PyErr_Format(ffi_error, "abi number %d not supported", static_cast<int>(flags & 0xFE));
    Py_ssize_t nargs = static_cast<Py_ssize_t>(end - index - 1);
    PyRef args = PyRef::steal(PyTuple_New(nargs));
    if (!args)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        CTypeDescrObject *arg = realize_c_type_not_func(b, ops, index + 1 + i);
        if (!arg)
            return nullptr;
        // PyTuple_SET_ITEM() takes over the reference, which is why `arg` is not held in a PyRef.
        PyTuple_SET_ITEM(args.get(), i, as_object(arg));
    }
    // The calling convention is accepted and not used: the default is the
    // only one this platform has.
    PyRef fn = PyRef::steal(new_function_type(args.get(), as_ctype(result.get()), flags & 1, FFI_DEFAULT_ABI));
    if (!fn)
        return nullptr;
    // The tuple marks a function as opposed to a pointer to one. Callers that cannot use a bare
    // function test for it and raise through unexpected_fn_type().
    return PyTuple_Pack(1, fn.get());
}

// The type of a struct declared external here: the first included module
// (depth first) that declares it with its fields.
PyObject *find_external(TypeBuilder *b, const char *name, int union_bit, int depth) {
    // Null without a Python error means "not found here", and the search goes on; null with an
    // error ends it. The callers tell the two apart with PyErr_Occurred().
    if (!b->included_ffis)
        return nullptr;
    if (depth > max_include_depth)
        return PyErr_Format(PyExc_RuntimeError, "recursion overflow in ffi.include() delegations");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(b->included_ffis); i++) {
        TypeBuilder *ib = &reinterpret_cast<FFIObj *>(PyTuple_GET_ITEM(b->included_ffis, i))->ffi_builder;
        int k = search_by_name(ib->ctx.struct_unions, ib->ctx.count_struct_unions, name, strlen(name));
        if (k < 0)
            continue;
        // The type is realized in the included module's own tables, so both modules share one type
        // object. An entry that is external there too, or of the other kind, leads on to that
        // module's own includes. A module that does not name the struct is passed over together
        // with its includes.
        if ((ib->ctx.struct_unions[k].flags & (SU_UNION | SU_EXTERNAL)) == union_bit)
            return realize_type_or_function(ib, context_types(ib), ib->ctx.struct_unions[k].type_index);
        PyObject *found = find_external(ib, name, union_bit, depth + 1);
        if (found || PyErr_Occurred())
            return found;
    }
    return nullptr;
}

PyObject *realize_external(TypeBuilder *b, const StructUnionEntry *s) {
    int union_bit = s->flags & SU_UNION;
    const char *kind = union_bit ? "union" : "struct";
    PyObject *found = find_external(b, s->name, union_bit, 0);
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_Format(ffi_error, "'%s %.200s' should come from ffi.include() but was not found", kind,
                         s->name);
        return nullptr;
    }
    // A struct declared with fields here must have them there as well, or code that relies on its
    // layout would get a type without one.
    if (!(s->flags & SU_OPAQUE) && (as_ctype(found)->ct_flags & CT_IS_OPAQUE)) {
        Py_DECREF(found);
        return PyErr_Format(PyExc_NotImplementedError,
                            "'%s %.200s' is opaque in the ffi.include(), but no longer in the ffi doing the "
                            "include (workaround: don't use ffi.include() but duplicate the declarations of "
                            "everything using %s %.200s)",
                            kind, s->name, kind, s->name);
    }
    return found;
}

PyObject *declare_struct(TypeBuilder *b, const StructUnionEntry *s) {
    PyRef name = PyRef::steal(tag_name(s->flags & SU_UNION ? "union" : "struct", s->name));
    const char *text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!text)
        return nullptr;
    // The C library's FILE has one type object for the process, shared with the -1 index in
    // realize_struct_or_union().
    if (strcmp(text, "struct _IO_FILE") == 0)
        return Py_NewRef(primitive_cache[52]);
    PyObject *ob = new_struct_or_union_type(text, s->flags & SU_UNION ? CT_UNION : CT_STRUCT);
    if (!ob)
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ob);
    if (s->flags & SU_OPAQUE) {
        ct->ct_flags |= CT_IS_OPAQUE;
        return ob;
    }
    // The reference keeps the tables alive until the fields have been read from them; the layout
    // step gives it back. The size and alignment below come from the tables, so the type can be
    // used by size before its fields are known.
    ct->ct_ffi_info = Py_NewRef(as_object(ffi_of(b)));
    ct->ct_fields_pending = 1;
    ct->ct_not_completed = 0;
    ct->ct_bytesize = static_cast<Py_ssize_t>(s->size);
    ct->ct_count_or_align = s->alignment;
    return ob;
}

// The `types` slot a struct or enum entry stands for: 1 with *done its
// object when it was realized, 0 with *word its opcode when not, -1 when
// the index is out of range.
int entry_slot(TypeBuilder *b, int64_t type_index, OpWord *word, PyObject **done) {
    // *word is filled in both good cases. realize_struct_or_union() needs it to put the slot back
    // if the layout fails.
    if (!types_word(b, type_index, word))
        return -1;
    *done = realized_slot(b, type_index);
    return *done ? 1 : 0;
}

PyObject *realize_struct_or_union(TypeBuilder *b, int64_t k) {
    // Index -1 is what the parser writes for "struct _IO_FILE" when the tables have no entry for
    // it.
    if (k == -1)
        return Py_NewRef(primitive_cache[52]);
    if (!in_range(k, b->ctx.count_struct_unions))
        return index_error("struct/union", k);
    const StructUnionEntry *s = &b->ctx.struct_unions[k];
    OpWord word;
    PyObject *done;
    if (int state = entry_slot(b, s->type_index, &word, &done); state != 0)
        return state < 0 ? nullptr : Py_NewRef(done);
    PyRef ct = PyRef::steal(s->flags & SU_EXTERNAL ? realize_external(b, s) : declare_struct(b, s));
    if (!ct)
        return nullptr;
    // Stored before any layout: a field that points back to this struct then finds this object in
    // the slot instead of declaring a second one.
    store_slot(b, s->type_index, ct.get());
    // Laid out at once: no size and alignment come with it.
    if (s->size == -2 && as_ctype(ct.get())->ct_fields_pending &&
        do_realize_lazy_struct_lock_held(as_ctype(ct.get())) < 0) {
        // The half-made type must not stay in the slot, where a later lookup would take it for
        // finished. `ct` still holds a reference, so it goes away on return.
        unstore_slot(b, s->type_index, word);
        return nullptr;
    }
    return ct.release();
}

PyObject *realize_enum(TypeBuilder *b, int64_t k) {
    if (!in_range(k, b->ctx.count_enums))
        return index_error("enum", k);
    const EnumEntry *e = &b->ctx.enums[k];
    OpWord word;
    PyObject *done;
    if (int state = entry_slot(b, e->type_index, &word, &done); state != 0)
        return state < 0 ? nullptr : Py_NewRef(done);
    PyRef base = PyRef::steal(primitive_type_by_number(e->type_prim));
    PyRef names = PyRef::steal(PyList_New(0));
    PyRef values = PyRef::steal(PyList_New(0));
    if (!base || !names || !values)
        return nullptr;
    // The enumerators are one comma-separated string: "A,B" gives "A" with length 1, then "B". An
    // empty string leaves both lists empty.
    for (const char *p = e->enumerators; *p;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        int g = search_by_name(b->ctx.globals, b->ctx.count_globals, p, len);
        if (g < 0 || b->ctx.globals[g].type_op != make_op(OP_ENUM, -1))
            return PyErr_Format(ffi_error, "enumerator '%.*s' of 'enum %s' has no entry in the type tables",
                                static_cast<int>(len), p, e->name);
        PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(len)));
        // The value comes from the module's getter, so an enumerator on which the compiler and the
        // declaration disagree fails here, before the type is made.
        PyRef value = PyRef::steal(global_int_constant_value(b, g));
        if (!name || !value || PyList_Append(names.get(), name.get()) < 0 ||
            PyList_Append(values.get(), value.get()) < 0)
            return nullptr;
        p += len;
        if (*p == ',')
            p++;
    }
    PyRef name = PyRef::steal(tag_name("enum", e->name));
    // "N" hands the new tuples over to the argument tuple, while "O" adds a reference to objects
    // that their PyRefs still release.
    PyRef call = PyRef::steal(name ? Py_BuildValue("(ONNO)", name.get(), PyList_AsTuple(names.get()),
                                                   PyList_AsTuple(values.get()), base.get())
                                   : nullptr);
    if (!call)
        return nullptr;
    // This calls the function as Python would, with the arguments in a tuple.
    PyRef ct = PyRef::steal(b_new_enum_type(nullptr, call.get()));
    if (!ct)
        return nullptr;
    store_slot(b, e->type_index, ct.get());
    return ct.release();
}

PyObject *realize_word(TypeBuilder *b, OpArray ops, int64_t index) {
    OpWord w = ops.words[index];
    int64_t arg = arg_of(w);
    switch (op_of(w)) {
    case OP_PRIM:
        // The argument is 64 bits wide and would be cut to an int below; a large number could then
        // pass for a valid primitive.
        if (arg < INT_MIN || arg > INT_MAX)
            return PyErr_Format(PyExc_NotImplementedError, "prim=%lld", static_cast<long long>(arg));
        return primitive_type_by_number(static_cast<int>(arg));
    case OP_PTR: {
        // Pointers, skips and typedefs let a bare function through. Array items, results,
        // arguments and struct fields use realize_c_type_not_func(), which refuses one.
        PyRef item = PyRef::steal(realize_type_or_function(b, ops, arg));
        return item ? pointer_to(item.get()) : nullptr;
    }
    case OP_ARRAY:
        return realize_array(b, ops, index, false);
    case OP_OPEN_ARRAY:
        return realize_array(b, ops, index, true);
    case OP_RECORD:
        return realize_struct_or_union(b, arg);
    case OP_ENUM:
        return realize_enum(b, arg);
    case OP_FUNCTION:
        return realize_function(b, ops, index);
    case OP_SKIP:
        return realize_type_or_function(b, ops, arg);
    case OP_TYPEDEF:
        if (!in_range(arg, b->ctx.count_typenames))
            return index_error("typedef", arg);
        // A typedef's index counts in the module's own table even when `ops` is the parser's
        // output, so the lookup changes arrays here. The result is then cached for the module.
        return realize_type_or_function(b, context_types(b), b->ctx.typenames[arg].type_index);
    default:
        return PyErr_Format(PyExc_NotImplementedError, "op=%d", op_of(w));
    }
}

// Fields in declaration order as the layout engine takes them: (name, type,
// bit width, offset), -1 for what the tables leave undetermined.
PyObject *field_items(TypeBuilder *b, CTypeDescrObject *ct, const StructUnionEntry *s) {
    // A negative b->count_fields means that the table's length is not known, and the upper bound
    // is then not checked.
    int64_t first = s->first_field_index, count = s->count_fields;
    if (count < 0 || (count > 0 && first < 0) ||
        (b->count_fields >= 0 && count > 0 && first + count > b->count_fields))
        return table_error("field entries out of range in the type table");
    PyRef items = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!items)
        return nullptr;
    for (int64_t i = 0; i < count; i++) {
        // OP_BITS marks a bit field, whose field_size is its width; it is capped at INT_MAX
        // because a larger one could turn negative, and -1 stands for "not a bit field". OP_SKIP
        // marks an ordinary field.
        const FieldEntry *f = &b->ctx.fields[first + i];
        int op = op_of(f->field_type_op);
        int bits = -1;
        if (op == OP_BITS)
            bits = f->field_size > INT_MAX ? INT_MAX : static_cast<int>(f->field_size);
        else if (op != OP_SKIP)
            return PyErr_Format(PyExc_NotImplementedError, "field op=%d", op);
        PyRef ftype = PyRef::steal(as_object(realize_c_type_not_func(b, context_types(b), arg_of(f->field_type_op))));
        if (!ftype)
            return nullptr;
        // The size is compared just when the offset is known. An offset of all one bits means
        // undetermined, and becomes the -1 that layout_struct() is given.
        Py_ssize_t fsize = as_ctype(ftype.get())->ct_bytesize;
        if (f->field_offset != ~0ULL && f->field_size != static_cast<uint64_t>(fsize)) {
            position_error(ct, "wrong size for field '", f->name, fsize, static_cast<Py_ssize_t>(f->field_size));
            return nullptr;
        }
        PyObject *item = Py_BuildValue("(sOin)", f->name, ftype.get(), bits,
                                       static_cast<Py_ssize_t>(f->field_offset));
        if (!item)
            return nullptr;
        // The list was made with its final length, so the slots are filled in place and take over
        // the references.
        PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), item);
    }
    return items.release();
}

}  // namespace

// Gives a borrowed reference, or null while the slot is not realized. The index must have been
// checked by the caller.
PyObject *realized_slot(TypeBuilder *b, int64_t index) {
    if (b->realized)
        return b->realized[index];
    OpWord w = b->ctx.types[index];
    // Opcodes have the low bit set and object addresses are even, so a nonzero even word is an
    // object that store_slot() put there.
    return w != 0 && (w & 1) == 0 ? reinterpret_cast<PyObject *>(static_cast<intptr_t>(w)) : nullptr;
}

bool types_word(TypeBuilder *b, int64_t index, OpWord *word) {
    if (!in_range(index, b->ctx.count_types)) {
        index_error("type", index);
        return false;
    }
    *word = b->ctx.types[index];
    return true;
}

PyObject *realize_type_or_function(TypeBuilder *b, OpArray ops, int64_t index) {
    if (!in_range(index, ops.count))
        return index_error("type", index);
    bool own_types = is_types_array(b, ops);
    // Each slot of the module's own table is realized once; later calls return the same object, so
    // types from it can be compared by identity.
    if (own_types) {
        if (PyObject *done = realized_slot(b, index))
            return Py_NewRef(done);
    }
    if (nesting >= max_nesting)
        return PyErr_Format(PyExc_RuntimeError,
                            "type-building recursion too deep or infinite.  This is known to occur e.g. in "
                            "``struct s { void(*callable)(struct s); }''.  Please report if you get this "
                            "error and really need support for your case.");
    // The counter surrounds this one call and there is no return in between, so it is back at its
    // old value after a failure as well.
    nesting++;
    PyObject *x = realize_word(b, ops, index);
    nesting--;
    // The slot is looked at again because realize_word() may have filled it: a struct or enum
    // stores itself under its type_index, which can be this very index. Storing twice would leak a
    // reference.
    if (x && own_types && !realized_slot(b, index))
        store_slot(b, index, x);
    return x;
}

CTypeDescrObject *realize_c_type_not_func(TypeBuilder *b, OpArray ops, int64_t index) {
    PyObject *x = realize_type_or_function(b, ops, index);
    // The tuple's reference is given up after the message is made, since the message reads the
    // name from the type inside it.
    if (x && PyTuple_Check(x)) {
        unexpected_fn_type(x);
        Py_DECREF(x);
        return nullptr;
    }
    return as_ctype(x);
}

PyObject *unexpected_fn_type(PyObject *fn_tuple) {
    CTypeDescrObject *ct = as_ctype(PyTuple_GET_ITEM(fn_tuple, 0));
    // The function pointer's name without its "(*)": int(*)(char) reads int(char).
    int insert = ct->ct_name_insert;
    // In "int(*)(char)" the insert position is 5, just after the star. The first 5 - 2 = 3
    // characters are "int", and the text from 5 + 1 = 6 on is "(char)".
    return PyErr_Format(ffi_error, "the type '%.*s%s' is a function type, not a pointer-to-function type",
                        insert - 2, ct->ct_name, ct->ct_name + insert + 1);
}

PyObject *global_int_constant_value(TypeBuilder *b, int i) {
    if (!in_range(i, b->ctx.count_globals))
        return index_error("global", i);
    const GlobalEntry *g = &b->ctx.globals[i];
    if (!g->address)
        return table_error("integer constant without its getter in the type table");
    ConstantQuery query = {0, &b->ctx, i};
    // The getter returns how to read the value: 0 as unsigned, 1 as signed. 2 and 3 are the same
    // two readings when the compiler's value differs from the declared one; they just supply the
    // number for the message.
    int answer = reinterpret_cast<ConstantGetter>(g->address)(&query);
    unsigned long long v = query.value;
    char text[64];
    switch (answer) {
    case 0: return PyLong_FromUnsignedLongLong(v);
    case 1: return PyLong_FromLongLong(static_cast<long long>(v));
    case 2: snprintf(text, sizeof text, "%llu (0x%llx)", v, v); break;
    case 3: snprintf(text, sizeof text, "%lld", static_cast<long long>(v)); break;
    default: return table_error("integer constant getter gave an unknown answer");
    }
    return PyErr_Format(ffi_error, "the C compiler says '%.200s' is equal to %s, but the cdef disagrees",
                        g->name, text);
}

int do_realize_lazy_struct_lock_held(CTypeDescrObject *ct) {
    // The result is 1 when the struct has its fields, 0 when it has none to offer, as an opaque
    // one, and -1 with an error set.
    if (!ct->ct_fields_pending)
        return ct->ct_stuff ? 1 : 0;
    // This is set only while layout_struct() runs. A request for the fields during that time means
    // that the struct's own layout is needed to compute itself, which cannot end.
    if (ct->ct_in_progress) {
        PyErr_Format(ffi_error, "'%s' contains itself", ct->ct_name);
        return -1;
    }
    // The tables are read through a reference of our own: laying out the
    // fields may run code that drops the struct's.
    PyRef owner = PyRef::borrow(as_object(ct->ct_ffi_info));
    TypeBuilder *b = &reinterpret_cast<FFIObj *>(owner.get())->ffi_builder;
    const char *name = ct->ct_name;
    PyRef anonymous;
    // The table stores bare names, so "struct foo" is looked up as "foo". A name without such a
    // prefix came from a typedef: "foo_t" is looked up as "$foo_t".
    for (const char *prefix : {"struct ", "union ", "enum "}) {
        if (strncmp(name, prefix, strlen(prefix)) == 0) {
            name += strlen(prefix);
            break;
        }
    }
    if (name == ct->ct_name) {
        // `anonymous` owns the text that `name` points into and must live until the lookup is
        // done.
        anonymous = PyRef::steal(PyUnicode_FromFormat("$%s", name));
        name = anonymous ? PyUnicode_AsUTF8(anonymous.get()) : nullptr;
        if (!name)
            return -1;
    }
    int k = search_by_name(b->ctx.struct_unions, b->ctx.count_struct_unions, name, strlen(name));
    if (k < 0) {
        // A compiled module's tables come from its compiler: they are
        // trusted, and losing one of their structs is a fault of ours.
        if (static_tables(b))
            Py_FatalError("lost a struct/union!");
        table_error("lost a struct/union!");
        return -1;
    }
    const StructUnionEntry *s = &b->ctx.struct_unions[k];
    PyRef items = PyRef::steal(field_items(b, ct, s));
    if (!items)
        return -1;
    // Realizing a field's type may have laid this struct out already: a
    // struct of these tables that contains it by value is laid out as soon
    // as it is made, and needs it complete.
    if (!ct->ct_fields_pending)
        return ct->ct_stuff ? 1 : 0;
    int sflags = (s->flags & SU_PACKED ? SL_PACKED : 0) | (s->flags & SU_CHECK_FIELDS ? SL_CHECK_POSITIONS : 0);
    ct->ct_in_progress = 1;
    // The struct's pointer is emptied, but its reference is not yet released. A failure puts the
    // pointer back and the struct stays pending for another try; a success releases the reference
    // at the end.
    ct->ct_ffi_info = nullptr;
    int r = layout_struct(ct, items.get(), static_cast<Py_ssize_t>(s->size), s->alignment, sflags, 0);
    ct->ct_in_progress = 0;
    if (r < 0) {
        ct->ct_ffi_info = owner.get();  // the struct's reference stays its own
        return -1;
    }
    // Cleared only after a good layout, so code that tests it does not take a failed struct for a
    // complete one.
    ct->ct_fields_pending = 0;
    Py_DECREF(owner.get());  // the reference the pending struct held
    return 1;
}

int builder_traverse(TypeBuilder *b, visitproc visit, void *arg) {
    Py_VISIT(b->type_cache);
    Py_VISIT(b->included_ffis);
    Py_VISIT(b->included_libs);
    // A lazy struct of these tables holds their FFI: the cycle goes through
    // the realized slots.
    if (b->realized)
        for (int32_t i = 0; i < b->ctx.count_types; i++)
            Py_VISIT(b->realized[i]);
    return 0;
}

void builder_release_tables(TypeBuilder *b) {
    // The objects are released while count_types is still valid and before the array that holds
    // them is freed.
    if (b->realized)
        for (int32_t i = 0; i < b->ctx.count_types; i++)
            Py_CLEAR(b->realized[i]);
    PyMem_Free(b->realized);
    PyMem_Free(b->ctx.types);
    PyMem_Free(const_cast<GlobalEntry *>(b->ctx.globals));
    PyMem_Free(const_cast<StructUnionEntry *>(b->ctx.struct_unions));
    PyMem_Free(const_cast<EnumEntry *>(b->ctx.enums));
    PyMem_Free(const_cast<TypenameEntry *>(b->ctx.typenames));
    b->realized = nullptr;
    // An empty context has a count of 0 and null tables, so a later lookup finds nothing and a
    // second release frees nothing twice.
    b->ctx = TypeContext{};
    b->count_fields = -1;
}

void builder_release(TypeBuilder *b, bool static_tables) {
    // Static tables belong to the compiled module and not to the heap, so they must not be passed
    // to PyMem_Free().
    if (!static_tables)
        builder_release_tables(b);
    // Py_CLEAR() empties each field before it drops the reference, so code run by a destructor
    // finds null there and not a dying object.
    Py_CLEAR(b->included_ffis);
    Py_CLEAR(b->included_libs);
    Py_CLEAR(b->type_cache);
    Py_CLEAR(b->keepalive_args);
    Py_CLEAR(b->keepalive_kwargs);
}

}  // namespace ligo
