// Package status updates and a workbook's Python paths.
#include "collaborators.hpp"
#include "entries.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

const Str s_package_name("package_name"), s_status("status");
const Str s_no_status("Received update_package_status without required parameters");
const Str s_no_paths("Received update_python_paths without workbook_id");
const Str s_bl_master("bl_master"), s_bl_master_full("morvane_master.business_layer.bl_master"),
    s_normalize("normalize_python_paths");
const Str s_set_python_paths("set_python_paths"), s_old_paths("old_paths"), s_new_paths("new_paths");
const Str s_save_workbook_packages("save_workbook_packages"), s_send_json("send_json");
// pieces of the log lines
const Str s_status_for("Updated status for package "), s_to(" to "), s_in_workbook(" in workbook "), s_sent("Sent "),
    s_to_kernel(" python paths to kernel for workbook "), s_to_addin("Sent python paths to addin for storage: "),
    s_paths_tail(" paths"), s_no_addin("Cannot save python paths: addin not connected for "),
    s_paths_for("Updated python paths for workbook "), s_colon(": ");

enum class Status { client_id, message, workbook, name, status, count };
enum class Paths { client_id, message, workbook, paths, count };  // paths: the normalised ones

// normalize_python_paths, imported at each use: from the sibling module when it is already imported,
// otherwise by a relative import from the parent of this module's package.
Ref import_normalizer() {
    Ref module = Ref::steal(PyImport_GetModule(s_bl_master_full));
    if (!module && PyErr_Occurred()) py::raise();
    if (!module || module.get() == Py_None) {
        Ref fromlist = py::check(PyTuple_Pack(1, s_normalize.get()));
        module = py::check(
            PyImport_ImportModuleLevelObject(s_bl_master, py::lookup::module_dict(), nullptr, fromlist.get(), 2));
    }
    return py::import_from(module.get(), s_normalize);
}

// len(value), as the log texts count the paths.
Py_ssize_t length(PyObject* value) {
    if (PyList_CheckExact(value)) return PyList_GET_SIZE(value);
    Py_ssize_t n = PyObject_Size(value);
    if (n < 0) py::raise();
    return n;
}

Body update_package_status(Frame<Status> self) {
    Ref sent;
    {
        PyObject* message = self[Status::message];
        self.set(Status::workbook, py::get(message, names::workbook_id));
        self.set(Status::name, py::get(message, s_package_name));
        self.set(Status::status, py::get(message, s_status));
        PyObject* wb = self[Status::workbook];
        if (!truthy(wb) || !truthy(self[Status::name]) || !truthy(self[Status::status])) {
            log_warning(s_no_status);
            co_return;
        }
        if (!map_contains(manager::workbook_packages.get(), wb)) co_return;
        Ref entry = first_entry_named(map_item(manager::workbook_packages.get(), wb).get(), self[Status::name]);
        if (entry) map_store(entry.get(), s_status, self[Status::status]);
        py::Method send = manager::send_to_ide.method();
        Ref packages = map_item(manager::workbook_packages.get(), wb);
        Ref paths = map_get(manager::workbook_python_paths.get(), wb, Missing::new_list);
        Ref errors = map_get(manager::package_errors.get(), wb, Missing::new_dict);
        sent = py::call(send, packages_update_full(wb, packages.get(), paths.get(), errors.get()).get());
    }
    co_await self.await(std::move(sent));
    log_info(Text()
                 .lit(s_status_for)
                 .value(self[Status::name])
                 .lit(s_to)
                 .value(self[Status::status])
                 .lit(s_in_workbook)
                 .value(self[Status::workbook])
                 .done());
}

// Steps 1 to 6 up to the kernel send: the import, the request's fields, the normalised paths
// stored, and the kernel's awaitable when the old or new paths exist. False for a refusal.
bool store_paths(Frame<Paths> self, Ref& kernel_send) {
    Ref normalize = import_normalizer();
    PyObject* message = self[Paths::message];
    self.set(Paths::workbook, py::get(message, names::workbook_id));
    Ref requested = py::get(message, names::python_paths, Missing::new_list);
    PyObject* wb = self[Paths::workbook];
    if (!truthy(wb)) {
        log_warning(s_no_paths);
        return false;
    }
    self.set(Paths::paths, py::call(normalize.get(), requested.get()));
    PyObject* paths = self[Paths::paths];
    Ref old = map_get(manager::workbook_python_paths.get(), wb, Missing::new_list);
    map_store(manager::workbook_python_paths.get(), wb, paths);
    if (truthy(paths) || truthy(old.get())) {
        py::Method send = manager::send_message.method();
        Ref message1 =
            DictBuilder().set(names::type, s_set_python_paths).set(s_old_paths, old).set(s_new_paths, paths).done();
        kernel_send = py::call(send, names::kernel, wb, message1.get());
    }
    return true;
}

// Steps 7 and 8: the add-in's awaitable, or an empty Ref (and the warning) when none is connected.
Ref addin_send(Frame<Paths> self) {
    PyObject* wb = self[Paths::workbook];
    Ref addin = manager::get_connection.call(names::addin.get(), wb);
    if (!truthy(addin.get())) {
        log_warning(Text().lit(s_no_addin).value(wb).done());
        return Ref();
    }
    py::Method send = py::method_of(addin.get(), s_send_json);
    Ref packages = map_get(manager::workbook_packages.get(), wb, Missing::new_list);
    Ref message2 = DictBuilder()
                       .set(names::type, s_save_workbook_packages)
                       .set(names::packages, packages)
                       .set(names::python_paths, self[Paths::paths])
                       .done();
    return py::call(send, message2.get());
}

// Step 9: the IDE's awaitable, the full update built now.
Ref ide_send(Frame<Paths> self) {
    PyObject* wb = self[Paths::workbook];
    py::Method send = manager::send_to_ide.method();
    Ref packages = map_get(manager::workbook_packages.get(), wb, Missing::new_list);
    Ref errors = map_get(manager::package_errors.get(), wb, Missing::new_dict);
    return py::call(send, packages_update_full(wb, packages.get(), self[Paths::paths], errors.get()).get());
}

Body update_python_paths(Frame<Paths> self) {
    Ref sent;
    if (!store_paths(self, sent)) co_return;
    if (sent) {
        co_await self.await(std::move(sent));
        log_info(Text()
                     .lit(s_sent)
                     .number(length(self[Paths::paths]))
                     .lit(s_to_kernel)
                     .value(self[Paths::workbook])
                     .done());
    }
    sent = addin_send(self);
    if (sent) {
        co_await self.await(std::move(sent));
        log_info(Text().lit(s_to_addin).number(length(self[Paths::paths])).lit(s_paths_tail).done());
    }
    sent = ide_send(self);
    co_await self.await(std::move(sent));
    log_info(Text()
                 .lit(s_paths_for)
                 .value(self[Paths::workbook])
                 .lit(s_colon)
                 .number(length(self[Paths::paths]))
                 .lit(s_paths_tail)
                 .done());
}

Handler rows[] = {
    {body<update_package_status>, "handle_update_package_status", request_params,
     "Handle update package status request from IDE."},
    {body<update_python_paths>, "handle_update_python_paths", request_params,
     "Handle update python paths request from IDE."},
};

}  // namespace
}  // namespace handlers
