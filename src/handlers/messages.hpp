// The messages that several handlers send, and the keys they share. Every message is a dict built
// anew for its send, "type" first.
#pragma once

#include "../py/ops.hpp"

namespace handlers {

namespace names {
extern const py::Str type, workbook_id, packages, python_paths, package_errors, error, name;
}  // namespace names

// The workbook_packages_update message: the short form of the list-editing handlers, the full form
// of the status and paths handlers ("python_paths" before "package_errors"), and the listing
// handler's (the reverse).
py::Ref packages_update(PyObject* workbook_id, PyObject* packages);
py::Ref packages_update_full(PyObject* workbook_id, PyObject* packages, PyObject* python_paths,
                             PyObject* package_errors);
py::Ref packages_listing(PyObject* workbook_id, PyObject* packages, PyObject* package_errors,
                         PyObject* python_paths);

}  // namespace handlers
