// The coroutine protocol, kept step for step with the interpreter's own coroutines so that
// asyncio (C Task, pure-Python Task, uvloop) and `await` in Python code cannot tell them apart.
#include "coroutine.hpp"

#include "ops.hpp"

#include <cstddef>

#include <frameobject.h>

namespace py {

namespace {

PyTypeObject coro_type;
PyTypeObject wrapper_type;
PyObject* frame_globals = nullptr;

const Str s_throw("throw");
const Str s_close("close");
const Str s_cr_await("cr_await");
const Str s_warnings("warnings"), s_warn_unawaited("_warn_unawaited_coroutine");

inline Coro* as_coro(PyObject* o) noexcept { return reinterpret_cast<Coro*>(o); }

// Free lists: a handler call makes one coroutine object and usually one C++ frame, and both die
// soon after. Reusing them skips the allocator and the collector's bookkeeping.
template <std::size_t Classes, std::size_t Cap>
class FreeList {
public:
    void* pop(std::size_t cls) noexcept {
        if (cls >= Classes || !count_[cls]) return nullptr;
        return items_[cls][--count_[cls]];
    }
    bool push(std::size_t cls, void* p) noexcept {
        if (cls >= Classes || count_[cls] == Cap) return false;
        items_[cls][count_[cls]++] = p;
        return true;
    }

private:
    void* items_[Classes][Cap] = {};
    std::size_t count_[Classes] = {};
};

FreeList<16, 64> free_coros;    // by slot count
FreeList<48, 64> free_frames;   // by size in 16-byte steps

constexpr std::size_t frame_class(std::size_t n) noexcept { return (n + 15) / 16; }

// ---- the one way into a coroutine
//
// send, throw and close (and the finalizer, through close) check the state, then enter: from then
// until the step settles it as suspended or finished, the coroutine is running. Whatever Python
// code runs on its behalf meanwhile (the delegate's send, throw and close, the lookup of those,
// letting go of the delegate, the body itself) finds it running and cannot re-enter it, so the
// C++ frame never changes under a step. Code that runs before entering (an exception class made
// for throw, a warning) may resume it: the state is read after that code, never before.

const char* const already_executing = "coroutine already executing";
const char* const already_awaited = "cannot reuse already awaited coroutine";

PySendResult refuse(CoroState s) noexcept {
    if (s == CoroState::running)
        PyErr_SetString(PyExc_ValueError, already_executing);
    else
        PyErr_SetString(PyExc_RuntimeError, already_awaited);
    return PYGEN_ERROR;
}

// Nested coroutines resume each other by C recursion (send -> the delegate's am_send -> send),
// so each entry goes through the interpreter's recursion guard, which also watches the C stack.
// The coroutine is kept alive for the whole step.
bool enter(Coro* c) noexcept {
    if (Py_EnterRecursiveCall(" while resuming a coroutine")) return false;
    Py_INCREF(c);
    c->state = CoroState::running;
    return true;
}

// A step that ended without resuming the body (a refusal or error of the delegate's) leaves it
// suspended as it was.
void leave(Coro* c) noexcept {
    if (c->state == CoroState::running) c->state = CoroState::suspended;
    Py_LeaveRecursiveCall();
    Py_DECREF(c);
}

// While the body or the object it delegates to runs, the coroutine's exception state is the top of
// the thread's stack, as for the interpreter's generators: sys.exception() and the implicit
// __context__ of new exceptions see the exception that the body is handling, if any.
class ExcState {
public:
    explicit ExcState(Coro* c) noexcept : c_(c), ts_(PyThreadState_Get()) {
        c->exc_state.previous_item = ts_->exc_info;
        ts_->exc_info = &c->exc_state;
    }
    ~ExcState() {
        ts_->exc_info = c_->exc_state.previous_item;
        c_->exc_state.previous_item = nullptr;
    }
    ExcState(const ExcState&) = delete;

private:
    Coro* c_;
    PyThreadState* ts_;
};

// Lets go of the awaited object; only while the coroutine is running, since that may run its __del__.
void drop_delegate(Coro* c) noexcept { Py_CLEAR(c->delegate); }

// A StopIteration leaving a body would read as a normal return: turn it into RuntimeError.
PyObject* stop_iteration_guard(PyObject* exc) noexcept {
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) return exc;
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* rt = PyErr_GetRaisedException();
    PyException_SetCause(rt, Py_NewRef(exc));
    PyException_SetContext(rt, exc);
    return rt;
}

void finish(Coro* c) noexcept {
    c->state = CoroState::finished;
    Py_CLEAR(c->pyframe);
}

// After the body ran a step: it either suspended at an await (the yielded value waits in
// `transfer`) or ended (with an exception in `transfer`, or normally). Settles the state.
PySendResult after_step(Coro* c, PyObject** presult) noexcept {
    if (c->frame && !c->frame.done()) {
        c->state = CoroState::suspended;
        *presult = c->transfer;
        c->transfer = nullptr;
        return PYGEN_NEXT;
    }
    PyObject* err = c->transfer_is_error ? c->transfer : nullptr;
    if (!c->frame && !err) {  // the frame could not be allocated
        PyErr_NoMemory();
        err = PyErr_GetRaisedException();
    }
    c->transfer = nullptr;
    c->transfer_is_error = false;
    if (c->frame) {
        auto f = c->frame;
        c->frame = {};
        f.destroy();  // the locals' destructors run while the coroutine is still running
    }
    finish(c);
    if (err) {
        PyErr_SetRaisedException(stop_iteration_guard(err));
        return PYGEN_ERROR;
    }
    *presult = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Resume the body at its await with a value or an exception (a new reference).
PySendResult resume(Coro* c, PyObject* v, bool is_error, PyObject** presult) noexcept {
    c->transfer = v;
    c->transfer_is_error = is_error;
    c->frame.resume();
    return after_step(c, presult);
}

PySendResult start(Coro* c, PyObject** presult) noexcept {
    Body b = c->spec->body(c);
    c->frame = b.handle();
    return after_step(c, presult);
}

// An exception that enters the body from outside (by throw or close) takes the exception that the
// body is handling as its context, replacing any it had, as the interpreter's generators do on
// entry. Call it while the coroutine's exception state is the top of the stack (ExcState).
PyObject* chain_handled(Coro* c, PyObject* exc) noexcept {
    PyObject* handled = c->exc_state.exc_value;
    if (!handled || handled == Py_None) return exc;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);  // sets the context, breaking cycles
    Py_DECREF(exc);
    return PyErr_GetRaisedException();
}

// An exception raised at the body's await by throw(). A StopIteration there is that await's result.
PySendResult raise_at_await(Coro* c, PyObject* exc, PyObject** presult) noexcept {
    if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        PyObject* value = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(exc)->value);
        Py_DECREF(exc);
        return resume(c, value, false, presult);
    }
    return resume(c, chain_handled(c, exc), true, presult);
}

