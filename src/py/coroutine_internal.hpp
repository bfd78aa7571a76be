// What the three parts of the coroutine share: its process-wide state, and the protocol's entry
// points that the type objects call. Not for use outside the coroutine's own units.
#pragma once

#include "coroutine.hpp"

#include <cstddef>

namespace py::coro_impl {

inline Coro* as_coro(PyObject* o) noexcept { return reinterpret_cast<Coro*>(o); }

// Reuse of what a handler call makes and soon lets go of: the coroutine object and its C++ frame.
template <std::size_t Classes, std::size_t Cap>
class FreeList {
public:
    void* pop(std::size_t cls) noexcept {
        if (cls >= Classes || !count_[cls]) return nullptr;
        return items_[cls][--count_[cls]];
    }
    bool push(std::size_t cls, void* p) noexcept {
        if (!keep_ || cls >= Classes || count_[cls] == Cap) return false;
        items_[cls][count_[cls]++] = p;
        return true;
    }
    // Hands each kept block to `release` and keeps nothing from then on.
    template <class F>
    void release(F release) noexcept {
        keep_ = false;
        for (std::size_t c = 0; c < Classes; c++)
            while (count_[c]) release(items_[c][--count_[c]]);
    }

private:
    void* items_[Classes][Cap] = {};
    std::size_t count_[Classes] = {};
    bool keep_ = true;
};

// The coroutine machinery's process-wide state. Filled when the module initialises
// (coroutine_type_ready, coroutine_spec_ready); the free lists are emptied at interpreter exit.
struct State {
    PyTypeObject coro_type;
    PyTypeObject wrapper_type;
    PyObject* frame_globals = nullptr;  // globals of the frames that cr_frame shows: the module's
    getter native_cr_await = nullptr;   // cr_await of the interpreter's coroutines, without a lookup
    FreeList<16, 64> coros;             // by slot count
    FreeList<48, 64> frames;            // by size in 16-byte steps
};
extern State state;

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
