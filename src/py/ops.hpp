// Thin helpers over the C API: interned strings, attribute access, calls, containers, text.
// Each returns an owning Ref or throws py::Error; nothing here knows about the handlers.
#pragma once

#include "internals.hpp"
#include "ref.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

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

// Helpers that a body calls take the place of their call (a Where, given by default) and raise
// their errors from there, so that a handler's traceback entry shows the body's line.

inline Ref getattr(Handle o, Handle name, Where at = Where::current()) {
    return check(PyObject_GetAttr(o, name), at);
}

inline bool truthy(Handle h, Where at = Where::current()) {
    PyObject* o = h;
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
    PyObject* args[] = {nullptr, Handle(a).get()...};  // args[0] free, so that a bound method can use it
    return check(PyObject_Vectorcall(f.o, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), f.at);
}
// obj.name(a, ...) with the bound-method step skipped where the interpreter allows it.
template <class... A>
Ref call_method(Callee o, Handle name, const A&... a) {
    PyObject* args[] = {o.o, Handle(a).get()...};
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
    PyObject* args[] = {nullptr, c.m.self.get(), Handle(a).get()...};
    return check(PyObject_Vectorcall(c.m.f.get(), args + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
                 c.at);
}

// o.name as a Method.
inline Method method_of(Handle o, Handle name, Where at = Where::current()) {
    PyObject* m = nullptr;
    const bool bound = internals::method_lookup(o, name, &m) == 1;
    if (!m) raise(at);
    return {Ref::steal(m), bound ? Ref::borrow(o) : Ref()};
}

inline Ref new_list(Where at = Where::current()) { return check(PyList_New(0), at); }
inline Ref new_dict(Where at = Where::current()) { return check(PyDict_New(), at); }

// A dict built key by key, in insertion order.
class DictBuilder {
public:
    explicit DictBuilder(Where at = Where::current()) : d_(new_dict(at)) {}
    DictBuilder& set(Handle key, Handle value, Where at = Where::current()) {
        check_int(PyDict_SetItem(d_.get(), key, value), at);
        return *this;
    }
    Ref done() { return std::move(d_); }

private:
    Ref d_;
};

// mapping.get(key, default). An exact dict answers directly and the default is made only when it is
// needed, which nothing can tell; anything else answers through its own get(key, default).
enum class Missing : unsigned char { none, new_list, new_dict };
Ref get_other(Handle mapping, Handle key, Missing missing, Where at);
Ref get_other(Handle mapping, Handle key, Handle dflt, Where at);
Ref make_missing(Missing missing, Where at);
inline Ref get(Handle mapping, Handle key, Missing missing = Missing::none, Where at = Where::current()) {
    if (!PyDict_CheckExact(mapping)) return get_other(mapping, key, missing, at);
    PyObject* v;
    if (check_int(PyDict_GetItemRef(mapping, key, &v), at)) return Ref::steal(v);
    return missing == Missing::none ? none() : make_missing(missing, at);
}
inline Ref get(Handle mapping, Handle key, Handle dflt, Where at = Where::current()) {
    if (!PyDict_CheckExact(mapping)) return get_other(mapping, key, dflt, at);
    PyObject* v;
    if (check_int(PyDict_GetItemRef(mapping, key, &v), at)) return Ref::steal(v);
    return Ref::borrow(dflt);
}

// The first key and value of an exact dict (borrowed), as PyDict_Next gives them, when they can be
// read in place: the dict's keys are strs, its first entry is live, and the layout is the checked
// one (the caches are on, and this read is not left out). False otherwise, with nothing walked: a
// dict whose leading keys were deleted keeps their dead entries, and a walk to the first live one
// costs what they number.
inline bool leading_item(Handle dict, PyObject*& key, PyObject*& value) noexcept {
    if (!(runtime.fast & fast::leading_name)) return false;
    const internals::StrEntry* e = internals::first_entry(dict);
    if (!e) return false;
    key = e->key;
    value = e->value;
    return true;
}

// `a == b`, truth-tested. Two exact strs are compared here, as their == compares them; one str
// (an interned name met again) inline.
bool equal_other(Handle a, Handle b, Where at);
inline bool equal(Handle a, Handle b, Where at = Where::current()) {
    if (a.get() == b.get() && PyUnicode_CheckExact(a)) return true;
    return equal_other(a, b, at);
}
// `a != b`, truth-tested: its own operator, which a type may define other than as == negated.
bool not_equal_other(Handle a, Handle b, Where at);
inline bool not_equal(Handle a, Handle b, Where at = Where::current()) {
    if (a.get() == b.get() && PyUnicode_CheckExact(a)) return false;
    return not_equal_other(a, b, at);
}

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
inline bool same_text(Handle ha, Handle hb) noexcept {
    PyObject *a = ha.get(), *b = hb.get();
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return same_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind);
}

