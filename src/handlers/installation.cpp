// Package installation: one package installed with its output streamed to the IDE, and the
// install-all and restore requests for a workbook's whole package set.
#include "collaborators.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

const Str s_package("package"), s_install_worker("handle_package_install");
const Str s_pip_output("pip_output"), s_output_type("output_type"), s_content("content");
const Str s_add_path("add_path"), s_path("path");
const Str s_stdout("stdout"), s_stderr("stderr"), s_success("success");
const Str s_no_wb_install("Received install_workbook_packages without workbook_id");

py::GlobalRead install_worker(s_install_worker), workbook_install(names::workbook_install);

// _manager.send_message(kind, target, message)
Ref send_message(PyObject* kind, PyObject* target, PyObject* message) {
    return manager::send_message.call(kind, target, message);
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

// ---- handlers

using Request = RequestSlot;

Body package_install_request(Frame<Request> self) {
    Ref workbook_id = py::get(self[Request::message], names::workbook_id);
    Ref package = py::get(self[Request::message], s_package);
    if (!truthy(workbook_id.get()) || !truthy(package.get())) co_return;
    start_worker(install_worker, self[Request::client_id], workbook_id.get(), package.get());
}

// The install worker. Its body only awaits; the work between two awaits is done by the plain
// functions below, since every local of a body has its own place in the C++ frame for as long as
// the coroutine lives.
enum class Install { ide_client_id, workbook_id, package_spec, iterator, installation_path, count };

// Lets go of the stream's iterator however the body ends (cancellation and close included).
struct DropIterator {
    Frame<Install> self;
    ~DropIterator() { self.set(Install::iterator, Ref()); }
};

void open_stream(Frame<Install> self) {
    Ref stream = package_manager::install_package.call(self[Install::package_spec]);
    self.set(Install::iterator, py::async_iter(stream.get()));
}

// What one item of the stream leads to.
enum class Step : unsigned char { end, nothing, sent, sent_success };

// Handles one item (an empty Ref at the end of the stream); `aw` receives the IDE send to await.
Step on_item(Frame<Install> self, Ref item, Ref& aw) {
    if (!item) return Step::end;
    Ref output_type, content;
    unpack_pair(item.get(), output_type, content);
    item.reset();
    PyObject* t = output_type.get();
    PyObject* shown;
    Step step = Step::sent;
    if (py::equal(t, s_stdout) || py::equal(t, s_stderr)) {
        shown = t;
    } else if (py::equal(t, s_path)) {
        self.set(Install::installation_path, std::move(content));
        return Step::nothing;
    } else if (py::equal(t, s_success)) {
        shown = s_success;
        step = Step::sent_success;
    } else if (py::equal(t, names::error)) {
        shown = names::error;
    } else {
        return Step::nothing;
    }
    Ref message = pip_output(self[Install::workbook_id], shown, content.get());
    aw = send_message(names::ide, self[Install::ide_client_id], message.get());
    return step;
}

// After a success item: the kernel's add_path send, or an empty Ref when no path is known.
Ref add_path_send(Frame<Install> self) {
    if (!truthy(self[Install::installation_path])) return Ref();
    Ref message = DictBuilder().set(names::type, s_add_path).set(s_path, self[Install::installation_path]).done();
    return send_message(names::kernel, self[Install::workbook_id], message.get());
}

Ref install_failure(Frame<Install> self, PyObject* exc) {
    log_error(Text().lit("Error during package installation: ").value(exc).done());
    Ref content = Text().lit("Installation error: ").value(exc).done();
    Ref message = pip_output(self[Install::workbook_id], names::error, content.get());
    return send_message(names::ide, self[Install::ide_client_id], message.get());
}

Body package_install(Frame<Install> self) {
    self.set(Install::installation_path, py::none());
    DropIterator drop_iterator{self};
    Ref aw, exc;
    try {
        open_stream(self);
        for (;;) {
            aw = py::async_next(self[Install::iterator]);
            if (!aw) break;  // StopAsyncIteration raised by __anext__ itself
            // the __anext__ result is awaited first; `aw` is empty again once the item is in
            Step step = on_item(self, co_await self.await_next(std::move(aw)), aw);
            if (step == Step::end) break;
            if (step == Step::nothing) continue;
            co_await self.await(std::move(aw));
            if (step == Step::sent_success) {
                aw = add_path_send(self);
                if (aw) co_await self.await(std::move(aw));
            }
        }
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    self.set(Install::iterator, Ref());  // dropped, not closed
    if (!exc) co_return;
    py::Handled scope(self, std::move(exc));
    aw = install_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

Body install_workbook_packages(Frame<Request> self) {
    Ref target = py::get(self[Request::message], names::workbook_id);
    if (!truthy(target.get())) {
        log_warning(s_no_wb_install);
        co_return;
    }
    start_worker(workbook_install, target.get());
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

Body restore_workbook_packages(Frame<Request> self) {
    Ref target = py::get(self[Request::message], names::workbook_id);
    if (!truthy(target.get())) co_return;
    PyObject* wb = target.get();
    Ref recorded = map_get(manager::workbook_installed_packages.get(), wb, Missing::new_list);
    Ref restored = copy_entries(recorded.get());
    map_store(manager::workbook_packages.get(), wb, restored.get());
    manager::push_packages_and_python_paths.call(wb);
}

constexpr py::Param install_params[] = {
    {"ide_client_id", py::ArgType::str}, {"workbook_id", py::ArgType::str}, {"package_spec", py::ArgType::str}};

Handler rows[] = {
    {body<package_install_request>, "handle_package_install_request", request_params,
     "Handle package installation request from IDE."},
    {body<restore_workbook_packages>, "handle_restore_workbook_packages", request_params,
     "Handle restore packages request from IDE."},
    {body<install_workbook_packages>, "handle_install_workbook_packages", request_params,
     "Handle install all packages request from IDE."},
    {body<package_install>, "handle_package_install", install_params,
     "Handle package installation and stream output to IDE.",
     {"The IDE client ID to send output to.", "The workbook ID for the kernel to update sys.path.",
      "The package specification to install."}},
};

}  // namespace
}  // namespace handlers
