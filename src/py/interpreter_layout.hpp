// The only code that relies on how the interpreter lays out its objects beyond the public C API:
// where an ordinary class's instance keeps its attribute values, a dict's keys, the type attribute
// lookup, and type version tags. The attribute caches (lookup.hpp) and the first-key read of a dict
// use it, and only after check() has confirmed, on real objects at start-up, that the layout is the
// one described here. Everything is read, never written.
#pragma once

#include "ref.hpp"

#include <cstdint>

#if PY_VERSION_HEX < 0x03100000
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);  // exported, not declared
#endif

namespace py::layout {

// Runs once, when the module initialises: true when the layout below holds in this interpreter.
bool check() noexcept;

// An instance of an ordinary class keeps its attribute values inline, after the object itself,
// while it has no dict of its own (whose pointer is three words before the object).
struct InlineValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject* values[1];
};

inline bool keeps_values_inline(PyTypeObject* type) noexcept {
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
}
inline PyObject* const* managed_dict_place(PyObject* o) noexcept { return reinterpret_cast<PyObject**>(o) - 3; }
inline InlineValues* inline_values(PyObject* o, PyTypeObject* type) noexcept {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(o) + type->tp_basicsize);
}

// A dict's keys. The keys a class shares among its instances whose values are inline hold every
// name such an instance can have, its value in the slot of the same index; entries are only ever
// added to them, each in the next empty slot (`usable` of them are left). A dict whose keys are
// all strs keeps (key, value) entries in insertion order, a deleted one with a null value.
struct DictKeys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size, log2_index_bytes, kind;
#ifdef Py_GIL_DISABLED
    PyMutex mutex;
#endif
    std::uint32_t version;
    Py_ssize_t usable, nentries;
    char indices[1];
};
struct StrEntry {
    PyObject* key;
    PyObject* value;
};
inline constexpr std::uint8_t str_keys = 1;

inline DictKeys* shared_keys(PyTypeObject* type) noexcept {
    return reinterpret_cast<DictKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}
inline StrEntry* str_entries(DictKeys* keys) noexcept {
    return reinterpret_cast<StrEntry*>(keys->indices + (std::size_t(1) << keys->log2_index_bytes));
}
// The shared keys may hold `name` (a str): they do, or have a key that is not an exact str.
bool may_hold(DictKeys* shared, PyObject* name) noexcept;

// The first entry of an exact dict whose keys are all strs and which keeps its own values, when
// that entry is in place: what PyDict_Next finds first. Null otherwise.
inline const StrEntry* first_entry(PyObject* dict) noexcept {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values) return nullptr;
    DictKeys* keys = reinterpret_cast<DictKeys*>(d->ma_keys);
    if (keys->kind != str_keys || keys->nentries == 0) return nullptr;
    const StrEntry* e = str_entries(keys);
    return e->value ? e : nullptr;
}

// Where the object keeps its instance dict. Not for an object whose values are inline and that has
// no dict yet: it would make the dict. Null (with or without an error set) when it has no place.
inline PyObject** dict_place(PyObject* o) noexcept { return _PyObject_GetDictPtr(o); }

// o.name read for a call, as the interpreter's own method calls read it: 1 with the function found on
// o's type (called with o first), 0 with the attribute's value, or 0 with null and an error set.
inline int method_lookup(PyObject* o, PyObject* name, PyObject** method) noexcept {
#if PY_VERSION_HEX < 0x03100000
    return _PyObject_GetMethod(o, name, method);
#else
    *method = PyObject_GetAttr(o, name);
    return 0;
#endif
}

// What the type's MRO holds under `name` (borrowed), as attribute lookup finds it; no error set.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// A tag that changes whenever the type or one of its bases changes; 0 when it has none.
inline unsigned int version_tag(PyTypeObject* type) noexcept { return type->tp_version_tag; }
inline bool assign_version_tag(PyTypeObject* type) noexcept { return PyUnstable_Type_AssignVersionTag(type) != 0; }

}  // namespace py::layout