// An exact int below `limit`, as an index; `limit` for anything else (no error set).
inline std::size_t as_index(Handle v, std::size_t limit) noexcept { return internals::small_index(v, limit); }

// `from <module> import <name>` once the module is imported: the attribute, else a submodule of that
// name already in sys.modules, else the ImportError the interpreter raises (name, path, name_from).
Ref import_from(Handle module, Handle name, Where at = Where::current());

// Text assembled from literal pieces and values, each value written as format(value, ""). The
// pieces are joined once at the end, as an f-string is: one allocation and one copy of each piece.
class Text {
public:
    Text() noexcept = default;
    Text(const Text&) = delete;
    ~Text() {
        for (int i = 0; i < n_; i++) Py_DECREF(pieces_[i]);
    }
    Text& lit(Handle s) { return add(Ref::borrow(s)); }  // an exact str, written as it is
    Text& value(Handle v, Where at = Where::current());  // format(v, "")
    Text& number(Py_ssize_t n, Where at = Where::current());
    Ref done(Where at = Where::current());

private:
    static constexpr int max_pieces = 9;

public:
    static constexpr int max_values = 4;  // with a piece before, between and after each

private:
    Text& add(Ref piece) {
        if (n_ == max_pieces) too_many();  // only a Template with too many values gets here
        pieces_[n_++] = piece.release();
        return *this;
    }
    [[noreturn]] static void too_many(Where at = Where::current());
    PyObject* pieces_[max_pieces];
    int n_ = 0;
};

// format(v, "") as an exact or subclass str.
Ref format_value(Handle v, Where at = Where::current());

// len(value)
inline Py_ssize_t length(Handle value, Where at = Where::current()) {
    if (PyList_CheckExact(value)) return PyList_GET_SIZE(value.get());
    Py_ssize_t n = PyObject_Size(value);
    if (n < 0) raise(at);
    return n;
}

// A value of a Template written as len(of), in decimal, taken when its place in the text is reached
// (as an f-string's `{len(of)}`).
struct Len {
    PyObject* of;
};

// A text with a place `{}` for each value, as an f-string has: "Added package {}=={} to workbook {}".
// Split into interned pieces once, when the module initialises; render() writes each value as
// format(value, "") (a count, a Py_ssize_t, in decimal) between them, in one allocation.
class Template {
public:
    explicit Template(const char* text) noexcept;
    Template(const Template&) = delete;
    static int split_all() noexcept;  // 0, or -1 with an error set

    template <class... A>
    Ref render(Where at, const A&... values) const {
        if (holes_ != static_cast<int>(sizeof...(A))) wrong_count(at);
        if constexpr (sizeof...(A) == 0) {
            return Ref::borrow(pieces_[0]);
        } else {
            Text t;
            int i = 0;
            ((piece(t, i++), put(t, values, at)), ...);
            piece(t, i);
            return t.done(at);
        }
    }

private:
    static constexpr int max_holes = Text::max_values;
    void piece(Text& t, int i) const {
        if (pieces_[i]) t.lit(pieces_[i]);
    }
    template <class A>
    static void put(Text& t, const A& v, Where at) {
        if constexpr (std::is_same_v<A, Len>)
            t.number(length(v.of, at), at);
        else if constexpr (std::is_integral_v<A>)
            t.number(static_cast<Py_ssize_t>(v), at);
        else
            t.value(v, at);
    }
    [[noreturn]] void wrong_count(Where at) const;
    const char* text_;
    PyObject* pieces_[max_holes + 1] = {};  // interned; null for an empty one
    int holes_ = -1;
    Template* next_;
};

}  // namespace py
