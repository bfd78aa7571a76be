// Workbook package list editing: add, remove, update and reorder entries.
#include "collaborators.hpp"
#include "entries.hpp"
#include "handlers.hpp"
#include "messages.hpp"

#include <cstring>

namespace handlers {
namespace {

const Str s_package_name("package_name"), s_package_names("package_names"), s_version("version"),
    s_extras("extras"), s_status("status"), s_append("append");
const Str s_pending("pending"), s_pending_update("pending_update");
const Str s_no_add("Received add_workbook_package without required parameters");
const Str s_no_remove("Received remove_workbook_package without required parameters");
const Str s_no_update("Received update_workbook_package without required parameters");
const Str s_no_reorder("Received reorder_workbook_packages without required parameters");
// pieces of the info lines
const Str s_added("Added package "), s_removed("Removed package "), s_updated("Updated package "),
    s_reordered("Reordered packages for workbook "), s_pin("=="), s_to_workbook(" to workbook "),
    s_from_workbook(" from workbook "), s_in_workbook(" in workbook ");

// The request's values that the log line needs after the send are kept in slots.
enum class Add { client_id, message, workbook, name, version, count };  // add and update
enum class Remove { client_id, message, workbook, name, count };
enum class Reorder { client_id, message, workbook, count };

// A short growable array of plain values, kept inline for the usual list sizes.
template <class T, std::size_t N = 32>
class Small {
public:
    Small() = default;
    Small(const Small&) = delete;
    ~Small() {
        if (data_ != inline_) PyMem_Free(data_);
    }
    void push(T v) {
        if (size_ == cap_) grow();
        data_[size_++] = v;
    }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    std::size_t size() const noexcept { return size_; }

private:
    void grow() {
        std::size_t cap = cap_ * 2;
        T* p = static_cast<T*>(PyMem_Malloc(cap * sizeof(T)));
        if (!p) {
            PyErr_NoMemory();
            py::raise();
        }
        std::memcpy(p, data_, size_ * sizeof(T));
        if (data_ != inline_) PyMem_Free(data_);
        data_ = p;
        cap_ = cap;
    }
    T inline_[N];
    T* data_ = inline_;
    std::size_t size_ = 0, cap_ = N;
};

// Entries held strongly while a new list is worked out. The list itself is made only at the end,
// once no Python code (comparisons, hashing) can run and see it half filled.
class Entries {
public:
    Entries() = default;
    Entries(const Entries&) = delete;
    ~Entries() {
        for (std::size_t i = 0; i < items_.size(); i++) Py_XDECREF(items_[i]);
    }
    void add(Ref entry) { items_.push(entry.release()); }
    std::size_t size() const noexcept { return items_.size(); }
    // A new list of all entries, in the order given by `order` (a permutation of the indices).
    Ref take_list(Small<std::size_t>* order = nullptr) {
        std::size_t n = items_.size();
        Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t k = 0; k < n; k++) {
            std::size_t i = order ? (*order)[k] : k;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), items_[i]);
            items_[i] = nullptr;
        }
        return list;
    }

private:
    Small<PyObject*> items_;
};

void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        py::check_int(PyList_Append(list, item));
        return;
    }
    py::call_method(list, s_append, item);
}

// The stored list's entries whose name is not `name`, in their order.
Ref without_name(PyObject* packages, PyObject* name) {
    Entries kept;
    if (PyList_CheckExact(packages)) {  // as in first_entry_named
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages); i++) {
            PyObject* entry = PyList_GET_ITEM(packages, i);
            PyObject* leading;
            int quick = quick_name_test(entry, name, leading);
            if (quick == 0) {
                kept.add(Ref::borrow(entry));
            } else if (quick < 0) {
                Ref held = Ref::borrow(entry);
                if (!entry_has_name(entry, name, leading)) kept.add(std::move(held));
            }
        }
        return kept.take_list();
    }
    ItemWalk walk(packages);
    while (Ref entry = walk.next())
        if (!entry_has_name(entry.get(), name)) kept.add(std::move(entry));
    return kept.take_list();
}

