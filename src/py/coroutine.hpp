// A Python coroutine object whose body is a C++20 coroutine.
//
// `co_await self.await(obj)` inside a body delegates to `obj` exactly as `await obj` does in
// Python: the values it yields go up to whoever drives the coroutine (an asyncio Task), `send`,
// `throw` and `close` reach it, and its result or exception comes back at the co_await.
//
// Rules for bodies: keep Python objects that must survive a suspension in the coroutine's slots
// (the collector sees those) or not at all; build an awaitable in its own statement; never
// co_await inside a catch block (take the exception out, see Handled).
//
// The pieces: this header (what bodies and the module use), coroutine_protocol.cpp (send, throw,
// close and the finalizer, through one core), coroutine_type.cpp (the Python types),
// coroutine_body.cpp (the C++ side: frames, awaiters, `async for`, `except`).
#pragma once

#include "internals.hpp"
#include "ref.hpp"
#include "runtime.hpp"

#include <coroutine>
#include <cstdint>
#include <new>

namespace py {

struct Coro;

// Return type of every body.
class Body {
public:
    struct promise_type {
        Coro* self;
        template <class Frame>
        explicit promise_type(Frame f) noexcept : self(f.coro()) {}

        Body get_return_object() noexcept {
            return Body(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        static Body get_return_object_on_allocation_failure() noexcept { return Body(); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept;

        // Frames of one size class (16 bytes) are kept for reuse; inline, where each body's frame
        // size is a constant.
        static constexpr std::size_t frame_class(std::size_t n) noexcept { return (n + 15) / 16; }
        static void* operator new(std::size_t n) noexcept {
            if (void* p = runtime.frames.pop(frame_class(n))) return p;
            return PyMem_Malloc(frame_class(n) * 16);
        }
        static void operator delete(void* p, std::size_t n) noexcept {
            if (!runtime.frames.push(frame_class(n), p)) PyMem_Free(p);
        }
    };

    Body() noexcept = default;
    explicit Body(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
    std::coroutine_handle<promise_type> handle() const noexcept { return h_; }

private:
    std::coroutine_handle<promise_type> h_;
};

// What the coroutines of one callable share: their name, frame size, code object and body.
struct CoroSpec {
    const char* name;
    int nslots;               // arguments first, then values kept across suspensions
    Body (*body)(Coro*);
    const char* source_file;  // for cr_code and frames
    int line;
    PyObject* name_obj = nullptr;
    PyObject* code = nullptr;  // made by coroutine_spec_ready
};

enum class CoroState : std::uint8_t { created, suspended, running, finished };

// What passes between a step and the body, one object at a time; nothing between steps.
enum class Transfer : std::uint8_t {
    nothing,
    awaitable,  // from the body to its await: the object to await
    yielded,    // from the await to the step: what the delegate yielded, for the driver
    result,     // from the step to the await: the await's result (null: the end of an `async for`)
    error,      // an exception raised at the await, or leaving the body
};

struct Coro {
    PyObject_VAR_HEAD
    const CoroSpec* spec;
    std::coroutine_handle<Body::promise_type> frame;
    PyObject* delegate;   // the iterator being awaited (cr_await)
    PyObject* weakrefs;
    PyObject* pyframe;    // cr_frame, made on first request
    internals::ExcStackItem exc_state;
    PyObject* transfer;   // what passes (a reference), of the kind of the last put()
    CoroState state;
    Transfer transfer_kind : 3;
    bool finalized : 1;   // the interpreter marks finalized objects; those are not reused
    bool awaited : 1;     // an `await` holds it as its own iterator: until it finishes, next() steps it
    std::uint16_t line;   // the body's line last passed (an await), for its traceback entry
    std::uint32_t held;   // 1 + the place of the task it runs in, in the table of py::tasks, or 0
    PyObject* slots[1];

    void put(Transfer kind, PyObject* o) noexcept {
        transfer = o;
        transfer_kind = kind;
    }
    // What was passed (the reference), leaving nothing; its kind is read before, where it matters.
    PyObject* take() noexcept {
        PyObject* o = transfer;
        transfer = nullptr;
        return o;
    }

    template <bool AsyncFor>
    class Awaiter;
    inline Awaiter<false> await(Ref&& awaitable) noexcept;
    // For `async for`: awaits a __anext__() result; an empty Ref at StopAsyncIteration, which
    // ends the loop without a C++ throw.
    inline Awaiter<true> await_next(Ref&& anext_result) noexcept;
};

// A body's view of its coroutine: the slots by name. `Slot` is an enum of the callable's arguments
// in order, then the values the body keeps across suspensions, ending with `count`; the coroutine
// has exactly that many slots, so no name can point past them.
template <class Slot>
class Frame {
public:
    static constexpr int size = static_cast<int>(Slot::count);
    explicit Frame(Coro* c) noexcept : c_(c) {}

    PyObject* operator[](Slot s) const noexcept { return c_->slots[static_cast<int>(s)]; }
    void set(Slot s, Ref v) noexcept {
        PyObject*& place = c_->slots[static_cast<int>(s)];
        PyObject* old = place;
        place = v.release();
        Py_XDECREF(old);
    }
    Coro::Awaiter<false> await(Ref&& awaitable, Where at = Where::current()) noexcept;
    Coro::Awaiter<true> await_next(Ref&& anext_result, Where at = Where::current()) noexcept;
    Coro* coro() const noexcept { return c_; }

private:
    Coro* c_;
};

// The awaiter behind `co_await self.await(obj)`. It holds no Python reference (the awaitable is
// passed through the coroutine until await_ready takes it), and nothing but the coroutine: every
// awaiter of a body has its own place in the C++ frame, so it is kept small.
template <bool AsyncFor>
class Coro::Awaiter {
public:
    explicit Awaiter(Coro* c) noexcept : c_(c) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Ref await_resume();

private:
    Coro* c_;
};

inline Coro::Awaiter<false> Coro::await(Ref&& awaitable) noexcept {
    put(Transfer::awaitable, awaitable.release());
    return Awaiter<false>(this);
}
inline Coro::Awaiter<true> Coro::await_next(Ref&& anext_result) noexcept {
    put(Transfer::awaitable, anext_result.release());
    return Awaiter<true>(this);
}
// Inline: every await of a body passes here once it ends.
template <bool AsyncFor>
Ref Coro::Awaiter<AsyncFor>::await_resume() {
    const bool error = c_->transfer_kind == Transfer::error;
    Ref v = Ref::steal(c_->take());
    if (error) {
        if (AsyncFor && PyErr_GivenExceptionMatches(v.get(), PyExc_StopAsyncIteration)) return Ref();
        throw Error(std::move(v));
    }
    return v;
}
template <class Slot>
Coro::Awaiter<false> Frame<Slot>::await(Ref&& awaitable, Where at) noexcept {
    c_->line = static_cast<std::uint16_t>(at.line());
    return c_->await(std::move(awaitable));
}
template <class Slot>
Coro::Awaiter<true> Frame<Slot>::await_next(Ref&& anext_result, Where at) noexcept {
    c_->line = static_cast<std::uint16_t>(at.line());
    return c_->await_next(std::move(anext_result));
}

// The rest of `async for`, by the interpreter's rules: the iterator of an asynchronous iterable,
// and the iterator's __anext__() result (an empty Ref when it raised StopAsyncIteration at once).
Ref async_iter(Handle iterable, Where at = Where::current());
[[noreturn]] void no_anext(PyTypeObject* t, Where at);
Ref anext_failed(Where at);  // the end (StopAsyncIteration), or the error raised
inline Ref async_next(Handle iterator, Where at = Where::current()) {
    PyTypeObject* t = Py_TYPE(iterator);
    if (!t->tp_as_async || !t->tp_as_async->am_anext) no_anext(t, at);
    if (PyObject* next = t->tp_as_async->am_anext(iterator)) return Ref::steal(next);
    return anext_failed(at);
}

// `except Exception as e:` for a body. Inside `catch (py::Error& e)`, call `catch_exception(e)`:
// it rethrows anything that is not an Exception and hands back the exception otherwise. Then,
// after the catch block, a Handled scope makes it the handled exception (sys.exception(), and the
// __context__ of anything raised) for as long as the except branch runs.
Ref catch_exception(Error& e);

class Handled {
public:
    Handled(Coro* c, Ref exc) noexcept;
    template <class Slot>
    Handled(Frame<Slot> f, Ref exc) noexcept : Handled(f.coro(), std::move(exc)) {}
    ~Handled();
    Handled(const Handled&) = delete;
    PyObject* get() const noexcept { return internals::handled_exception(c_->exc_state); }

private:
    Coro* c_;
    PyObject* saved_;
};

// A CoroSpec's body made from a body function that takes a Frame: the coroutine's slots by name.
template <class Slot, Body (*F)(Frame<Slot>)>
Body frame_body(Coro* c) {
    return F(Frame<Slot>(c));
}

// The types, made ready when the module initialises, under the names the module gives them; and
// the factory that a callable calls with its checked arguments.
struct CoroutineTypeNames {
    const char* coroutine;  // tp_name of the coroutine type
    const char* wrapper;    // tp_name of the iterator that __await__ returns
    const char* doc;
};
int coroutine_type_ready(const CoroutineTypeNames& names) noexcept;
int coroutine_spec_ready(CoroSpec& spec, PyObject* frame_globals) noexcept;
PyObject* coroutine_new(const CoroSpec& spec, PyObject* const* args, int nargs) noexcept;
// Once asyncio is imported: its C Future, so that an await of one that is done takes the result (or
// the exception) as the future's own iterator hands it over, without making that iterator. Without
// a C Future every await goes the general way. 0, or -1 with an error set.
int coroutine_futures_ready() noexcept;
PyTypeObject* coroutine_type() noexcept;
// At interpreter exit: free what the free lists keep and keep nothing more.
void coroutine_release_free_lists() noexcept;

}  // namespace py
