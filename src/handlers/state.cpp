// Workbook package state: the two listing handlers.
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {


const Template no_wb_packages("Received get_workbook_packages without workbook_id"),
    no_wb_deps("Received get_resolved_deps without workbook_id");

// The listing's send, made with the three maps read. A plain function, so that what it reads lives
// on the stack, not in the body's frame; what fails in it is reported at the body's line that called it.
Ref send_listing(Handle wb, Where at = Where::current()) {
    Ref packages = py::get(manager::workbook_packages.get(at), wb, Missing::new_list, at);
    Ref paths = py::get(manager::workbook_python_paths.get(at), wb, Missing::new_list, at);
    py::Method send = manager::send_to_ide.method(at);
    Ref errors = py::get(manager::package_errors.get(at), wb, Missing::new_dict, at);
    Ref message = packages_listing(wb, packages, errors, paths, at);
    return py::call(py::MethodCallee(send, at), message);
}

Body get_workbook_packages(Frame<Request> self) {
    Ref sent;
    {
        Ref workbook_id = py::get(self[Request::message], names::workbook_id);
        if (!truthy(workbook_id)) {
            log_warning(no_wb_packages);
            co_return;
        }
        sent = send_listing(workbook_id.get());
    }
    co_await self.await(std::move(sent));
}

// The answer's send, made with the map read; as send_listing.
Ref send_resolved_deps(Handle wb, Where at = Where::current()) {
    Ref deps = py::get(manager::workbook_resolved_deps.get(at), wb, Missing::new_list, at);
    py::Method send = manager::send_to_ide.method(at);
    Ref message = DictBuilder(at)
                      .set(names::type, names::resolved_deps_response, at)
                      .set(names::workbook_id, wb, at)
                      .set(names::deps, deps, at)
                      .done();
    return py::call(py::MethodCallee(send, at), message);
}

Body get_resolved_deps(Frame<Request> self) {
    Ref sent;
    {
        Ref workbook_id = py::get(self[Request::message], names::workbook_id);
        if (!truthy(workbook_id)) {
            log_warning(no_wb_deps);
            co_return;
        }
        sent = send_resolved_deps(workbook_id.get());
    }
    co_await self.await(std::move(sent));
}

Handler rows[] = {
    {body<get_workbook_packages>, Place::get_workbook_packages, "handle_get_workbook_packages", request_params,
     "Handle get workbook packages request from IDE."},
    {body<get_resolved_deps>, Place::get_resolved_deps, "handle_get_resolved_deps", request_params,
     "Handle get resolved dependencies request from IDE."},
};

}  // namespace
}  // namespace handlers
