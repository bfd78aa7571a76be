// The only code that relies on the interpreter's internals: private functions and fields, and how
// the interpreter lays out its objects beyond the public C API. Everything else calls this unit,
// so that a new interpreter version is this one file to review.
//
// - The coroutine's own exception state (the stack item of the thread's exc_info), a
//   StopIteration's value, warnings' private _warn_unawaited_coroutine, a code object's co_flags,
//   a getset descriptor's C getter (the interpreter's coroutines' cr_await, asyncio's C Task's
//   _loop, _coro, _fut_waiter and _state, its C Future's _state), a method descriptor's C function
//   (the C Future's result), compact ints: read as they are on every version below;
//   there is no other way to do what they do.
// - Where an ordinary class's instance keeps its attribute values (inline values), a dict's keys,
//   the type attribute lookup, type version tags, the method-call lookup: read only by the
//   lookup caches and the first-key read of a dict, and only after check() has confirmed at
//   start-up, on real objects, that the layout is the one described here; otherwise the plain
//   C-API read is used. Everything is read, never written.
#pragma once

#include "ref.hpp"

#include <cstdint>

// Each read below was reviewed for these versions: review them again for the next one.
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x03100000
#error "internals.hpp: review the interpreter internals read here for this Python version"
#endif

#if defined(MORVANE_DEBUG_INTERPRETER) && !defined(Py_REF_DEBUG)
#error "debug build without Py_REF_DEBUG: the release pyconfig.h was picked up"
#endif

extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);  // exported, not declared

namespace py::internals {

// ---- read as they are

// A coroutine's own exception state, which the thread's exc_info points at while the coroutine
// runs, as for the interpreter's generators (cpython/pystate.h); PyErr_SetHandledException would
// write the top of the stack only, an outer generator's.
using ExcStackItem = _PyErr_StackItem;
inline PyObject*& handled_exception(ExcStackItem& item) noexcept { return item.exc_value; }
inline void push_exc_state(PyThreadState* ts, ExcStackItem& item) noexcept {
    item.previous_item = ts->exc_info;
    ts->exc_info = &item;
}
inline void pop_exc_state(PyThreadState* ts, ExcStackItem& item) noexcept {
    ts->exc_info = item.previous_item;
    item.previous_item = nullptr;
}

// A StopIteration's value (borrowed), without the attribute lookup.
inline PyObject* stop_iteration_value(PyObject* exc) noexcept {
    return reinterpret_cast<PyStopIterationObject*>(exc)->value;
}

// A generator that types.coroutine made a coroutine (CO_ITERABLE_COROUTINE in its code's flags).
inline bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool r = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return r;
}

// warnings._warn_unawaited_coroutine, the interpreter's never-awaited warning (origin tracking,
// filters); null where it cannot be had: with no error set when the interpreter shuts down or the
// function is gone, with the error set when importing warnings failed otherwise.
Ref unawaited_warning() noexcept;

// The C getter behind a getset descriptor of `type` named `name`, with no call made; null (no error
// set) when the attribute is missing or something else.
getter getset_getter(PyObject* type, const char* name) noexcept;

// asyncio's C Task and its getters of the loop, the coroutine, the awaited future and the state.
struct CTask {
    PyTypeObject* type = nullptr;  // a reference of its own, once found
    getter loop = nullptr, coro = nullptr, fut_waiter = nullptr, state = nullptr;
};
// 1 with `out` filled, 0 where there is none to use (a type without all four getters), -1 with an
// error set where it could not be looked up (for now).
int find_c_task(CTask& out) noexcept;

// asyncio's C Future, with what an await of one that is done needs: its state getter, and the C
// function of its result() (METH_NOARGS), which is what the future's own iterator calls once the
// future is done. Found as find_c_task finds the Task.
struct CFuture {
    PyTypeObject* type = nullptr;  // a reference of its own, once found
    getter state = nullptr;
    PyCFunction result = nullptr;
};
int find_c_future(CFuture& out) noexcept;

// An exact int below `limit`, as an index; `limit` for anything else (no error set).
inline std::size_t small_index(PyObject* v, std::size_t limit) noexcept {
    if (!PyLong_CheckExact(v) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) return limit;
    Py_ssize_t i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
    return i >= 0 && static_cast<std::size_t>(i) < limit ? static_cast<std::size_t>(i) : limit;
}

// o.name read for a call, as the interpreter's own method calls read it: 1 with the function found on
// o's type (called with o first), 0 with the attribute's value, or 0 with null and an error set.
inline int method_lookup(PyObject* o, PyObject* name, PyObject** method) noexcept {
    return _PyObject_GetMethod(o, name, method);
}

// ---- layouts, used only while check() holds

// Runs once, when the layer starts: true when the layout below holds in this interpreter.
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

// A dict's keys. A class's shared keys hold every name its instances with inline values can have,
// the value in the slot of the same index; entries are only ever added, each in the next empty
// slot (`usable` are left). A dict whose keys are all strs keeps (key, value) entries in insertion
// order, a deleted one without its value.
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
// The index of `name` (an exact str) among the shared keys, which is its slot in the inline values;
// key_absent where they do not hold it, key_unknown where a key that is not an exact str leaves it
// untold.
inline constexpr Py_ssize_t key_absent = -1, key_unknown = -2;
Py_ssize_t key_index(DictKeys* shared, PyObject* name) noexcept;

// A dict whose keys are all exact strs (a split table's, or a combined one of str keys): a lookup in
// it compares strs only, and runs no Python code.
inline constexpr std::uint8_t general_keys = 0;
inline bool str_keys_only(PyObject* dict) noexcept {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    return d->ma_values || reinterpret_cast<DictKeys*>(d->ma_keys)->kind != general_keys;
}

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

// What the type's MRO holds under `name` (borrowed), as attribute lookup finds it; no error set.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// A tag that changes whenever the type or one of its bases changes; 0 when it has none.
inline unsigned int version_tag(PyTypeObject* type) noexcept { return type->tp_version_tag; }
inline bool assign_version_tag(PyTypeObject* type) noexcept { return PyUnstable_Type_AssignVersionTag(type) != 0; }

}  // namespace py::internals
