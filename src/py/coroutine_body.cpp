// The C++ side of the coroutine: where bodies' frames live, what an `await`, an `async for` and an
// `except` do inside a body.
#include "coroutine_internal.hpp"

#include "ops.hpp"

#include <cstring>

namespace py {

namespace {

const Str s_cr_await("cr_await"), s_pending("PENDING"), s_finished("FINISHED");
using internals::is_iterable_coroutine;  // a generator that `await` takes as it is

// An await of a C Future that is done ends at its iterator's first step, with what the future's
// result() gives: its result, or the exception raised. Here that step is taken without making the
// iterator. False, with nothing done, for anything else: a pending future yields itself to the task
// (and sets its _asyncio_future_blocking) the general way, and a future that is not initialised
// lets __await__ raise.
bool done_future(PyObject* o, PySendResult& st, PyObject** res) noexcept {
    const internals::CFuture& f = runtime.c_future;
    if (Py_TYPE(o) != f.type) return false;  // also where there is none: no object's type is null
    PyObject* state = f.state(o, nullptr);
    if (!state) {
        PyErr_Clear();
        return false;
    }
    const bool done = state == s_finished.get() ||
                      (state != s_pending.get() && PyUnicode_Check(state) && PyUnicode_Compare(state, s_pending) != 0);
    Py_DECREF(state);
    if (!done) return false;
    *res = f.result(o, nullptr);
    st = *res ? PYGEN_RETURN : PYGEN_ERROR;
    return true;
}

}  // namespace

// The iterator of an awaitable, by the interpreter's rules for `await`.
Ref coro_impl::awaitable_iter(Handle o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) {
        if (PyCoro_CheckExact(o)) {
            Ref yf = runtime.native_cr_await ? check(runtime.native_cr_await(o, nullptr)) : getattr(o, s_cr_await);
            if (yf.get() != Py_None) {
                PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
                raise();
            }
        }
        return Ref::borrow(o);
    }
    PyTypeObject* t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        raise();
    }
    Ref it = check(getter(o));
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get())) {
#if PY_VERSION_HEX >= 0x030F0000
        PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not coroutine", o);
#else
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
#endif
        raise();
    }
    // PyIter_Check tells by the type's tp_iternext alone; the last one it accepted is remembered.
    const iternextfunc next = Py_TYPE(it.get())->tp_iternext;
    if (!next || next != runtime.iterator_next) {
        if (!PyIter_Check(it.get())) {
#if PY_VERSION_HEX >= 0x030F0000
            PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not %T", o, it.get());
#else
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
#endif
            raise();
        }
        runtime.iterator_next = next;
    }
    return it;
}

void Body::promise_type::unhandled_exception() noexcept {
    PyObject* exc;
    try {
        throw;
    } catch (Error& e) {
        // Raised in the body's own unit: its traceback entry shows that line; else the last await's.
        const char* file = e.where().file_name();
        if (file == self->spec->source_file || std::strcmp(file, self->spec->source_file) == 0)
            self->line = static_cast<std::uint16_t>(e.where().line());
        exc = e.take().release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        exc = PyErr_GetRaisedException();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a coroutine's body");
        exc = PyErr_GetRaisedException();
    }
    Py_XDECREF(self->take());
    self->put(Transfer::error, exc);
}

namespace {

// The iterator an await steps; for `async for`, a __anext__() result that is not awaitable is
// refused in the words of `async for`, the refusal as its cause.
template <bool AsyncFor>
Ref iter_of(Handle obj) {
    if constexpr (!AsyncFor) {
        return coro_impl::awaitable_iter(obj);
    } else {
        try {
            return coro_impl::awaitable_iter(obj);
        } catch (Error& e) {
            PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                         Py_TYPE(obj)->tp_name);
            PyObject* exc = PyErr_GetRaisedException();
            PyObject* cause = e.take().release();
            PyException_SetContext(exc, Py_NewRef(cause));
            PyException_SetCause(exc, cause);
            throw Error(Ref::steal(exc));
        }
    }
}

// An await that ended at its first step: its result passed to the body, or the exception raised
// (the end of the loop, for `async for`, at StopAsyncIteration).
template <bool AsyncFor>
bool ended_at_once(Coro* c, PySendResult st, PyObject* res) {
    if (st == PYGEN_ERROR) {
        if (!AsyncFor || !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) raise();
        PyErr_Clear();
        res = nullptr;
    }
    c->put(Transfer::result, res);
    return true;
}

}  // namespace

template <bool AsyncFor>
bool Coro::Awaiter<AsyncFor>::await_ready() {
    Ref obj = Ref::steal(c_->take());
    PyObject* res;
    PySendResult st;
    if (done_future(obj.get(), st, &res)) return ended_at_once<AsyncFor>(c_, st, res);
    Ref it = iter_of<AsyncFor>(obj.get());
    obj.reset();
    st = coro_impl::send_to(it.get(), Py_None, &res);
    if (st != PYGEN_NEXT) return ended_at_once<AsyncFor>(c_, st, res);
    c_->put(Transfer::yielded, res);
    c_->delegate = it.release();
    return false;
}

template bool Coro::Awaiter<false>::await_ready();
template bool Coro::Awaiter<true>::await_ready();

// The texts of the module's own, on every interpreter it builds for, not the interpreter's wording:
// an iterator without __anext__ is refused when __aiter__ hands it over, as `async for` does, and
// again at each step (its class may lose the method on the way).
namespace {

bool has_anext(PyTypeObject* t) noexcept { return t->tp_as_async && t->tp_as_async->am_anext; }

}  // namespace

void no_anext(PyTypeObject* t, Where at) {
    PyErr_Format(PyExc_TypeError, "'async for' requires an object with __anext__ method, got %.200s", t->tp_name);
    raise(at);
}

Ref async_iter(Handle iterable, Where at) {
    PyTypeObject* t = Py_TYPE(iterable);
    unaryfunc aiter = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!aiter) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.200s", t->tp_name);
        raise(at);
    }
    Ref it = check(aiter(iterable), at);
    if (!has_anext(Py_TYPE(it.get()))) no_anext(Py_TYPE(it.get()), at);
    return it;
}

Ref anext_failed(Where at) {
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) raise(at);
    PyErr_Clear();
    return Ref();
}

Ref catch_exception(Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return e.take();
}

Handled::Handled(Coro* c, Ref exc) noexcept : c_(c), saved_(internals::handled_exception(c->exc_state)) {
    internals::handled_exception(c->exc_state) = exc.release();
}

Handled::~Handled() {
    PyObject*& handled = internals::handled_exception(c_->exc_state);
    PyObject* cur = handled;
    handled = saved_;
    Py_XDECREF(cur);
}

}  // namespace py
