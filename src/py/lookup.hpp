// Reads of a module's globals and of their attributes, each remembered where it is declared: one
// cache per read, as the interpreter has an inline cache per bytecode, so that no two reads evict
// each other.
//
// A global is read as the interpreter reads one (the module dict, then the builtins, else
// NameError); an attribute as PyObject_GetAttr reads it, a method call as PyObject_VectorcallMethod
// makes it. What a read found is used again only while the read would find the same: no watched
// dict changed (the module dict, an instance dict the value was in; the dict watcher counts the
// changes), the object is the same, of the same type with the same version tag, and keeps its
// attributes where it did (its inline values, its dict). Nothing is written into what is read.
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

class GlobalRead {
public:
    constexpr explicit GlobalRead(const Str& name) noexcept : name_(&name) {}
    GlobalRead(const GlobalRead&) = delete;

    Ref get(Where at = Where::current()) {
        if (at_ == runtime.changes) return Ref::borrow(value_);
        return read(at);
    }
    PyObject* name() const noexcept { return name_->get(); }
    // The value as remembered from the module dict while that is current, else null.
    PyObject* current() const noexcept { return at_ == runtime.changes ? value_ : nullptr; }

private:
    Ref read(Where at);
    const Str* name_;
    PyObject* value_ = nullptr;  // borrowed: the module dict holds it while nothing changes
    std::uint64_t at_ = 0;
};

// `from <module> import <name>` of a module that sys.modules holds (an empty Ref where it holds
// none, or None: the caller imports it then), as the interpreter's import reads it. What was found
// in the module's dict is used again while no watched dict changed, sys.modules and that dict among
// them: the module is then still the one sys.modules held, initialised as it was then, and its dict
// holds the same value.
class ImportRead {
public:
    constexpr ImportRead(const Str& module, const Str& name) noexcept : module_(&module), name_(&name) {}
    ImportRead(const ImportRead&) = delete;

    Ref get(Where at = Where::current()) {
        if (at_ == runtime.changes) return Ref::borrow(value_);
        return read(at);
    }

private:
    Ref read(Where at);
    const Str* module_;
    const Str* name_;
    PyObject* value_ = nullptr;  // borrowed: the module's dict holds it while nothing changes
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
        if (fresh())
            if (PyObject* v = *e_.place) return Ref::borrow(v);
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
    Ref call(PyObject* a, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a};
        return call_with(args, 1, at);
    }
    Ref call(PyObject* a, PyObject* b, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a, b};
        return call_with(args, 2, at);
    }
    Ref call(PyObject* a, PyObject* b, PyObject* c, Where at = Where::current()) {
        PyObject* args[] = {nullptr, a, b, c};
        return call_with(args, 3, at);
    }

    enum class Kind : unsigned char { instance_dict, type_value, type_method, inline_slot, ordinary };
    // For tests: how the next read would be made from what is remembered ("instance_dict",
    // "type_value", "type_method", "inline_slot", "ordinary"), or null when nothing current is.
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
        const std::uint8_t* valid = nullptr;  // nonzero while `place` is where the value is
        PyObject* const* place = nullptr;     // the value, or null where there is none to use as it is
        PyObject* value = nullptr;            // a value kept here, or the type's function
        // inline_slot: the other slots that held the same object; the attribute is in one of them
        // all, so while they all hold one object, that object is its value
        // type_method on an instance whose values are inline: the empty key slot after its class's
        // shared keys, which stays empty while the instance cannot have the name itself
        static constexpr int max_also = 3;
        int also = 0;
        PyObject* const* also_places[max_also] = {};
    };

    // The remembered read is still what the read would find. The change count first: only while it
    // holds is the owner alive.
    bool fresh() const noexcept {
        const Entry& e = e_;
        return e.at == runtime.changes && Py_TYPE(e.owner) == e.type && internals::version_tag(e.type) == e.tag &&
               *e.dictptr == e.dict && *e.valid && (e.also == 0 || same_in_all());
    }
    bool same_in_all() const noexcept {
        for (int k = 0; k < e_.also; k++)
            if (*e_.also_places[k] != *e_.place) return false;
        return true;
    }
    Ref read(Where at);
    Ref call_with(PyObject** args, std::size_t nargs, Where at);
    enum class Found { yes, after_read, no };
    // Worked out into `out`, then remembered by resolve() only if nothing changed meanwhile: the
    // lookups may run Python code, which may use this very read.
    Found resolve(PyObject* owner, PyObject* read, Entry& out);
    Found resolve_once(PyObject* owner, PyObject* read, Entry& out);

    GlobalRead owner_;
    const Str* attr_;
    Entry e_;
    AttrRead* next_;
    static inline AttrRead* first_ = nullptr;
};

}  // namespace py
