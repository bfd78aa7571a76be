// The workbook_packages_update message of several handlers: the short form of the list-editing
// handlers, the full form of the status and paths handlers ("python_paths" before
// "package_errors"), and the listing handler's (the reverse). Each is a dict made for its send.
#pragma once

#include "collaborators.hpp"

namespace handlers {

Ref packages_update(Handle workbook_id, Handle packages, Where at = Where::current());
Ref packages_update_full(Handle workbook_id, Handle packages, Handle python_paths, Handle package_errors,
                         Where at = Where::current());
Ref packages_listing(Handle workbook_id, Handle packages, Handle package_errors, Handle python_paths,
                     Where at = Where::current());

}  // namespace handlers
