// Workbook package state: the two listing handlers.
#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
namespace {

const Str s_deps("deps"), s_resolved_deps_response("resolved_deps_response");
const Str s_no_wb_packages("Received get_workbook_packages without workbook_id");
const Str s_no_wb_deps("Received get_resolved_deps without workbook_id");

Body get_workbook_packages(Coro* self) {
    Ref sent;
    {
        Ref workbook_id = py::dict_get(self->slot(1), names::workbook_id);
        if (!truthy(workbook_id.get())) {
            log_warning(s_no_wb_packages);
            co_return;
        }
        PyObject* wb = workbook_id.get();
        Ref packages = map_get(manager_attr(names::workbook_packages).get(), wb, Default::list);
        Ref paths = map_get(manager_attr(names::workbook_python_paths).get(), wb, Default::list);
        Ref send = manager_attr(names::send_to_ide);
        Ref errors = map_get(manager_attr(names::package_errors).get(), wb, Default::dict);
        sent = py::call(send.get(), packages_listing(wb, packages.get(), errors.get(), paths.get()).get());
    }
    co_await self->await(std::move(sent));
}

Body get_resolved_deps(Coro* self) {
    Ref sent;
    {
        Ref workbook_id = py::dict_get(self->slot(1), names::workbook_id);
        if (!truthy(workbook_id.get())) {
            log_warning(s_no_wb_deps);
            co_return;
        }
        Ref deps = map_get(manager_attr(names::workbook_resolved_deps).get(), workbook_id.get(), Default::list);
        Ref send = manager_attr(names::send_to_ide);
        Ref message = DictBuilder()
                          .set(names::type, s_resolved_deps_response)
                          .set(names::workbook_id, workbook_id)
                          .set(s_deps, deps)
                          .done();
        sent = py::call(send.get(), message.get());
    }
    co_await self->await(std::move(sent));
}

}  // namespace

py::CoroSpec get_workbook_packages_spec{"handle_get_workbook_packages", 2, get_workbook_packages,
                                        "src/handlers/state.cpp", __LINE__};
py::CoroSpec get_resolved_deps_spec{"handle_get_resolved_deps", 2, get_resolved_deps, "src/handlers/state.cpp",
                                    __LINE__};

}  // namespace handlers
