// The coroutine protocol: send, throw and close (and the finalizer, through close), kept step for
// step with the interpreter's own coroutines so that asyncio (C Task, pure-Python Task, uvloop)
// and `await` in Python code cannot tell them apart. Each entry checks the state when it starts,
// and again after any Python code it ran before entering; all of them refuse through refuse().
#include "coroutine_internal.hpp"

#include "ops.hpp"
#include "tasks.hpp"

#include <frameobject.h>

namespace py::coro_impl {

namespace {

const Str s_throw("throw");
const Str s_close("close");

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

// A step refused because the coroutine has finished ends an await that took it (an await of it again).
PySendResult refuse(Coro* c, CoroState s) noexcept {
    if (s == CoroState::running) {
        PyErr_SetString(PyExc_ValueError, already_executing);
    } else {
        c->awaited = false;
        PyErr_SetString(PyExc_RuntimeError, already_awaited);
    }
    return PYGEN_ERROR;
}

// The coroutine is running from here until the step settles it.
void enter(Coro* c) noexcept { c->state = CoroState::running; }

// A step that ended without resuming the body (a refusal or error of the delegate's) leaves it
// suspended as it was.
void leave(Coro* c) noexcept {
    if (c->state == CoroState::running) c->state = CoroState::suspended;
}

// While the body or the object it delegates to runs, the coroutine's exception state is the top of
// the thread's stack, as for the interpreter's generators: sys.exception() and the implicit
// __context__ of new exceptions see the exception that the body is handling, if any.
class ExcState {
public:
    explicit ExcState(Coro* c) noexcept : c_(c), ts_(PyThreadState_Get()) { internals::push_exc_state(ts_, c->exc_state); }
    ~ExcState() { internals::pop_exc_state(ts_, c_->exc_state); }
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

inline void finish(Coro* c) noexcept {
    c->state = CoroState::finished;
    c->awaited = false;  // whatever awaited it is done with it: next() refuses it again
    Py_CLEAR(c->pyframe);
    if (c->held) tasks::coroutine_ended(c);  // may run Python code
}

// The traceback entry of a handler that an exception leaves, as compiled extension modules add
// theirs: a frame of a code object named after the handler, in its source file, at the body's line
// where the exception left it. Only on the way out: the exception itself is not changed otherwise.
void add_traceback_entry(Coro* c) noexcept {
    const CoroSpec* spec = c->spec;
    int line = c->line ? c->line : spec->line;
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(spec->source_file, spec->name, line);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, runtime.frame_globals, nullptr) : nullptr;
    Py_XDECREF(code);
    if (frame) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        PyTraceBack_Here(frame);  // sets the traceback on `exc` itself; on failure nothing but the indicator
        Py_XDECREF(PyErr_GetRaisedException());
        Py_DECREF(frame);
    }
    PyErr_Clear();  // a failure to make the entry leaves the exception as it was
    PyErr_SetRaisedException(exc);
}

// Runs the destructors of the body's locals, which may still use the slots: call it while the
// coroutine is still marked running.
void destroy_frame(Coro* c) noexcept {
    if (c->frame) {
        auto f = c->frame;
        c->frame = {};
        f.destroy();
    }
}

// After the body ran a step: it either suspended at an await (passing what the delegate yielded)
// or ended (passing the exception that left it, or nothing). Settles the state.
PySendResult after_step(Coro* c, PyObject** presult) noexcept {
    if (c->frame && !c->frame.done()) {
        c->state = CoroState::suspended;
        *presult = c->take();
        return PYGEN_NEXT;
    }
    PyObject* err = c->take();  // an exception, or nothing where the body returned
    if (!c->frame && !err) {  // the frame could not be allocated
        PyErr_NoMemory();
        err = PyErr_GetRaisedException();
    }
    destroy_frame(c);
    finish(c);
    if (err) {
        err = stop_iteration_guard(err);
        if (runtime.on_error) runtime.on_error(err);
        PyErr_SetRaisedException(err);
        add_traceback_entry(c);
        return PYGEN_ERROR;
    }
    *presult = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Resume the body at its await with a value or an exception (a new reference).
PySendResult resume(Coro* c, PyObject* v, bool is_error, PyObject** presult) noexcept {
    c->put(is_error ? Transfer::error : Transfer::result, v);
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
    PyObject* handled = internals::handled_exception(c->exc_state);
    if (!handled || handled == Py_None) return exc;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);  // sets the context, breaking cycles
    Py_DECREF(exc);
    return PyErr_GetRaisedException();
}

// An exception raised at the body's await by throw(). A StopIteration there is that await's result.
PySendResult raise_at_await(Coro* c, PyObject* exc, PyObject** presult) noexcept {
    if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        PyObject* value = Py_NewRef(internals::stop_iteration_value(exc));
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
    if (was == CoroState::running || was == CoroState::finished) return refuse(c, was);
    if (was == CoroState::created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    enter(c);
    PySendResult st;
    {
        ExcState e(c);
        if (was == CoroState::created) {
            st = start(c, presult);
        } else if (!c->delegate) {
            st = resume(c, Py_NewRef(arg), false, presult);
        } else {
            PyObject* res;
            PySendResult sent = send_to(c->delegate, arg, &res);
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
    Nested nested(d);
    PyObject* r = nested.refused() ? nullptr : PyObject_CallNoArgs(meth);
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
    Nested nested(c->delegate);
    PyObject* ret = nested.refused() ? nullptr : PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
    Py_XDECREF(thrown);
    Py_DECREF(meth);
    st = after_delegate_throw(c, ret, presult);
    return Passed::on;
}

PySendResult throw_impl(Coro* c, PyObject* typ, PyObject* val, PyObject* tb, Py_ssize_t nargs,
                        PyObject** presult) noexcept {
    *presult = nullptr;
#if PY_VERSION_HEX >= 0x030F0000
    // From 3.15 on the interpreter refuses a running or finished coroutine before it looks at the
    // exception.
    if (c->state == CoroState::running || c->state == CoroState::finished) return refuse(c, c->state);
#endif
    if (c->state == CoroState::suspended && c->delegate) {
        enter(c);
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
        return refuse(c, now);
    }
    if (now == CoroState::created) {
        // Raised before the body's first line, so it leaves as it came (StopIteration too).
        finish(c);
        PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    enter(c);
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
    enter(c);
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
PyObject* method_result_impl(PySendResult st, PyObject* res) noexcept {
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

PyObject* throw_method_impl(Coro* c, PyObject* const* args, Py_ssize_t nargs) noexcept {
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
    return method_result_impl(st, res);
}

// The interpreter's warning for a coroutine that was never awaited, else its plain form.
void warn_unawaited(Coro* c) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(c);
    bool warned = false;
    if (Ref warn = internals::unawaited_warning()) {
        PyObject* r = PyObject_CallOneArg(warn.get(), self);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->spec->name_obj) < 0)
        PyErr_WriteUnraisable(self);
}

void finalize_impl(Coro* c) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(c);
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

void clear_impl(Coro* c) noexcept {
    if (c->state == CoroState::running) return;  // its step still uses all of it
    if (c->state == CoroState::finished && !c->frame && !c->delegate && !c->pyframe &&
        !internals::handled_exception(c->exc_state) &&
        !c->transfer && !c->held) {
        // the usual end: a finished coroutine keeps nothing but its slots, and Python code that
        // their release runs finds it finished
        for (Py_ssize_t i = 0; i < Py_SIZE(c); i++) Py_CLEAR(c->slots[i]);
        return;
    }
    // What the clearing lets go of may run Python code; none of it may enter the coroutine.
    c->state = CoroState::running;
    destroy_frame(c);
    Py_CLEAR(c->delegate);
    Py_CLEAR(c->pyframe);
    Py_CLEAR(internals::handled_exception(c->exc_state));
    Py_XDECREF(c->take());
    for (Py_ssize_t i = 0; i < Py_SIZE(c); i++) Py_CLEAR(c->slots[i]);
    c->state = CoroState::finished;
    if (c->held) tasks::coroutine_ended(c);
}

}  // namespace

// The entry points of coroutine_internal.hpp, which the type's slots call. The steps stay in the
// unnamed namespace above, where they can be inlined into each other; these give them their names.
PySendResult send(Coro* c, PyObject* arg, PyObject** presult) noexcept { return send_impl(c, arg, presult); }
PyObject* throw_method(Coro* c, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return throw_method_impl(c, args, nargs);
}
int close(Coro* c) noexcept { return close_impl(c); }
PyObject* method_result(PySendResult st, PyObject* res) noexcept { return method_result_impl(st, res); }
void finalize(Coro* c) noexcept { finalize_impl(c); }
void clear(Coro* c) noexcept { clear_impl(c); }

}  // namespace py::coro_impl
