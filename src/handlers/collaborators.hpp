// How handlers reach their collaborators and the workbook state, and the messages they share.
// Every collaborator is looked up in the module's globals at each use; what a lookup found is
// reused only while nothing that could change its result has changed.
#pragma once

#include "../py/coroutine.hpp"
#include "../py/ops.hpp"

#include <cstdint>

namespace handlers {

using py::Body;
using py::Coro;
using py::DictBuilder;
using py::Ref;
using py::Str;
using py::Text;
using py::truthy;

namespace names {
extern const Str asyncio, create_task, logger, manager, package_manager, workbook_install;
extern const Str info, warning, error;
extern const Str workbook_packages, workbook_python_paths, package_errors, workbook_installed_packages,
    workbook_resolved_deps;
extern const Str send_to_ide, send_message, get_connection, push_packages_and_python_paths;
extern const Str get;
// message keys and fixed values
extern const Str type, workbook_id, packages, python_paths, workbook_packages_update;
extern const Str ide, kernel, addin;
}  // namespace names

void set_module_dict(PyObject* dict) noexcept;
PyObject* module_dict() noexcept;

// A module global, falling back to the builtins; NameError when bound in neither. `name` is one
// of the module's interned strs (a Str): what was found in the module dict is remembered by the
// name's address until the dict next changes.
namespace globals_memo {
struct Remembered {
    PyObject* name = nullptr;
    PyObject* value = nullptr;  // borrowed: the dict holds it for as long as nothing changes
    std::uint64_t changes = 0;
};
constexpr std::size_t slot_count = 32;
extern std::uint64_t changes;  // changes of the module dict so far
extern Remembered slots[slot_count];
inline Remembered& slot(PyObject* name) noexcept {
    return slots[(reinterpret_cast<std::uintptr_t>(name) >> 4) % slot_count];
}
}  // namespace globals_memo

Ref global_lookup(PyObject* name);
inline Ref global(PyObject* name) {
    const globals_memo::Remembered& r = globals_memo::slot(name);
    if (r.name == name && r.changes == globals_memo::changes) return Ref::borrow(r.value);
    return global_lookup(name);
}

// <global>.<attr>, with the global looked up now. Where the global was found in the module dict
// and its type reads attributes the generic way (or it is a module), where the read found its result is remembered:
// a slot of the object's inline attribute values, its (already existing) instance dict, or the
// type, whose function a method call then calls with the object first. The place is used again
// only while the read would find the same there: no watched dict has changed (an instance dict
// used is watched), the object has the same type, the type has not changed (its version tag),
// and the object keeps its attributes where it kept them. The remembered places are only read:
// an object's attribute values are never moved into a dict for this, since the interpreter's
// own attribute reads on such an object would be slower from then on.
namespace attr_memo {
// `ordinary`: the read is to be made the ordinary way each time, and this was found out already.
enum class Kind : unsigned char { instance_dict, type_value, type_method, inline_slot, ordinary };
struct Remembered {
    PyObject* attr = nullptr;
    PyObject* owner_name = nullptr;  // the global's name
    std::uint64_t changes = 0;
    PyObject* owner = nullptr;  // borrowed, as all of these: the module dict holds the owner, the
    PyTypeObject* type = nullptr;  // owner its type and dict, and they the value
    unsigned int tag = 0;
    Kind kind = Kind::ordinary;
    PyObject* const* dictptr = nullptr;  // where the owner keeps its instance dict, and that dict
    PyObject* dict = nullptr;
    const std::uint8_t* valid = nullptr;  // nonzero while `place` is where the value is
    PyObject* const* place = nullptr;     // the value, or null where there is none to use as it is
    PyObject* value = nullptr;            // a value kept here, or the type's function
    // inline_slot: the other slots that held the same object; the attribute is in one of them all,
    // so while they all hold one object, that object is its value
    static constexpr int max_also = 3;
    int also = 0;
    PyObject* const* also_places[max_also] = {};
};
constexpr std::size_t slot_count = 64;
extern Remembered slots[slot_count];
inline Remembered& slot(PyObject* attr) noexcept {
    auto a = reinterpret_cast<std::uintptr_t>(attr);
    return slots[((a >> 4) ^ (a >> 10)) % slot_count];
}

// The interpreter keeps the attribute values of an ordinary class's instance after the object
// itself while the object has no dict (whose pointer is three words before it). This is that
// layout; it is checked on a real object when the module initialises, and not used unless it held.
extern bool inline_layout_checked;
struct InlineValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject* values[1];
};
inline PyObject* const* managed_dict_place(PyObject* o) noexcept { return reinterpret_cast<PyObject**>(o) - 3; }
inline InlineValues* inline_values(PyObject* o, PyTypeObject* type) noexcept {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(o) + type->tp_basicsize);
}
bool check_inline_layout() noexcept;

