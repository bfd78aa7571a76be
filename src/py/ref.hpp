// Owning references and the C++ exception that carries a Python exception.
//
// The error rule of this layer, and of everything built on it:
// - At the edge where the interpreter calls in (type slots, methods, module init, the functions
//   a handler's callable is), errors are C-style: NULL or -1 with the exception set, and nothing
//   may throw past that edge. Such functions are noexcept.
// - Inside (handler bodies and the helpers they call), a failed C API call becomes a thrown
//   py::Error at once, through check() and friends: no `if (!x) goto error` ladders. The exception
//   travels out of the interpreter's error indicator and is handed back exactly once, at the edge.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <source_location>
#include <utility>

namespace py {

// Owning reference. Moves, never copies; ownership is explicit at every construction.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A borrowed reference, as a parameter takes one: someone else keeps the object alive while it is
// used (the caller's Ref, a container the caller holds). Made from a PyObject*, a Ref or an
// interned Str, so that one signature serves them all.
//
// The rule: a parameter that borrows an object is a Handle. A PyObject* parameter is the C API's
// edge: a function the interpreter calls (a slot, a method, a getter), the C-style core that follows
// its conventions (null or -1 with an error set, results through out-parameters), the layouts read in
// internals.hpp, or a reference handed over. It costs nothing: a Handle is one pointer in a register.
class Handle {
public:
    Handle(PyObject* p) noexcept : p_(p) {}
    template <class T>
        requires requires(const T& t) {
            { t.get() } -> std::same_as<PyObject*>;
        }
    Handle(const T& t) noexcept : p_(t.get()) {}
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_;
};

// Where in the C++ source an exception was raised: the call site of raise(), check() or a helper
// that forwards its own caller's place (the traceback entry of a handler shows it). A helper that
// raises takes `Where at = Where::current()` last and passes it on to everything that can raise; one
// that forgets raises from its own line in src/py, and the handler's traceback then points into the
// layer, not at the body's line (tests/test_tracebacks.py fails on the paths the fault table drives).
using Where = std::source_location;

// A raised Python exception in flight through C++ frames. The interpreter's error indicator is
// clear while it travels, so destructors may run Python code; it is restored at the boundary.
class Error {
public:
    // Takes the currently raised exception (there must be one).
    explicit Error(Where at = Where::current()) noexcept : exc_(Ref::steal(PyErr_GetRaisedException())), at_(at) {
        if (!exc_) {  // a C API call failed without setting an error: report that instead
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
            exc_ = Ref::steal(PyErr_GetRaisedException());
        }
    }
    explicit Error(Ref exc, Where at = Where::current()) noexcept : exc_(std::move(exc)), at_(at) {}
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    PyObject* value() const noexcept { return exc_.get(); }
    bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), type); }
    Ref take() noexcept { return std::move(exc_); }
    const Where& where() const noexcept { return at_; }
    // Hand the exception back to the interpreter.
    void restore() noexcept { PyErr_SetRaisedException(exc_.release()); }

private:
    Ref exc_;
    Where at_;
};

[[noreturn]] inline void raise(Where at = Where::current()) { throw Error(at); }

// Result of a C API call that returns a new reference or NULL with an error set.
inline Ref check(PyObject* p, Where at = Where::current()) {
    if (!p) raise(at);
    return Ref::steal(p);
}
// Result of a C API call that returns -1 with an error set.
inline int check_int(int r, Where at = Where::current()) {
    if (r < 0) raise(at);
    return r;
}

}  // namespace py
