#include "messages.hpp"

namespace handlers {

namespace names {
const py::Str type("type"), workbook_id("workbook_id"), packages("packages"), python_paths("python_paths"),
    package_errors("package_errors"), error("error"), name("name");
}  // namespace names

namespace {
const py::Str s_workbook_packages_update("workbook_packages_update");
}  // namespace

py::Ref packages_update(PyObject* workbook_id, PyObject* packages) {
    return py::DictBuilder()
        .set(names::type, s_workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .done();
}

py::Ref packages_update_full(PyObject* workbook_id, PyObject* packages, PyObject* python_paths,
                             PyObject* package_errors) {
    return py::DictBuilder()
        .set(names::type, s_workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .set(names::python_paths, python_paths)
        .set(names::package_errors, package_errors)
        .done();
}

py::Ref packages_listing(PyObject* workbook_id, PyObject* packages, PyObject* package_errors,
                         PyObject* python_paths) {
    return py::DictBuilder()
        .set(names::type, s_workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .set(names::package_errors, package_errors)
        .set(names::python_paths, python_paths)
        .done();
}

}  // namespace handlers
