// _py_layer_testing: the C-API layer's primitives, exposed to tests directly (tests/test_layer_*.py),
// with no handler in the way. Built by the test run beside the module, never installed.
//
// - coroutine(script, results=None): a coroutine of the layer whose body plays `script`, a list of
//   steps, appending what each gives to `results`:
//     ("await", obj)          results.append(await obj)
//     ("await call", f)       results.append(await f()), the awaitable made when the step runs
//     ("call", f)             results.append(f())
//     ("raise", exc)          raise exc
//     ("except", obj, then)   try: results.append(await obj)
//                             except Exception as e: results.append(e); await then(e) (then: None, or
//                             a callable), while e is the exception being handled
//     ("async for", iterable) async for item in iterable: results.append(item)
//     ("return",)             return
//   Its name is "scripted": an `async def scripted(script, results)` doing the same is what tests
//   compare it with.
// - hold(task, coro), start(create_task, coro), held(), release_all(): the task holding.
// - read_global(), read_attr(), call_method(arg), method(), attr_remembered(),
//   method_remembered(), lookup_mode(): the reads `target`, `target.value` and `target.method`
//   (`target` a global of this module), and what each remembers.
// - parse(a, b, c, d): the argument parser over (a: str, b: dict, c: str or None, d: any).
// - import_from(module, name), unpack_pair(item), walk(iterable), length(value), text(template, *values).
#include "../containers.hpp"
#include "../coroutine.hpp"
#include "../args.hpp"
#include "../lookup.hpp"
#include "../ops.hpp"
#include "../runtime.hpp"
#include "../tasks.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using py::Body;
using py::Frame;
using py::Handle;
using py::Ref;
using py::Str;
using py::Where;

// Defined ahead of target_read, value_read and method_read, which are built from s_target, s_value
// and s_method: within a file, objects at namespace scope are initialised in the order they are
// defined.
const Str s_await("await"), s_await_call("await call"), s_call("call"), s_raise("raise"), s_except("except"),
    s_async_for("async for"), s_return("return"), s_target("target"), s_value("value"), s_method("method"),
    s_register("register");

// ---- the scripted coroutine

enum class Scripted { script, results, step, iterator, count };
// `finish` is an explicit ("return",) step and `end` is the script running out; the body treats
// both alike.
enum class Op { await, await_call, call, raise, except, async_for, finish, end };

// With results None the value is dropped, but the step that made it has still run in full.
void record(Frame<Scripted> self, Handle value, Where at = Where::current()) {
    if (self[Scripted::results] != Py_None) py::append(self[Scripted::results], value, at);
}

// The step at `i` into the step slot, and what it does; `end` past the last.
Op next_step(Frame<Scripted> self, Py_ssize_t i, Where at = Where::current()) {
    // The script is read again for each step and its size checked again, so a list that changes
    // while the coroutine is suspended is followed as it then stands, without an index past its
    // end. The list macros check no types; they rely on scripted() having refused anything but an
    // exact list.
    PyObject* script = self[Scripted::script];
    if (i >= PyList_GET_SIZE(script)) return Op::end;
    PyObject* step = PyList_GET_ITEM(script, i);
    // An empty tuple is refused too, because the op is read from item 0 below without another
    // check.
    if (!PyTuple_Check(step) || PyTuple_GET_SIZE(step) < 1) {
        PyErr_Format(PyExc_TypeError, "a step is a tuple (op, ...), not %R", step);
        py::raise(at);
    }
    // The slot keeps the step for arg(), which reads it after this function has returned. In the
    // "except" case that can be after a suspension, when the script list may no longer contain it.
    self.set(Scripted::step, Ref::borrow(step));
    PyObject* op = PyTuple_GET_ITEM(step, 0);
    const std::pair<const Str*, Op> ops[] = {{&s_await, Op::await},     {&s_await_call, Op::await_call},
                                             {&s_call, Op::call},       {&s_raise, Op::raise},
                                             {&s_except, Op::except},   {&s_async_for, Op::async_for},
                                             {&s_return, Op::finish}};
    // Compared by value, so the op need not be an interned string: ("await call", f) passes over
    // "await" and matches the second entry. An op that is not a str matches nothing and ends in
    // the ValueError below.
    for (const auto& [name, value] : ops)
        if (PyUnicode_Check(op) && PyUnicode_Compare(op, *name) == 0) return value;
    PyErr_Format(PyExc_ValueError, "no such step: %R", op);
    py::raise(at);
}

