// Thin helpers over the C API: interned strings, attribute access, calls, containers, text.
// Each returns an owning Ref or throws py::Error; nothing here knows about the handlers.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <string_view>

namespace py {

// A str created once and interned when the module initialises. Define them as statics anywhere;
// they register themselves. Interned strs are immortal, so `get()` may be used as a borrowed ref.
class Str {
public:
    explicit Str(const char* text) noexcept;
    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    const char* c_str() const noexcept { return text_; }
    static int intern_all() noexcept;  // 0, or -1 with an error set

private:
    const char* text_;
    PyObject* obj_ = nullptr;
    Str* next_;
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref new_ref(PyObject* o) noexcept { return Ref::borrow(o); }

inline Ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

inline bool truthy(PyObject* o) {
    // Exact bool, None and the built-in containers and str are the common cases, decided as
    // their own truth tests decide them; anything else goes through the full protocol.
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) != 0;
    return check_int(PyObject_IsTrue(o)) != 0;
}

// Calls with positional arguments only, through vectorcall.
inline Ref call(PyObject* f) { return check(PyObject_CallNoArgs(f)); }
inline Ref call(PyObject* f, PyObject* a) { return check(PyObject_CallOneArg(f, a)); }
inline Ref call(PyObject* f, PyObject* a, PyObject* b) {
    PyObject* args[3] = {nullptr, a, b};
    return check(PyObject_Vectorcall(f, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call(PyObject* f, PyObject* a, PyObject* b, PyObject* c) {
    PyObject* args[4] = {nullptr, a, b, c};
    return check(PyObject_Vectorcall(f, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.name(args...) with the bound-method step skipped where the interpreter allows it.
inline Ref call_method(PyObject* o, PyObject* name, PyObject* a) {
    PyObject* args[2] = {o, a};
    return check(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call_method(PyObject* o, PyObject* name, PyObject* a, PyObject* b) {
    PyObject* args[3] = {o, a, b};
    return check(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref new_list() { return check(PyList_New(0)); }
inline Ref new_dict() { return check(PyDict_New()); }

// A dict built key by key, in insertion order.
class DictBuilder {
public:
    DictBuilder() : d_(new_dict()) {}
    DictBuilder& set(PyObject* key, PyObject* value) {
        check_int(PyDict_SetItem(d_.get(), key, value));
        return *this;
    }
    DictBuilder& set(PyObject* key, const Ref& value) { return set(key, value.get()); }
    Ref done() { return std::move(d_); }

private:
    Ref d_;
};

// message.get(key) for an exact dict: an absent key reads as None.
inline Ref dict_get(PyObject* d, PyObject* key) {
    PyObject* v;
    if (check_int(PyDict_GetItemRef(d, key, &v)) == 0) return none();
    return Ref::steal(v);
}

// Text assembled from literal pieces and values, each value written as format(value, ""). The
// pieces are joined once at the end, as an f-string is: one allocation and one copy of each piece.
class Text {
public:
    Text() noexcept = default;
    Text(const Text&) = delete;
    ~Text() {
        for (int i = 0; i < n_; i++) Py_DECREF(pieces_[i]);
    }
    Text& lit(PyObject* s) { return add(Ref::borrow(s)); }  // an exact str, written as it is
    Text& lit(std::string_view s) {
        return add(check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
    }
    Text& value(PyObject* v);  // format(v, "")
    Text& number(Py_ssize_t n);
    Ref done();

private:
    static constexpr int max_pieces = 8;
    Text& add(Ref piece) {
        if (n_ == max_pieces) too_many();
        pieces_[n_++] = piece.release();
        return *this;
    }
    [[noreturn]] static void too_many();
    PyObject* pieces_[max_pieces];
    int n_ = 0;
};

// format(v, "") as an exact or subclass str.
Ref format_value(PyObject* v);

}  // namespace py
