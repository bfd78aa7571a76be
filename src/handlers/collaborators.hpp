// How handlers reach their collaborators: the ConnectionManager (`_manager`), the PackageManager
// (`_package_manager`), the workbook-install function, the logger and asyncio. Each is looked up
// in the module's globals at each use, and so is each member of theirs that the handlers use
// (py::GlobalRead, py::AttrRead: what a read found is reused only while nothing that could
// change its result has changed). Also here: the four operations on the workbook state maps, and
// the starting of background work.
#pragma once

#include "../py/coroutine.hpp"
#include "../py/lookup.hpp"
#include "../py/ops.hpp"

namespace handlers {

using py::Body;
using py::DictBuilder;
using py::Frame;
using py::Ref;
using py::Str;
using py::Text;
using py::truthy;

namespace names {
// the module's globals
extern const Str asyncio, logger, manager, package_manager, workbook_install;
// peer kinds
extern const Str ide, kernel, addin;
}  // namespace names

// _manager.<member>
namespace manager {
extern py::AttrRead workbook_packages, workbook_python_paths, package_errors, workbook_installed_packages,
    workbook_resolved_deps;
extern py::AttrRead send_to_ide, send_message, get_connection, push_packages_and_python_paths;
}  // namespace manager

// _package_manager.<member>
namespace package_manager {
extern py::AttrRead get_available_versions, get_package_extras, get_package_info, install_package;
}  // namespace package_manager

// The binding (names::manager or names::package_manager) of which the handlers read a member of
// this name, or null.
PyObject* binding_with_member(PyObject* member);

// logger.<level>(text)
using py::Where;
void log_info(const Ref& text, Where at = Where::current());
void log_warning(const Ref& text, Where at = Where::current());
void log_error(const Ref& text, Where at = Where::current());
inline void log_warning(const Str& text, Where at = Where::current()) {
    log_warning(Ref::borrow(text.get()), at);
}

// The four mapping operations used on the workbook state maps. Exact dicts take a direct path
// that behaves the same; anything else gets the ordinary protocol.
bool map_contains_other(PyObject* map, PyObject* key, Where at);
Ref map_item_other(PyObject* map, PyObject* key, Where at);
void map_store_other(PyObject* map, PyObject* key, PyObject* value, Where at);
[[noreturn]] void no_such_key(PyObject* key, Where at);
inline bool map_contains(PyObject* map, PyObject* key, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return map_contains_other(map, key, at);
    return py::check_int(PyDict_Contains(map, key), at) != 0;
}
inline Ref map_item(PyObject* map, PyObject* key, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return map_item_other(map, key, at);
    PyObject* v;
    if (!py::check_int(PyDict_GetItemRef(map, key, &v), at)) no_such_key(key, at);
    return Ref::steal(v);
}
inline void map_store(PyObject* map, PyObject* key, PyObject* value, Where at = Where::current()) {
    if (!PyDict_CheckExact(map)) return map_store_other(map, key, value, at);
    py::check_int(PyDict_SetItem(map, key, value), at);
}
using py::Missing;
inline Ref map_get(PyObject* map, PyObject* key, Missing dflt, Where at = Where::current()) {
    return py::get(map, key, dflt, at);
}
// The same, on a map just read (`manager::workbook_packages.get()`).
inline bool map_contains(const Ref& map, PyObject* key, Where at = Where::current()) {
    return map_contains(map.get(), key, at);
}
inline Ref map_item(const Ref& map, PyObject* key, Where at = Where::current()) { return map_item(map.get(), key, at); }
inline void map_store(const Ref& map, PyObject* key, PyObject* value, Where at = Where::current()) {
    map_store(map.get(), key, value, at);
}
inline Ref map_get(const Ref& map, PyObject* key, Missing dflt, Where at = Where::current()) {
    return py::get(map.get(), key, dflt, at);
}

// Background work: `asyncio.create_task` fetched first, then the worker bound now called with the
// arguments (a worker of this module checks them here: its TypeError leaves with no task made),
// then create_task with the coroutine alone. The task is held until it is done, so that the loop's
// weak reference is not its only one (py::tasks).
void start_task(const Ref& create_task, Ref coro, Where at);
Ref create_task(Where at);
// The worker to start, and where it is started from.
struct Worker {
    Worker(py::GlobalRead& read, Where at = Where::current()) noexcept : read(read), at(at) {}
    py::GlobalRead& read;
    Where at;
};
template <class... A>
void start_worker(Worker worker, const A&... args) {
    Ref starter = create_task(worker.at);
    Ref fn = worker.read.get(worker.at);
    start_task(starter, py::call(py::Callee(fn.get(), worker.at), args...), worker.at);
}

}  // namespace handlers
