/* Collaborator fakes for the benchmark, in C so that they cost the same whoever calls them: a
 * call from the extension module and a call from Python bytecode both land in the same few C
 * instructions, and no Python frame runs on either side.
 *
 *   Ready(value)       awaitable, complete at once with `value`; reusable and shareable
 *   Pending()          awaitable that never completes (yields None at every step)
 *   YieldOnce()        awaitable that yields None once, then completes: one trip round the loop
 *   returning(obj)     callable that takes any arguments and returns `obj`
 *   stream_of(tuple)   callable that takes any arguments and returns a new asynchronous iterator
 *                      whose __anext__ hands out the tuple's items (awaitables) in order
 *   region(fn, label)  calls fn() with callgrind instrumenting and collecting only for the
 *                      duration of that call, then dumps the counts under `label`
 *   counting(on[, label])  the same around whatever runs between counting(True) and
 *                      counting(False, label): for a process that counts a phase of its own
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HAVE_CALLGRIND 1
#endif
#endif
#ifndef HAVE_CALLGRIND
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define HAVE_CALLGRIND 0
#endif

/* ---- Ready */

typedef struct {
    PyObject_HEAD
    PyObject *value;
} Ready;

static PyObject *ready_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *value = Py_None;
    if (!PyArg_ParseTuple(args, "|O:Ready", &value)) return NULL;
    Ready *r = (Ready *)type->tp_alloc(type, 0);
    if (!r) return NULL;
    r->value = Py_NewRef(value);
    return (PyObject *)r;
}

static void ready_dealloc(PyObject *self) {
    Py_XDECREF(((Ready *)self)->value);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *self_iter(PyObject *self) { return Py_NewRef(self); }

/* Python bytecode (SEND) steps a non-generator with tp_iternext; the C API (PyIter_Send) uses
 * am_send. Both are the cheapest form the interpreter allows for a completed awaitable. */
static PyObject *ready_iternext(PyObject *self) {
    PyObject *value = ((Ready *)self)->value;
    if (value == Py_None) return NULL; /* the end, with None as the result */
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return NULL;
}

static PySendResult ready_send(PyObject *self, PyObject *arg, PyObject **result) {
    (void)arg;
    *result = Py_NewRef(((Ready *)self)->value);
    return PYGEN_RETURN;
}

static PyAsyncMethods ready_async = {self_iter, NULL, NULL, ready_send};

static PyTypeObject ReadyType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.Ready",
    .tp_basicsize = sizeof(Ready),
    .tp_dealloc = ready_dealloc,
    .tp_as_async = &ready_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = self_iter,
    .tp_iternext = ready_iternext,
    .tp_new = ready_new,
};

/* ---- Pending */

static PyObject *pending_iternext(PyObject *self) {
    (void)self;
    Py_RETURN_NONE;
}

static PySendResult pending_send(PyObject *self, PyObject *arg, PyObject **result) {
    (void)self;
    (void)arg;
    *result = Py_NewRef(Py_None);
    return PYGEN_NEXT;
}

static PyAsyncMethods pending_async = {self_iter, NULL, NULL, pending_send};

static PyTypeObject PendingType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.Pending",
    .tp_basicsize = sizeof(PyObject),
    .tp_as_async = &pending_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = self_iter,
    .tp_iternext = pending_iternext,
    .tp_new = PyType_GenericNew,
};

/* ---- YieldOnce: awaited by one driver at a time */

typedef struct {
    PyObject_HEAD
    int yielded;
} YieldOnce;

static PyObject *yield_once_iternext(PyObject *self) {
    YieldOnce *y = (YieldOnce *)self;
    y->yielded = !y->yielded;
    if (y->yielded) Py_RETURN_NONE;
    return NULL;
}

static PySendResult yield_once_send(PyObject *self, PyObject *arg, PyObject **result) {
    (void)arg;
    YieldOnce *y = (YieldOnce *)self;
    y->yielded = !y->yielded;
    *result = Py_NewRef(Py_None);
    return y->yielded ? PYGEN_NEXT : PYGEN_RETURN;
}

static PyAsyncMethods yield_once_async = {self_iter, NULL, NULL, yield_once_send};

static PyTypeObject YieldOnceType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.YieldOnce",
    .tp_basicsize = sizeof(YieldOnce),
    .tp_as_async = &yield_once_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = self_iter,
    .tp_iternext = yield_once_iternext,
    .tp_new = PyType_GenericNew,
};

/* ---- returning(obj) */

typedef struct {
    PyObject_HEAD
    PyObject *value;
    vectorcallfunc vectorcall;
} Returning;

static PyObject *returning_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)args;
    (void)nargsf;
    (void)kwnames;
    return Py_NewRef(((Returning *)self)->value);
}

static void returning_dealloc(PyObject *self) {
    Py_XDECREF(((Returning *)self)->value);
    Py_TYPE(self)->tp_free(self);
}