// The step's argument k (1 for the first after the op).
Ref arg(Frame<Scripted> self, Py_ssize_t k, Where at = Where::current()) {
    PyObject* step = self[Scripted::step];
    // The op counts as item 0, so k must be below the tuple's size: ("await",) has size 1, and
    // asking for argument 1 raises the TypeError. There is no check for a negative k; callers pass
    // 1 or 2.
    if (k >= PyTuple_GET_SIZE(step)) {
        PyErr_Format(PyExc_TypeError, "the step %R has no argument %zd", step, k);
        py::raise(at);
    }
    return Ref::borrow(PyTuple_GET_ITEM(step, k));
}

Body scripted(Frame<Scripted> self) {
    // Checked here in the body, as coroutine() accepts any object for the script. next_step()
    // depends on it for its unchecked list access.
    if (!PyList_CheckExact(self[Scripted::script])) {
        PyErr_SetString(PyExc_TypeError, "the script is a list");
        py::raise();
    }
    // No loop condition: the way out is a co_return or an exception leaving the body.
    for (Py_ssize_t i = 0;; i++) {
        // Fresh for each step, so that the tests of `exc` and `aw` in the "except" case speak of
        // the current step alone.
        Ref aw, exc;
        switch (next_step(self, i)) {
        case Op::end:
        case Op::finish:
            co_return;
        case Op::await:
            aw = arg(self, 1);
            record(self, co_await self.await(std::move(aw)));
            break;
        case Op::await_call:
            aw = py::call(arg(self, 1).get());
            record(self, co_await self.await(std::move(aw)));
            break;
        case Op::call:
            record(self, py::call(arg(self, 1).get()));
            break;
        case Op::raise:  // as `raise exc` does: its context is the exception being handled
            exc = arg(self, 1);
            // PyErr_SetObject sets the context from the exception being handled, which
            // PyErr_Restore would not do. The type is taken from the object, so the step has to
            // hold an exception instance, not a class.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
            // No break follows, since py::raise() throws and control does not reach the next case.
            py::raise();
        case Op::except:
            try {
                aw = arg(self, 1);
                record(self, co_await self.await(std::move(aw)));
            } catch (py::Error& e) {
                // C++ allows no co_await inside a catch handler, so the exception is only stored
                // here and the rest of the step runs after the handler is left. An empty `exc`
                // below means the await and the append went through.
                exc = py::catch_exception(e);
            }
            if (exc) {
                // The scope lasts to the end of this block, across the co_await below, so the
                // exception counts as handled while the awaitable from `then` runs. `exc` has been
                // moved from, hence scope.get() from here on.
                py::Handled scope(self, std::move(exc));
                record(self, scope.get());
                // Read only once something was caught: ("except", obj) without a third item passes
                // if obj succeeds, and raises TypeError if it fails.
                Ref then = arg(self, 2);
                if (then.get() != Py_None) aw = py::call(then.get(), scope.get());
                // Lets go of the callable before the coroutine suspends, so the frame does not
                // keep it alive during the await.
                then.reset();
                // `aw` is filled only by a `then` that is not None. This counts on the std::move
                // in the try block having left it empty when the await failed.
                if (aw) co_await self.await(std::move(aw));
            }
            break;
        case Op::async_for:
            // The iterator sits in a frame slot, and is read from there on each turn of the loop.
            self.set(Scripted::iterator, py::async_iter(arg(self, 1).get()));
            for (;;) {
                aw = py::async_next(self[Scripted::iterator]);
                // The end can show in two places, both as an empty Ref: here, with no awaitable to
                // wait for, or below, when awaiting gives no item. An error is thrown instead and
                // leaves the loop.
                if (!aw) break;
                Ref item = co_await self.await_next(std::move(aw));
                if (!item) break;
                record(self, item);
            }
            // Releases the iterator as the loop ends, not when the whole script does.
            self.set(Scripted::iterator, Ref());
            break;
        }
    }
}

