/*
 * Builds new dicts that share one message type and differ in their keys and key order. A dict
 * keeps insertion order, so the order of the set calls is the order in which a receiver iterates
 * the keys.
 */
#include "messages.hpp"

namespace handlers {

Ref packages_update(Handle workbook_id, Handle packages, Where at) {
    return DictBuilder(at)
        .set(names::type, names::workbook_packages_update, at)
        .set(names::workbook_id, workbook_id, at)
        .set(names::packages, packages, at)
        .done();
}

Ref packages_update_full(Handle workbook_id, Handle packages, Handle python_paths, Handle package_errors, Where at) {
    return DictBuilder(at)
        .set(names::type, names::workbook_packages_update, at)
        .set(names::workbook_id, workbook_id, at)
        .set(names::packages, packages, at)
        .set(names::python_paths, python_paths, at)
        .set(names::package_errors, package_errors, at)
        .done();
}

// Takes package_errors before python_paths, the reverse of packages_update_full; both are Handles,
// so swapped arguments would still compile.
Ref packages_listing(Handle workbook_id, Handle packages, Handle package_errors, Handle python_paths, Where at) {
    return DictBuilder(at)
        .set(names::type, names::workbook_packages_update, at)
        .set(names::workbook_id, workbook_id, at)
        .set(names::packages, packages, at)
        .set(names::package_errors, package_errors, at)
        .set(names::python_paths, python_paths, at)
        .done();
}

}  // namespace handlers