static PyTypeObject ReturningType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.returning",
    .tp_basicsize = sizeof(Returning),
    .tp_dealloc = returning_dealloc,
    .tp_vectorcall_offset = offsetof(Returning, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};

static PyObject *make_returning(PyObject *module, PyObject *value) {
    (void)module;
    Returning *r = PyObject_New(Returning, &ReturningType);
    if (!r) return NULL;
    r->value = Py_NewRef(value);
    r->vectorcall = returning_call;
    return (PyObject *)r;
}

/* ---- streams */

typedef struct {
    PyObject_HEAD
    PyObject *items; /* a tuple */
    Py_ssize_t next;
} Stream;

static PyObject *stream_anext(PyObject *self) {
    Stream *s = (Stream *)self;
    if (s->next >= PyTuple_GET_SIZE(s->items)) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return NULL;
    }
    return Py_NewRef(PyTuple_GET_ITEM(s->items, s->next++));
}

static void stream_dealloc(PyObject *self) {
    Py_XDECREF(((Stream *)self)->items);
    Py_TYPE(self)->tp_free(self);
}

static PyAsyncMethods stream_async = {NULL, self_iter, stream_anext, NULL};

static PyTypeObject StreamType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.Stream",
    .tp_basicsize = sizeof(Stream),
    .tp_dealloc = stream_dealloc,
    .tp_as_async = &stream_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

typedef struct {
    PyObject_HEAD
    PyObject *items;
    vectorcallfunc vectorcall;
} StreamOf;

static PyObject *stream_of_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)args;
    (void)nargsf;
    (void)kwnames;
    Stream *s = PyObject_New(Stream, &StreamType);
    if (!s) return NULL;
    s->items = Py_NewRef(((StreamOf *)self)->items);
    s->next = 0;
    return (PyObject *)s;
}

static void stream_of_dealloc(PyObject *self) {
    Py_XDECREF(((StreamOf *)self)->items);
    Py_TYPE(self)->tp_free(self);
}

static PyTypeObject StreamOfType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_fakes.stream_of",
    .tp_basicsize = sizeof(StreamOf),
    .tp_dealloc = stream_of_dealloc,
    .tp_vectorcall_offset = offsetof(StreamOf, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};

static PyObject *make_stream_of(PyObject *module, PyObject *items) {
    (void)module;
    if (!PyTuple_Check(items)) {
        PyErr_SetString(PyExc_TypeError, "stream_of() takes a tuple of awaitables");
        return NULL;
    }
    StreamOf *s = PyObject_New(StreamOf, &StreamOfType);
    if (!s) return NULL;
    s->items = Py_NewRef(items);
    s->vectorcall = stream_of_call;
    return (PyObject *)s;
}

/* ---- callgrind */

/* Not static, so that its name is in the symbol table for callgrind's reports. */
PyObject *bench_fakes_region(PyObject *module, PyObject *args) {
    (void)module;
    PyObject *fn;
    const char *label;
    if (!PyArg_ParseTuple(args, "Os:region", &fn, &label)) return NULL;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    PyObject *r = PyObject_CallNoArgs(fn);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
    CALLGRIND_STOP_INSTRUMENTATION;
    return r;
}

PyObject *bench_fakes_counting(PyObject *module, PyObject *args) {
    (void)module;
    int on;
    const char *label = "counted";
    if (!PyArg_ParseTuple(args, "p|s:counting", &on, &label)) return NULL;
    if (on) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
    } else {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(label);
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"returning", make_returning, METH_O, "returning(obj): a callable that ignores its arguments and returns obj"},
    {"stream_of", make_stream_of, METH_O, "stream_of(items): a callable that returns a new async iterator over items"},
    {"region", bench_fakes_region, METH_VARARGS,
     "region(fn, label): fn() with callgrind collecting, then a dump named label"},
    {"counting", bench_fakes_counting, METH_VARARGS,
     "counting(on[, label]): callgrind collecting from counting(True) to counting(False, label), then a dump"},
    {NULL, NULL, 0, NULL},
};

static int exec_module(PyObject *m) {
    PyTypeObject *types[] = {&ReadyType, &PendingType, &YieldOnceType, &ReturningType, &StreamType, &StreamOfType};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; i++)
        if (PyType_Ready(types[i]) < 0) return -1;
    if (PyModule_AddObjectRef(m, "Ready", (PyObject *)&ReadyType) < 0) return -1;
    if (PyModule_AddObjectRef(m, "Pending", (PyObject *)&PendingType) < 0) return -1;
    if (PyModule_AddObjectRef(m, "YieldOnce", (PyObject *)&YieldOnceType) < 0) return -1;
    return PyModule_AddIntConstant(m, "have_callgrind", HAVE_CALLGRIND);
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec_module}, {0, NULL}};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "bench_fakes", "Collaborator fakes for the benchmark.", 0, methods, slots,
    NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_bench_fakes(void) { return PyModuleDef_Init(&module_def); }
