#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
py::CoroSpec add_workbook_package_spec{"handle_add_workbook_package", 2, not_implemented, "src/handlers/list_editing.cpp", __LINE__};
py::CoroSpec remove_workbook_package_spec{"handle_remove_workbook_package", 2, not_implemented, "src/handlers/list_editing.cpp", __LINE__};
py::CoroSpec update_workbook_package_spec{"handle_update_workbook_package", 2, not_implemented, "src/handlers/list_editing.cpp", __LINE__};
py::CoroSpec reorder_workbook_packages_spec{"handle_reorder_workbook_packages", 2, not_implemented, "src/handlers/list_editing.cpp", __LINE__};
}  // namespace handlers
