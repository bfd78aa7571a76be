/*
 * Defines the reads through which handlers reach members of the manager, the package manager, the
 * logger and asyncio. Each pairs a global's name with a member's name and does its lookup when a
 * handler uses it. The reads also form a linked list, which binding_with_member searches by member
 * name.
 */
#include "collaborators.hpp"

namespace handlers {

namespace {
// Defined above the reads that take them, since objects in one unit are initialised in order of
// definition.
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
// The last member's Python name starts with an underscore that the C++ name drops;
// binding_with_member matches only the Python spelling.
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

// Returns a borrowed reference to the binding's name, not the object bound to it.
PyObject* binding_with_member(Handle member) {
    for (const py::AttrRead* read = py::AttrRead::first(); read; read = read->next()) {
        PyObject* owner = read->owner_name();
        // Owners are compared by identity; logger and asyncio reads are passed over, so "info" or
        // "create_task" does not match through them.
        if (owner != names::manager.get() && owner != names::package_manager.get()) continue;
        int eq = PyUnicode_Compare(member, read->attr_name());
        if (eq == 0) return owner;
        // -1 means either "sorts before" or a failed comparison; a failure is cleared and counts
        // as no match.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

namespace logger {
py::AttrRead info(names::logger, s_info), warning(names::logger, s_warning), error(names::logger, s_error);
}  // namespace logger

namespace {
py::AttrRead asyncio_create_task(names::asyncio, s_create_task);
}  // namespace

// Returns the function, not a task; start_worker fetches it before calling the worker, so a failed
// read leaves no coroutine behind.
Ref create_task(Where at) { return asyncio_create_task.get(at); }

}  // namespace handlers
