// Workbook package list editing: add, remove, update and reorder entries.
#include "entries.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

using py::ListBuilder;
using py::Small;

const Template no_add("Received add_workbook_package without required parameters"),
    no_remove("Received remove_workbook_package without required parameters"),
    no_update("Received update_workbook_package without required parameters"),
    no_reorder("Received reorder_workbook_packages without required parameters"),
    added("Added package {}=={} to workbook {}"),
    removed("Removed package {} from workbook {}"),
    updated("Updated package {}=={} in workbook {}"),
    reordered_for("Reordered packages for workbook {}");

// The request's values that the log line needs after the send are kept in slots.
enum class Add { client_id, message, workbook, name, version, count };  // add and update
enum class Remove { client_id, message, workbook, name, count };
enum class Reorder { client_id, message, workbook, count };

// The stored list's entries whose name != `name`, in their order.
Ref without_name(Handle packages, Handle name, Where at = Where::current()) {
    ListBuilder kept;
    if (PyList_CheckExact(packages)) {  // as in first_entry_named
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages.get()); i++) {
            PyObject* entry = PyList_GET_ITEM(packages.get(), i);
            PyObject* leading;
            int quick = quick_name_test(entry, name, leading);
            if (quick == 0) {
                kept.add(Ref::borrow(entry), at);
            } else if (quick < 0) {
                Ref held = Ref::borrow(entry);
                if (entry_lacks_name(entry, name, leading, at)) kept.add(std::move(held), at);
            }
        }
        return kept.done(nullptr, at);
    }
    py::ItemWalk walk(packages, at);
    while (Ref entry = walk.next())
        if (entry_lacks_name(entry.get(), name, PyDict_CheckExact(entry.get()) ? leading_name(entry.get()) : nullptr, at))
            kept.add(std::move(entry), at);
    return kept.done(nullptr, at);
}

// An index read back from the name map: the first of the entries seen so far (`count`) that have
// its name. The map is a dict that Python code can reach (a name's __eq__ can find it), so what it
// holds is checked before it is used as an index.
inline std::size_t first_of_name(Handle value, std::size_t count, Small<std::size_t>& first, Where at) {
    std::size_t f = py::as_index(value, count);
    if (f < count && first[f] == f) return f;
    PyErr_SetString(PyExc_RuntimeError, "the name index of a reorder was changed while it ran");
    py::raise(at);
}

// The stored entries rearranged as the request names them: each name, at its first mention, brings
// every entry of that name in stored order; the entries of names left out follow in stored order.
// Nothing is lost or repeated. Names are matched as dict keys, so an unhashable one raises TypeError.
Ref reordered(Handle packages, Handle requested, Where at = Where::current()) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    ListBuilder entries;
    Small<std::size_t> first;  // per entry: index of the first entry with its name
    Small<std::size_t> next;   // per entry: index of the next entry with its name, or none
    Small<std::size_t> last;   // per entry: index of the last entry with its name (kept for first ones)
    Ref first_index = py::new_dict(at);  // name -> index of its first entry

    py::ItemWalk stored(packages, at);
    while (Ref entry = stored.next()) {
        PyObject* leading = PyDict_CheckExact(entry.get()) ? leading_name(entry.get()) : nullptr;
        Ref name = leading ? Ref::borrow(leading) : entry_name(entry.get(), at);
        std::size_t i = entries.size();
        Ref index = py::check(PyLong_FromSize_t(i), at);
        PyObject* found;
        bool seen = py::check_int(PyDict_SetDefaultRef(first_index.get(), name.get(), index.get(), &found), at);
        Ref held = Ref::steal(found);
        std::size_t f = seen ? first_of_name(held.get(), i, first, at) : i;
        entries.add(std::move(entry), at);
        first.push(f, at);
        next.push(none, at);
        last.push(i, at);
        if (f != i) {
            next[last[f]] = i;
            last[f] = i;
        }
    }

    std::size_t n = entries.size();
    Small<bool> given;  // per first entry: the request named it
    for (std::size_t i = 0; i < n; i++) given.push(false, at);
    Small<std::size_t> order;
    py::ItemWalk names_walk(requested, at);
    while (Ref name = names_walk.next()) {
        PyObject* found;
        if (!py::check_int(PyDict_GetItemRef(first_index.get(), name.get(), &found), at)) continue;
        Ref held = Ref::steal(found);
        std::size_t f = first_of_name(held.get(), n, first, at);
        if (given[f]) continue;
        given[f] = true;
        for (std::size_t j = f; j != none; j = next[j]) order.push(j, at);
    }
    for (std::size_t i = 0; i < n; i++)
        if (!given[first[i]]) order.push(i, at);
    return entries.done(&order, at);
}

