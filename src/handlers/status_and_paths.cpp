#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
py::CoroSpec update_package_status_spec{"handle_update_package_status", 2, not_implemented, "src/handlers/status_and_paths.cpp", __LINE__};
py::CoroSpec update_python_paths_spec{"handle_update_python_paths", 2, not_implemented, "src/handlers/status_and_paths.cpp", __LINE__};
}  // namespace handlers
