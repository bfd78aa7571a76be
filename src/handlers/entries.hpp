// Package entries, shared by the list-editing and status handlers: finding entries by name.
#pragma once

#include "collaborators.hpp"

namespace handlers {

// entry["name"], for a name search; KeyError for an entry without "name".
inline Ref entry_name(Handle entry, Where at) { return py::getitem(entry, names::name, at); }

// An exact dict's value for the interned "name" when that is its first key, as in the entries
// this module (or Python code with a literal key) makes: no hash lookup. Null otherwise (the
// caller then looks the name up).
inline PyObject* leading_name(Handle entry) noexcept {
    PyObject *key, *value;
    if (py::leading_item(entry, key, value) && key == names::name.get()) return value;
    return nullptr;
}

// entry["name"] == name, truth-tested; KeyError for an entry without "name". The caller holds the
// entry; `leading` is its leading_name, read already.
inline bool entry_has_name(Handle entry, Handle name, PyObject* leading, Where at) {
    Ref value = leading ? Ref::borrow(leading) : entry_name(entry, at);
    return py::equal(value, name, at);
}

// entry["name"] != name, truth-tested, as entry_has_name reads it.
inline bool entry_lacks_name(Handle entry, Handle name, PyObject* leading, Where at) {
    Ref value = leading ? Ref::borrow(leading) : entry_name(entry, at);
    return py::not_equal(value, name, at);
}

inline bool entry_has_name(Handle entry, Handle name, Where at) {
    return entry_has_name(entry, name, PyDict_CheckExact(entry) ? leading_name(entry) : nullptr, at);
}

// entry["name"] == name when it is decided without running any Python code: 1 or 0 for an exact
// dict whose leading key is the interned "name" holding an exact str, against an exact str; -1
// when the general test must decide, to which `leading` is then handed.
inline int quick_name_test(Handle entry, Handle name, PyObject*& leading) noexcept {
    leading = PyDict_CheckExact(entry) ? leading_name(entry) : nullptr;
    if (!leading || !PyUnicode_CheckExact(leading) || !PyUnicode_CheckExact(name)) return -1;
    return py::same_text(leading, name);
}

// The first entry of the list whose name equals `name`, or an empty Ref.
inline Ref first_entry_named(Handle packages, Handle name, Where at = Where::current()) {
    if (PyList_CheckExact(packages)) {
        // By index with the size read again at each step, as the list's iterator goes. An entry
        // needs a reference of its own only while the general test, which may run Python code
        // that changes the list, decides it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages.get()); i++) {
            PyObject* entry = PyList_GET_ITEM(packages.get(), i);
            PyObject* leading;
            int quick = quick_name_test(entry, name, leading);
            if (quick == 1) return Ref::borrow(entry);
            if (quick == 0) continue;
            Ref held = Ref::borrow(entry);
            if (entry_has_name(entry, name, leading, at)) return held;
        }
        return Ref();
    }
    py::ItemWalk walk(packages, at);
    while (Ref entry = walk.next())
        if (entry_has_name(entry.get(), name, at)) return entry;
    return Ref();
}

}  // namespace handlers