// send_to_ide (fetched first) called with the short update of the list now stored for `wb`.
Ref send_short_update(Handle wb, Where at = Where::current()) {
    py::Method send = manager::send_to_ide.method(at);
    Ref packages = py::getitem(manager::workbook_packages.get(at), wb, at);
    return py::call(py::MethodCallee(send, at), packages_update(wb, packages, at));
}

// The request's workbook, name and version into the slots, its extras into `extras`, as add and
// update read them; false, after the warning, when one of the three is missing.
bool take_entry_fields(Frame<Add> self, Ref& extras, const Template& refused, Where at = Where::current()) {
    PyObject* message = self[Add::message];
    self.set(Add::workbook, py::get(message, names::workbook_id, Missing::none, at));
    self.set(Add::name, py::get(message, names::package_name, Missing::none, at));
    self.set(Add::version, py::get(message, names::version, Missing::none, at));
    extras = py::get(message, names::extras, Missing::new_list, at);
    if (truthy(self[Add::workbook], at) && truthy(self[Add::name], at) && truthy(self[Add::version], at)) return true;
    log_warning({refused, at});
    return false;
}

Body add_workbook_package(Frame<Add> self) {
    Ref sent;
    {
        Ref extras;
        if (!take_entry_fields(self, extras, no_add)) co_return;
        PyObject* wb = self[Add::workbook];
        if (!py::contains(manager::workbook_packages.get(), wb)) {
            Ref fresh = py::new_list();
            py::setitem(manager::workbook_packages.get(), wb, fresh);
        }
        Ref entry = DictBuilder()
                        .set(names::name, self[Add::name])
                        .set(names::version, self[Add::version])
                        .set(names::extras, extras)
                        .set(names::status, names::pending)
                        .done();
        py::append(py::getitem(manager::workbook_packages.get(), wb), entry);
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(added, self[Add::name], self[Add::version], self[Add::workbook]);
}

Body remove_workbook_package(Frame<Remove> self) {
    Ref sent;
    {
        PyObject* message = self[Remove::message];
        self.set(Remove::workbook, py::get(message, names::workbook_id));
        self.set(Remove::name, py::get(message, names::package_name));
        PyObject* wb = self[Remove::workbook];
        if (!truthy(wb) || !truthy(self[Remove::name])) {
            log_warning(no_remove);
            co_return;
        }
        if (!py::contains(manager::workbook_packages.get(), wb)) co_return;
        Ref kept = without_name(py::getitem(manager::workbook_packages.get(), wb), self[Remove::name]);
        py::setitem(manager::workbook_packages.get(), wb, kept);
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(removed, self[Remove::name], self[Remove::workbook]);
}

Body update_workbook_package(Frame<Add> self) {
    Ref sent;
    {
        Ref extras;
        if (!take_entry_fields(self, extras, no_update)) co_return;
        PyObject* wb = self[Add::workbook];
        if (!py::contains(manager::workbook_packages.get(), wb)) co_return;
        Ref entry = first_entry_named(py::getitem(manager::workbook_packages.get(), wb), self[Add::name]);
        if (entry) {
            py::setitem(entry, names::version, self[Add::version]);
            py::setitem(entry, names::extras, extras);
            py::setitem(entry, names::status, names::pending_update);
        }
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(updated, self[Add::name], self[Add::version], self[Add::workbook]);
}

Body reorder_workbook_packages(Frame<Reorder> self) {
    Ref sent;
    {
        PyObject* message = self[Reorder::message];
        self.set(Reorder::workbook, py::get(message, names::workbook_id));
        Ref requested = py::get(message, names::package_names, Missing::new_list);
        PyObject* wb = self[Reorder::workbook];
        if (!truthy(wb) || !truthy(requested)) {
            log_warning(no_reorder);
            co_return;
        }
        if (!py::contains(manager::workbook_packages.get(), wb)) co_return;
        Ref new_order = reordered(py::getitem(manager::workbook_packages.get(), wb), requested);
        py::setitem(manager::workbook_packages.get(), wb, new_order);
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(reordered_for, self[Reorder::workbook]);
}

Handler rows[] = {
    {body<add_workbook_package>, Place::add_workbook_package, "handle_add_workbook_package", request_params,
     "Handle add package to workbook's list request from IDE."},
    {body<remove_workbook_package>, Place::remove_workbook_package, "handle_remove_workbook_package", request_params,
     "Handle remove package from workbook's list request from IDE."},
    {body<update_workbook_package>, Place::update_workbook_package, "handle_update_workbook_package", request_params,
     "Handle update package in workbook's list request from IDE."},
    {body<reorder_workbook_packages>, Place::reorder_workbook_packages, "handle_reorder_workbook_packages", request_params,
     "Handle reorder packages request from IDE."},
};

}  // namespace
}  // namespace handlers
