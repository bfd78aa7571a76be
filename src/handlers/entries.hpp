// Package entries, shared by the list-editing and status handlers: walking a workbook's list and
// finding entries by name.
#pragma once

#include "messages.hpp"

namespace handlers {

using py::Ref;

// Walks an iterable as a `for` loop does. An exact list is read by index, with its size read again
// at each step, so a list changed by code that runs during the walk behaves as under its iterator.
class ItemWalk {
public:
    explicit ItemWalk(PyObject* iterable) : seq_(Ref::borrow(iterable)) {
        if (!PyList_CheckExact(iterable)) it_ = py::check(PyObject_GetIter(iterable));
    }
    Ref next() {  // the next item, or an empty Ref at the end
        if (!it_) {
            PyObject* list = seq_.get();
            if (i_ < PyList_GET_SIZE(list)) return Ref::borrow(PyList_GET_ITEM(list, i_++));
            return Ref();
        }
        PyObject* item;
        if (PyIter_NextItem(it_.get(), &item) < 0) py::raise();
        return Ref::steal(item);
    }

private:
    Ref seq_, it_;
    Py_ssize_t i_ = 0;
};

// entry["name"], for a name search; KeyError for an entry without "name".
Ref entry_name(PyObject* entry);

// An exact dict's value for the interned "name" when that is its first key, as in the entries
// this module (or Python code with a literal key) makes: no hash lookup. Null otherwise.
inline PyObject* leading_name(PyObject* entry) noexcept {
    PyObject *key, *value;
    if (py::first_item(entry, key, value) && key == names::name.get()) return value;
    return nullptr;
}

// entry["name"] == name, truth-tested; KeyError for an entry without "name". The caller holds the
// entry; `leading` is its leading_name, read already.
inline bool entry_has_name(PyObject* entry, PyObject* name, PyObject* leading) {
    Ref value = leading ? Ref::borrow(leading) : entry_name(entry);
    return py::equal(value.get(), name);
}

inline bool entry_has_name(PyObject* entry, PyObject* name) {
    return entry_has_name(entry, name, PyDict_CheckExact(entry) ? leading_name(entry) : nullptr);
}

// entry["name"] == name when it is decided without running any Python code: 1 or 0 for an exact
// dict whose leading key is the interned "name" holding an exact str, against an exact str; -1
// when the general test must decide, to which `leading` is then handed.
inline int quick_name_test(PyObject* entry, PyObject* name, PyObject*& leading) noexcept {
    leading = PyDict_CheckExact(entry) ? leading_name(entry) : nullptr;
    if (!leading || !PyUnicode_CheckExact(leading) || !PyUnicode_CheckExact(name)) return -1;
    return py::same_text(leading, name);
}

// The first entry of the list whose name equals `name`, or an empty Ref.
inline Ref first_entry_named(PyObject* packages, PyObject* name) {
    if (PyList_CheckExact(packages)) {
        // By index with the size read again at each step, as the list's iterator goes. An entry
        // needs a reference of its own only while the general test, which may run Python code
        // that changes the list, decides it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages); i++) {
            PyObject* entry = PyList_GET_ITEM(packages, i);
            PyObject* leading;
            int quick = quick_name_test(entry, name, leading);
            if (quick == 1) return Ref::borrow(entry);
            if (quick == 0) continue;
            Ref held = Ref::borrow(entry);
            if (entry_has_name(entry, name, leading)) return held;
        }
        return Ref();
    }
    ItemWalk walk(packages);
    while (Ref entry = walk.next())
        if (entry_has_name(entry.get(), name)) return entry;
    return Ref();
}

}  // namespace handlers
