// Package status updates and a workbook's Python paths.
#include "collaborators.hpp"
#include "handlers.hpp"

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
const Str s_dunder_name("__name__"), s_dunder_spec("__spec__"), s_has_location("has_location"),
    s_origin("origin"), s_initializing("_initializing"), s_name_from("name_from");

// Slots after client_id and message.
enum : int { slot_workbook = 2, slot_name, slot_status };  // status update
enum : int { slot_paths = 3 };                              // paths update: the normalised paths

Ref optional_attr(PyObject* o, PyObject* name) {
    PyObject* v;
    py::check_int(PyObject_GetOptionalAttr(o, name, &v));
    return Ref::steal(v);
}

// Where a module says it lives, for the error text: its spec's location, else its __file__.
Ref module_origin(PyObject* module, PyObject* spec) {
    if (spec) {
        Ref has_location = optional_attr(spec, s_has_location);
        if (has_location && truthy(has_location.get())) {
            Ref origin = optional_attr(spec, s_origin);
            if (origin && PyUnicode_Check(origin.get())) return origin;
        }
    }
    if (!PyModule_Check(module)) return Ref();
    PyObject* file = PyModule_GetFilenameObject(module);
    if (file) return Ref::steal(file);
    if (!PyErr_ExceptionMatches(PyExc_SystemError)) py::raise();
    PyErr_Clear();  // the module has no __file__
    return Ref();
}

// `from <module> import <name>` once the module is imported: the attribute, else a submodule of that
// name already in sys.modules, else the ImportError that the interpreter raises.
Ref import_from(PyObject* module, PyObject* name) {
    if (Ref value = optional_attr(module, name)) return value;
    Ref mod_name = optional_attr(module, s_dunder_name);
    if (mod_name && PyUnicode_Check(mod_name.get())) {
        Ref full = py::check(PyUnicode_FromFormat("%U.%U", mod_name.get(), name));
        Ref sub = Ref::steal(PyImport_GetModule(full.get()));
        if (sub) return sub;
        if (PyErr_Occurred()) py::raise();
    } else {
        mod_name.reset();
    }
    Ref shown = mod_name ? Ref::borrow(mod_name.get()) : py::check(PyUnicode_FromString("<unknown module name>"));
    Ref spec = optional_attr(module, s_dunder_spec);
    Ref origin = module_origin(module, spec.get());
    bool initializing = false;
    if (spec) {
        Ref flag = optional_attr(spec.get(), s_initializing);
        initializing = flag && truthy(flag.get());
    }
    Ref text;
    if (initializing)
        text = py::check(origin ? PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                       "(most likely due to a circular import) (%S)",
                                                       name, shown.get(), origin.get())
                                : PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                       "(most likely due to a circular import)",
                                                       name, shown.get()));
    else
        text = py::check(origin ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.get(),
                                                       origin.get())
                                : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                                       shown.get()));
    PyErr_SetImportError(text.get(), mod_name ? mod_name.get() : Py_None, origin ? origin.get() : Py_None);
    py::Error error;
    py::check_int(PyObject_SetAttr(error.value(), s_name_from, name));
    throw std::move(error);
}

// normalize_python_paths, imported at each use: from the sibling module when it is already imported,
// otherwise by a relative import from the parent of this module's package.
Ref import_normalizer() {
    Ref module = Ref::steal(PyImport_GetModule(s_bl_master_full));
    if (!module && PyErr_Occurred()) py::raise();
    if (!module || module.get() == Py_None) {
        Ref fromlist = py::check(PyTuple_Pack(1, s_normalize.get()));
        module = py::check(PyImport_ImportModuleLevelObject(s_bl_master, module_dict(), nullptr, fromlist.get(), 2));
    }
    return import_from(module.get(), s_normalize);
}

// len(value), as the log texts count the paths.
Py_ssize_t length(PyObject* value) {
    if (PyList_CheckExact(value)) return PyList_GET_SIZE(value);
    Py_ssize_t n = PyObject_Size(value);
    if (n < 0) py::raise();
    return n;
}

Body update_package_status(Coro* self) {
    Ref sent;
    {
        PyObject* message = self->slot(1);
        self->set_slot(slot_workbook, py::dict_get(message, names::workbook_id));
        self->set_slot(slot_name, py::dict_get(message, s_package_name));
        self->set_slot(slot_status, py::dict_get(message, s_status));
        PyObject* wb = self->slot(slot_workbook);
        if (!truthy(wb) || !truthy(self->slot(slot_name)) || !truthy(self->slot(slot_status))) {
            log_warning(s_no_status);
            co_return;
        }
        if (!map_contains(manager_attr(names::workbook_packages).get(), wb)) co_return;
        Ref entry = first_entry_named(map_item(manager_attr(names::workbook_packages).get(), wb).get(),
                                      self->slot(slot_name));
        if (entry) map_store(entry.get(), s_status, self->slot(slot_status));
        Ref send = manager_attr(names::send_to_ide);
        Ref packages = map_item(manager_attr(names::workbook_packages).get(), wb);
        Ref paths = map_get(manager_attr(names::workbook_python_paths).get(), wb, Default::list);
        Ref errors = map_get(manager_attr(names::package_errors).get(), wb, Default::dict);
        sent = py::call(send.get(), packages_update_full(wb, packages.get(), paths.get(), errors.get()).get());
    }
    co_await self->await(std::move(sent));
    log_info(Text()
                 .lit(s_status_for)
                 .value(self->slot(slot_name))
                 .lit(s_to)
                 .value(self->slot(slot_status))
                 .lit(s_in_workbook)
                 .value(self->slot(slot_workbook))
                 .done());
}

