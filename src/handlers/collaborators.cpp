#include "collaborators.hpp"

#include <cstdint>

namespace handlers {

namespace names {
const Str asyncio("asyncio"), create_task("create_task"), logger("logger"), manager("_manager"),
    package_manager("_package_manager"), workbook_install("_handle_workbook_packages_install");
const Str info("info"), warning("warning"), error("error");
const Str workbook_packages("workbook_packages"), workbook_python_paths("workbook_python_paths"),
    package_errors("package_errors"), workbook_installed_packages("workbook_installed_packages"),
    workbook_resolved_deps("workbook_resolved_deps");
const Str send_to_ide("send_to_ide"), send_message("send_message"), get_connection("get_connection"),
    push_packages_and_python_paths("_push_packages_and_python_paths");
const Str get("get");
const Str type("type"), workbook_id("workbook_id"), packages("packages"), python_paths("python_paths"),
    workbook_packages_update("workbook_packages_update");
const Str ide("ide"), kernel("kernel"), addin("addin");
}  // namespace names

namespace {
PyObject* g_dict = nullptr;
PyObject* g_tasks = nullptr;          // tasks started and not yet done
PyObject* g_forget_task = nullptr;    // g_tasks.discard, their done-callback
const Str s_add_done_callback("add_done_callback");
const Str s_discard("discard");
const Str s_get_loop("get_loop"), s_is_closed("is_closed");
PyObject* g_last_loop = nullptr;      // the loop the last task started on, by address only
}  // namespace

// Globals found in the module dict are remembered until the dict changes in any way: a dict
// watcher counts every change, so a remembered value is the one the dict holds right now.
namespace globals_memo {
std::uint64_t changes = 0;
Remembered slots[slot_count];
}  // namespace globals_memo

namespace {
int g_watcher = -1;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++globals_memo::changes;
    return 0;
}
}  // namespace

void set_module_dict(PyObject* dict) noexcept {
    g_dict = dict;
    ++globals_memo::changes;
    if (g_watcher < 0) g_watcher = PyDict_AddWatcher(on_dict_change);
    if (g_watcher < 0 || PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();  // no watcher to spare: every lookup goes to the dict
        g_watcher = -1;
    }
}
PyObject* module_dict() noexcept { return g_dict; }

Ref global_lookup(PyObject* name) {
    PyObject* v;
    if (py::check_int(PyDict_GetItemRef(g_dict, name, &v))) {
        if (g_watcher >= 0) globals_memo::slot(name) = {name, v, globals_memo::changes};
        return Ref::steal(v);
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins && py::check_int(PyDict_GetItemRef(builtins, name, &v))) return Ref::steal(v);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    py::raise();
}