// An index read back from the name map: the first of the entries seen so far (`count`) that have
// its name. The map is a dict that Python code can reach (a name's __eq__ can find it), so what it
// holds is checked before it is used as an index.
[[noreturn]] void name_index_changed() {
    PyErr_SetString(PyExc_RuntimeError, "the name index of a reorder was changed while it ran");
    py::raise();
}

inline std::size_t first_of_name(PyObject* value, std::size_t count, Small<std::size_t>& first) {
    std::size_t f = py::as_index(value, count);
    if (f < count && first[f] == f) return f;
    name_index_changed();
}

// The stored entries rearranged as the request names them: each name, at its first mention, brings
// every entry of that name in stored order; the entries of names left out follow in stored order.
// Nothing is lost or repeated. Names are matched as dict keys, so an unhashable one raises TypeError.
Ref reordered(PyObject* packages, PyObject* requested) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    Entries entries;
    Small<std::size_t> first;  // per entry: index of the first entry with its name
    Small<std::size_t> next;   // per entry: index of the next entry with its name, or none
    Small<std::size_t> last;   // per entry: index of the last entry with its name (kept for first ones)
    Ref first_index = py::new_dict();  // name -> index of its first entry

    ItemWalk stored(packages);
    while (Ref entry = stored.next()) {
        PyObject* leading = PyDict_CheckExact(entry.get()) ? leading_name(entry.get()) : nullptr;
        Ref name = leading ? Ref::borrow(leading) : entry_name(entry.get());
        std::size_t i = entries.size();
        Ref index = py::check(PyLong_FromSize_t(i));
        PyObject* found;
        bool seen = py::check_int(PyDict_SetDefaultRef(first_index.get(), name.get(), index.get(), &found));
        Ref held = Ref::steal(found);
        std::size_t f = seen ? first_of_name(held.get(), i, first) : i;
        entries.add(std::move(entry));
        first.push(f);
        next.push(none);
        last.push(i);
        if (f != i) {
            next[last[f]] = i;
            last[f] = i;
        }
    }

    std::size_t n = entries.size();
    Small<bool> given;  // per first entry: the request named it
    for (std::size_t i = 0; i < n; i++) given.push(false);
    Small<std::size_t> order;
    ItemWalk names_walk(requested);
    while (Ref name = names_walk.next()) {
        PyObject* found;
        if (!py::check_int(PyDict_GetItemRef(first_index.get(), name.get(), &found))) continue;
        Ref held = Ref::steal(found);
        std::size_t f = first_of_name(held.get(), n, first);
        if (given[f]) continue;
        given[f] = true;
        for (std::size_t j = f; j != none; j = next[j]) order.push(j);
    }
    for (std::size_t i = 0; i < n; i++)
        if (!given[first[i]]) order.push(i);
    return entries.take_list(&order);
}

// send_to_ide (fetched first) called with the short update of the list now stored for `wb`.
Ref send_short_update(PyObject* wb) {
    py::Method send = manager::send_to_ide.method();
    Ref packages = map_item(manager::workbook_packages.get(), wb);
    return py::call(send, packages_update(wb, packages.get()).get());
}

