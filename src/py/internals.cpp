/*
 * Gets hold of interpreter and asyncio pieces through private attributes, and tests the assumed
 * object layout by experiment. The lookups fetch an attribute, check the exact descriptor type and
 * copy out its C pointer; find_c_task and find_c_future build on getset_getter and fill their
 * result whole or not at all. Separately, check() runs probe(), which changes a throwaway class,
 * instance and dict through the C API and compares what the raw reads then see. The probe's steps
 * are ordered: later ones rely on what earlier ones confirmed.
 */
#include "internals.hpp"

#include "ops.hpp"

namespace py::internals {

namespace {
const Str warnings("warnings"), warn_unawaited("_warn_unawaited_coroutine");
}  // namespace

Ref unawaited_warning() noexcept {
    // not imported once the interpreter is shutting down
    PyObject* module = Py_IsFinalizing() ? PyImport_GetModule(warnings) : PyImport_Import(warnings);
    PyObject* warn = nullptr;
    if (module) {
        // A missing function gives null with no error; a lookup that raises is cleared, so both
        // end as a null Ref.
        if (PyObject_GetOptionalAttr(module, warn_unawaited, &warn) < 0) PyErr_Clear();
        Py_DECREF(module);
    } else if (Py_IsFinalizing() || PyErr_ExceptionMatches(PyExc_ImportError)) {
        // PyImport_GetModule can return null without an error, so finalizing is tested before the
        // exception is matched. Any error other than ImportError, such as a KeyboardInterrupt
        // during the import, stays set for the caller.
        PyErr_Clear();
    }
    return Ref::steal(warn);
}

getter getset_getter(PyObject* type, const char* name) noexcept {
    // Read on the type itself, a getset descriptor returns itself instead of running its getter.
    PyObject* descr = PyObject_GetAttrString(type, name);
    getter get = descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)
                     ? reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get
                     : nullptr;
    Py_XDECREF(descr);
    // Clears whatever error is set, even one from before the call, so callers must have none
    // pending that they still need.
    PyErr_Clear();
    return get;
}

int find_c_task(CTask& out) noexcept {
    PyObject* found = PyImport_ImportModuleAttrString("_asyncio", "Task");
    if (!found) return -1;
    Ref type = Ref::steal(found);
    if (!PyType_Check(found)) return 0;
    // Filled locally, so that `out` stays untouched unless all four getters are found.
    CTask t;
    t.loop = getset_getter(found, "_loop");
    t.coro = getset_getter(found, "_coro");
    t.fut_waiter = getset_getter(found, "_fut_waiter");
    t.state = getset_getter(found, "_state");
    if (!t.loop || !t.coro || !t.fut_waiter || !t.state) return 0;
    // The reference passes from the Ref to the struct; on the earlier returns the Ref drops it.
    t.type = reinterpret_cast<PyTypeObject*>(type.release());
    out = t;
    return 1;
}

int find_c_future(CFuture& out) noexcept {
    PyObject* found = PyImport_ImportModuleAttrString("_asyncio", "Future");
    if (!found) return -1;
    Ref type = Ref::steal(found);
    if (!PyType_Check(found)) return 0;
    CFuture f;
    f.state = getset_getter(found, "_state");
    PyObject* descr = PyObject_GetAttrString(found, "result");
    if (descr && Py_IS_TYPE(descr, &PyMethodDescr_Type)) {
        PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
        // The flags must be exactly METH_NOARGS: with others the function may have another
        // signature and could not be called as (self, NULL).
        if (def->ml_flags == METH_NOARGS) f.result = def->ml_meth;
    }
    Py_XDECREF(descr);
    PyErr_Clear();
    if (!f.state || !f.result) return 0;
    f.type = reinterpret_cast<PyTypeObject*>(type.release());
    out = f;
    return 1;
}

// Identity is tried over the whole table before any text is compared. With a str subclass at 0 and
// "b" at 1, the same "b" object gives 1, but an equal copy gives key_unknown, as the scan stops at
// entry 0.
Py_ssize_t key_index(DictKeys* shared, PyObject* name) noexcept {
    const StrEntry* e = str_entries(shared);
    for (Py_ssize_t i = 0; i < shared->nentries; i++)
        if (e[i].key == name) return i;  // names are interned: the common case
    for (Py_ssize_t i = 0; i < shared->nentries; i++) {
        PyObject* key = e[i].key;
        if (!key || !PyUnicode_CheckExact(key)) return key_unknown;
        if (same_text(key, name)) return i;
    }
    return key_absent;
}

