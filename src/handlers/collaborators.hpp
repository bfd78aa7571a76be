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

// logger.<level>(text)
void log_info(const Ref& text);
void log_warning(const Ref& text);
void log_error(const Ref& text);
inline void log_warning(const Str& text) { log_warning(Ref::borrow(text.get())); }

// The four mapping operations used on the workbook state maps. Exact dicts take a direct path
// that behaves the same; anything else gets the ordinary protocol.
bool map_contains(PyObject* map, PyObject* key);
Ref map_item(PyObject* map, PyObject* key);
void map_store(PyObject* map, PyObject* key, PyObject* value);
using py::Missing;
inline Ref map_get(PyObject* map, PyObject* key, Missing dflt) { return py::get(map, key, dflt); }
// The same, on a map just read (`manager::workbook_packages.get()`).
inline bool map_contains(const Ref& map, PyObject* key) { return map_contains(map.get(), key); }
inline Ref map_item(const Ref& map, PyObject* key) { return map_item(map.get(), key); }
inline void map_store(const Ref& map, PyObject* key, PyObject* value) { map_store(map.get(), key, value); }
inline Ref map_get(const Ref& map, PyObject* key, Missing dflt) { return py::get(map.get(), key, dflt); }

// Background work: `asyncio.create_task` fetched first, then the worker bound now called with the
// arguments (a worker of this module checks them here: its TypeError leaves with no task made),
// then create_task with the coroutine alone. The task is held until it is done, so that the loop's
// weak reference is not its only one.
void start_task(const Ref& create_task, Ref coro);
Ref create_task();
template <class... A>
void start_worker(py::GlobalRead& worker, const A&... args) {
    Ref starter = create_task();
    Ref fn = worker.get();
    start_task(starter, py::call(fn.get(), args...));
}

// At interpreter exit: lets go of the tasks still held (asyncio reports those still pending).
void release_held_tasks() noexcept;

}  // namespace handlers
