#include "lookup.hpp"

namespace py {

namespace lookup {

namespace {

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++runtime.changes;
    return 0;
}

}  // namespace

int start(PyObject* module_dict, bool wanted) noexcept {
    // Held: a module whose initialisation failed after this may be gone while what it made lives on.
    // A later start (the next import) reads through its own module's dict from then on.
    Py_XSETREF(runtime.module_dict, Py_NewRef(module_dict));
    ++runtime.changes;
    if (!wanted) {
        runtime.mode = Mode::off_by_switch;
        return 0;
    }
    if (!internals::check()) {
        runtime.mode = Mode::off_layout;
        return 0;
    }
    if (runtime.watcher < 0) runtime.watcher = PyDict_AddWatcher(on_dict_change);
    if (runtime.watcher < 0 || PyDict_Watch(runtime.watcher, module_dict) < 0) {
        PyErr_Clear();  // no watcher to spare
        runtime.mode = Mode::off_no_watcher;
        return 0;
    }
    runtime.mode = Mode::on;
    return 0;
}

void stop() noexcept {
    if (runtime.mode != Mode::on) return;
    runtime.mode = Mode::off_by_switch;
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
inline bool on() noexcept { return runtime.mode == Mode::on; }
// An instance dict that a remembered read relies on is watched like the module dict.
inline bool watch(PyObject* dict) noexcept {
    if (PyDict_Watch(runtime.watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
}  // namespace

}  // namespace lookup

Ref GlobalRead::read(Where at) {
    PyObject* v;
    if (check_int(PyDict_GetItemRef(runtime.module_dict, name(), &v), at)) {
        if (lookup::on()) {
            value_ = v;
            at_ = runtime.changes;
        }
        return Ref::steal(v);
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && check_int(PyDict_GetItemRef(builtins, name(), &v), at)) return Ref::steal(v);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name());
    raise(at);
}

Ref ImportRead::read(Where at) {
    // sys.modules watched first, so that any change to it from here on counts
    const bool remember = lookup::on() && lookup::watch(PyImport_GetModuleDict());
    const std::uint64_t before = runtime.changes;
    Ref module = Ref::steal(PyImport_GetModule(module_->get()));  // waits for an import under way
    if (!module && PyErr_Occurred()) raise(at);
    if (!module || module.get() == Py_None) return Ref();
    Ref value = import_from(module, name_->get(), at);
    if (!remember || !PyModule_CheckExact(module.get())) return value;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!lookup::watch(dict)) return value;
    PyObject* held = nullptr;
    if (PyDict_GetItemRef(dict, name_->get(), &held) < 0) PyErr_Clear();
    Py_XDECREF(held);  // compared by address only
    if (held == value.get() && runtime.changes == before) {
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
// the same place. `read` is the result of the ordinary read when the caller has made it: an inline
// value is recognised by being the one slot that holds it. Anything else (a descriptor that
// computes its result, a type that reads attributes its own way) is left to the ordinary read.
// yes: `out` says where; after_read: the ordinary read's result is needed to tell; no: the read is
// to be made the ordinary way. Only `out.owner` set means there is something to remember.
AttrRead::Found AttrRead::resolve_once(PyObject* owner, PyObject* read, Entry& out) {
    out.owner = nullptr;
    if (!lookup::on() || owner_.current() != owner) return Found::no;  // the owner from the module dict only
    PyTypeObject* type = Py_TYPE(owner);
    if (!internals::assign_version_tag(type)) return Found::no;
    PyObject* attr = attr_->get();
    // Taken before any lookup, in case one runs code (a key's __eq__) that changes something.
    out = Entry();
    out.at = runtime.changes;
    out.owner = owner;
    out.type = type;
    out.tag = internals::version_tag(type);
    out.dictptr = &no_object;
    out.valid = &yes;
    out.place = &no_object;
    // An exact module reads the generic way first (its dict is the instance dict) and falls back to
    // its own __getattr__: only what its dict holds is remembered.
    const bool module = PyModule_CheckExact(owner);
    if (type->tp_getattro != PyObject_GenericGetAttr && !module) return Found::no;
    PyObject* descr = internals::type_lookup(type, attr);
    if (descr && Py_TYPE(descr)->tp_descr_get && Py_TYPE(descr)->tp_descr_set) return Found::no;
    const bool is_method = descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                           Py_TYPE(descr)->tp_descr_get;

    if (internals::keeps_values_inline(type) && !*internals::managed_dict_place(owner) && is_method) {
        // A function of the type, values inline, no dict. The instance's own values cannot hold the
        // name while its class's shared keys do not have it: a name new to them would take the
        // empty key slot after their last one, which is watched as the value's place is.
        internals::InlineValues* v = internals::inline_values(owner, type);
        internals::DictKeys* keys = internals::shared_keys(type);
        if (!v->valid || !keys || internals::may_hold(keys, attr)) return Found::no;
        out.kind = Kind::type_method;
        out.value = descr;
        out.dictptr = internals::managed_dict_place(owner);
        out.valid = &v->valid;
        if (keys->usable > 0) out.also_places[out.also++] = &internals::str_entries(keys)[keys->nentries].key;
        return Found::yes;
    }
    if (internals::keeps_values_inline(type) && !*internals::managed_dict_place(owner)) {
        // Values inline, no dict, nothing of that name on the type: whether the attribute is among
        // the values is told only by the ordinary read's result.
        if (!read) return Found::after_read;
        internals::InlineValues* v = internals::inline_values(owner, type);
        if (!v->valid) return Found::no;
        // Every slot that holds it: which of them is the attribute's is not known.
        PyObject* const* place = nullptr;
        for (Py_ssize_t i = 0; i < v->capacity; i++) {
            if (v->values[i] != read) continue;
            if (!place) {
                place = &v->values[i];
            } else {
                if (out.also == Entry::max_also) return Found::no;
                out.also_places[out.also++] = &v->values[i];
            }
        }
        if (!place) return Found::no;
        out.kind = Kind::inline_slot;
        out.place = place;
        out.dictptr = internals::managed_dict_place(owner);
        out.valid = &v->valid;
        return Found::yes;
    }
    PyObject* found = nullptr;
    PyObject** dictptr = internals::dict_place(owner);  // makes no dict: there is one, or no inline values
    if (dictptr) {
        PyObject* dict = *dictptr;
        if (dict) {
            if (!PyDict_Check(dict) || !lookup::watch(dict) || PyDict_GetItemRef(dict, attr, &found) < 0) {
                PyErr_Clear();
                out.owner = nullptr;  // nothing known
                return Found::no;
            }
            Py_XDECREF(found);  // the dict holds it while it is unchanged
        }
        out.dictptr = dictptr;
        out.dict = dict;
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        out.owner = nullptr;
        return Found::no;
    }
    if (found) {
        out.kind = Kind::instance_dict;
        out.value = found;
    } else if (module) {
        return Found::no;
    } else if (is_method) {
        out.kind = Kind::type_method;
        out.value = descr;
    } else if (descr && !Py_TYPE(descr)->tp_descr_get) {
        out.kind = Kind::type_value;
        out.value = descr;
    } else {
        return Found::no;
    }
    return Found::yes;
}

AttrRead::Found AttrRead::resolve(PyObject* owner, PyObject* read, Entry& out) {
    Found f = resolve_once(owner, read, out);
    if (f == Found::after_read || !out.owner) return f;
    if (out.at != runtime.changes || out.tag != internals::version_tag(out.type)) return f == Found::yes ? Found::no : f;
    if (f == Found::no) {  // remembered as such: only the type and the count of changes are checked
        out.kind = Kind::ordinary;
        out.dictptr = &no_object;
        out.dict = nullptr;
        out.valid = &yes;
        out.place = &no_object;
        out.also = 0;
    }
    e_ = out;
    // a value kept here is read from here
    if (e_.kind == Kind::instance_dict || e_.kind == Kind::type_value) e_.place = &e_.value;
    return f;
}

const char* AttrRead::remembered() const noexcept {
    if (!fresh()) return nullptr;
    switch (e_.kind) {
    case Kind::instance_dict: return "instance_dict";
    case Kind::type_value: return "type_value";
    case Kind::type_method: return "type_method";
    case Kind::inline_slot: return "inline_slot";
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
    Ref owner = owner_.get(at);
    if (!lookup::on()) return getattr(owner.get(), attr_->get(), at);
    Entry r;
    Found f = resolve(owner.get(), nullptr, r);
    if (f == Found::yes && r.kind != Kind::type_method && r.kind != Kind::inline_slot) return Ref::borrow(r.value);
    Ref value = getattr(owner.get(), attr_->get(), at);
    if (f == Found::after_read) resolve(owner.get(), value.get(), r);
    return value;
}

Ref AttrRead::call_with(PyObject** args, std::size_t nargs, Where at) {
    PyObject* name = attr_->get();
    Ref owner, f;
    Kind kind = Kind::ordinary;
    Found how = Found::no;
    if (fresh()) {
        kind = e_.kind;
        if (PyObject* v = *e_.place) {
            f = Ref::borrow(v);  // held through the call, which may change what holds it
        } else if (kind == Kind::type_method) {
            f = Ref::borrow(e_.value);
            owner = Ref::borrow(e_.owner);
        } else if (kind == Kind::ordinary) {
            owner = Ref::borrow(e_.owner);
        } else {
            how = Found::after_read;  // no value in the place: the ordinary read tells what then
        }
    } else {
        owner = owner_.get(at);
        if (lookup::on()) {
            Entry r;
            how = resolve(owner.get(), nullptr, r);
            if (how == Found::yes) {
                kind = r.kind;
                f = Ref::borrow(r.value);
            }
        }
    }
    if (how == Found::after_read) {
        if (!owner) owner = owner_.get(at);
        // Nothing of that name on the type: the call is to the instance's own attribute, which the
        // ordinary read finds, and which may be remembered for the next call.
        f = getattr(owner.get(), name, at);
        Entry r;
        resolve(owner.get(), f.get(), r);
        kind = Kind::instance_dict;
    }
    if (!f) {
        args[0] = owner.get();
        return check(PyObject_VectorcallMethod(name, args, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), at);
    }
    if (kind == Kind::type_method) {
        args[0] = owner.get();
        return check(PyObject_Vectorcall(f.get(), args, nargs + 1, nullptr), at);
    }
    return check(PyObject_Vectorcall(f.get(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), at);
}

}  // namespace py