// What the delegate did with a send: yielded a value, or ended the await with its result or the
// exception now raised, with which the body goes on.
PySendResult after_delegate_send(Coro* c, PySendResult st, PyObject* res, PyObject** presult) noexcept {
    if (st == PYGEN_NEXT) {
        c->state = CoroState::suspended;
        *presult = res;
        return PYGEN_NEXT;
    }
    PyObject* exc = st == PYGEN_ERROR ? PyErr_GetRaisedException() : nullptr;  // before anything else runs
    drop_delegate(c);
    if (!exc) return resume(c, res, false, presult);
    return resume(c, exc, true, presult);
}

// What the delegate did with a throw: yielded `ret`, or (NULL) ended the await with the exception
// now raised, which is raised at the body's await.
PySendResult after_delegate_throw(Coro* c, PyObject* ret, PyObject** presult) noexcept {
    if (ret) {
        c->state = CoroState::suspended;
        *presult = ret;
        return PYGEN_NEXT;
    }
    PyObject* exc = PyErr_GetRaisedException();
    drop_delegate(c);
    return raise_at_await(c, exc, presult);
}

PySendResult send_impl(Coro* c, PyObject* arg, PyObject** presult) noexcept {
    *presult = nullptr;
    const CoroState was = c->state;
    if (was == CoroState::running || was == CoroState::finished) return refuse(was);
    if (was == CoroState::created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (!enter(c)) return PYGEN_ERROR;
    PySendResult st;
    {
        ExcState e(c);
        if (was == CoroState::created) {
            st = start(c, presult);
        } else if (!c->delegate) {
            st = resume(c, Py_NewRef(arg), false, presult);
        } else {
            PyObject* res;
            PySendResult sent = PyIter_Send(c->delegate, arg, &res);
            st = after_delegate_send(c, sent, res, presult);
        }
    }
    leave(c);
    return st;
}

// close() of an object being awaited, as the interpreter does it for `yield from`.
int close_delegate(PyObject* d) noexcept {
    PyObject* meth;
    if (PyObject_GetOptionalAttr(d, s_close, &meth) < 0) PyErr_WriteUnraisable(d);
    if (!meth) return 0;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception that throw(typ[, val[, tb]]) raises, as a new reference; NULL with an error set.
// Making it may run Python code (the class's __init__).
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        PyErr_Restore(Py_NewRef(typ), Py_XNewRef(val), Py_XNewRef(tb));  // instantiates the class
        return PyErr_GetRaisedException();
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(typ, tb) < 0) return nullptr;
        return Py_NewRef(typ);
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

enum class Passed { on, here };  // the delegate took the thrown exception, or it is raised at the await

// throw() reaching the delegate, inside an entered step. `here`: the delegate has no throw (or it
// was GeneratorExit and the delegate closed), and the exception is to be raised at the await.
Passed throw_to_delegate(Coro* c, PyObject* typ, PyObject* val, PyObject* tb, Py_ssize_t nargs, PySendResult& st,
                         PyObject** presult) noexcept {
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        if (close_delegate(c->delegate) == 0) return Passed::here;
        PyObject* exc = PyErr_GetRaisedException();
        drop_delegate(c);
        ExcState e(c);
        st = resume(c, chain_handled(c, exc), true, presult);
        return Passed::on;
    }
    PyObject* meth;
    if (PyObject_GetOptionalAttr(c->delegate, s_throw, &meth) < 0) {
        st = PYGEN_ERROR;
        return Passed::on;
    }
    if (!meth) return Passed::here;
    ExcState e(c);
    PyObject* args[3] = {typ, val, tb};
    PyObject* thrown = nullptr;
    if (nargs > 1 && (PyGen_CheckExact(c->delegate) || PyCoro_CheckExact(c->delegate))) {
        // The interpreter hands the exception on without the deprecated form (and without its
        // second warning); a value it cannot raise is raised here.
        thrown = make_thrown(typ, val, tb);
        if (!thrown) {
            Py_DECREF(meth);
            st = after_delegate_throw(c, nullptr, presult);
            return Passed::on;
        }
        args[0] = thrown;
        nargs = 1;
    }
    PyObject* ret = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
    Py_XDECREF(thrown);
    Py_DECREF(meth);
    st = after_delegate_throw(c, ret, presult);
    return Passed::on;
}

