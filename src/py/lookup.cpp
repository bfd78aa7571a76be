#include "lookup.hpp"

namespace py {

namespace lookup {

namespace {

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++runtime.changes;
    return 0;
}

}  // namespace

namespace {
Mode decide(PyObject* module_dict, bool wanted) noexcept {
    if (!wanted) return Mode::off_by_switch;
    if (!internals::check()) return Mode::off_layout;
    if (runtime.watcher < 0) runtime.watcher = PyDict_AddWatcher(on_dict_change);
    if (runtime.watcher < 0 || PyDict_Watch(runtime.watcher, module_dict) < 0) {
        PyErr_Clear();  // no watcher to spare
        return Mode::off_no_watcher;
    }
    return Mode::on;
}
}  // namespace

int start(PyObject* module_dict, bool wanted) noexcept {
    // Held: a module whose initialisation failed after this may be gone while what it made lives on.
    // A later start (the next import) reads through its own module's dict from then on.
    Py_XSETREF(runtime.module_dict, Py_NewRef(module_dict));
    ++runtime.changes;
    runtime.mode = decide(module_dict, wanted);
    const unsigned usable = runtime.mode == Mode::on ? fast::all : fast::all & ~fast::lookups;
    runtime.fast = usable & ~runtime.without;
    return 0;
}

void stop() noexcept {
    if (runtime.mode != Mode::on) return;
    runtime.mode = Mode::off_by_switch;
    runtime.fast &= ~fast::lookups;
    ++runtime.changes;  // nothing remembered is current any more, and nothing more is remembered
    if (PyDict_ClearWatcher(runtime.watcher) < 0) PyErr_Clear();
    runtime.watcher = -1;
}

Mode mode() noexcept { return runtime.mode; }

const char* mode_name(Mode mode) noexcept {
    switch (mode) {
    case Mode::on: return "on";
    case Mode::off_by_switch: return "off: not wanted";
    case Mode::off_layout: return "off: the start-up check of the interpreter's object layout failed";
    case Mode::off_no_watcher: return "off: no dict watcher was free";
    case Mode::not_started: break;
    }
    return "off: not started";
}
PyObject* module_dict() noexcept { return runtime.module_dict; }

namespace {
inline bool uses(unsigned mechanism) noexcept { return runtime.fast & mechanism; }
// An instance dict that a remembered read relies on is watched like the module dict.
inline bool watch(PyObject* dict) noexcept {
    if (PyDict_Watch(runtime.watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
}  // namespace

}  // namespace lookup

Ref GlobalRead::get(bool& in_module, Where at) {
    PyObject* v;
    in_module = check_int(PyDict_GetItemRef(runtime.module_dict, name(), &v), at);
    if (in_module) return Ref::steal(v);
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && check_int(PyDict_GetItemRef(builtins, name(), &v), at)) return Ref::steal(v);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name());
    raise(at);
}

Ref ImportRead::read(Where at) {
    // sys.modules watched first, so that any change to it from here on counts
    const bool remember = lookup::uses(fast::imports) && lookup::watch(PyImport_GetModuleDict());
    const std::uint64_t before = runtime.changes;
    Ref module = Ref::steal(PyImport_GetModule(module_->get()));  // waits for an import under way
    if (!module && PyErr_Occurred()) raise(at);
    if (!module || module.get() == Py_None) return Ref();
    Ref value = import_from(module, name_->get(), at);
    if (!remember || !PyModule_CheckExact(module.get())) return value;
    // only where no lookup can run Python code, which Python's import would then run each time
    PyObject* dict = PyModule_GetDict(module.get());
    if (!internals::str_keys_only(PyImport_GetModuleDict()) || !internals::str_keys_only(dict)) return value;
    if (!lookup::watch(dict)) return value;
    PyObject* held = nullptr;
    if (PyDict_GetItemRef(dict, name_->get(), &held) < 0) PyErr_Clear();
    Py_XDECREF(held);  // compared by address only
    if (held == value.get() && runtime.changes == before && PyModule_CheckExact(module.get())) {
        found_in_ = module.get();
        value_ = held;
        at_ = before;
    }
    return value;
}

namespace {
const std::uint8_t yes = 1;
PyObject* const no_object = nullptr;
}  // namespace

// Where a read of the attribute on `owner` finds its result, worked out as the generic attribute
// read (and the method-call form of it) works it out, for the outcomes that can be found again in
// the same place: the owner's own value (its inline slot for the name, or its dict's entry), else
// the function its type holds under the name. A place is known by the name it holds, never by the
// value it holds: another name can hold the same object.
// Anything else (a data descriptor, a descriptor that computes its result, a type that reads
// attributes its own way) is left to the ordinary read. True: `out` says where; false: the read
// is to be made the ordinary way. Only `out.owner` set means there is something to remember.
bool AttrRead::resolve_once(Handle owner, bool in_module, Entry& out) {
    out.owner = nullptr;
    if (!lookup::uses(fast::attrs) || !in_module) return false;  // the owner from the module dict only
    PyTypeObject* type = Py_TYPE(owner);
    if (!internals::assign_version_tag(type)) return false;
    PyObject* attr = attr_->get();
    // Taken before any lookup, and compared again by resolve(): a belt, since no lookup here runs
    // Python code that could change something.
    out = Entry();
    out.at = runtime.changes;
    out.owner = owner;
    out.type = type;
    out.tag = internals::version_tag(type);
    out.dictptr = &no_object;
    out.valid = &yes;
    out.place = &no_object;
    out.empty_key = &no_object;
    // An exact module reads the generic way first (its dict is the instance dict) and falls back to
    // its own __getattr__: only what its dict holds is remembered.
    const bool module = PyModule_CheckExact(owner);
    if (type->tp_getattro != PyObject_GenericGetAttr && !module) return false;
    PyObject* descr = internals::type_lookup(type, attr);
    // What the type holds under the name, as the generic read tells descriptors apart.
    enum class On { nothing, data_descriptor, function, other };
    On how = On::nothing;
    if (descr) {
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        if (get && Py_TYPE(descr)->tp_descr_set) how = On::data_descriptor;
        else if (get && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) how = On::function;
        else how = On::other;  // a value, or a descriptor that computes its result
    }
    if (how == On::data_descriptor) return false;  // the type's descriptor decides, every time
    // What the type gives when the owner has no value of its own: its function, or nothing to
    // remember (read again once the owner's own value is gone). A value of the type's is read the
    // ordinary way: no case of the benchmark's main table is the faster for remembering one.
    auto from_type = [&]() {
        out.kind = how == On::function ? Kind::type_method : Kind::inline_slot;
        out.value = how == On::function ? descr : nullptr;
    };

    if (internals::keeps_values_inline(type) && !*internals::managed_dict_place(owner)) {
        // Values inline, no dict: the name's index in its class's shared keys is its slot. A name
        // new to them would take the empty key slot after their last one, which is watched; where
        // none is left, a new name makes the owner a dict, which is watched too.
        internals::InlineValues* v = internals::inline_values(owner, type);
        internals::DictKeys* keys = internals::shared_keys(type);
        if (!v->valid || !keys) return false;
        const Py_ssize_t ix = internals::key_index(keys, attr);
        if (ix == internals::key_unknown || ix >= v->capacity) return false;
        out.dictptr = internals::managed_dict_place(owner);
        out.valid = &v->valid;
        if (ix >= 0) {
            out.place = &v->values[ix];
        } else if (keys->usable > 0) {
            out.empty_key = &internals::str_entries(keys)[keys->nentries].key;
        }
        from_type();
        if (*out.place) return lookup::uses(fast::attrs_inline);
        // with neither a value of its own nor one from the type, the read is the ordinary one
        return out.kind == Kind::type_method && lookup::uses(fast::attrs_function);
    }
    PyObject* found = nullptr;
    PyObject** dictptr = internals::dict_place(owner);  // makes no dict: there is one, or no inline values
    if (dictptr) {
        PyObject* dict = *dictptr;
        if (dict) {
            // a key that is no str could run Python code in the lookup, which the read then runs
            // each time: it is left to the ordinary read
            if (!PyDict_Check(dict) || !internals::str_keys_only(dict)) return false;
            if (!lookup::watch(dict) || PyDict_GetItemRef(dict, attr, &found) < 0) {
                PyErr_Clear();
                out.owner = nullptr;  // nothing known
                return false;
            }
            Py_XDECREF(found);  // the dict holds it while it is unchanged
        }
        out.dictptr = dictptr;
        out.dict = dict;
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        out.owner = nullptr;
        return false;
    }
    if (found) {
        out.kind = Kind::instance_dict;
        out.value = found;
        return lookup::uses(fast::attrs_dict);
    }
    if (module) return false;
    from_type();
    return out.kind == Kind::type_method && lookup::uses(fast::attrs_function);
}

bool AttrRead::resolve(Handle owner, bool in_module, Entry& out) {
    bool found = resolve_once(owner, in_module, out);
    if (!out.owner) return found;
    if (out.at != runtime.changes || out.tag != internals::version_tag(out.type)) return false;
    if (!found) {  // remembered as such: only the type and the count of changes are checked
        out.kind = Kind::ordinary;
        out.dictptr = &no_object;
        out.dict = nullptr;
        out.valid = &yes;
        out.place = &no_object;
        out.empty_key = &no_object;
    }
    // a value kept here is read from here
    if (out.kind == Kind::instance_dict) out.place = &out.value;
    e_ = out;
    if (e_.kind == Kind::instance_dict) e_.place = &e_.value;
    return found;
}

const char* AttrRead::remembered() const noexcept {
    if (!fresh()) return nullptr;
    if (*e_.place && e_.kind != Kind::instance_dict) return "inline_slot";
    switch (e_.kind) {
    case Kind::instance_dict: return "instance_dict";
    case Kind::type_method: return "type_method";
    case Kind::inline_slot: return nullptr;  // the owner's value is gone: nothing current
    case Kind::ordinary: break;
    }
    return "ordinary";
}

Ref AttrRead::read(Where at) {
    if (fresh()) {
        if (e_.kind == Kind::type_method)
            return check(Py_TYPE(e_.value)->tp_descr_get(e_.value, e_.owner, reinterpret_cast<PyObject*>(e_.type)), at);
        if (e_.kind == Kind::ordinary) return getattr(e_.owner, attr_->get(), at);
    }
    bool in_module;
    Ref owner = owner_.get(in_module, at);
    if (!lookup::uses(fast::attrs)) return getattr(owner.get(), attr_->get(), at);
    Entry r;
    if (resolve(owner.get(), in_module, r) && r.kind != Kind::type_method) {
        if (PyObject* v = *r.place) return Ref::borrow(v);
    }
    return getattr(owner.get(), attr_->get(), at);
}

namespace {
// f(args...), args[0] left free.
inline Ref call_free(Handle f, PyObject** args, std::size_t nargs, Where at) {
    Ref held = Ref::borrow(f);  // through the call, which may change what holds it
    return check(PyObject_Vectorcall(f, args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), at);
}
// f(owner, args...), in args[0].
inline Ref call_bound(Handle f, Handle owner, PyObject** args, std::size_t nargs, Where at) {
    Ref held = Ref::borrow(f), self = Ref::borrow(owner);
    args[0] = owner;
    return check(PyObject_Vectorcall(f, args, nargs + 1, nullptr), at);
}
}  // namespace

Ref AttrRead::call_with(PyObject** args, std::size_t nargs, Where at) {
    if (fresh()) {
        const Entry& e = e_;
        if (PyObject* v = *e.place) return call_free(v, args, nargs, at);
        if (e.kind == Kind::type_method) return call_bound(e.value, e.owner, args, nargs, at);
        return call_read(Ref::borrow(e.owner), args, nargs, at);
    }
    return call_read(Ref(), args, nargs, at);
}

// The call made without what is remembered: the owner read, the read worked out (and remembered
// for the next call where it can be), then the call made as it says, or as a method call.
Ref AttrRead::call_read(Ref owner, PyObject** args, std::size_t nargs, Where at) {
    if (!owner) {
        bool in_module;
        owner = owner_.get(in_module, at);
        Entry r;
        if (resolve(owner.get(), in_module, r)) {
            if (PyObject* v = *r.place) return call_free(v, args, nargs, at);
            if (r.kind == Kind::type_method) return call_bound(r.value, owner.get(), args, nargs, at);
        }
    }
    args[0] = owner.get();
    return check(PyObject_VectorcallMethod(attr_->get(), args, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), at);
}

}  // namespace py
