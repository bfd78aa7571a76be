// Workbook package state: the two listing handlers.
#include "collaborators.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

using Slot = RequestSlot;

const Str s_deps("deps"), s_resolved_deps_response("resolved_deps_response");
const Str s_no_wb_packages("Received get_workbook_packages without workbook_id");
const Str s_no_wb_deps("Received get_resolved_deps without workbook_id");

// The listing's send, made with the three maps read. A plain function, so that what it reads lives
// on the stack, not in the body's frame; what fails in it is reported at the body's line that called it.
Ref send_listing(PyObject* wb, Where at = Where::current()) {
    Ref packages = map_get(manager::workbook_packages.get(at), wb, Missing::new_list, at);
    Ref paths = map_get(manager::workbook_python_paths.get(at), wb, Missing::new_list, at);
    py::Method send = manager::send_to_ide.method(at);
    Ref errors = map_get(manager::package_errors.get(at), wb, Missing::new_dict, at);
    Ref message = packages_listing(wb, packages.get(), errors.get(), paths.get());
    return py::call(py::MethodCallee(send, at), message.get());
}

Body get_workbook_packages(Frame<Slot> self) {
    Ref sent;
    {
        Ref workbook_id = py::get(self[Slot::message], names::workbook_id);
        if (!truthy(workbook_id.get())) {
            log_warning(s_no_wb_packages);
            co_return;
        }
        sent = send_listing(workbook_id.get());
    }
    co_await self.await(std::move(sent));
}

// The answer's send, made with the map read; as send_listing.
Ref send_resolved_deps(const Ref& workbook_id, Where at = Where::current()) {
    Ref deps = map_get(manager::workbook_resolved_deps.get(at), workbook_id.get(), Missing::new_list, at);
    py::Method send = manager::send_to_ide.method(at);
    Ref message = DictBuilder()
                      .set(names::type, s_resolved_deps_response)
                      .set(names::workbook_id, workbook_id)
                      .set(s_deps, deps)
                      .done();
    return py::call(py::MethodCallee(send, at), message.get());
}

Body get_resolved_deps(Frame<Slot> self) {
    Ref sent;
    {
        Ref workbook_id = py::get(self[Slot::message], names::workbook_id);
        if (!truthy(workbook_id.get())) {
            log_warning(s_no_wb_deps);
            co_return;
        }
        sent = send_resolved_deps(workbook_id);
    }
    co_await self.await(std::move(sent));
}

Handler rows[] = {
    {body<get_workbook_packages>, "handle_get_workbook_packages", request_params,
     "Handle get workbook packages request from IDE."},
    {body<get_resolved_deps>, "handle_get_resolved_deps", request_params,
     "Handle get resolved dependencies request from IDE."},
};

}  // namespace
}  // namespace handlers
