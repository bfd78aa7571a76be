// Package installation: one package installed with its output streamed to the IDE, and the
// install-all and restore requests for a workbook's whole package set.
#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
namespace {

const Str s_package("package"), s_install_package("install_package"), s_install_worker("handle_package_install");
const Str s_pip_output("pip_output"), s_output_type("output_type"), s_content("content");
const Str s_add_path("add_path"), s_path("path");
const Str s_stdout("stdout"), s_stderr("stderr"), s_success("success");
const Str s_no_wb_install("Received install_workbook_packages without workbook_id");

// _manager.send_message(kind, target, message), with `_manager` looked up now.
Ref send_message(PyObject* kind, PyObject* target, PyObject* message) {
    return call_global_method(names::manager, names::send_message, kind, target, message);
}

Ref pip_output(PyObject* workbook_id, PyObject* output_type, PyObject* content) {
    return DictBuilder()
        .set(names::type, s_pip_output)
        .set(names::workbook_id, workbook_id)
        .set(s_output_type, output_type)
        .set(s_content, content)
        .done();
}

[[noreturn]] void too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
    py::raise();
}

[[noreturn]] void need_more_values(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    py::raise();
}

// `output_type, content = item`: exact tuples and lists by their size, anything else by iteration.
void unpack_pair(PyObject* item, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t n = Py_SIZE(item);
        if (n > 2) too_many_values();
        if (n < 2) need_more_values(n);
        PyObject** items = PySequence_Fast_ITEMS(item);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return;
    }
    PyObject* it_raw = PyObject_GetIter(item);
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        py::raise();
    }
    Ref it = Ref::steal(it_raw);
    Ref* out[2] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* v = PyIter_Next(it.get());
        if (!v) {
            if (PyErr_Occurred()) py::raise();
            need_more_values(i);
        }
        *out[i] = Ref::steal(v);
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        too_many_values();
    }
    if (PyErr_Occurred()) py::raise();
}

bool equals(PyObject* output_type, PyObject* name) {
    return py::check_int(PyObject_RichCompareBool(output_type, name, Py_EQ)) != 0;
}

// Lets go of the stream's iterator however the body ends (cancellation and close included).
template <int Slot>
struct DropSlot {
    Coro* self;
    ~DropSlot() { self->set_slot(Slot, Ref()); }
};

// ---- handlers

Body package_install_request(Coro* self) {
    Ref workbook_id = py::dict_get(self->slot(1), names::workbook_id);
    Ref package = py::dict_get(self->slot(1), s_package);
    if (!truthy(workbook_id.get()) || !truthy(package.get())) co_return;
    Ref create_task = task_starter();
    Ref worker = global(s_install_worker);
    Ref coro = py::call(worker.get(), self->slot(0), workbook_id.get(), package.get());
    start_task(create_task, std::move(coro));
}

// The install worker. Its body only awaits; the work between two awaits is done by the plain
// functions below, since every local of a body has its own place in the C++ frame for as long as
// the coroutine lives.
// slots: ide_client_id, workbook_id, package_spec, then the stream's iterator and installation_path
enum { IDE_CLIENT = 0, WORKBOOK = 1, PACKAGE_SPEC = 2, ITER = 3, PATH = 4 };

void open_stream(Coro* self) {
    Ref stream = call_global_method(names::package_manager, s_install_package, self->slot(PACKAGE_SPEC));
    self->set_slot(ITER, py::async_iter(stream.get()));
}

// What one item of the stream leads to.
enum class Step : unsigned char { end, nothing, sent, sent_success };

// Handles one item (an empty Ref at the end of the stream); `aw` receives the IDE send to await.
Step on_item(Coro* self, Ref item, Ref& aw) {
    if (!item) return Step::end;
    Ref output_type, content;
    unpack_pair(item.get(), output_type, content);
    item.reset();
    PyObject* t = output_type.get();
    PyObject* shown;
    Step step = Step::sent;
    if (equals(t, s_stdout) || equals(t, s_stderr)) {
        shown = t;
    } else if (equals(t, s_path)) {
        self->set_slot(PATH, std::move(content));
        return Step::nothing;
    } else if (equals(t, s_success)) {
        shown = s_success;
        step = Step::sent_success;
    } else if (equals(t, names::error)) {
        shown = names::error;
    } else {
        return Step::nothing;
    }
    Ref message = pip_output(self->slot(WORKBOOK), shown, content.get());
    aw = send_message(names::ide, self->slot(IDE_CLIENT), message.get());
    return step;
}

