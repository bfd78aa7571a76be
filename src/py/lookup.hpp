// Reads of a module's globals and of their attributes, and `from X import name`, as the interpreter
// makes them. Attribute reads and imports are remembered where they are declared: one cache per read,
// as the interpreter has an inline cache per bytecode, so that no two reads evict each other.
//
// What a read found is used again only while the read would find the same, found where the read
// found it: no watched dict changed (the module dict, sys.modules, a dict the value was in; the dict
// watcher counts the changes), the owner is of the same type with the same version tag, and keeps
// its attributes where it did (its inline values, its dict). A place is known by the name it holds,
// never by the value: another name can hold the same object. Nothing is written into what is read.
// docs/mechanisms.md lists each mechanism with its guard, its tests and what it buys.
//
// The caches are off, and every read the ordinary one, when the module does not want them, when no
// dict watcher is free, or when the start-up check of the layouts fails (internals.hpp).
#pragma once

#include "internals.hpp"
#include "ops.hpp"
#include "runtime.hpp"

#include <cstdint>

namespace py {

namespace lookup {

// At module exec: the module dict whose names are read (held from then on), and whether caches
// are wanted. 0, or -1 with an error set.
int start(PyObject* module_dict, bool wanted) noexcept;
// Turns every cache off for good (at interpreter exit, before the watcher is given back).
void stop() noexcept;
Mode mode() noexcept;
// "on", or "off: " and why.
const char* mode_name(Mode mode) noexcept;
PyObject* module_dict() noexcept;

}  // namespace lookup

// A module global, read as the interpreter reads one at each use. Not remembered: the handlers'
// attribute reads need their owner only when what they remember is stale, and the few globals read
// otherwise (the workers) cost a dict lookup, less than 2% of any case of the benchmark.
class GlobalRead {
public:
    constexpr explicit GlobalRead(const Str& name) noexcept : name_(&name) {}
    GlobalRead(const GlobalRead&) = delete;

    Ref get(Where at = Where::current()) {
        bool in_module;
        return get(in_module, at);
    }
    // Also says whether the value came from the module dict (not from the builtins).
    Ref get(bool& in_module, Where at = Where::current());
    PyObject* name() const noexcept { return name_->get(); }

private:
    const Str* name_;
};

// `from <module> import <name>` of a module that sys.modules holds (an empty Ref where it holds
// none, or None: the caller imports it then), as the interpreter's import reads it. What was found
// in the module's dict is used again while no watched dict changed, sys.modules and that dict among
// them, and the module is still an exact module: it is then the one sys.modules held, initialised as
// it was then, reads its attributes from its dict (a __class__ assigned since may read them its own
// way), and its dict holds the same value.
class ImportRead {
public:
    constexpr ImportRead(const Str& module, const Str& name) noexcept : module_(&module), name_(&name) {}
    ImportRead(const ImportRead&) = delete;

    Ref get(Where at = Where::current()) {
        if (at_ == runtime.changes && Py_IS_TYPE(found_in_, &PyModule_Type)) return Ref::borrow(value_);
        return read(at);
    }

private:
    Ref read(Where at);
    const Str* module_;
    const Str* name_;
    PyObject* found_in_ = nullptr;  // borrowed: sys.modules holds it while nothing changes
    PyObject* value_ = nullptr;     // borrowed: the module's dict holds it while nothing changes
    std::uint64_t at_ = 0;
};

class AttrRead {
public:
    AttrRead(const Str& owner, const Str& attr) noexcept : owner_(owner), attr_(&attr), next_(first_) { first_ = this; }
    AttrRead(const AttrRead&) = delete;

    // Every AttrRead, in no particular order.
    static const AttrRead* first() noexcept { return first_; }
    const AttrRead* next() const noexcept { return next_; }

    PyObject* owner_name() const noexcept { return owner_.name(); }
    PyObject* attr_name() const noexcept { return attr_->get(); }

