// Package status updates and a workbook's Python paths.
#include "entries.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

const Template no_status("Received update_package_status without required parameters"),
    no_paths("Received update_python_paths without workbook_id"),
    status_updated("Updated status for package {} to {} in workbook {}"),
    sent_to_kernel("Sent {} python paths to kernel for workbook {}"),
    sent_to_addin("Sent python paths to addin for storage: {} paths"),
    no_addin("Cannot save python paths: addin not connected for {}"),
    paths_updated("Updated python paths for workbook {}: {} paths");
const Str s_bl_master("bl_master"), s_bl_master_full("morvane_master.business_layer.bl_master"),
    s_normalize("normalize_python_paths"), s_send_json("send_json");

// Slots of the coroutine's frame. coroutine_new copies the call's arguments into the leading slots
// in order and leaves the rest null, so client_id and message have to stay in front of what the
// body stores.
enum class Status { client_id, message, workbook, name, status, count };
enum class Paths { client_id, message, workbook, paths, count };  // paths: the normalised ones

// Changes one package's status in the stored listing, then sends the IDE the workbook's whole
// listing. Whatever is used after the await sits in a slot, because the locals of the inner block
// are gone by then.
Body update_package_status(Frame<Status> self) {
    Ref sent;
    {
        PyObject* message = self[Status::message];
        self.set(Status::workbook, py::get(message, names::workbook_id));
        self.set(Status::name, py::get(message, names::package_name));
        self.set(Status::status, py::get(message, names::status));
        PyObject* wb = self[Status::workbook];
        if (!truthy(wb) || !truthy(self[Status::name]) || !truthy(self[Status::status])) {
            log_warning(no_status);
            co_return;
        }
        // A workbook with no listing ends the request without a warning or a send, and no listing
        // is created for it.
        if (!py::contains(manager::workbook_packages.get(), wb)) co_return;
        Ref entry = first_entry_named(py::getitem(manager::workbook_packages.get(), wb), self[Status::name]);
        // The entry is changed in place, so the listing read again below already carries the new
        // status. With no entry of that name nothing changes, but the listing still goes out.
        if (entry) py::setitem(entry, names::status, self[Status::status]);
        py::Method send = manager::send_to_ide.method();
        Ref packages = py::getitem(manager::workbook_packages.get(), wb);
        Ref paths = py::get(manager::workbook_python_paths.get(), wb, Missing::new_list);
        Ref errors = py::get(manager::package_errors.get(), wb, Missing::new_dict);
        sent = py::call(send, packages_update_full(wb, packages, paths, errors));
    }
    co_await self.await(std::move(sent));
    log_info(status_updated, self[Status::name], self[Status::status], self[Status::workbook]);
}

py::ImportRead imported_normalizer(s_bl_master_full, s_normalize);

// normalize_python_paths, imported at each use: from the sibling module when it is already imported,
// otherwise by a relative import from the parent of this module's package.
Ref import_normalizer(Where at) {
    if (Ref normalize = imported_normalizer.get(at)) return normalize;
    Ref fromlist = py::check(PyTuple_Pack(1, s_normalize.get()), at);
    // Level 2 starts one package above the module's own: from
    // morvane_master.business_layer.packages it reaches morvane_master.business_layer, hence the
    // same bl_master as the full name.
    Ref module = py::check(
        PyImport_ImportModuleLevelObject(s_bl_master, py::lookup::module_dict(), nullptr, fromlist.get(), 2), at);
    return py::import_from(module, s_normalize, at);
}