// Not const, because exec() completes it through coroutine_spec_ready(). The frame has four slots:
// script and results are filled from the call's arguments, step and iterator by the body. The enum
// must keep the first two in argument order.
py::CoroSpec scripted_spec = {"scripted", static_cast<int>(Scripted::count), &py::frame_body<Scripted, scripted>,
                              std::source_location::current().file_name(), std::source_location::current().line()};

constexpr py::CoroutineTypeNames type_names = {"_py_layer_testing.coroutine", "_py_layer_testing.coroutine_wrapper",
                                               "A coroutine of the C-API layer, for tests."};

py::Signature coroutine_sig = {"coroutine", 2, {{"script", py::ArgType::any}, {"results", py::ArgType::any}}};

PyObject* coroutine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* vals[py::max_params] = {};
    // The kwnames test matters: coroutine(s, results=r) also has nargs 1, with r named in kwnames,
    // and has to go to the parser.
    if (nargs == 1 && !kwnames) {  // results=None
        vals[0] = args[0];
        vals[1] = Py_None;
    } else if (py::parse_args(coroutine_sig, args, nargs, kwnames, vals) < 0) {
        return nullptr;
    }
    return py::coroutine_new(scripted_spec, vals, 2);
}

// ---- the other primitives

template <class F>
PyObject* guarded(F f) noexcept {
    // The border between C++ exceptions and the interpreter: a py::Error becomes the interpreter's
    // current exception and a null result. Any other C++ exception would meet noexcept and
    // terminate the process. On success release() hands the reference to the caller.
    try {
        return f().release();
    } catch (py::Error& e) {
        e.restore();
        return nullptr;
    }
}

// A METH_FASTCALL function gets whatever count the caller passed, so this must come before args[0]
// and args[1] are read. hold(t) gives "hold() takes 2 arguments (1 given)".
bool two_args(const char* name, Py_ssize_t nargs) noexcept {
    if (nargs == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (%zd given)", name, nargs);
    return false;
}

PyObject* hold(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_args("hold", nargs)) return nullptr;
    return guarded([&] {
        py::tasks::hold(args[0], args[1]);
        return py::none();
    });
}

PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_args("start", nargs)) return nullptr;
    return guarded([&] {
        py::tasks::start(args[0], args[1]);
        return py::none();
    });
}

PyObject* held(PyObject*, PyObject*) noexcept { return PyLong_FromSize_t(py::tasks::count()); }

PyObject* release_all(PyObject*, PyObject*) noexcept {
    py::tasks::release_all();
    Py_RETURN_NONE;
}

py::GlobalRead target_read(s_target);
// Static, so what a read remembers lasts from call to call. call_method() and method() share
// method_read, so method_remembered() reports on both.
py::AttrRead value_read(s_target, s_value), method_read(s_target, s_method);

PyObject* read_global(PyObject*, PyObject*) noexcept {
    return guarded([] { return target_read.get(); });
}
PyObject* read_attr(PyObject*, PyObject*) noexcept {
    return guarded([] { return value_read.get(); });
}
PyObject* call_method(PyObject*, PyObject* arg) noexcept {
    return guarded([&] { return method_read.call(arg); });
}
// target.method read for a call: (callable, the object it is called with first, or None)
PyObject* method(PyObject*, PyObject*) noexcept {
    return guarded([] {
        // `m` owns its references until the tuple has taken its own; py::check turns a null from a
        // failed allocation into a throw for guarded().
        py::Method m = method_read.method();
        return py::check(PyTuple_Pack(2, m.f.get(), m.self ? m.self.get() : Py_None));
    });
}
PyObject* remembered(const py::AttrRead& read) noexcept {
    const char* kind = read.remembered();
    if (!kind) Py_RETURN_NONE;
    return PyUnicode_FromString(kind);
}
PyObject* attr_remembered(PyObject*, PyObject*) noexcept { return remembered(value_read); }
PyObject* method_remembered(PyObject*, PyObject*) noexcept { return remembered(method_read); }
PyObject* lookup_mode(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromString(py::lookup::mode_name(py::lookup::mode()));
}

