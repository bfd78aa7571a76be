#include "collaborators.hpp"

#include "process.hpp"

namespace handlers {

namespace names {
const Str asyncio("asyncio"), logger("logger"), manager("_manager"), package_manager("_package_manager"),
    workbook_install("_handle_workbook_packages_install");
const Str ide("ide"), kernel("kernel"), addin("addin");
}  // namespace names

namespace {
const Str s_workbook_packages("workbook_packages"), s_workbook_python_paths("workbook_python_paths"),
    s_package_errors("package_errors"), s_workbook_installed_packages("workbook_installed_packages"),
    s_workbook_resolved_deps("workbook_resolved_deps");
const Str s_send_to_ide("send_to_ide"), s_send_message("send_message"), s_get_connection("get_connection"),
    s_push_packages_and_python_paths("_push_packages_and_python_paths");
const Str s_get_available_versions("get_available_versions"), s_get_package_extras("get_package_extras"),
    s_get_package_info("get_package_info"), s_install_package("install_package");
const Str s_info("info"), s_warning("warning"), s_error("error"), s_create_task("create_task");
}  // namespace

namespace manager {
py::AttrRead workbook_packages(names::manager, s_workbook_packages),
    workbook_python_paths(names::manager, s_workbook_python_paths),
    package_errors(names::manager, s_package_errors),
    workbook_installed_packages(names::manager, s_workbook_installed_packages),
    workbook_resolved_deps(names::manager, s_workbook_resolved_deps);
py::AttrRead send_to_ide(names::manager, s_send_to_ide), send_message(names::manager, s_send_message),
    get_connection(names::manager, s_get_connection),
    push_packages_and_python_paths(names::manager, s_push_packages_and_python_paths);
}  // namespace manager

namespace package_manager {
py::AttrRead get_available_versions(names::package_manager, s_get_available_versions),
    get_package_extras(names::package_manager, s_get_package_extras),
    get_package_info(names::package_manager, s_get_package_info),
    install_package(names::package_manager, s_install_package);
}  // namespace package_manager

namespace {
const py::AttrRead* const collaborator_reads[] = {
    &manager::workbook_packages, &manager::workbook_python_paths, &manager::package_errors,
    &manager::workbook_installed_packages, &manager::workbook_resolved_deps, &manager::send_to_ide,
    &manager::send_message, &manager::get_connection, &manager::push_packages_and_python_paths,
    &package_manager::get_available_versions, &package_manager::get_package_extras,
    &package_manager::get_package_info, &package_manager::install_package,
};
}  // namespace

PyObject* binding_with_member(PyObject* member) {
    for (const py::AttrRead* read : collaborator_reads) {
        int eq = PyUnicode_Compare(member, read->attr_name());
        if (eq == 0) return read->owner_name();
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

namespace {
py::AttrRead logger_info(names::logger, s_info), logger_warning(names::logger, s_warning),
    logger_error(names::logger, s_error);
py::AttrRead asyncio_create_task(names::asyncio, s_create_task);
}  // namespace

void log_info(const Ref& text, Where at) { logger_info.call(text.get(), at); }
void log_warning(const Ref& text, Where at) { logger_warning.call(text.get(), at); }
void log_error(const Ref& text, Where at) { logger_error.call(text.get(), at); }

bool map_contains_other(PyObject* map, PyObject* key, Where at) {
    return py::check_int(PySequence_Contains(map, key), at) != 0;
}

Ref map_item_other(PyObject* map, PyObject* key, Where at) { return py::check(PyObject_GetItem(map, key), at); }

void no_such_key(PyObject* key, Where at) {
    Ref exc = py::call(py::Callee(PyExc_KeyError, at), key);
    PyErr_SetObject(PyExc_KeyError, exc.get());
    py::raise(at);
}

void map_store_other(PyObject* map, PyObject* key, PyObject* value, Where at) {
    py::check_int(PyObject_SetItem(map, key, value), at);
}

Ref create_task(Where at) { return asyncio_create_task.get(at); }

// ---- the tasks started and not yet done

namespace {

const Str s_add_done_callback("add_done_callback"), s_discard("discard"), s_get_loop("get_loop"),
    s_is_closed("is_closed");

HeldTasks& held = process.held;

getter getset_getter(PyObject* type, const char* name) {
    PyObject* descr = PyObject_GetAttrString(type, name);
    getter get = descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)
                     ? reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get
                     : nullptr;
    Py_XDECREF(descr);
    PyErr_Clear();
    return get;
}

void look_up_asyncio() {
    held.looked = true;
    PyObject* type = PyImport_ImportModuleAttrString("_asyncio", "Task");
    if (type && PyType_Check(type)) {
        held.c_task = reinterpret_cast<PyTypeObject*>(type);
        held.c_task_loop = getset_getter(type, "_loop");
        held.c_task_coro = getset_getter(type, "_coro");
    } else {
        Py_XDECREF(type);
    }
    PyErr_Clear();
    held.running_loop = PyImport_ImportModuleAttrString("_asyncio", "_get_running_loop");
    if (!held.running_loop) {
        PyErr_Clear();
        held.running_loop = py::check(PyImport_ImportModuleAttrString("asyncio.events", "_get_running_loop")).release();
    }
}

// The loop that a started task runs on: a C Task's own, read through its type's getter with no
// call made, else the running loop (or None).
Ref loop_of(PyObject* task) {
    if (held.c_task_loop && Py_IS_TYPE(task, held.c_task)) return py::check(held.c_task_loop(task, nullptr));
    return py::call(held.running_loop);
}

bool of_a_closed_loop(PyObject* task) {
    try {
        Ref loop = py::call_method(task, s_get_loop.get());
        Ref closed = py::call_method(loop.get(), s_is_closed.get());
        return truthy(closed.get());
    } catch (py::Error&) {
        PyErr_Clear();  // a task that cannot tell is kept
        return false;
    }
}

// A task held for a loop that was closed before it finished can never finish: let it go, so that
// it and its loop are freed (asyncio then reports the task destroyed while pending). Looked for
// when tasks start on another loop than the last ones did, which is where loops get closed.
void release_tasks_of_closed_loops() {
    py::coroutine_release_held_if(of_a_closed_loop);
    if (!held.tasks || !PySet_GET_SIZE(held.tasks)) return;
    Ref tasks = py::check(PySequence_List(held.tasks));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks.get()); i++) {
        PyObject* task = PyList_GET_ITEM(tasks.get(), i);
        if (of_a_closed_loop(task)) py::check_int(PySet_Discard(held.tasks, task));
    }
}

// A C Task running this very coroutine is held by the coroutine until it finishes, which costs the
// loop no done-callback; nothing is held when the coroutine has finished already (inside
// create_task, by an eager task factory). False when the task is to be held some other way.
bool held_by_its_coroutine(PyObject* task, PyObject* coro) {
    if (!held.c_task_coro || !Py_IS_TYPE(task, held.c_task) || !Py_IS_TYPE(coro, py::coroutine_type())) return false;
    Ref runs = py::check(held.c_task_coro(task, nullptr));
    if (runs.get() != coro) return false;
    py::check_int(py::coroutine_hold(coro, task));
    return true;
}

}  // namespace

