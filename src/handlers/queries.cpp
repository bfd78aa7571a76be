#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
py::CoroSpec get_package_versions_request_spec{"handle_get_package_versions_request", 2, not_implemented, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_extras_request_spec{"handle_get_package_extras_request", 2, not_implemented, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_info_request_spec{"handle_get_package_info_request", 2, not_implemented, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_versions_spec{"handle_get_package_versions", 3, not_implemented, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_extras_spec{"handle_get_package_extras", 4, not_implemented, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_info_spec{"handle_get_package_info", 3, not_implemented, "src/handlers/queries.cpp", __LINE__};
}  // namespace handlers