py::Signature parse_sig = {"parse", 4,
                           {{"a", py::ArgType::str},
                            {"b", py::ArgType::dict},
                            {"c", py::ArgType::str_or_none},
                            {"d", py::ArgType::any}}};

PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Left unset, as it is read only after parse_args has succeeded.
    PyObject* vals[py::max_params];
    // A plain call already has its values in `args` in signature order, so no copy is made; both
    // paths must give the same tuple.
    if (py::plain_call(parse_sig, args, nargs, kwnames))
        return PyTuple_Pack(4, args[0], args[1], args[2], args[3]);
    if (py::parse_args(parse_sig, args, nargs, kwnames, vals) < 0) return nullptr;
    return PyTuple_Pack(4, vals[0], vals[1], vals[2], vals[3]);
}

PyObject* import_from(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_args("import_from", nargs)) return nullptr;
    return guarded([&] { return py::import_from(args[0], args[1]); });
}

PyObject* unpack_pair(PyObject*, PyObject* item) noexcept {
    return guarded([&] {
        Ref first, second;
        py::unpack_pair(item, first, second);
        return py::check(PyTuple_Pack(2, first.get(), second.get()));
    });
}

PyObject* walk(PyObject*, PyObject* iterable) noexcept {
    return guarded([&] {
        Ref items = py::new_list();
        // An empty Ref from next() ends the walk. If something throws midway, the unwinding frees
        // the partial list.
        py::ItemWalk w(iterable);
        while (Ref item = w.next()) py::append(items, item);
        return items;
    });
}

PyObject* length(PyObject*, PyObject* value) noexcept {
    return guarded([&] { return py::check(PyLong_FromSsize_t(py::length(value))); });
}

// text(template, *values): the template made once per text (as a unit's statics are), then
// rendered with the values; ints are written as counts.
const py::Template text_one("{}"), text_two("{} and {}"), text_three("Added package {}=={} to workbook {}"),
    text_none("no values");
PyObject* text(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> Ref {
        auto count = [](PyObject* v) { return PyLong_Check(v) ? PyLong_AsSsize_t(v) : -1; };
        switch (nargs) {
        case 0: return text_none.render(Where::current());
        case 1:
            // An exact int is passed as a C integer. A bool is an int subclass, so it fails this
            // test and is passed as an object.
            if (PyLong_CheckExact(args[0])) return text_one.render(Where::current(), count(args[0]));
            return text_one.render(Where::current(), args[0]);
        case 2: return text_two.render(Where::current(), args[0], args[1]);
        case 3: return text_three.render(Where::current(), args[0], args[1], py::Len{args[2]});
        }
        // Reached with four values or more, for which the switch has no case.
        PyErr_SetString(PyExc_TypeError, "text() takes at most 3 values");
        py::raise();
    });
}

PyObject* at_exit(PyObject*, PyObject*) noexcept {
    // Tasks go first: letting go of one can end a coroutine of the layer, which reports to
    // tasks::coroutine_ended(), so that has to happen before stop().
    py::tasks::release_all();
    py::stop();
    Py_RETURN_NONE;
}
// The function object made from this keeps a pointer to it, so it needs static storage. It is left
// out of `methods`, and so is not an attribute of the module.
PyMethodDef at_exit_def = {"_release_at_exit", at_exit, METH_NOARGS, nullptr};

