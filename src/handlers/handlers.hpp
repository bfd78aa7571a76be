// The coroutine specs of the eighteen handlers, one unit per subsystem defines its own.
#pragma once

#include "../py/coroutine.hpp"

namespace handlers {

// state.cpp
extern py::CoroSpec get_workbook_packages_spec, get_resolved_deps_spec;
// queries.cpp
extern py::CoroSpec get_package_versions_request_spec, get_package_extras_request_spec,
    get_package_info_request_spec, get_package_versions_spec, get_package_extras_spec, get_package_info_spec;
// installation.cpp
extern py::CoroSpec package_install_request_spec, package_install_spec, install_workbook_packages_spec,
    restore_workbook_packages_spec;
// list_editing.cpp
extern py::CoroSpec add_workbook_package_spec, remove_workbook_package_spec, update_workbook_package_spec,
    reorder_workbook_packages_spec;
// status_and_paths.cpp
extern py::CoroSpec update_package_status_spec, update_python_paths_spec;

}  // namespace handlers