// After a success item: the kernel's add_path send, or an empty Ref when no path is known.
Ref add_path_send(Coro* self) {
    if (!truthy(self->slot(PATH))) return Ref();
    Ref message = DictBuilder().set(names::type, s_add_path).set(s_path, self->slot(PATH)).done();
    return send_message(names::kernel, self->slot(WORKBOOK), message.get());
}

Ref install_failure(Coro* self, PyObject* exc) {
    log_error(Text().lit("Error during package installation: ").value(exc).done());
    Ref content = Text().lit("Installation error: ").value(exc).done();
    Ref message = pip_output(self->slot(WORKBOOK), names::error, content.get());
    return send_message(names::ide, self->slot(IDE_CLIENT), message.get());
}

Body package_install(Coro* self) {
    self->set_slot(PATH, py::none());
    DropSlot<ITER> drop_iter{self};
    Ref aw, exc;
    try {
        open_stream(self);
        for (;;) {
            aw = py::async_next(self->slot(ITER));
            if (!aw) break;  // StopAsyncIteration raised by __anext__ itself
            // the __anext__ result is awaited first; `aw` is empty again once the item is in
            Step step = on_item(self, co_await self->await_next(std::move(aw)), aw);
            if (step == Step::end) break;
            if (step == Step::nothing) continue;
            co_await self->await(std::move(aw));
            if (step == Step::sent_success) {
                aw = add_path_send(self);
                if (aw) co_await self->await(std::move(aw));
            }
        }
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    self->set_slot(ITER, Ref());  // dropped, not closed
    if (!exc) co_return;
    py::Handled scope(self, std::move(exc));
    aw = install_failure(self, scope.get());
    co_await self->await(std::move(aw));
}

Body install_workbook_packages(Coro* self) {
    Ref target = py::dict_get(self->slot(1), names::workbook_id);
    if (!truthy(target.get())) {
        log_warning(s_no_wb_install);
        co_return;
    }
    Ref create_task = task_starter();
    Ref install = global(names::workbook_install);
    Ref coro = py::call(install.get(), target.get());
    start_task(create_task, std::move(coro));
    log_info(Text().lit("Starting package installation for workbook ").value(target.get()).done());
}

// A new list of the recorded entries, each dict among them copied, so that later edits of the
// workbook's list never reach the record of what is installed.
Ref copy_entries(PyObject* recorded) {
    Ref entries = PyList_CheckExact(recorded) ? py::check(PyList_GetSlice(recorded, 0, PY_SSIZE_T_MAX))
                                              : py::check(PySequence_List(recorded));
    PyObject* list = entries.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (!PyDict_Check(entry)) continue;
        PyObject* copy = PyDict_Copy(entry);
        if (!copy) py::raise();
        PyList_SET_ITEM(list, i, copy);
        Py_DECREF(entry);
    }
    return entries;
}

Body restore_workbook_packages(Coro* self) {
    Ref target = py::dict_get(self->slot(1), names::workbook_id);
    if (!truthy(target.get())) co_return;
    PyObject* wb = target.get();
    Ref recorded = map_get(manager_attr(names::workbook_installed_packages).get(), wb, Default::list);
    Ref restored = copy_entries(recorded.get());
    map_store(manager_attr(names::workbook_packages).get(), wb, restored.get());
    call_global_method(names::manager, names::push_packages_and_python_paths, wb);
}

}  // namespace

py::CoroSpec package_install_request_spec{"handle_package_install_request", 2, package_install_request,
                                          "src/handlers/installation.cpp", __LINE__};
py::CoroSpec package_install_spec{"handle_package_install", 5, package_install, "src/handlers/installation.cpp",
                                  __LINE__};
py::CoroSpec install_workbook_packages_spec{"handle_install_workbook_packages", 2, install_workbook_packages,
                                            "src/handlers/installation.cpp", __LINE__};
py::CoroSpec restore_workbook_packages_spec{"handle_restore_workbook_packages", 2, restore_workbook_packages,
                                            "src/handlers/installation.cpp", __LINE__};

}  // namespace handlers
