#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
py::CoroSpec package_install_request_spec{"handle_package_install_request", 2, not_implemented, "src/handlers/installation.cpp", __LINE__};
py::CoroSpec package_install_spec{"handle_package_install", 3, not_implemented, "src/handlers/installation.cpp", __LINE__};
py::CoroSpec install_workbook_packages_spec{"handle_install_workbook_packages", 2, not_implemented, "src/handlers/installation.cpp", __LINE__};
py::CoroSpec restore_workbook_packages_spec{"handle_restore_workbook_packages", 2, not_implemented, "src/handlers/installation.cpp", __LINE__};
}  // namespace handlers