// Steps 1 to 6 up to the kernel send: the import, the request's fields, the normalised paths
// stored, and the kernel's awaitable when the old or new paths exist. False for a refusal.
bool store_paths(Coro* self, Ref& kernel_send) {
    Ref normalize = import_normalizer();
    PyObject* message = self->slot(1);
    self->set_slot(slot_workbook, py::dict_get(message, names::workbook_id));
    PyObject* v;  // message.get("python_paths", []): a new list only when the key is absent
    Ref requested =
        py::check_int(PyDict_GetItemRef(message, names::python_paths, &v)) ? Ref::steal(v) : py::new_list();
    PyObject* wb = self->slot(slot_workbook);
    if (!truthy(wb)) {
        log_warning(s_no_paths);
        return false;
    }
    self->set_slot(slot_paths, py::call(normalize.get(), requested.get()));
    PyObject* paths = self->slot(slot_paths);
    Ref old = map_get(manager_attr(names::workbook_python_paths).get(), wb, Default::list);
    map_store(manager_attr(names::workbook_python_paths).get(), wb, paths);
    if (truthy(paths) || truthy(old.get())) {
        Ref send = manager_attr(names::send_message);
        Ref message1 =
            DictBuilder().set(names::type, s_set_python_paths).set(s_old_paths, old).set(s_new_paths, paths).done();
        kernel_send = py::call(send.get(), names::kernel, wb, message1.get());
    }
    return true;
}

// Steps 7 and 8: the add-in's awaitable, or an empty Ref (and the warning) when none is connected.
Ref addin_send(Coro* self) {
    PyObject* wb = self->slot(slot_workbook);
    Ref addin = call_global_method(names::manager, names::get_connection, names::addin, wb);
    if (!truthy(addin.get())) {
        log_warning(Text().lit(s_no_addin).value(wb).done());
        return Ref();
    }
    Ref send = py::getattr(addin.get(), s_send_json);
    Ref packages = map_get(manager_attr(names::workbook_packages).get(), wb, Default::list);
    Ref message2 = DictBuilder()
                       .set(names::type, s_save_workbook_packages)
                       .set(names::packages, packages)
                       .set(names::python_paths, self->slot(slot_paths))
                       .done();
    return py::call(send.get(), message2.get());
}

// Step 9: the IDE's awaitable, the full update built now.
Ref ide_send(Coro* self) {
    PyObject* wb = self->slot(slot_workbook);
    Ref send = manager_attr(names::send_to_ide);
    Ref packages = map_get(manager_attr(names::workbook_packages).get(), wb, Default::list);
    Ref errors = map_get(manager_attr(names::package_errors).get(), wb, Default::dict);
    return py::call(send.get(), packages_update_full(wb, packages.get(), self->slot(slot_paths), errors.get()).get());
}

Body update_python_paths(Coro* self) {
    Ref sent;
    if (!store_paths(self, sent)) co_return;
    if (sent) {
        co_await self->await(std::move(sent));
        log_info(Text()
                     .lit(s_sent)
                     .number(length(self->slot(slot_paths)))
                     .lit(s_to_kernel)
                     .value(self->slot(slot_workbook))
                     .done());
    }
    sent = addin_send(self);
    if (sent) {
        co_await self->await(std::move(sent));
        log_info(Text().lit(s_to_addin).number(length(self->slot(slot_paths))).lit(s_paths_tail).done());
    }
    sent = ide_send(self);
    co_await self->await(std::move(sent));
    log_info(Text()
                 .lit(s_paths_for)
                 .value(self->slot(slot_workbook))
                 .lit(s_colon)
                 .number(length(self->slot(slot_paths)))
                 .lit(s_paths_tail)
                 .done());
}

}  // namespace

py::CoroSpec update_package_status_spec{"handle_update_package_status", 5, update_package_status,
                                        "src/handlers/status_and_paths.cpp", __LINE__};
py::CoroSpec update_python_paths_spec{"handle_update_python_paths", 4, update_python_paths,
                                      "src/handlers/status_and_paths.cpp", __LINE__};

}  // namespace handlers
