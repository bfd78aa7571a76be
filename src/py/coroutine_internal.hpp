// What the three parts of the coroutine share (besides their state in py::runtime): the protocol's
// entry points that the type objects call. Not for use outside the coroutine's own units.
#pragma once

#include "coroutine.hpp"
#include "runtime.hpp"

#include <cstddef>

namespace py::coro_impl {

inline Coro* as_coro(PyObject* o) noexcept { return reinterpret_cast<Coro*>(o); }

constexpr std::size_t frame_class(std::size_t n) noexcept { return (n + 15) / 16; }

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
Ref awaitable_iter(PyObject* o);

}  // namespace py::coro_impl