PySendResult throw_impl(Coro* c, PyObject* typ, PyObject* val, PyObject* tb, Py_ssize_t nargs,
                        PyObject** presult) noexcept {
    *presult = nullptr;
    if (c->state == CoroState::suspended && c->delegate) {
        if (!enter(c)) return PYGEN_ERROR;
        PySendResult st = PYGEN_ERROR;
        Passed passed = throw_to_delegate(c, typ, val, tb, nargs, st, presult);
        leave(c);
        if (passed == Passed::on) return st;
    }
    PyObject* exc = make_thrown(typ, val, tb);
    if (!exc) return PYGEN_ERROR;
    const CoroState now = c->state;  // read after the code that making the exception ran
    if (now == CoroState::running || now == CoroState::finished) {
        Py_DECREF(exc);
        return refuse(now);
    }
    if (now == CoroState::created) {
        // Raised before the body's first line, so it leaves as it came (StopIteration too).
        finish(c);
        PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    if (!enter(c)) {
        Py_DECREF(exc);
        return PYGEN_ERROR;
    }
    PySendResult st;
    {
        ExcState e(c);
        drop_delegate(c);
        st = raise_at_await(c, exc, presult);
    }
    leave(c);
    return st;
}

// close(): 0 on success, -1 with an error set.
int close_impl(Coro* c) noexcept {
    switch (c->state) {
    case CoroState::created:
        finish(c);
        return 0;
    case CoroState::finished:
        return 0;
    case CoroState::running:
        PyErr_SetString(PyExc_ValueError, already_executing);
        return -1;
    case CoroState::suspended:
        break;
    }
    if (!enter(c)) return -1;
    int err = c->delegate ? close_delegate(c->delegate) : 0;
    PyObject* exc = err < 0 ? PyErr_GetRaisedException() : nullptr;
    drop_delegate(c);
    if (!exc) {
        PyErr_SetNone(PyExc_GeneratorExit);
        exc = PyErr_GetRaisedException();
    }
    PyObject* res;
    PySendResult st;
    {
        ExcState e(c);
        st = resume(c, chain_handled(c, exc), true, &res);
    }
    leave(c);
    if (st == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (st == PYGEN_RETURN) {
        Py_DECREF(res);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Python-level results: a yielded value, or NULL with StopIteration (normal end) or the error.
PyObject* as_method_result(PySendResult st, PyObject* res) noexcept {
    if (st == PYGEN_NEXT) return res;
    if (st == PYGEN_RETURN) {
        if (res == Py_None) {
            Py_DECREF(res);
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, res);
            Py_DECREF(res);
            if (e) {
                PyErr_SetObject(PyExc_StopIteration, e);
                Py_DECREF(e);
            }
        }
    }
    return nullptr;
}

PyObject* throw_method(Coro* c, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    PyObject* res;
    PySendResult st = throw_impl(c, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr, nargs, &res);
    return as_method_result(st, res);
}

// ---- the coroutine type

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult st = send_impl(as_coro(self), arg, &res);
    return as_method_result(st, res);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_method(as_coro(self), args, nargs);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (close_impl(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return send_impl(as_coro(self), arg ? arg : Py_None, presult);
}

// The iterator that __await__ returns.
struct Wrapper {
    PyObject_HEAD
    PyObject* coro;
};

PyObject* coro_await(PyObject* self) {
    Coro* c = as_coro(self);
    // One awaiter at a time, checked when the awaiting coroutine starts to await, as for the
    // interpreter's coroutines.
    if (c->state == CoroState::suspended && c->delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Wrapper* w = PyObject_GC_New(Wrapper, &wrapper_type);
    if (!w) return nullptr;
    w->coro = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// The interpreter's warning for a coroutine that was never awaited: through
// warnings._warn_unawaited_coroutine (origin tracking, filters), which is not imported once the
// interpreter is shutting down, else the warning's plain form.
void warn_unawaited(Coro* c) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(c);
    PyObject* warnings = Py_IsFinalizing() ? PyImport_GetModule(s_warnings) : PyImport_Import(s_warnings);
    PyObject* warn = nullptr;
    if (warnings) {
        if (PyObject_GetOptionalAttr(warnings, s_warn_unawaited, &warn) < 0) PyErr_Clear();
        Py_DECREF(warnings);
    } else if (Py_IsFinalizing() || PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
    }
    bool warned = false;
    if (warn) {
        PyObject* r = PyObject_CallOneArg(warn, self);
        Py_DECREF(warn);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->spec->name_obj) < 0)
        PyErr_WriteUnraisable(self);
}

void coro_finalize(PyObject* self) {
    Coro* c = as_coro(self);
    c->finalized = true;
    if (c->state == CoroState::finished || c->state == CoroState::running) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == CoroState::created) {
        c->state = CoroState::running;  // the warning runs Python code, which must not start it
        warn_unawaited(c);
        finish(c);
    } else if (close_impl(c) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

void destroy_frame(Coro* c) noexcept {
    if (c->frame) {
        auto f = c->frame;
        c->frame = {};
        f.destroy();  // runs the destructors of the body's locals, which may still use the slots
    }
}

int coro_clear(PyObject* self) {
    Coro* c = as_coro(self);
    if (c->state == CoroState::running) return 0;  // its step still uses all of it
    // What the clearing lets go of may run Python code; none of it may enter the coroutine.
    c->state = CoroState::running;
    destroy_frame(c);
    Py_CLEAR(c->delegate);
    Py_CLEAR(c->pyframe);
    Py_CLEAR(c->exc_state.exc_value);
    Py_CLEAR(c->transfer);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); i++) Py_CLEAR(c->slots[i]);
    c->state = CoroState::finished;
    return 0;
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Coro* c = as_coro(self);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); i++) Py_VISIT(c->slots[i]);
    Py_VISIT(c->delegate);
    Py_VISIT(c->pyframe);
    Py_VISIT(c->exc_state.exc_value);
    Py_VISIT(c->transfer);
    return 0;
}

void coro_dealloc(PyObject* self) {
    Coro* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->state != CoroState::finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    coro_clear(self);
    if (c->finalized || !free_coros.push(static_cast<std::size_t>(Py_SIZE(c)), self)) PyObject_GC_Del(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->spec->name_obj, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->spec->name_obj); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == CoroState::running); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::suspended);
}
PyObject* get_await(PyObject* self, void*) {
    Coro* c = as_coro(self);
    return Py_NewRef(c->delegate ? c->delegate : Py_None);
}
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_coro(self)->spec->code); }
PyObject* get_origin(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_frame(PyObject* self, void*) {
    Coro* c = as_coro(self);
    if (c->state == CoroState::finished) Py_RETURN_NONE;
    if (!c->pyframe) {
        c->pyframe = reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->spec->code), frame_globals, nullptr));
        if (!c->pyframe) return nullptr;
    }
    return Py_NewRef(c->pyframe);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, "name of the coroutine", nullptr},
    {"__qualname__", get_name, nullptr, "qualified name of the coroutine", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

// ---- the iterator that __await__ returns

inline Coro* wrapped(PyObject* w) noexcept { return as_coro(reinterpret_cast<Wrapper*>(w)->coro); }

PyObject* wrapper_iternext(PyObject* self) {
    PyObject* res;
    PySendResult st = send_impl(wrapped(self), Py_None, &res);
    if (st == PYGEN_NEXT) return res;
    if (st == PYGEN_RETURN) Py_DECREF(res);  // None: NULL without an error is the end
    return nullptr;
}
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return send_impl(wrapped(self), arg ? arg : Py_None, presult);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult st = send_impl(wrapped(self), arg, &res);
    return as_method_result(st, res);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_method(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
    if (close_impl(wrapped(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<Wrapper*>(self)->coro);
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coro);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

// When Python code awaits one of our coroutines, its cr_await is this wrapper: asyncio.graph
// walks on through any awaiter that has cr_frame and cr_await, so the handler stays in the
// call graph.
PyObject* wrapper_get_await(PyObject* self, void*) { return get_await(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyObject* wrapper_get_frame(PyObject* self, void*) { return get_frame(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyObject* wrapper_get_code(PyObject* self, void*) { return get_code(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyGetSetDef wrapper_getset[] = {
    {"cr_await", wrapper_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", wrapper_get_frame, nullptr, nullptr, nullptr},
    {"cr_code", wrapper_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The iterator of an awaitable, by the interpreter's rules for `await`.
bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool r = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return r;
}

// cr_await of a native coroutine, through its getter: no attribute lookup on every await.
getter coro_cr_await = nullptr;

Ref awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) {
        if (PyCoro_CheckExact(o)) {
            Ref yf = coro_cr_await ? check(coro_cr_await(o, nullptr)) : getattr(o, s_cr_await);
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
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        raise();
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
        raise();
    }
    return it;
}

}  // namespace

void* Body::promise_type::operator new(std::size_t n) noexcept {
    if (void* p = free_frames.pop(frame_class(n))) return p;
    return PyMem_Malloc(frame_class(n) * 16);
}

void Body::promise_type::operator delete(void* p, std::size_t n) noexcept {
    if (!free_frames.push(frame_class(n), p)) PyMem_Free(p);
}

void Body::promise_type::unhandled_exception() noexcept {
    PyObject* exc;
    try {
        throw;
    } catch (Error& e) {
        exc = e.take().release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        exc = PyErr_GetRaisedException();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a handler");
        exc = PyErr_GetRaisedException();
    }
    Py_XDECREF(self->transfer);
    self->transfer = exc;
    self->transfer_is_error = true;
}

template <bool AsyncFor>
bool Coro::Awaiter<AsyncFor>::await_ready() {
    Ref obj = Ref::steal(c_->transfer);
    c_->transfer = nullptr;
    Ref it;
    if constexpr (!AsyncFor) {
        it = awaitable_iter(obj.get());
    } else {
        try {
            it = awaitable_iter(obj.get());
        } catch (Error& e) {
            PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                         Py_TYPE(obj.get())->tp_name);
            PyObject* exc = PyErr_GetRaisedException();
            PyObject* cause = e.take().release();
            PyException_SetContext(exc, Py_NewRef(cause));
            PyException_SetCause(exc, cause);
            throw Error(Ref::steal(exc));
        }
    }
    obj.reset();
    PyObject* res;
    PySendResult st = PyIter_Send(it.get(), Py_None, &res);
    if (st == PYGEN_ERROR) {
        if (!AsyncFor || !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) raise();
        PyErr_Clear();
        res = nullptr;  // the end of the loop
    }
    c_->transfer = res;
    c_->transfer_is_error = false;
    if (st != PYGEN_NEXT) return true;
    c_->delegate = it.release();
    return false;
}

template <bool AsyncFor>
Ref Coro::Awaiter<AsyncFor>::await_resume() {
    Ref v = Ref::steal(c_->transfer);
    c_->transfer = nullptr;
    if (c_->transfer_is_error) {
        c_->transfer_is_error = false;
        if (AsyncFor && PyErr_GivenExceptionMatches(v.get(), PyExc_StopAsyncIteration)) return Ref();
        throw Error(std::move(v));
    }
    return v;
}

template class Coro::Awaiter<false>;
template class Coro::Awaiter<true>;

Ref async_iter(PyObject* iterable) {
    PyTypeObject* t = Py_TYPE(iterable);
    unaryfunc aiter = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!aiter) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.200s", t->tp_name);
        raise();
    }
    return check(aiter(iterable));
}

Ref async_next(PyObject* iterator) {
    PyTypeObject* t = Py_TYPE(iterator);
    unaryfunc anext = t->tp_as_async ? t->tp_as_async->am_anext : nullptr;
    if (!anext) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __anext__ method, got %.200s", t->tp_name);
        raise();
    }
    PyObject* next = anext(iterator);
    if (next) return Ref::steal(next);
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) raise();
    PyErr_Clear();
    return Ref();
}

Ref catch_exception(Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return e.take();
}

Handled::Handled(Coro* c, Ref exc) noexcept : c_(c), saved_(c->exc_state.exc_value) {
    c->exc_state.exc_value = exc.release();
}

Handled::~Handled() {
    PyObject* cur = c_->exc_state.exc_value;
    c_->exc_state.exc_value = saved_;
    Py_XDECREF(cur);
}

PyTypeObject* coroutine_type() noexcept { return &coro_type; }

int coroutine_type_ready() noexcept {
    if (coro_type.tp_flags & Py_TPFLAGS_READY) return 0;
    PyObject* descr = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyCoro_Type), "cr_await");
    if (!descr) return -1;
    if (Py_IS_TYPE(descr, &PyGetSetDescr_Type))
        coro_cr_await = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get;
    Py_DECREF(descr);
    coro_type.tp_name = "morvane_master.business_layer.packages.handlers.handler_coroutine";
    coro_type.tp_basicsize = offsetof(Coro, slots);
    coro_type.tp_itemsize = sizeof(PyObject*);
    coro_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    coro_type.tp_doc = "Coroutine of a package-management handler.";
    coro_type.tp_dealloc = coro_dealloc;
    coro_type.tp_finalize = coro_finalize;
    coro_type.tp_traverse = coro_traverse;
    coro_type.tp_clear = coro_clear;
    coro_type.tp_repr = coro_repr;
    coro_type.tp_as_async = &coro_async;
    coro_type.tp_methods = coro_methods;
    coro_type.tp_getset = coro_getset;
    coro_type.tp_weaklistoffset = offsetof(Coro, weakrefs);
    if (PyType_Ready(&coro_type) < 0) return -1;

    wrapper_type.tp_name = "morvane_master.business_layer.packages.handlers.handler_coroutine_wrapper";
    wrapper_type.tp_basicsize = sizeof(Wrapper);
    wrapper_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    wrapper_type.tp_dealloc = wrapper_dealloc;
    wrapper_type.tp_traverse = wrapper_traverse;
    wrapper_type.tp_clear = wrapper_clear;
    wrapper_type.tp_iter = PyObject_SelfIter;
    wrapper_type.tp_iternext = wrapper_iternext;
    wrapper_type.tp_as_async = &wrapper_async;
    wrapper_type.tp_methods = wrapper_methods;
    wrapper_type.tp_getset = wrapper_getset;
    return PyType_Ready(&wrapper_type);
}

int coroutine_spec_ready(CoroSpec& spec, PyObject* globals) noexcept {
    frame_globals = globals;
    spec.name_obj = PyUnicode_InternFromString(spec.name);
    if (!spec.name_obj) return -1;
    spec.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.source_file, spec.name, spec.line));
    return spec.code ? 0 : -1;
}

PyObject* coroutine_new(const CoroSpec& spec, PyObject* const* args, int nargs) noexcept {
    Coro* c = static_cast<Coro*>(free_coros.pop(static_cast<std::size_t>(spec.nslots)));
    if (c) {
        PyObject_InitVar(reinterpret_cast<PyVarObject*>(c), &coro_type, spec.nslots);
    } else {
        c = PyObject_GC_NewVar(Coro, &coro_type, spec.nslots);
        if (!c) return nullptr;
    }
    c->spec = &spec;
    new (&c->frame) std::coroutine_handle<Body::promise_type>();
    c->delegate = nullptr;
    c->weakrefs = nullptr;
    c->pyframe = nullptr;
    c->exc_state.exc_value = nullptr;
    c->exc_state.previous_item = nullptr;
    c->transfer = nullptr;
    c->state = CoroState::created;
    c->transfer_is_error = false;
    c->finalized = false;
    for (int i = 0; i < spec.nslots; i++) c->slots[i] = i < nargs ? Py_NewRef(args[i]) : nullptr;
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace py