namespace attr_memo {
Remembered slots[slot_count];
bool inline_layout_checked = false;

namespace {
const std::uint8_t yes = 1;
PyObject* const no_object = nullptr;

enum class Found { yes, after_read, no };

// Where a read of `attr` on `owner` finds its result, worked out as the generic attribute read
// (and the method-call form of it) works it out, for the outcomes that can be found again in the
// same place. `read` is the result of the ordinary read when the caller has made it: an inline
// value is recognised by being the one slot that holds it. Anything else (a descriptor that
// computes its result, a type that reads attributes its own way) is left to the ordinary read.
// yes: `out` says where; after_read: the ordinary read's result is needed to tell; no: the read
// is to be made the ordinary way. Only `out.owner` set means there is something to remember.
Found resolve_once(PyObject* owner_name, PyObject* owner, PyObject* attr, PyObject* read, Remembered& out) {
    out.owner = nullptr;
    if (g_watcher < 0) return Found::no;
    const globals_memo::Remembered& g = globals_memo::slot(owner_name);
    if (g.name != owner_name || g.changes != globals_memo::changes || g.value != owner) return Found::no;
    PyTypeObject* type = Py_TYPE(owner);
    if (!PyUnstable_Type_AssignVersionTag(type)) return Found::no;
    // Taken before any lookup, in case one runs code (a key's __eq__) that changes something.
    out = {attr, owner_name, globals_memo::changes, owner, type, type->tp_version_tag, Kind::ordinary,
           &no_object, nullptr, &yes, &no_object, nullptr};
    // An exact module reads the generic way first (its dict is the instance dict) and falls back to
    // its own __getattr__: only what its dict holds is remembered.
    const bool module = PyModule_CheckExact(owner);
    if (type->tp_getattro != PyObject_GenericGetAttr && !module) return Found::no;
    PyObject* descr = _PyType_Lookup(type, attr);
    if (descr && Py_TYPE(descr)->tp_descr_get && Py_TYPE(descr)->tp_descr_set) return Found::no;
    const bool is_method = descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                           Py_TYPE(descr)->tp_descr_get;

    if (PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) && !*managed_dict_place(owner)) {
        // Values inline, no dict. Whether an attribute is among them is told only by the ordinary
        // read's result, and only when the type has nothing of that name.
        if (!inline_layout_checked || descr) return Found::no;
        if (!read) return Found::after_read;
        InlineValues* v = inline_values(owner, type);
        if (!v->valid) return Found::no;
        // Every slot that holds it: which of them is the attribute's is not known.
        out.place = nullptr;
        for (Py_ssize_t i = 0; i < v->capacity; i++) {
            if (v->values[i] != read) continue;
            if (!out.place) {
                out.place = &v->values[i];
            } else {
                if (out.also == Remembered::max_also) return Found::no;
                out.also_places[out.also++] = &v->values[i];
            }
        }
        if (!out.place) return Found::no;
        out.kind = Kind::inline_slot;
        out.dictptr = managed_dict_place(owner);
        out.valid = &v->valid;
        return Found::yes;
    }
    PyObject* found = nullptr;
    PyObject** dictptr = _PyObject_GetDictPtr(owner);  // makes no dict: there is one, or no inline values
    if (dictptr) {
        PyObject* dict = *dictptr;
        if (dict) {
            if (!PyDict_Check(dict) || PyDict_Watch(g_watcher, dict) < 0 || PyDict_GetItemRef(dict, attr, &found) < 0) {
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

// resolve_once, and what it found out remembered, unless something changed while it looked.
Found resolve(PyObject* owner_name, PyObject* owner, PyObject* attr, PyObject* read, Remembered& out) {
    Found f = resolve_once(owner_name, owner, attr, read, out);
    if (f == Found::after_read || !out.owner) return f;
    if (out.changes != globals_memo::changes || out.tag != out.type->tp_version_tag) return f == Found::yes ? Found::no : f;
    if (f == Found::no) {  // remembered as such: only the type and the count of changes are checked
        out.kind = Kind::ordinary;
        out.dictptr = &no_object;
        out.dict = nullptr;
        out.valid = &yes;
        out.place = &no_object;
        out.also = 0;
    }
    Remembered& r = slot(attr);
    r = out;
    // a value kept in the memo is read from there
    if (r.kind == Kind::instance_dict || r.kind == Kind::type_value) r.place = &r.value;
    return f;
}

struct Probe {
    Ref type, object, a, b;
};
}  // namespace

bool check_inline_layout() noexcept {
    // An object of a fresh class with two attributes: the layout holds if each attribute's value is
    // found in exactly one slot, changes and deletions show in that slot, and the object's dict,
    // once asked for, is where the layout says.
    auto run = []() -> bool {
        Probe p;
        Ref name = py::check(PyUnicode_FromString("layout_probe"));
        Ref bases = py::check(PyTuple_New(0));
        Ref ns = py::new_dict();
        p.type = py::call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns.get());
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(p.type.get());
        if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
            return false;
        p.object = py::call(p.type.get());
        p.a = py::new_list();
        p.b = py::new_list();
        Ref attr_a = py::check(PyUnicode_FromString("a")), attr_b = py::check(PyUnicode_FromString("b"));
        py::check_int(PyObject_SetAttr(p.object.get(), attr_a.get(), p.a.get()));
        py::check_int(PyObject_SetAttr(p.object.get(), attr_b.get(), p.b.get()));
        PyObject* o = p.object.get();
        if (*managed_dict_place(o)) return false;
        InlineValues* v = inline_values(o, type);
        if (!v->valid || v->capacity < 2 || v->capacity > 64) return false;
        auto only_slot_of = [&](PyObject* value) {
            Py_ssize_t at = -1;
            for (Py_ssize_t i = 0; i < v->capacity; i++)
                if (v->values[i] == value) at = at < 0 ? i : -2;
            return at;
        };
        Py_ssize_t ia = only_slot_of(p.a.get()), ib = only_slot_of(p.b.get());
        if (ia < 0 || ib < 0) return false;
        Ref c = py::new_list();
        py::check_int(PyObject_SetAttr(o, attr_a.get(), c.get()));
        if (v->values[ia] != c.get() || v->values[ib] != p.b.get()) return false;
        py::check_int(PyObject_DelAttr(o, attr_a.get()));
        if (v->values[ia] != nullptr || *managed_dict_place(o)) return false;
        Ref dict = py::check(PyObject_GenericGetDict(o, nullptr));
        return *managed_dict_place(o) == dict.get();
    };
    try {
        inline_layout_checked = run();
    } catch (py::Error&) {
        PyErr_Clear();
        inline_layout_checked = false;
    }
    return inline_layout_checked;
}
}  // namespace attr_memo

Ref global_attr_lookup(PyObject* owner_name, PyObject* attr) {
    using attr_memo::Found;
    using attr_memo::Kind;
    const attr_memo::Remembered& known = attr_memo::slot(attr);
    if (attr_memo::fresh(known, owner_name, attr)) {
        if (known.kind == Kind::type_method)
            return py::check(Py_TYPE(known.value)->tp_descr_get(known.value, known.owner,
                                                                reinterpret_cast<PyObject*>(known.type)));
        if (known.kind == Kind::ordinary) return py::getattr(global(owner_name).get(), attr);
    }
    Ref owner = global(owner_name);
    attr_memo::Remembered r;
    Found f = attr_memo::resolve(owner_name, owner.get(), attr, nullptr, r);
    if (f == Found::yes && r.kind != Kind::type_method && r.kind != Kind::inline_slot) return Ref::borrow(r.value);
    Ref value = py::getattr(owner.get(), attr);
    if (f == Found::after_read) attr_memo::resolve(owner_name, owner.get(), attr, value.get(), r);
    return value;
}

Ref call_global_method(PyObject* owner_name, PyObject* name, PyObject** args, std::size_t nargs) {
    using attr_memo::Found;
    using attr_memo::Kind;
    Ref owner, f;
    const attr_memo::Remembered& known = attr_memo::slot(name);
    Kind kind = Kind::ordinary;
    Found how = Found::no;
    if (attr_memo::fresh(known, owner_name, name)) {
        kind = known.kind;
        if (PyObject* v = *known.place) {
            f = Ref::borrow(v);  // held through the call, which may change what holds it
        } else if (kind == Kind::type_method) {
            f = Ref::borrow(known.value);
            owner = Ref::borrow(known.owner);
        } else if (kind == Kind::ordinary) {
            owner = global(owner_name);
        } else {
            how = Found::after_read;  // no value in the place: the ordinary read tells what then
        }
    } else {
        owner = global(owner_name);
        attr_memo::Remembered r;
        how = attr_memo::resolve(owner_name, owner.get(), name, nullptr, r);
        if (how == Found::yes) {
            kind = r.kind;
            f = Ref::borrow(r.value);
        }
    }
    if (how == Found::after_read) {
        if (!owner) owner = global(owner_name);
        // Nothing of that name on the type: the call is to the instance's own attribute, which the
        // ordinary read finds, and which may be remembered for the next call.
        f = py::getattr(owner.get(), name);
        attr_memo::Remembered r;
        attr_memo::resolve(owner_name, owner.get(), name, f.get(), r);
        kind = Kind::instance_dict;
    }
    if (!f) {
        args[0] = owner.get();
        return py::check(
            PyObject_VectorcallMethod(name, args, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (kind == Kind::type_method) {
        args[0] = owner.get();
        return py::check(PyObject_Vectorcall(f.get(), args, nargs + 1, nullptr));
    }
    return py::check(PyObject_Vectorcall(f.get(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void log(PyObject* level, const Ref& text) { call_global_method(names::logger, level, text.get()); }

bool map_contains(PyObject* map, PyObject* key) {
    if (PyDict_CheckExact(map)) return py::check_int(PyDict_Contains(map, key)) != 0;
    return py::check_int(PySequence_Contains(map, key)) != 0;
}

Ref map_item(PyObject* map, PyObject* key) {
    if (PyDict_CheckExact(map)) {
        PyObject* v;
        if (py::check_int(PyDict_GetItemRef(map, key, &v))) return Ref::steal(v);
        Ref exc = py::call(PyExc_KeyError, key);
        PyErr_SetObject(PyExc_KeyError, exc.get());
        py::raise();
    }
    return py::check(PyObject_GetItem(map, key));
}

void map_store(PyObject* map, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(map)) {
        py::check_int(PyDict_SetItem(map, key, value));
        return;
    }
    py::check_int(PyObject_SetItem(map, key, value));
}

Ref map_get(PyObject* map, PyObject* key, Default dflt) {
    if (PyDict_CheckExact(map)) {
        // The default is made only when it is needed; nothing can tell the difference.
        PyObject* v;
        if (py::check_int(PyDict_GetItemRef(map, key, &v))) return Ref::steal(v);
        return dflt == Default::list ? py::new_list() : py::new_dict();
    }
    Ref d = dflt == Default::list ? py::new_list() : py::new_dict();
    return py::call_method(map, names::get, key, d.get());
}

// asyncio's C Task type, or null where there is none.
PyTypeObject* c_task_type() noexcept {
    static PyObject* type = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        type = PyImport_ImportModuleAttrString("_asyncio", "Task");
        if (!type || !PyType_Check(type)) {
            PyErr_Clear();
            Py_CLEAR(type);
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// asyncio.create_task, with `asyncio` looked up now.
Ref task_starter() { return global_attr(names::asyncio, names::create_task); }

// The running loop, or None: asyncio's own function, whatever the module's `asyncio` is bound to.
Ref running_loop() {
    static PyObject* get = nullptr;
    if (!get) {
        get = PyImport_ImportModuleAttrString("_asyncio", "_get_running_loop");
        if (!get) {
            PyErr_Clear();
            get = py::check(PyImport_ImportModuleAttrString("asyncio.events", "_get_running_loop")).release();
        }
    }
    return py::call(get);
}

// A task held for a loop that was closed before it finished can never finish: let it go, so that
// it and its loop are freed (asyncio then reports the task destroyed while pending). Looked for
// when tasks start on another loop than the last ones did, which is where loops get closed.
void release_tasks_of_closed_loops() {
    Ref held = py::check(PySequence_List(g_tasks));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); i++) {
        PyObject* task = PyList_GET_ITEM(held.get(), i);
        try {
            Ref loop = py::call(py::getattr(task, s_get_loop).get());
            Ref closed = py::call(py::getattr(loop.get(), s_is_closed).get());
            if (truthy(closed.get())) py::check_int(PySet_Discard(g_tasks, task));
        } catch (py::Error&) {
            PyErr_Clear();  // a task that cannot tell is kept
        }
    }
}

void start_task(const Ref& create_task, Ref coro) {
    Ref task = py::call(create_task.get(), coro.get());
    if (!g_tasks) {
        g_tasks = py::check(PySet_New(nullptr)).release();
        g_forget_task = py::getattr(g_tasks, s_discard).release();
    }
    {
        Ref loop = running_loop();
        if (loop.get() != g_last_loop) {
            // Compared by address only: a loop that a held task runs on is alive, so another loop
            // at its address means that no held task is left from it.
            g_last_loop = loop.get();
            if (PySet_GET_SIZE(g_tasks)) release_tasks_of_closed_loops();
        }
    }
    // Something other than a task (a stand-in create_task) has nothing to hold on to. The C Task
    // always has add_done_callback: it is called as a method, with no bound method made.
    Ref add_done_callback;
    if (!Py_IS_TYPE(task.get(), c_task_type())) {
        PyObject* add;
        if (py::check_int(PyObject_GetOptionalAttr(task.get(), s_add_done_callback, &add)) == 0) return;
        add_done_callback = Ref::steal(add);
    }
    py::check_int(PySet_Add(g_tasks, task.get()));
    try {
        if (add_done_callback)
            py::call(add_done_callback.get(), g_forget_task);
        else
            py::call_method(task.get(), s_add_done_callback, g_forget_task);
    } catch (py::Error&) {
        if (PySet_Discard(g_tasks, task.get()) < 0) PyErr_Clear();  // the first error is the one to report
        throw;
    }
}

Ref packages_update(PyObject* workbook_id, PyObject* packages) {
    return DictBuilder()
        .set(names::type, names::workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .done();
}

Ref packages_update_full(PyObject* workbook_id, PyObject* packages, PyObject* python_paths,
                         PyObject* package_errors) {
    return DictBuilder()
        .set(names::type, names::workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .set(names::python_paths, python_paths)
        .set(names::package_errors, package_errors)
        .done();
}

Ref packages_listing(PyObject* workbook_id, PyObject* packages, PyObject* package_errors,
                     PyObject* python_paths) {
    return DictBuilder()
        .set(names::type, names::workbook_packages_update)
        .set(names::workbook_id, workbook_id)
        .set(names::packages, packages)
        .set(names::package_errors, package_errors)
        .set(names::python_paths, python_paths)
        .done();
}

}  // namespace handlers

namespace handlers {
namespace names {
const Str name("name");
}

Ref entry_name(PyObject* entry) { return map_item(entry, names::name); }

bool equal(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_text(a, b);
    Ref eq = py::check(PyObject_RichCompare(a, b, Py_EQ));
    return truthy(eq.get());
}
}  // namespace handlers
