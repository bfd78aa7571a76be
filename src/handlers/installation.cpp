// Package installation: one package installed with its output streamed to the IDE, and the
// install-all and restore requests for a workbook's whole package set.
#include "handlers.hpp"

namespace handlers {
namespace {

const Template no_wb_install("Received install_workbook_packages without workbook_id"),
    starting("Starting package installation for workbook {}"),
    install_failed("Error during package installation: {}"),
    install_error_content("Installation error: {}");

py::GlobalRead install_worker(names::install_worker), workbook_install(names::workbook_install);

// _manager.send_message(kind, target, message)
Ref send_message(Handle kind, Handle target, Handle message, Where at) {
    return manager::send_message.call(kind, target, message, at);
}

Ref pip_output(Handle workbook_id, Handle output_type, Handle content, Where at) {
    return DictBuilder(at)
        .set(names::type, names::pip_output, at)
        .set(names::workbook_id, workbook_id, at)
        .set(names::output_type, output_type, at)
        .set(names::content, content, at)
        .done();
}

// ---- handlers


Body package_install_request(Frame<Request> self) {
    Ref workbook_id = py::get(self[Request::message], names::workbook_id);
    Ref package = py::get(self[Request::message], names::package);
    if (!truthy(workbook_id) || !truthy(package)) co_return;
    start_worker(install_worker, self[Request::client_id], workbook_id, package);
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

void open_stream(Frame<Install> self, Where at = Where::current()) {
    Ref stream = package_manager::install_package.call(self[Install::package_spec], at);
    self.set(Install::iterator, py::async_iter(stream.get(), at));
}

// What one item of the stream leads to.
enum class Step : unsigned char { end, nothing, sent, sent_success };

// Handles one item (an empty Ref at the end of the stream); `aw` receives the IDE send to await.
Step on_item(Frame<Install> self, Ref item, Ref& aw, Where at = Where::current()) {
    if (!item) return Step::end;
    Ref output_type, content;
    py::unpack_pair(item, output_type, content, at);
    item.reset();
    PyObject* t = output_type.get();
    PyObject* shown;
    Step step = Step::sent;
    if (py::equal(t, names::stdout_output, at) || py::equal(t, names::stderr_output, at)) {
        shown = t;
    } else if (py::equal(t, names::path, at)) {
        self.set(Install::installation_path, std::move(content));
        return Step::nothing;
    } else if (py::equal(t, names::success, at)) {
        shown = names::success;
        step = Step::sent_success;
    } else if (py::equal(t, names::error, at)) {
        shown = names::error;
    } else {
        return Step::nothing;
    }
    Ref message = pip_output(self[Install::workbook_id], shown, content.get(), at);
    aw = send_message(names::ide, self[Install::ide_client_id], message, at);
    return step;
}

// After a success item: the kernel's add_path send, or an empty Ref when no path is known.
Ref add_path_send(Frame<Install> self, Where at = Where::current()) {
    if (!truthy(self[Install::installation_path], at)) return Ref();
    Ref message = DictBuilder(at)
                      .set(names::type, names::add_path, at)
                      .set(names::path, self[Install::installation_path], at)
                      .done();
    return send_message(names::kernel, self[Install::workbook_id], message, at);
}

Ref install_failure(Frame<Install> self, Handle exc, Where at = Where::current()) {
    log_error({install_failed, at}, exc);
    Ref content = install_error_content.render(at, exc);
    Ref message = pip_output(self[Install::workbook_id], names::error, content.get(), at);
    return send_message(names::ide, self[Install::ide_client_id], message, at);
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
    if (!truthy(target)) {
        log_warning(no_wb_install);
        co_return;
    }
    start_worker(workbook_install, target);
    log_info(starting, target);
}

// A new list of the recorded entries, each dict among them copied, so that later edits of the
// workbook's list never reach the record of what is installed.
Ref copy_entries(Handle recorded, Where at = Where::current()) {
    Ref entries = PyList_CheckExact(recorded) ? py::check(PyList_GetSlice(recorded, 0, PY_SSIZE_T_MAX), at)
                                              : py::check(PySequence_List(recorded), at);
    PyObject* list = entries.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (!PyDict_Check(entry)) continue;
        PyObject* copy = PyDict_Copy(entry);
        if (!copy) py::raise(at);
        PyList_SET_ITEM(list, i, copy);
        Py_DECREF(entry);
    }
    return entries;
}

Body restore_workbook_packages(Frame<Request> self) {
    Ref target = py::get(self[Request::message], names::workbook_id);
    if (!truthy(target)) co_return;
    PyObject* wb = target.get();
    Ref recorded = py::get(manager::workbook_installed_packages.get(), wb, Missing::new_list);
    Ref restored = copy_entries(recorded.get());
    py::setitem(manager::workbook_packages.get(), wb, restored);
    manager::push_packages_and_python_paths.call(wb);
}

constexpr py::Param install_params[] = {
    {"ide_client_id", py::ArgType::str}, {"workbook_id", py::ArgType::str}, {"package_spec", py::ArgType::str}};

Handler rows[] = {
    {body<package_install_request>, Place::package_install_request, "handle_package_install_request", request_params,
     "Handle package installation request from IDE."},
    {body<restore_workbook_packages>, Place::restore_workbook_packages, "handle_restore_workbook_packages", request_params,
     "Handle restore packages request from IDE."},
    {body<install_workbook_packages>, Place::install_workbook_packages, "handle_install_workbook_packages", request_params,
     "Handle install all packages request from IDE."},
    {body<package_install>, Place::package_install, "handle_package_install", install_params,
     "Handle package installation and stream output to IDE.",
     {"The IDE client ID to send output to.", "The workbook ID for the kernel to update sys.path.",
      "The package specification to install."}},
};

}  // namespace
}  // namespace handlers
