/*
 * Fetches the value an entry holds under its "name" key.
 */
#include "entries.hpp"

#include "collaborators.hpp"

namespace handlers {

Ref entry_name(PyObject* entry) { return map_item(entry, names::name); }

}  // namespace handlers
