// Containers as Python code uses them: mapping operations, `for`, `a, b = item`, len(), and the
// arrays that hold items while a new list is worked out. Exact dicts and lists take a direct path
// that behaves the same as the protocol; anything else gets the protocol.
#pragma once

#include "ops.hpp"

#include <cstddef>
#include <cstring>

namespace py {

// KeyError(key), raised as the interpreter raises it.
[[noreturn]] void no_such_key(Handle key, Where at);
bool contains_other(Handle map, Handle key, Where at);
Ref getitem_other(Handle map, Handle key, Where at);
void setitem_other(Handle map, Handle key, Handle value, Where at);
void append_other(Handle list, Handle item, Where at);

// `key in map`
inline bool contains(Handle map, Handle key, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return contains_other(map, key, at);
    return check_int(PyDict_Contains(map, key), at) != 0;
}
// map[key]
inline Ref getitem(Handle map, Handle key, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return getitem_other(map, key, at);
    PyObject* v;
    if (!check_int(PyDict_GetItemRef(map, key, &v), at)) no_such_key(key, at);
    return Ref::steal(v);
}
// map[key] = value
inline void setitem(Handle map, Handle key, Handle value, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return setitem_other(map, key, value, at);
    check_int(PyDict_SetItem(map, key, value), at);
}

// list.append(item)
inline void append(Handle list, Handle item, Where at = Where::current()) {
    if (PyList_CheckExact(list)) {
        check_int(PyList_Append(list, item), at);
        return;
    }
    append_other(list, item, at);
}

// `first, second = item`: exact tuples and lists by their size, anything else by iteration, with
// the interpreter's errors.
void unpack_pair_other(Handle item, Ref& first, Ref& second, Where at);
inline void unpack_pair(Handle item, Ref& first, Ref& second, Where at = Where::current()) {
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item.get()) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(item.get());
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return;
    }
    unpack_pair_other(item, first, second, at);
}

// Walks an iterable as a `for` loop does. An exact list is read by index, with its size read again
// at each step, so a list changed by code that runs during the walk behaves as under its iterator.
class ItemWalk {
public:
    explicit ItemWalk(Handle iterable, Where at = Where::current()) : seq_(Ref::borrow(iterable)), at_(at) {
        if (!PyList_CheckExact(iterable)) it_ = check(PyObject_GetIter(iterable), at);
    }
    Ref next() {  // the next item, or an empty Ref at the end
        if (!it_) {
            PyObject* list = seq_.get();
            if (i_ < PyList_GET_SIZE(list)) return Ref::borrow(PyList_GET_ITEM(list, i_++));
            return Ref();
        }
        PyObject* item;
        if (PyIter_NextItem(it_.get(), &item) < 0) raise(at_);
        return Ref::steal(item);
    }

private:
    Ref seq_, it_;
    Py_ssize_t i_ = 0;
    Where at_;
};

// A short growable array of plain values, kept inline for the usual list sizes.
template <class T, std::size_t N = 32>
class Small {
public:
    Small() = default;
    Small(const Small&) = delete;
    ~Small() {
        if (data_ != inline_) PyMem_Free(data_);
    }
    void push(T v, Where at = Where::current()) {
        if (size_ == cap_) grow(at);
        data_[size_++] = v;
    }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    std::size_t size() const noexcept { return size_; }

private:
    void grow(Where at) {
        std::size_t cap = cap_ * 2;
        T* p = static_cast<T*>(PyMem_Malloc(cap * sizeof(T)));
        if (!p) {
            PyErr_NoMemory();
            raise(at);
        }
        std::memcpy(p, data_, size_ * sizeof(T));
        if (data_ != inline_) PyMem_Free(data_);
        data_ = p;
        cap_ = cap;
    }
    T inline_[N];
    T* data_ = inline_;
    std::size_t size_ = 0, cap_ = N;
};

// Items held while a new list is worked out. The list itself is made only at the end, once no
// Python code (comparisons, hashing) can run and see it half filled.
class ListBuilder {
public:
    ListBuilder() = default;
    ListBuilder(const ListBuilder&) = delete;
    ~ListBuilder() {
        for (std::size_t i = 0; i < items_.size(); i++) Py_XDECREF(items_[i]);
    }
    void add(Ref item, Where at = Where::current()) {
        items_.push(item.get(), at);
        item.release();
    }
    std::size_t size() const noexcept { return items_.size(); }
    // A new list of all items, in the order given by `order` (a permutation of the indices).
    Ref done(Small<std::size_t>* order = nullptr, Where at = Where::current());

private:
    Small<PyObject*> items_;
};

}  // namespace py