// Steps 1 to 6 up to the kernel send: the import, the request's fields, the normalised paths
// stored, and the kernel's awaitable when the old or new paths exist. False for a refusal.
bool store_paths(Frame<Paths> self, Ref& kernel_send, Where at = Where::current()) {
    // The import precedes the look at the workbook id, so a failing import raises even for a
    // request that would be refused.
    Ref normalize = import_normalizer(at);
    PyObject* message = self[Paths::message];
    self.set(Paths::workbook, py::get(message, names::workbook_id, Missing::none, at));
    Ref requested = py::get(message, names::python_paths, Missing::new_list, at);
    PyObject* wb = self[Paths::workbook];
    if (!truthy(wb, at)) {
        log_warning({no_paths, at});
        return false;
    }
    // Kept in a slot because the add-in and IDE messages and the log lines read it after later
    // awaits.
    self.set(Paths::paths, py::call(py::Callee(normalize.get(), at), requested));
    PyObject* paths = self[Paths::paths];
    // Read before the store below, which would otherwise make old_paths equal to new_paths. A
    // workbook seen for the first time gives an empty list.
    Ref old = py::get(manager::workbook_python_paths.get(at), wb, Missing::new_list, at);
    py::setitem(manager::workbook_python_paths.get(at), wb, paths, at);
    // Going from ['/a'] to [] still sends, so the kernel hears of the removal; only [] to []
    // leaves kernel_send empty, and the caller then skips that await.
    if (truthy(paths, at) || truthy(old, at)) {
        py::Method send = manager::send_message.method(at);
        Ref message1 = DictBuilder(at)
                           .set(names::type, names::set_python_paths, at)
                           .set(names::old_paths, old, at)
                           .set(names::new_paths, paths, at)
                           .done();
        kernel_send = py::call(py::MethodCallee(send, at), names::kernel, wb, message1);
    }
    return true;
}

// Steps 7 and 8: the add-in's awaitable, or an empty Ref (and the warning) when none is connected.
Ref addin_send(Frame<Paths> self, Where at = Where::current()) {
    PyObject* wb = self[Paths::workbook];
    Ref addin = manager::get_connection.call(names::addin, wb, at);
    if (!truthy(addin, at)) {
        log_warning({no_addin, at}, wb);
        return Ref();
    }
    py::Method send = py::method_of(addin, s_send_json, at);
    // Read after the kernel's await, so a listing changed during it goes out in its current form.
    Ref packages = py::get(manager::workbook_packages.get(at), wb, Missing::new_list, at);
    Ref message2 = DictBuilder(at)
                       .set(names::type, names::save_workbook_packages, at)
                       .set(names::packages, packages, at)
                       .set(names::python_paths, self[Paths::paths], at)
                       .done();
    return py::call(py::MethodCallee(send, at), message2);
}

// Step 9: the IDE's awaitable, the full update built now.
Ref ide_send(Frame<Paths> self, Where at = Where::current()) {
    PyObject* wb = self[Paths::workbook];
    py::Method send = manager::send_to_ide.method(at);
    Ref packages = py::get(manager::workbook_packages.get(at), wb, Missing::new_list, at);
    Ref errors = py::get(manager::package_errors.get(at), wb, Missing::new_dict, at);
    // The paths come from this request's slot, not from the map, where another request may have
    // stored different ones during an await.
    return py::call(py::MethodCallee(send, at), packages_update_full(wb, packages, self[Paths::paths], errors, at));
}

// Runs the sends strictly in turn: kernel, add-in, IDE. An error from one skips those after it,
// while the paths that store_paths stored stay stored. A missing add-in only skips its own step.
Body update_python_paths(Frame<Paths> self) {
    Ref sent;
    if (!store_paths(self, sent)) co_return;
    if (sent) {
        co_await self.await(std::move(sent));
        log_info(sent_to_kernel, py::Len{self[Paths::paths]}, self[Paths::workbook]);
    }
    sent = addin_send(self);
    if (sent) {
        co_await self.await(std::move(sent));
        log_info(sent_to_addin, py::Len{self[Paths::paths]});
    }
    sent = ide_send(self);
    co_await self.await(std::move(sent));
    log_info(paths_updated, self[Paths::workbook], py::Len{self[Paths::paths]});
}

Handler rows[] = {
    {body<update_package_status>, Place::update_package_status, "handle_update_package_status", request_params,
     "Handle update package status request from IDE."},
    {body<update_python_paths>, Place::update_python_paths, "handle_update_python_paths", request_params,
     "Handle update python paths request from IDE."},
};

}  // namespace
}  // namespace handlers
