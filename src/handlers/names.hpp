// The strs the module's units share, each created once and interned when the module initialises:
// the module's globals that handlers read, the peers, and the messages' types, keys and values.
// The log texts are their handlers' own (py::Template, in each unit).
#pragma once

#include "../py/ops.hpp"

namespace handlers::names {

using py::Str;

// the module's globals
inline const Str asyncio("asyncio"), logger("logger"), manager("_manager"), package_manager("_package_manager"),
    workbook_install("_handle_workbook_packages_install"), versions_worker("handle_get_package_versions"),
    extras_worker("handle_get_package_extras"), info_worker("handle_get_package_info"),
    install_worker("handle_package_install");

// peer kinds
inline const Str ide("ide"), kernel("kernel"), addin("addin");

// message types
inline const Str workbook_packages_update("workbook_packages_update"), resolved_deps_response("resolved_deps_response"),
    versions_response("get_package_versions_response"), extras_response("get_package_extras_response"),
    info_response("get_package_info_response"), pip_output("pip_output"), add_path("add_path"),
    set_python_paths("set_python_paths"), save_workbook_packages("save_workbook_packages");

// keys of messages and of package entries
inline const Str type("type"), workbook_id("workbook_id"), packages("packages"), python_paths("python_paths"),
    package_errors("package_errors"), deps("deps"), error("error"), name("name"), package_name("package_name"),
    package_names("package_names"), request_id("request_id"), version("version"), versions("versions"),
    extras("extras"), latest_version("latest_version"), summary("summary"), package("package"),
    output_type("output_type"), content("content"), path("path"), status("status"), old_paths("old_paths"),
    new_paths("new_paths");

// values: the install stream's output types, an entry's statuses, the empty version
inline const Str stdout_output("stdout"), stderr_output("stderr"), success("success"), pending("pending"),
    pending_update("pending_update"), empty("");

}  // namespace handlers::names