Body add_workbook_package(Frame<Add> self) {
    Ref sent;
    {
        PyObject* message = self[Add::message];
        self.set(Add::workbook, py::get(message, names::workbook_id));
        self.set(Add::name, py::get(message, s_package_name));
        self.set(Add::version, py::get(message, s_version));
        Ref extras = py::get(message, s_extras, Missing::new_list);
        PyObject* wb = self[Add::workbook];
        if (!truthy(wb) || !truthy(self[Add::name]) || !truthy(self[Add::version])) {
            log_warning(s_no_add);
            co_return;
        }
        if (!map_contains(manager::workbook_packages.get(), wb)) {
            Ref fresh = py::new_list();
            map_store(manager::workbook_packages.get(), wb, fresh.get());
        }
        Ref entry = DictBuilder()
                        .set(names::name, self[Add::name])
                        .set(s_version, self[Add::version])
                        .set(s_extras, extras)
                        .set(s_status, s_pending)
                        .done();
        append(map_item(manager::workbook_packages.get(), wb).get(), entry.get());
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(Text()
                 .lit(s_added)
                 .value(self[Add::name])
                 .lit(s_pin)
                 .value(self[Add::version])
                 .lit(s_to_workbook)
                 .value(self[Add::workbook])
                 .done());
}

Body remove_workbook_package(Frame<Remove> self) {
    Ref sent;
    {
        PyObject* message = self[Remove::message];
        self.set(Remove::workbook, py::get(message, names::workbook_id));
        self.set(Remove::name, py::get(message, s_package_name));
        PyObject* wb = self[Remove::workbook];
        if (!truthy(wb) || !truthy(self[Remove::name])) {
            log_warning(s_no_remove);
            co_return;
        }
        if (!map_contains(manager::workbook_packages.get(), wb)) co_return;
        Ref kept = without_name(map_item(manager::workbook_packages.get(), wb).get(), self[Remove::name]);
        map_store(manager::workbook_packages.get(), wb, kept.get());
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(Text()
                 .lit(s_removed)
                 .value(self[Remove::name])
                 .lit(s_from_workbook)
                 .value(self[Remove::workbook])
                 .done());
}

Body update_workbook_package(Frame<Add> self) {
    Ref sent;
    {
        PyObject* message = self[Add::message];
        self.set(Add::workbook, py::get(message, names::workbook_id));
        self.set(Add::name, py::get(message, s_package_name));
        self.set(Add::version, py::get(message, s_version));
        Ref extras = py::get(message, s_extras, Missing::new_list);
        PyObject* wb = self[Add::workbook];
        if (!truthy(wb) || !truthy(self[Add::name]) || !truthy(self[Add::version])) {
            log_warning(s_no_update);
            co_return;
        }
        if (!map_contains(manager::workbook_packages.get(), wb)) co_return;
        Ref entry = first_entry_named(map_item(manager::workbook_packages.get(), wb).get(), self[Add::name]);
        if (entry) {
            map_store(entry.get(), s_version, self[Add::version]);
            map_store(entry.get(), s_extras, extras.get());
            map_store(entry.get(), s_status, s_pending_update);
        }
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(Text()
                 .lit(s_updated)
                 .value(self[Add::name])
                 .lit(s_pin)
                 .value(self[Add::version])
                 .lit(s_in_workbook)
                 .value(self[Add::workbook])
                 .done());
}

Body reorder_workbook_packages(Frame<Reorder> self) {
    Ref sent;
    {
        PyObject* message = self[Reorder::message];
        self.set(Reorder::workbook, py::get(message, names::workbook_id));
        Ref requested = py::get(message, s_package_names, Missing::new_list);
        PyObject* wb = self[Reorder::workbook];
        if (!truthy(wb) || !truthy(requested.get())) {
            log_warning(s_no_reorder);
            co_return;
        }
        if (!map_contains(manager::workbook_packages.get(), wb)) co_return;
        Ref new_order = reordered(map_item(manager::workbook_packages.get(), wb).get(), requested.get());
        map_store(manager::workbook_packages.get(), wb, new_order.get());
        sent = send_short_update(wb);
    }
    co_await self.await(std::move(sent));
    log_info(Text().lit(s_reordered).value(self[Reorder::workbook]).done());
}

Handler rows[] = {
    {body<add_workbook_package>, "handle_add_workbook_package", request_params,
     "Handle add package to workbook's list request from IDE."},
    {body<remove_workbook_package>, "handle_remove_workbook_package", request_params,
     "Handle remove package from workbook's list request from IDE."},
    {body<update_workbook_package>, "handle_update_workbook_package", request_params,
     "Handle update package in workbook's list request from IDE."},
    {body<reorder_workbook_packages>, "handle_reorder_workbook_packages", request_params,
     "Handle reorder packages request from IDE."},
};

}  // namespace
}  // namespace handlers