void start_task(const Ref& create_task, Ref coro, Where at) {
    Ref task = py::call(py::Callee(create_task.get(), at), coro.get());
    if (!held.looked) look_up_asyncio();
    {
        Ref loop = loop_of(task.get());
        if (loop.get() != held.last_loop) {
            // Compared by address only: a loop that a held task runs on is alive, so another loop
            // at its address means that no held task is left from it.
            held.last_loop = loop.get();
            release_tasks_of_closed_loops();
        }
    }
    if (held_by_its_coroutine(task.get(), coro.get())) return;
    if (!held.tasks) {
        held.tasks = py::check(PySet_New(nullptr)).release();
        held.forget = py::getattr(held.tasks, s_discard).release();
    }
    // Something other than a task (a stand-in create_task) has nothing to hold on to.
    Ref add_done_callback;
    if (!Py_IS_TYPE(task.get(), held.c_task)) {
        PyObject* add;
        if (py::check_int(PyObject_GetOptionalAttr(task.get(), s_add_done_callback, &add), at) == 0) return;
        add_done_callback = Ref::steal(add);
    }
    py::check_int(PySet_Add(held.tasks, task.get()), at);
    try {
        if (add_done_callback)
            py::call(py::Callee(add_done_callback.get(), at), held.forget);
        else
            py::call_method(py::Callee(task.get(), at), s_add_done_callback.get(), held.forget);
    } catch (py::Error&) {
        if (PySet_Discard(held.tasks, task.get()) < 0) PyErr_Clear();  // the first error is the one to report
        throw;
    }
}

void release_held_tasks() noexcept {
    py::coroutine_release_held_if([](PyObject*) { return true; });
    if (held.tasks) PySet_Clear(held.tasks);
}

}  // namespace handlers