inline bool same_in_all(const Remembered& r) noexcept {
    for (int k = 0; k < r.also; k++)
        if (*r.also_places[k] != *r.place) return false;
    return true;
}

// The remembered read is still what the read would find.
inline bool fresh(const Remembered& r, PyObject* owner_name, PyObject* attr) noexcept {
    // changes first: only while it holds is the owner alive
    return r.attr == attr && r.owner_name == owner_name && r.changes == globals_memo::changes &&
           Py_TYPE(r.owner) == r.type && r.type->tp_version_tag == r.tag && *r.dictptr == r.dict && *r.valid &&
           (r.also == 0 || same_in_all(r));
}
}  // namespace attr_memo

Ref global_attr_lookup(PyObject* owner_name, PyObject* attr);
inline Ref global_attr(PyObject* owner_name, PyObject* attr) {
    const attr_memo::Remembered& r = attr_memo::slot(attr);
    if (attr_memo::fresh(r, owner_name, attr))
        if (PyObject* v = *r.place) return Ref::borrow(v);
    return global_attr_lookup(owner_name, attr);
}

// <global>.<name>(args...), as a method call is made: args[0] is left free for the owner and
// nargs counts the arguments after it.
Ref call_global_method(PyObject* owner_name, PyObject* name, PyObject** args, std::size_t nargs);
inline Ref call_global_method(PyObject* owner_name, PyObject* name, PyObject* a) {
    PyObject* args[2] = {nullptr, a};
    return call_global_method(owner_name, name, args, 1);
}
inline Ref call_global_method(PyObject* owner_name, PyObject* name, PyObject* a, PyObject* b) {
    PyObject* args[3] = {nullptr, a, b};
    return call_global_method(owner_name, name, args, 2);
}
inline Ref call_global_method(PyObject* owner_name, PyObject* name, PyObject* a, PyObject* b, PyObject* c) {
    PyObject* args[4] = {nullptr, a, b, c};
    return call_global_method(owner_name, name, args, 3);
}

// _manager.<attr>, with `_manager` looked up now.
inline Ref manager_attr(PyObject* attr) { return global_attr(names::manager, attr); }

// logger.<level>(text), with `logger` looked up now.
void log(PyObject* level, const Ref& text);
inline void log_info(const Ref& text) { log(names::info, text); }
inline void log_warning(const Ref& text) { log(names::warning, text); }
inline void log_error(const Ref& text) { log(names::error, text); }
inline void log_warning(const Str& text) { log(names::warning, Ref::borrow(text.get())); }

// The four mapping operations used on the workbook state maps. Exact dicts take a direct path
// that behaves the same; anything else gets the ordinary protocol.
bool map_contains(PyObject* map, PyObject* key);
Ref map_item(PyObject* map, PyObject* key);
void map_store(PyObject* map, PyObject* key, PyObject* value);
enum class Default { list, dict };
Ref map_get(PyObject* map, PyObject* key, Default dflt);  // map.get(key, <new empty list or dict>)

// Background work: `asyncio.create_task`, looked up now, then called with the coroutine alone.
// The task is held until it is done, so that the loop's weak reference is not its only one.
Ref task_starter();
void start_task(const Ref& create_task, Ref coro);

// The workbook_packages_update message: short form, and the full forms of the status/paths
// handlers ("python_paths" before "package_errors") and of the listing handler (the reverse).
Ref packages_update(PyObject* workbook_id, PyObject* packages);
Ref packages_update_full(PyObject* workbook_id, PyObject* packages, PyObject* python_paths,
                         PyObject* package_errors);
Ref packages_listing(PyObject* workbook_id, PyObject* packages, PyObject* package_errors,
                     PyObject* python_paths);

}  // namespace handlers

#include <cstdint>
#include <cstring>

