// The Python side of the coroutine: its type (methods, attributes, collection, finalization), the
// iterator that __await__ returns, and the factory. Names and doc are the module's to give.
#include "coroutine_internal.hpp"

#include <cstddef>

#include <frameobject.h>

namespace py {

namespace {

using coro_impl::as_coro;

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult st = coro_impl::send(as_coro(self), arg, &res);
    return coro_impl::method_result(st, res);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_impl::throw_method(as_coro(self), args, nargs);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (coro_impl::close(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return coro_impl::send(as_coro(self), arg ? arg : Py_None, presult);
}

// The iterator that __await__ returns.
struct Wrapper {
    PyObject_HEAD
    PyObject* coro;
};

// One awaiter at a time, checked when the awaiting coroutine starts to await, as for the
// interpreter's coroutines.
bool awaited_already(Coro* c) noexcept {
    if (c->state == CoroState::suspended && c->delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return true;
    }
    return false;
}

// `await` takes the coroutine itself as its iterator: no object between the awaiter and the
// coroutine, and the awaiter's cr_await is the coroutine.
PyObject* coro_await(PyObject* self) {
    Coro* c = as_coro(self);
    if (awaited_already(c)) return nullptr;
    c->awaited = true;
    return Py_NewRef(self);
}

// send(None) by tp_iternext's convention: the end is NULL with no error when the result is None.
PyObject* step_for_next(Coro* c) noexcept {
    PyObject* res;
    PySendResult st = coro_impl::send(c, Py_None, &res);
    if (st == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr;
    }
    return coro_impl::method_result(st, res);
}

// What `await` needs of an iterator, while an await holds the coroutine; for anything else (before
// an await took it, once it has finished) the coroutine is no iterator, as the interpreter's own
// are not.
PyObject* coro_iternext(PyObject* self) {
    Coro* c = as_coro(self);
    if (!c->awaited) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return step_for_next(c);
}

// __await__() called by name returns an iterator that Python code can also `yield from`.
PyObject* coro_await_method(PyObject* self, PyObject*) {
    Coro* c = as_coro(self);
    if (awaited_already(c)) return nullptr;
    // One for each explicit __await__() of such a coroutine: they are reused.
    Wrapper* w = static_cast<Wrapper*>(runtime.wrappers.pop(0));
    if (w) {
        PyObject_Init(reinterpret_cast<PyObject*>(w), &runtime.wrapper_type);
    } else {
        w = PyObject_GC_New(Wrapper, &runtime.wrapper_type);
        if (!w) return nullptr;
    }
    w->coro = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

void coro_finalize(PyObject* self) { coro_impl::finalize(as_coro(self)); }

int coro_clear(PyObject* self) {
    coro_impl::clear(as_coro(self));
    return 0;
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Coro* c = as_coro(self);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); i++) Py_VISIT(c->slots[i]);
    Py_VISIT(c->delegate);
    Py_VISIT(c->pyframe);
    Py_VISIT(internals::handled_exception(c->exc_state));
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
    coro_impl::clear(c);
    if (c->finalized || !runtime.coros.push(static_cast<std::size_t>(Py_SIZE(c)), self)) PyObject_GC_Del(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->spec->name_obj, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->spec->name_obj); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == CoroState::running); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::suspended);
}
// What inspect.getcoroutinestate() tells, which from 3.15 on it reads from here.
PyObject* get_state(PyObject* self, void*) {
    static const char* const names[] = {"CORO_CREATED", "CORO_SUSPENDED", "CORO_RUNNING", "CORO_CLOSED"};
    return PyUnicode_InternFromString(names[static_cast<int>(as_coro(self)->state)]);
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
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->spec->code), runtime.frame_globals, nullptr));
        if (!c->pyframe) return nullptr;
    }
    return Py_NewRef(c->pyframe);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST,
     "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, "name of the coroutine", nullptr},
    {"__qualname__", get_name, nullptr, "qualified name of the coroutine", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_state", get_state, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

// ---- the iterator that __await__ returns

inline Coro* wrapped(PyObject* w) noexcept { return as_coro(reinterpret_cast<Wrapper*>(w)->coro); }

PyObject* wrapper_iternext(PyObject* self) { return step_for_next(wrapped(self)); }
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return coro_impl::send(wrapped(self), arg ? arg : Py_None, presult);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult st = coro_impl::send(wrapped(self), arg, &res);
    return coro_impl::method_result(st, res);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_impl::throw_method(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
    if (coro_impl::close(wrapped(self)) < 0) return nullptr;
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
    if (!runtime.wrappers.push(0, self)) PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

// Where Python code delegates to this iterator (`yield from coro.__await__()`), its cr_await is
// the iterator: asyncio.graph walks on through any awaiter that has cr_frame and cr_await, so the
// handler stays in the call graph.
PyObject* wrapper_get_await(PyObject* self, void*) { return get_await(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyObject* wrapper_get_frame(PyObject* self, void*) { return get_frame(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyObject* wrapper_get_code(PyObject* self, void*) { return get_code(reinterpret_cast<Wrapper*>(self)->coro, nullptr); }
PyGetSetDef wrapper_getset[] = {
    {"cr_await", wrapper_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", wrapper_get_frame, nullptr, nullptr, nullptr},
    {"cr_code", wrapper_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* coroutine_type() noexcept { return &runtime.coro_type; }

namespace {

int ready_coro_type(const CoroutineTypeNames& names) noexcept {
    PyTypeObject& coro_type = runtime.coro_type;
    runtime.native_cr_await = internals::getset_getter(reinterpret_cast<PyObject*>(&PyCoro_Type), "cr_await");
    coro_type.tp_name = names.coroutine;
    coro_type.tp_basicsize = offsetof(Coro, slots);
    coro_type.tp_itemsize = sizeof(PyObject*);
    coro_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    coro_type.tp_doc = names.doc;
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
    // Set once ready, so that the type gets no __next__: only `await` steps it that way.
    coro_type.tp_iternext = coro_iternext;
    return 0;
}

int ready_wrapper_type(const CoroutineTypeNames& names) noexcept {
    PyTypeObject& wrapper_type = runtime.wrapper_type;
    wrapper_type.tp_name = names.wrapper;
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

}  // namespace

// Each type is readied once: an initialisation that failed half way is run again by the next import.
int coroutine_type_ready(const CoroutineTypeNames& names) noexcept {
    if (!(runtime.coro_type.tp_flags & Py_TPFLAGS_READY) && ready_coro_type(names) < 0) return -1;
    if (!(runtime.wrapper_type.tp_flags & Py_TPFLAGS_READY) && ready_wrapper_type(names) < 0) return -1;
    return 0;
}

int coroutine_futures_ready() noexcept {
    if (!(runtime.fast & fast::done_future)) return 0;  // every await goes the general way
    if (runtime.c_future.type || internals::find_c_future(runtime.c_future) >= 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();  // no C Future: every await goes the general way
    return 0;
}

// Each piece is made once, for the same reason.
int coroutine_spec_ready(CoroSpec& spec, PyObject* globals) noexcept {
    if (runtime.frame_globals != globals) Py_XSETREF(runtime.frame_globals, Py_NewRef(globals));
    if (!spec.name_obj && !(spec.name_obj = PyUnicode_InternFromString(spec.name))) return -1;
    if (!spec.code) spec.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.source_file, spec.name, spec.line));
    return spec.code ? 0 : -1;
}

PyObject* coroutine_new(const CoroSpec& spec, PyObject* const* args, int nargs) noexcept {
    Coro* c = static_cast<Coro*>(runtime.coros.pop(static_cast<std::size_t>(spec.nslots)));
    if (c) {
        PyObject_InitVar(reinterpret_cast<PyVarObject*>(c), &runtime.coro_type, spec.nslots);
    } else {
        c = PyObject_GC_NewVar(Coro, &runtime.coro_type, spec.nslots);
        if (!c) return nullptr;
    }
    c->spec = &spec;
    new (&c->frame) std::coroutine_handle<Body::promise_type>();
    c->delegate = nullptr;
    c->weakrefs = nullptr;
    c->pyframe = nullptr;
    c->exc_state = {};
    c->transfer = nullptr;
    c->state = CoroState::created;
    c->transfer_kind = Transfer::nothing;
    c->finalized = false;
    c->awaited = false;
    c->line = 0;
    c->held = 0;
    for (int i = 0; i < nargs; i++) c->slots[i] = Py_NewRef(args[i]);
    for (int i = nargs; i < spec.nslots; i++) c->slots[i] = nullptr;
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

void coroutine_release_free_lists() noexcept {
    runtime.coros.release([](void* p) { PyObject_GC_Del(p); });
    runtime.frames.release([](void* p) { PyMem_Free(p); });
    runtime.wrappers.release([](void* p) { PyObject_GC_Del(p); });
}

}  // namespace py
