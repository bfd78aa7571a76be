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

void log(PyObject* level, const Ref& text) {
    Ref logger = global(names::logger);
    py::call_method(logger.get(), level, text.get());
}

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

// asyncio.create_task, with `asyncio` looked up now. Of a module, the attribute is its dict entry
// (ModuleType has no attribute of that name), remembered as the module's globals are: the dict is
// watched, and any change of a watched dict makes the lookup start afresh.
namespace {
struct {
    PyObject* dict = nullptr;  // both borrowed
    PyObject* value = nullptr;
    std::uint64_t changes = 0;
} g_starter;
PyObject* g_watched_module_dict = nullptr;
}  // namespace

Ref task_starter() {
    Ref asyncio = global(names::asyncio);
    if (PyModule_CheckExact(asyncio.get()) && g_watcher >= 0) {
        PyObject* d = PyModule_GetDict(asyncio.get());
        if (g_starter.dict == d && g_starter.changes == globals_memo::changes) return Ref::borrow(g_starter.value);
        PyObject* v;
        if (py::check_int(PyDict_GetItemRef(d, names::create_task, &v))) {
            if (g_watched_module_dict != d) {
                if (PyDict_Watch(g_watcher, d) == 0)
                    g_watched_module_dict = d;
                else
                    PyErr_Clear();  // then it is looked up each time
            }
            if (g_watched_module_dict == d) g_starter = {d, v, globals_memo::changes};
            return Ref::steal(v);
        }
    }
    return py::getattr(asyncio.get(), names::create_task);
}

void start_task(const Ref& create_task, Ref coro) {
    Ref task = py::call(create_task.get(), coro.get());
    if (!g_tasks) {
        g_tasks = py::check(PySet_New(nullptr)).release();
        g_forget_task = py::getattr(g_tasks, s_discard).release();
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
