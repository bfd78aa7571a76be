// What the three parts of the coroutine share (besides their state in py::runtime): the protocol's
// entry points that the type objects call. Not for use outside the coroutine's own units.
#pragma once

#include "coroutine.hpp"
#include "runtime.hpp"

#include <cstddef>

namespace py::coro_impl {

inline Coro* as_coro(PyObject* o) noexcept { return reinterpret_cast<Coro*>(o); }

// Resuming a delegate that is one of these coroutines (itself, or the iterator of an explicit
// __await__()) resumes it by C recursion: send -> its am_send -> send. Such a nested step goes
// through the interpreter's recursion guard, which also watches the C stack, so that a deep chain
// raises RecursionError. Anything else guards its own recursion.
class Nested {
public:
    explicit Nested(PyObject* delegate) noexcept
        : ours_(Py_IS_TYPE(delegate, &runtime.coro_type) || Py_IS_TYPE(delegate, &runtime.wrapper_type)) {}
    ~Nested() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    Nested(const Nested&) = delete;
    // true, with RecursionError set, where the C stack is too deep for it
    bool refused() noexcept {
        if (!ours_) return false;
        if (Py_EnterRecursiveCall(" while resuming a coroutine")) return true;
        entered_ = true;
        return false;
    }

private:
    bool ours_, entered_ = false;
};

inline PySendResult send_to(PyObject* delegate, PyObject* arg, PyObject** presult) noexcept {
    Nested nested(delegate);
    if (nested.refused()) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    // PyIter_Send's own first choice, without the call
    if (PyAsyncMethods* am = Py_TYPE(delegate)->tp_as_async; am && am->am_send) return am->am_send(delegate, arg, presult);
    return PyIter_Send(delegate, arg, presult);
}

// The protocol (coroutine_protocol.cpp): send, throw and close, each checking the state first.
PySendResult send(Coro* c, PyObject* arg, PyObject** presult) noexcept;
PyObject* throw_method(Coro* c, PyObject* const* args, Py_ssize_t nargs) noexcept;
int close(Coro* c) noexcept;
// A yielded value as it is, a return as StopIteration, an error as it is.
PyObject* method_result(PySendResult st, PyObject* res) noexcept;
// The finalizer, and the collector's clearing, as transitions of the state.
void finalize(Coro* c) noexcept;
void clear(Coro* c) noexcept;

// The iterator of an awaitable, by the interpreter's rules for `await` (coroutine_body.cpp).
Ref awaitable_iter(Handle o);

}  // namespace py::coro_impl