    // <owner>.<attr>, with the owner looked up now.
    Ref get(Where at = Where::current()) {
        if (fresh()) {
            if (PyObject* v = *e_.place) return Ref::borrow(v);
        }
        return read(at);
    }
    // <owner>.<attr> for a call made later, read as a method call reads it: a function of the owner's
    // type comes with the owner, and no bound method is made.
    Method method(Where at = Where::current()) {
        if (fresh()) {
            if (PyObject* v = *e_.place) return {Ref::borrow(v), Ref()};
            if (e_.kind == Kind::type_method) return {Ref::borrow(e_.value), Ref::borrow(e_.owner)};
        }
        return {read(at), Ref()};
    }
    // <owner>.<attr>(a, ...), as a method call; args[0] is left free for the owner.
    Ref call(Handle a, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a};
        return call_with(args, 1, at);
    }
    Ref call(Handle a, Handle b, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a, b};
        return call_with(args, 2, at);
    }
    Ref call(Handle a, Handle b, Handle c, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a, b, c};
        return call_with(args, 3, at);
    }

    // What is used when the owner holds no value of its own in `place` (Entry): instance_dict, the
    // value the instance dict held (in `value`, which `place` then names); type_method, the type's
    // function, called with the owner first; inline_slot, nothing (the read is made again);
    // ordinary, nothing remembered but that the read is to be made the ordinary way.
    enum class Kind : unsigned char { instance_dict, type_method, inline_slot, ordinary };
    // For tests: how the next read would be made from what is remembered ("instance_dict",
    // "type_method", "inline_slot", "ordinary"; "inline_slot" whenever the owner's own value is
    // used), or null when nothing current is.
    const char* remembered() const noexcept;

private:
    // What a read found, and where. All borrowed: while the change count holds, the module dict
    // holds the owner, the owner its type and dict, and they the value.
    struct Entry {
        std::uint64_t at = 0;
        PyObject* owner = nullptr;
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        Kind kind = Kind::ordinary;
        PyObject* const* dictptr = nullptr;  // where the owner keeps its instance dict, and that dict
        PyObject* dict = nullptr;
        const std::uint8_t* valid = nullptr;  // nonzero while the owner's values are where `place` is
        // Where the owner keeps its own value of the name: the slot of its inline values that the
        // name's index in its class's keys gives (a value there is the result, even while it is a
        // different object from the one first found), or `value` for a value found in the instance
        // dict, or nowhere (always null).
        PyObject* const* place = nullptr;
        PyObject* value = nullptr;  // found in the instance dict, or the type's function
        // The values are inline and the class's keys do not have the name: the key slot a name new
        // to them would take. While it is empty the owner cannot have a value of its own.
        PyObject* const* empty_key = nullptr;
    };

    // The remembered read is still what the read would find. The change count first: only while it
    // holds is the owner alive.
    bool fresh() const noexcept {
        const Entry& e = e_;
        return e.at == runtime.changes && Py_TYPE(e.owner) == e.type && internals::version_tag(e.type) == e.tag &&
               *e.dictptr == e.dict && *e.valid && !*e.empty_key;
    }
    Ref read(Where at);
    Ref call_with(PyObject** args, std::size_t nargs, Where at);
    [[gnu::noinline]] Ref call_read(Ref owner, PyObject** args, std::size_t nargs, Where at);
    // Worked out into `out`, then remembered by resolve() only if nothing changed meanwhile. Working
    // it out runs no Python code (a dict is looked in only when its keys are all strs), so the read
    // runs what Python's read runs, once. True when `out` says where the result is; false when the
    // read is to be made the ordinary way (remembered as such where `out.owner` is set).
    bool resolve(Handle owner, bool in_module, Entry& out);
    bool resolve_once(Handle owner, bool in_module, Entry& out);

    GlobalRead owner_;
    const Str* attr_;
    Entry e_;
    AttrRead* next_;
    static inline AttrRead* first_ = nullptr;
};

}  // namespace py
