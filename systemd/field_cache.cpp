#include "field_cache.h"

#include "reader.h"

#include <stdint.h>
#include <string.h>

namespace reader {

namespace {

// Direct-mapped tables: a newcomer replaces whatever shared its slot, so they
// never grow whatever a journal holds.
constexpr size_t item_slots = 1024;
constexpr size_t name_slots = 256;
// Longer values are made afresh each time rather than kept alive here.
constexpr size_t longest_cached_value = 256;
constexpr size_t longest_cached_name = 64;

struct ItemSlot {
    const char *address;  // only a hint: the bytes are always compared
    size_t length;
    PyObject *name;   // strong references, or null for an empty slot
    PyObject *value;
};

struct NameSlot {
    size_t length;
    char text[longest_cached_name];
    PyObject *str;
};

ItemSlot items[item_slots];
NameSlot names[name_slots];

size_t item_slot_of(const char *address, size_t length) {
    uint64_t h = ((uint64_t)(uintptr_t)address ^ ((uint64_t)length << 48)) * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 54) & (item_slots - 1);
}

size_t name_slot_of(const char *text, size_t length) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < length; i++)
        h = (h ^ (unsigned char)text[i]) * 1099511628211ull;
    return (size_t)(h ^ (h >> 32)) & (name_slots - 1);
}

PyObject *name_of(const char *text, size_t length) {
    if (length > longest_cached_name)
        return PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, nullptr);
    NameSlot &slot = names[name_slot_of(text, length)];
    if (slot.str && slot.length == length && memcmp(slot.text, text, length) == 0)
        return Py_NewRef(slot.str);
    PyObject *str = PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, nullptr);
    if (!str)
        return nullptr;
    Py_XSETREF(slot.str, Py_NewRef(str));
    slot.length = length;
    memcpy(slot.text, text, length);
    return str;
}

// The cached name holds no '=' (it was cut at the first one), so an item
// equal to name, '=' and the cached value has its first '=' in the same place.
bool matches(const ItemSlot &slot, const char *item, size_t length) {
    if (!slot.name || slot.address != item || slot.length != length)
        return false;
    // Only ASCII names are kept (see field_objects): their characters are
    // their UTF-8 bytes.
    size_t name_length = (size_t)PyUnicode_GET_LENGTH(slot.name);
    return name_length < length && item[name_length] == '=' &&
           memcmp(PyUnicode_DATA(slot.name), item, name_length) == 0 &&
           memcmp(PyBytes_AS_STRING(slot.value), item + name_length + 1,
                  length - name_length - 1) == 0;
}

}  // namespace

bool field_objects(const char *item, size_t length, PyObject **name, PyObject **value) {
    ItemSlot &slot = items[item_slot_of(item, length)];
    if (matches(slot, item, length)) {
        *name = Py_NewRef(slot.name);
        *value = Py_NewRef(slot.value);
        return true;
    }

    const char *value_text;
    size_t value_length;
    if (!split_field(item, length, &value_text, &value_length))
        return false;
    PyObject *new_name = name_of(item, (size_t)(value_text - 1 - item));
    if (!new_name)
        return false;
    PyObject *new_value = PyBytes_FromStringAndSize(value_text, (Py_ssize_t)value_length);
    if (!new_value) {
        Py_DECREF(new_name);
        return false;
    }
    if (value_length <= longest_cached_value && PyUnicode_IS_ASCII(new_name)) {
        Py_XSETREF(slot.name, Py_NewRef(new_name));
        Py_XSETREF(slot.value, Py_NewRef(new_value));
        slot.address = item;
        slot.length = length;
    }
    *name = new_name;
    *value = new_value;
    return true;
}

}  // namespace reader
