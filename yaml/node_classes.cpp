// The node classes of the module globals, kept while the module dict stays
// unchanged, and the slot layout of each.
#include "node_classes.h"

#include "class_lookup.h"
#include "module.h"
#include "names.h"
#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

namespace {

PyObject *global_name(NodeKind kind) {
    switch (kind) {
    case NodeKind::scalar: return names::ScalarNode;
    case NodeKind::sequence: return names::SequenceNode;
    case NodeKind::mapping: return names::MappingNode;
    }
    return nullptr;
}

constexpr NodeKind all_kinds[] = {NodeKind::scalar, NodeKind::sequence, NodeKind::mapping};

// Whether a watcher is on the module dict, or none could be had (then
// every use looks the globals up).
struct Watching {
    int watcher = -1;
    bool unwatchable = false;
};

Watching watching;
detail::NodeClassCache &known = detail::node_class_cache;

int forget_globals(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    known.valid = false;
    return 0;
}

bool watch_module_dict() {
    if (watching.unwatchable || !state.dict) return false;
    if (known.watched == state.dict) return true;
    if (watching.watcher < 0) watching.watcher = PyDict_AddWatcher(forget_globals);
    if (watching.watcher < 0 || PyDict_Watch(watching.watcher, state.dict) < 0) {
        // The interpreter's watchers are few; without one, every use looks up.
        PyErr_Clear();
        watching.unwatchable = true;
        return false;
    }
    known.watched = state.dict;
    known.valid = false;
    return true;
}

// The globals, when all three are in the module dict (a missing one is left
// to lookup_global, with its fallback to builtins and its NameError).
const detail::NodeClassCache *current_globals() {
    if (known.valid && known.watched == state.dict) return &known;
    if (!watch_module_dict()) return nullptr;
    for (NodeKind kind : all_kinds) {
        // Borrowed: the dict keeps it while the watcher keeps quiet.
        PyObject *value = PyDict_GetItemWithError(state.dict, global_name(kind));
        if (!value) {
            PyErr_Clear();
            return nullptr;
        }
        known.classes[static_cast<int>(kind)] = value;
    }
    known.valid = true;
    return &known;
}

// The offset of the slot that an attribute of that name reads, or -1.
Py_ssize_t object_slot(PyTypeObject *type, PyObject *name) {
    PyObject *descr = class_attribute(type, name);
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_AUDIT_READ)) return -1;
    return member->offset;
}

void check_class(detail::CheckedClass *record, PyTypeObject *type, NodeKind kind) {
    record->type = type;
    record->slots_usable = false;
    record->version = 0;
    if (!PyUnstable_Type_AssignVersionTag(type)) return;  // no tag: checked every time
    record->version = type->tp_version_tag;
    if (type->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject *own_class = class_attribute(&PyBaseObject_Type, names::dunder_class);
    if (!own_class || class_attribute(type, names::dunder_class) != own_class) return;
    PyObject *style = kind == NodeKind::scalar ? names::style : names::flow_style;
    NodeSlots slots{object_slot(type, names::tag), object_slot(type, names::value),
                    object_slot(type, style)};
    if (slots.tag < 0 || slots.value < 0 || slots.style < 0) return;
    record->slots = slots;
    record->slots_usable = true;
}

}  // namespace

PyObject *node_class_global(NodeKind kind) {
    if (const detail::NodeClassCache *globals = current_globals())
        return Py_NewRef(globals->classes[static_cast<int>(kind)]);
    return lookup_global(global_name(kind));
}

bool kind_of_class(PyObject *cls, std::optional<NodeKind> *kind) {
    const detail::NodeClassCache *globals = current_globals();
    for (NodeKind k : all_kinds) {
        PyObject *candidate = globals ? globals->classes[static_cast<int>(k)] : nullptr;
        PyRef looked_up;
        if (!globals) {
            looked_up = PyRef::steal(lookup_global(global_name(k)));
            if (!looked_up) return false;
            candidate = looked_up.get();
        }
        if (candidate == cls) {
            *kind = k;
            return true;
        }
    }
    kind->reset();
    return true;
}

namespace detail {

NodeClassCache node_class_cache;

const NodeSlots *node_slots_checked(PyObject *node, NodeKind *kind) {
    if (!current_globals()) return nullptr;
    PyTypeObject *type = Py_TYPE(node);
    for (NodeKind k : all_kinds) {
        int i = static_cast<int>(k);
        if (reinterpret_cast<PyObject *>(type) != known.classes[i]) continue;
        CheckedClass &record = known.checked[i];
        if (record.type != type || record.version == 0 || record.version != type->tp_version_tag)
            check_class(&record, type, k);
        if (!record.slots_usable) return nullptr;
        *kind = k;
        return &record.slots;
    }
    return nullptr;
}

}  // namespace detail

}  // namespace yamlbind
