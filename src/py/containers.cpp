#include "containers.hpp"

namespace py {

namespace {

const Str s_append("append");

[[noreturn]] void too_many_values(Where at) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
    raise(at);
}

[[noreturn]] void need_more_values(Py_ssize_t n, Where at) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    raise(at);
}

}  // namespace

void no_such_key(Handle key, Where at) {
    Ref exc = call(Callee(PyExc_KeyError, at), key);
    PyErr_SetObject(PyExc_KeyError, exc.get());
    raise(at);
}

bool contains_other(Handle map, Handle key, Where at) { return check_int(PySequence_Contains(map, key), at) != 0; }

Ref getitem_other(Handle map, Handle key, Where at) { return check(PyObject_GetItem(map, key), at); }

void setitem_other(Handle map, Handle key, Handle value, Where at) {
    check_int(PyObject_SetItem(map, key, value), at);
}

void append_other(Handle list, Handle item, Where at) { call_method(Callee(list, at), s_append, item); }

void unpack_pair_other(Handle item, Ref& first, Ref& second, Where at) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t n = Py_SIZE(item);
        if (n > 2) too_many_values(at);
        need_more_values(n, at);
    }
    PyObject* it_raw = PyObject_GetIter(item);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        raise(at);
    }
    Ref it = Ref::steal(it_raw);
    Ref* out[2] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* v = PyIter_Next(it.get());
        if (!v) {
            if (PyErr_Occurred()) raise(at);
            need_more_values(i, at);
        }
        *out[i] = Ref::steal(v);
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        too_many_values(at);
    }
    if (PyErr_Occurred()) raise(at);
}

Ref ListBuilder::done(Small<std::size_t>* order, Where at) {
    std::size_t n = items_.size();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)), at);
    for (std::size_t k = 0; k < n; k++) {
        std::size_t i = order ? (*order)[k] : k;
        // The list takes over the reference, so the slot is cleared to keep the destructor from
        // releasing it again. With order {2, 0, 1} the third item comes first.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), items_[i]);
        items_[i] = nullptr;
    }
    return list;
}

}  // namespace py