// The cast removes the compiler's check of the signature, so the flags in each row must agree with
// the function's real parameters: METH_KEYWORDS goes with a kwnames parameter.
#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef methods[] = {
    {"coroutine", FAST(coroutine), METH_FASTCALL | METH_KEYWORDS, "coroutine(script, results=None)"},
    {"hold", FAST(hold), METH_FASTCALL, "hold(task, coro): held until the task is done"},
    {"start", FAST(start), METH_FASTCALL, "start(create_task, coro): create_task(coro), and the task held"},
    {"held", held, METH_NOARGS, "the number of tasks held"},
    {"release_all", release_all, METH_NOARGS, "lets go of every task held"},
    {"read_global", read_global, METH_NOARGS, "target"},
    {"read_attr", read_attr, METH_NOARGS, "target.value"},
    {"call_method", call_method, METH_O, "target.method(arg)"},
    {"method", method, METH_NOARGS, "target.method read for a call: (callable, self or None)"},
    {"attr_remembered", attr_remembered, METH_NOARGS, "what the read of target.value remembers"},
    {"method_remembered", method_remembered, METH_NOARGS, "what the read of target.method remembers"},
    {"lookup_mode", lookup_mode, METH_NOARGS, "whether the lookup caches are on, and if not, why"},
    {"parse", FAST(parse), METH_FASTCALL | METH_KEYWORDS, "parse(a: str, b: dict, c: str | None, d)"},
    {"import_from", FAST(import_from), METH_FASTCALL, "from <module> import <name>"},
    {"unpack_pair", unpack_pair, METH_O, "first, second = item"},
    {"walk", walk, METH_O, "[item for item in iterable]"},
    {"length", length, METH_O, "len(value)"},
    {"text", FAST(text), METH_FASTCALL, "a Template rendered with up to three values"},
    {nullptr, nullptr, 0, nullptr},
};
#undef FAST

int exec(PyObject* m) noexcept {
    // The specs, signatures and reads are process-wide statics tied to one module's dict, so a
    // second module object is refused. The flag is set only at the end, so an import that failed
    // can be tried again.
    static bool done = false;
    if (done) {
        PyErr_SetString(PyExc_ImportError, "_py_layer_testing is imported once per process");
        return -1;
    }
    try {
        // First, because steps further down use the Str constants, such as s_target and
        // s_register.
        py::check_int(Str::intern_all());
        py::check_int(py::coroutine_type_ready(type_names));
        py::check_int(py::coroutine_futures_ready());
        PyObject* d = PyModule_GetDict(m);
        const char* cache = std::getenv("MORVANE_LOOKUP_CACHE");
        // Only the exact value "0" turns the caches off; with the variable unset, or set to
        // something like "1", the second argument is true.
        py::check_int(py::lookup::start(d, !(cache && std::strcmp(cache, "0") == 0)));
        py::check_int(py::signature_ready(coroutine_sig));
        py::check_int(py::signature_ready(parse_sig));
        py::check_int(py::coroutine_spec_ready(scripted_spec, d));
        // Gives the global a value from the start, so read_global() returns None until a test sets
        // `target`.
        py::check_int(PyDict_SetItem(d, s_target, Py_None));
        Ref release = py::check(PyCFunction_NewEx(&at_exit_def, nullptr, nullptr));
        Ref atexit = py::check(PyImport_ImportModule("atexit"));
        // Registered last, so the exit function is not left behind by an import that failed in an
        // earlier step.
        py::call_method(atexit.get(), s_register, release);
    } catch (py::Error& e) {
        e.restore();
        return -1;
    }
    done = true;
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
// The 0 is the size of per-module state: there is none, and multi-phase initialisation refuses a
// negative size.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_py_layer_testing", "The C-API layer's primitives, for tests.",
                          0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition, not a module: the import system creates the module and then runs exec()
// through the slot.
PyMODINIT_FUNC PyInit__py_layer_testing() { return PyModuleDef_Init(&module_def); }
