// How handlers reach their collaborators: the ConnectionManager (`_manager`), the PackageManager
// (`_package_manager`), the workbook-install function, the logger and asyncio. Each is looked up
// in the module's globals at each use, and so is each member of theirs that the handlers use
// (py::GlobalRead, py::AttrRead: what a read found is reused only while nothing that could
// change its result has changed). Also here: logging, and the starting of background work.
#pragma once

#include "names.hpp"

#include "../py/containers.hpp"
#include "../py/coroutine.hpp"
#include "../py/lookup.hpp"
#include "../py/ops.hpp"
#include "../py/tasks.hpp"

namespace handlers {

using py::Body;
using py::DictBuilder;
using py::Frame;
using py::Handle;
using py::Missing;
using py::Ref;
using py::Str;
using py::Template;
using py::Where;
using py::truthy;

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
PyObject* binding_with_member(Handle member);

// logger.<level>(text), the text made of a Template and its values, and raised from the place of
// the call: `log_info(added, name, version, workbook)` in a body, `log_error({failed, at}, exc)` in a
// helper that has the body's place. The method is read before the text is built, as Python
// evaluates `logger.info(f"...")`: a value's __format__ may rebind either.
struct LogText {
    LogText(const Template& text, Where at = Where::current()) noexcept : text(text), at(at) {}
    const Template& text;
    Where at;
};
namespace logger {
extern py::AttrRead info, warning, error;
}  // namespace logger
template <class... A>
void log_to(py::AttrRead& level, LogText t, const A&... values) {
    py::Method m = level.method(t.at);
    Ref text = t.text.render(t.at, values...);
    py::call(py::MethodCallee(m, t.at), text);
}
template <class... A>
void log_info(LogText t, const A&... values) {
    log_to(logger::info, t, values...);
}
template <class... A>
void log_warning(LogText t, const A&... values) {
    log_to(logger::warning, t, values...);
}
template <class... A>
void log_error(LogText t, const A&... values) {
    log_to(logger::error, t, values...);
}

// Background work, in Python's order: create_task read, the worker called (its TypeError leaves
// with no task made), then create_task(coro); the task is held until done (py::tasks).
Ref create_task(Where at);
struct Worker {
    Worker(py::GlobalRead& read, Where at = Where::current()) noexcept : read(read), at(at) {}
    py::GlobalRead& read;
    Where at;
};
template <class... A>
void start_worker(Worker worker, const A&... args) {
    Ref starter = create_task(worker.at);
    Ref fn = worker.read.get(worker.at);
    py::tasks::start(starter, py::call(py::Callee(fn.get(), worker.at), args...), worker.at);
}

}  // namespace handlers