namespace handlers {
// Package entries, shared by the list-editing and status handlers.
namespace names {
extern const Str name;
}

// Walks an iterable as a `for` loop does. An exact list is read by index, with its size read again
// at each step, so a list changed by code that runs during the walk behaves as under its iterator.
class ItemWalk {
public:
    explicit ItemWalk(PyObject* iterable) : seq_(Ref::borrow(iterable)) {
        if (!PyList_CheckExact(iterable)) it_ = py::check(PyObject_GetIter(iterable));
    }
    Ref next() {  // the next item, or an empty Ref at the end
        if (!it_) {
            PyObject* list = seq_.get();
            if (i_ < PyList_GET_SIZE(list)) return Ref::borrow(PyList_GET_ITEM(list, i_++));
            return Ref();
        }
        PyObject* item;
        if (PyIter_NextItem(it_.get(), &item) < 0) py::raise();
        return Ref::steal(item);
    }

private:
    Ref seq_, it_;
    Py_ssize_t i_ = 0;
};

// n bytes equal. Up to 16 bytes (most package names) by two overlapping word loads each side,
// which costs less than the call to memcmp.
inline bool same_bytes(const void* a, const void* b, std::size_t n) noexcept {
    const char* p = static_cast<const char*>(a);
    const char* q = static_cast<const char*>(b);
    auto word = [](const char* at, auto zero) {
        decltype(zero) w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    if (n >= 8 && n <= 16)
        return word(p, std::uint64_t()) == word(q, std::uint64_t()) &&
               word(p + n - 8, std::uint64_t()) == word(q + n - 8, std::uint64_t());
    if (n >= 4 && n < 8)
        return word(p, std::uint32_t()) == word(q, std::uint32_t()) &&
               word(p + n - 4, std::uint32_t()) == word(q + n - 4, std::uint32_t());
    return std::memcmp(p, q, n) == 0;
}

// Two exact strs compare equal: what their == does, without the call.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return same_bytes(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * kind);
}

// entry["name"], for a name search; KeyError for an entry without "name".
Ref entry_name(PyObject* entry);
// a == b, truth-tested, for any two objects.
bool equal(PyObject* a, PyObject* b);

// An exact dict's value for the interned "name" when that is its first key, as in the entries
// this module (or Python code with a literal key) makes: no hash lookup. Null otherwise.
inline PyObject* leading_name(PyObject* entry) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (PyDict_Next(entry, &pos, &key, &value) && key == names::name.get()) return value;
    return nullptr;
}

// entry["name"] == name, truth-tested; KeyError for an entry without "name". The caller holds the
// entry; `leading` is its leading_name, read already.
inline bool entry_has_name(PyObject* entry, PyObject* name, PyObject* leading) {
    Ref value = leading ? Ref::borrow(leading) : entry_name(entry);
    return equal(value.get(), name);
}

inline bool entry_has_name(PyObject* entry, PyObject* name) {
    return entry_has_name(entry, name, PyDict_CheckExact(entry) ? leading_name(entry) : nullptr);
}

// entry["name"] == name when it is decided without running any Python code: 1 or 0 for an exact
// dict whose leading key is the interned "name" holding an exact str, against an exact str; -1
// when the general test must decide, to which `leading` is then handed.
inline int quick_name_test(PyObject* entry, PyObject* name, PyObject*& leading) noexcept {
    leading = PyDict_CheckExact(entry) ? leading_name(entry) : nullptr;
    if (!leading || !PyUnicode_CheckExact(leading) || !PyUnicode_CheckExact(name)) return -1;
    return same_text(leading, name);
}

// The first entry of the list whose name equals `name`, or an empty Ref.
inline Ref first_entry_named(PyObject* packages, PyObject* name) {
    if (PyList_CheckExact(packages)) {
        // By index with the size read again at each step, as the list's iterator goes. An entry
        // needs a reference of its own only while the general test, which may run Python code
        // that changes the list, decides it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages); i++) {
            PyObject* entry = PyList_GET_ITEM(packages, i);
            PyObject* leading;
            int quick = quick_name_test(entry, name, leading);
            if (quick == 1) return Ref::borrow(entry);
            if (quick == 0) continue;
            Ref held = Ref::borrow(entry);
            if (entry_has_name(entry, name, leading)) return held;
        }
        return Ref();
    }
    ItemWalk walk(packages);
    while (Ref entry = walk.next())
        if (entry_has_name(entry.get(), name)) return entry;
    return Ref();
}
}  // namespace handlers
