// Thin helpers over the C API: interned strings, attribute access, calls, containers, text.
// Each returns an owning Ref or throws py::Error; nothing here knows about the handlers.
#pragma once

#include "interpreter_layout.hpp"
#include "ref.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <cstring>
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

// Helpers that a body calls take the place of their call (a Where, given by default) and raise
// their errors from there, so that a handler's traceback entry shows the body's line.

inline Ref getattr(PyObject* o, PyObject* name, Where at = Where::current()) {
    return check(PyObject_GetAttr(o, name), at);
}

inline bool truthy(PyObject* o, Where at = Where::current()) {
    // Exact bool, None and the built-in containers and str are the common cases, decided as
    // their own truth tests decide them; anything else goes through the full protocol.
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) != 0;
    return check_int(PyObject_IsTrue(o), at) != 0;
}

// The object a call is made on, and where the call is made.
struct Callee {
    Callee(PyObject* o, Where at = Where::current()) noexcept : o(o), at(at) {}
    PyObject* o;
    Where at;
};

// f(a, ...) with positional arguments only, through vectorcall.
template <class... A>
Ref call(Callee f, const A&... a) {
    PyObject* args[] = {nullptr, static_cast<PyObject*>(a)...};  // args[0] free, so that a bound method can use it
    return check(PyObject_Vectorcall(f.o, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), f.at);
}
// obj.name(a, ...) with the bound-method step skipped where the interpreter allows it.
template <class... A>
Ref call_method(Callee o, PyObject* name, const A&... a) {
    PyObject* args[] = {o.o, static_cast<PyObject*>(a)...};
    return check(PyObject_VectorcallMethod(name, args, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
                 o.at);
}

// A callable read for a call made later, and the object it was read from where the call passes that
// object first (a function found on the object's type, read as the interpreter's method calls read
// it); `self` is empty for a callable called as it is.
struct Method {
    Ref f, self;
};
struct MethodCallee {
    MethodCallee(const Method& m, Where at = Where::current()) noexcept : m(m), at(at) {}
    const Method& m;
    Where at;
};
template <class... A>
[[gnu::always_inline]] inline Ref call(MethodCallee c, const A&... a) {
    if (!c.m.self) return call(Callee(c.m.f.get(), c.at), a...);
    PyObject* args[] = {nullptr, c.m.self.get(), static_cast<PyObject*>(a)...};
    return check(PyObject_Vectorcall(c.m.f.get(), args + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
                 c.at);
}

// o.name as a Method.
inline Method method_of(PyObject* o, PyObject* name, Where at = Where::current()) {
    PyObject* m = nullptr;
    const bool bound = layout::method_lookup(o, name, &m) == 1;
    if (!m) raise(at);
    return {Ref::steal(m), bound ? Ref::borrow(o) : Ref()};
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

// mapping.get(key, default). An exact dict answers directly and the default is made only when it is
// needed, which nothing can tell; anything else answers through its own get(key, default).
enum class Missing : unsigned char { none, new_list, new_dict };
Ref get_other(PyObject* mapping, PyObject* key, Missing missing, Where at);
Ref get_other(PyObject* mapping, PyObject* key, PyObject* dflt, Where at);
Ref make_missing(Missing missing);
inline Ref get(PyObject* mapping, PyObject* key, Missing missing = Missing::none, Where at = Where::current()) {
    if (!PyDict_CheckExact(mapping)) return get_other(mapping, key, missing, at);
    PyObject* v;
    if (check_int(PyDict_GetItemRef(mapping, key, &v), at)) return Ref::steal(v);
    return missing == Missing::none ? none() : make_missing(missing);
}
inline Ref get(PyObject* mapping, PyObject* key, PyObject* dflt, Where at = Where::current()) {
    if (!PyDict_CheckExact(mapping)) return get_other(mapping, key, dflt, at);
    PyObject* v;
    if (check_int(PyDict_GetItemRef(mapping, key, &v), at)) return Ref::steal(v);
    return Ref::borrow(dflt);
}

// The first key and value of an exact dict (borrowed), as PyDict_Next gives them; false when it is
// empty. Read directly where the dict's keys are strs and its first entry is in place, while the
// layout is the checked one (the caches are on).
inline bool first_item(PyObject* dict, PyObject*& key, PyObject*& value) noexcept {
    if (runtime.mode == lookup::Mode::on)
        if (const layout::StrEntry* e = layout::first_entry(dict)) {
            key = e->key;
            value = e->value;
            return true;
        }
    Py_ssize_t pos = 0;
    return PyDict_Next(dict, &pos, &key, &value);
}

// `a == b`, truth-tested. Two exact strs are compared here, as their == compares them.
bool equal(PyObject* a, PyObject* b, Where at = Where::current());

// n bytes equal. Up to 16 bytes (most names) by two overlapping word loads each side, which costs
// less than the call to memcmp.
inline bool same_bytes(const void* a, const void* b, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(a);
    const char* q = static_cast<const char*>(b);
    auto word = [](const char* at, auto zero) {
        decltype(zero) w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    if (n >= 8 && n <= 16)
        return word(p, std::uint64_t()) == word(q, std::uint64_t()) &&
               word(p + n - 8, std::uint64_t()) == word(q + n - 8, std::uint64_t());
    if (n >= 4 && n < 8)
        return word(p, std::uint32_t()) == word(q, std::uint32_t()) &&
               word(p + n - 4, std::uint32_t()) == word(q + n - 4, std::uint32_t());
    return std::memcmp(p, q, n) == 0;
}

// Two exact strs compare equal: what their == does, without the call.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return same_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind);
}

// An exact int below `limit`, as an index; `limit` for anything else (no error set).
inline std::size_t as_index(PyObject* v, std::size_t limit) noexcept {
    if (!PyLong_CheckExact(v) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) return limit;
    Py_ssize_t i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
    return i >= 0 && static_cast<std::size_t>(i) < limit ? static_cast<std::size_t>(i) : limit;
}

// `from <module> import <name>` once the module is imported: the attribute, else a submodule of that
// name already in sys.modules, else the ImportError the interpreter raises (name, path, name_from).
Ref import_from(PyObject* module, PyObject* name);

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
    Text& value(PyObject* v, Where at = Where::current());  // format(v, "")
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
Ref format_value(PyObject* v, Where at = Where::current());

}  // namespace py
