// The only code that relies on how the interpreter lays out its objects beyond the public C API:
// where an ordinary class's instance keeps its attribute values, the type attribute lookup, and type
// version tags. The attribute caches (lookup.hpp) use it, and only after check() has confirmed, on
// a real object at start-up, that the layout is the one described here. Everything is read, never
// written.
#pragma once

#include "ref.hpp"

#include <cstdint>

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

// Where the object keeps its instance dict. Not for an object whose values are inline and that has
// no dict yet: it would make the dict. Null (with or without an error set) when it has no place.
inline PyObject** dict_place(PyObject* o) noexcept { return _PyObject_GetDictPtr(o); }

// What the type's MRO holds under `name` (borrowed), as attribute lookup finds it; no error set.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// A tag that changes whenever the type or one of its bases changes; 0 when it has none.
inline unsigned int version_tag(PyTypeObject* type) noexcept { return type->tp_version_tag; }
inline bool assign_version_tag(PyTypeObject* type) noexcept { return PyUnstable_Type_AssignVersionTag(type) != 0; }

}  // namespace py::layout