namespace {

// Compares text, not identity: setting an attribute interns its name, so the stored key may be
// another object.
bool same(PyObject* a, PyObject* b) { return a && PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0; }

struct Probe {
    Ref type, object, a, b, d;
};

// An object of a fresh class with two attributes: the layout holds if each attribute's value is
// found in exactly one inline slot, changes and deletions show in that slot, and the object's dict,
// once asked for, is where the layout says.
bool probe() {
    Probe p;
    Ref name = py::check(PyUnicode_FromString("layout_probe"));
    Ref bases = py::check(PyTuple_New(0));
    Ref ns = new_dict();
    p.type = call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns.get());
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(p.type.get());
    // Tested before any raw read, since the offsets used below mean nothing for a type without
    // these features.
    if (!keeps_values_inline(type) || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return false;
    if (!assign_version_tag(type) || version_tag(type) == 0) return false;
    p.object = call(p.type.get());
    // Fresh lists are distinct objects, so a pointer match in a slot can only be this value.
    p.a = new_list();
    p.b = new_list();
    Ref attr_a = py::check(PyUnicode_FromString("a")), attr_b = py::check(PyUnicode_FromString("b"));
    py::check_int(PyObject_SetAttr(p.object.get(), attr_a.get(), p.a.get()));
    py::check_int(PyObject_SetAttr(p.object.get(), attr_b.get(), p.b.get()));
    PyObject* o = p.object.get();
    if (*managed_dict_place(o)) return false;
    InlineValues* v = inline_values(o, type);
    // The bounds also limit the scan below, which reads `capacity` slots.
    if (!v->valid || v->capacity < 2 || v->capacity > 64) return false;
    auto only_slot_of = [&](PyObject* value) {
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < v->capacity; i++)
            if (v->values[i] == value) at = at < 0 ? i : -2;
        return at;
    };
    Py_ssize_t ia = only_slot_of(p.a.get()), ib = only_slot_of(p.b.get());
    if (ia < 0 || ib < 0) return false;
    Ref c = new_list();
    py::check_int(PyObject_SetAttr(o, attr_a.get(), c.get()));
    if (v->values[ia] != c.get() || v->values[ib] != p.b.get()) return false;
    py::check_int(PyObject_DelAttr(o, attr_a.get()));
    if (v->values[ia] != nullptr || *managed_dict_place(o)) return false;
    // the class's keys name each slot, and a name new to them is added at the end
    DictKeys* keys = shared_keys(type);
    // The indices are checked against nentries before they are used to read entries.
    if (!keys || ia >= keys->nentries || ib >= keys->nentries) return false;
    if (key_index(keys, attr_a.get()) != ia || key_index(keys, attr_b.get()) != ib) return false;
    if (!same(str_entries(keys)[ia].key, attr_a.get()) || !same(str_entries(keys)[ib].key, attr_b.get())) return false;
    Ref attr_d = py::check(PyUnicode_FromString("layout_probe_d"));
    // If a and b hold entries 0 and 1, n is 2: the new name must land in entry 2, its value in
    // slot 2, and nentries become 3. Without a usable entry left, the name could not join the
    // shared keys.
    Py_ssize_t n = keys->nentries;
    if (n >= v->capacity || keys->usable <= 0 || key_index(keys, attr_d.get()) != key_absent || str_entries(keys)[n].key)
        return false;
    p.d = new_list();
    py::check_int(PyObject_SetAttr(o, attr_d.get(), p.d.get()));
    if (keys->nentries != n + 1 || !same(str_entries(keys)[n].key, attr_d.get()) || v->values[n] != p.d.get() ||
        key_index(keys, attr_d.get()) != n || *managed_dict_place(o))
        return false;
    // a dict of str keys: its entries in order, a deleted one without its value
    Ref items = new_dict();
    py::check_int(PyDict_SetItem(items.get(), attr_a.get(), p.a.get()));
    py::check_int(PyDict_SetItem(items.get(), attr_b.get(), p.b.get()));
    const StrEntry* first = first_entry(items.get());
    if (!first || first->key != attr_a.get() || first->value != p.a.get()) return false;
    // With a deleted, its entry still comes first but has no value, so first_entry gives null and
    // does not move on to b.
    py::check_int(PyDict_DelItem(items.get(), attr_a.get()));
    if (first_entry(items.get()) || !str_keys_only(items.get())) return false;
    // a key that is no str makes the keys general
    Ref number = py::check(PyLong_FromLong(1));
    py::check_int(PyDict_SetItem(items.get(), number.get(), p.a.get()));
    if (str_keys_only(items.get())) return false;
    // the type lookup finds what the class holds, and the tag moves when the class changes
    unsigned int tag = version_tag(type);
    py::check_int(PyObject_SetAttr(p.type.get(), attr_b.get(), c.get()));
    if (type_lookup(type, attr_b.get()) != c.get() || version_tag(type) == tag) return false;
    // Comes last because it creates the instance's dict, while the checks above require that there
    // is none.
    Ref dict = py::check(PyObject_GenericGetDict(o, nullptr));
    PyObject** place = dict_place(o);
    return *managed_dict_place(o) == dict.get() && place && *place == dict.get();
}

}  // namespace

// An Error thrown by the probe, a failed allocation for instance, counts as a layout that does not
// hold, and its Python error is cleared.
bool check() noexcept {
    try {
        return probe();
    } catch (Error&) {
        PyErr_Clear();
        return false;
    }
}

}  // namespace py::internals
