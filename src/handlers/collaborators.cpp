#include "collaborators.hpp"

#include "../py/tasks.hpp"

namespace handlers {

namespace names {
const Str asyncio("asyncio"), logger("logger"), manager("_manager"), package_manager("_package_manager"),
    workbook_install("_handle_workbook_packages_install");
const Str ide("ide"), kernel("kernel"), addin("addin");
}  // namespace names

namespace {
const Str s_workbook_packages("workbook_packages"), s_workbook_python_paths("workbook_python_paths"),
    s_package_errors("package_errors"), s_workbook_installed_packages("workbook_installed_packages"),
    s_workbook_resolved_deps("workbook_resolved_deps");
const Str s_send_to_ide("send_to_ide"), s_send_message("send_message"), s_get_connection("get_connection"),
    s_push_packages_and_python_paths("_push_packages_and_python_paths");
const Str s_get_available_versions("get_available_versions"), s_get_package_extras("get_package_extras"),
    s_get_package_info("get_package_info"), s_install_package("install_package");
const Str s_info("info"), s_warning("warning"), s_error("error"), s_create_task("create_task");
}  // namespace

namespace manager {
py::AttrRead workbook_packages(names::manager, s_workbook_packages),
    workbook_python_paths(names::manager, s_workbook_python_paths),
    package_errors(names::manager, s_package_errors),
    workbook_installed_packages(names::manager, s_workbook_installed_packages),
    workbook_resolved_deps(names::manager, s_workbook_resolved_deps);
py::AttrRead send_to_ide(names::manager, s_send_to_ide), send_message(names::manager, s_send_message),
    get_connection(names::manager, s_get_connection),
    push_packages_and_python_paths(names::manager, s_push_packages_and_python_paths);
}  // namespace manager

namespace package_manager {
py::AttrRead get_available_versions(names::package_manager, s_get_available_versions),
    get_package_extras(names::package_manager, s_get_package_extras),
    get_package_info(names::package_manager, s_get_package_info),
    install_package(names::package_manager, s_install_package);
}  // namespace package_manager

namespace {
const py::AttrRead* const collaborator_reads[] = {
    &manager::workbook_packages, &manager::workbook_python_paths, &manager::package_errors,
    &manager::workbook_installed_packages, &manager::workbook_resolved_deps, &manager::send_to_ide,
    &manager::send_message, &manager::get_connection, &manager::push_packages_and_python_paths,
    &package_manager::get_available_versions, &package_manager::get_package_extras,
    &package_manager::get_package_info, &package_manager::install_package,
};
}  // namespace

PyObject* binding_with_member(PyObject* member) {
    for (const py::AttrRead* read : collaborator_reads) {
        int eq = PyUnicode_Compare(member, read->attr_name());
        if (eq == 0) return read->owner_name();
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

namespace {
py::AttrRead logger_info(names::logger, s_info), logger_warning(names::logger, s_warning),
    logger_error(names::logger, s_error);
py::AttrRead asyncio_create_task(names::asyncio, s_create_task);
}  // namespace

void log_info(const Ref& text, Where at) { logger_info.call(text.get(), at); }
void log_warning(const Ref& text, Where at) { logger_warning.call(text.get(), at); }
void log_error(const Ref& text, Where at) { logger_error.call(text.get(), at); }

bool map_contains_other(PyObject* map, PyObject* key, Where at) {
    return py::check_int(PySequence_Contains(map, key), at) != 0;
}

Ref map_item_other(PyObject* map, PyObject* key, Where at) { return py::check(PyObject_GetItem(map, key), at); }

void no_such_key(PyObject* key, Where at) {
    Ref exc = py::call(py::Callee(PyExc_KeyError, at), key);
    PyErr_SetObject(PyExc_KeyError, exc.get());
    py::raise(at);
}

void map_store_other(PyObject* map, PyObject* key, PyObject* value, Where at) {
    py::check_int(PyObject_SetItem(map, key, value), at);
}

Ref create_task(Where at) { return asyncio_create_task.get(at); }

void start_task(const Ref& create_task, Ref coro, Where at) {
    Ref task = py::call(py::Callee(create_task.get(), at), coro.get());
    py::tasks::hold(task.get(), coro.get(), at);
}

}  // namespace handlers
