// The module: create and exec steps, its bindings, init_handlers and the callables, made from the
// rows that the subsystems' units define beside their bodies.
#include "handlers.hpp"
#include "process.hpp"

#include "../py/runtime.hpp"
#include "../py/tasks.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace handlers {

Process process;

namespace {

constexpr const char* full_name = "morvane_master.business_layer.packages.handlers";

constexpr const char* module_doc =
    "\n"
    "Package Handlers - Message handlers for package management operations.\n"
    "\n"
    "This module provides:\n"
    "- Message handlers for IDE package management requests\n"
    "- Integration with PackageManager for pip operations\n"
    "- Integration with ConnectionManager for message routing\n";

constexpr py::CoroutineTypeNames coroutine_names = {
    "morvane_master.business_layer.packages.handlers.handler_coroutine",
    "morvane_master.business_layer.packages.handlers.handler_coroutine_wrapper",
    "Coroutine of a package-management handler.",
};

// ---- init_handlers

py::Signature init_sig = {"init_handlers", 3,
                          {{"manager", py::ArgType::any},
                           {"package_manager", py::ArgType::any},
                           {"handle_workbook_packages_install_func", py::ArgType::any}}};
constexpr const char* init_description = "Initialize handlers with manager and package_manager instances.";
constexpr std::array<const char*, py::max_params> init_arg_docs = {
    "ConnectionManager instance for routing messages.", "PackageManager instance for package operations.",
    "Function for installing workbook packages."};

PyObject* init_handlers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* vals[py::max_params];
    if (py::parse_args(init_sig, args, nargs, kwnames, vals) < 0) return nullptr;
    PyObject* d = py::lookup::module_dict();
    if (PyDict_SetItem(d, names::manager, vals[0]) < 0 || PyDict_SetItem(d, names::package_manager, vals[1]) < 0 ||
        PyDict_SetItem(d, names::workbook_install, vals[2]) < 0)
        return nullptr;
    process.bound = true;
    Py_RETURN_NONE;
}

// ---- the hint for a handler used before init_handlers()

const Str s_obj("obj"), s_name("name"), s_notes("__notes__"), s_add_note("add_note");

bool bound_to_none(Handle name) {
    PyObject* v = PyDict_GetItemWithError(py::lookup::module_dict(), name);  // borrowed
    return v == Py_None;
}

// The binding that the exception shows to be None, or null: an AttributeError of None for a member
// of the manager or the package manager, or the TypeError of calling the workbook-install function.
PyObject* none_binding(Handle exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        Ref obj = py::getattr(exc, s_obj), name = py::getattr(exc, s_name);
        if (obj.get() != Py_None || !PyUnicode_Check(name.get())) return nullptr;
        PyObject* binding = binding_with_member(name.get());
        return binding && bound_to_none(binding) ? binding : nullptr;
    }
    if (PyErr_GivenExceptionMatches(exc, PyExc_TypeError) && bound_to_none(names::workbook_install)) {
        Ref text = py::check(PyObject_Str(exc));
        if (PyUnicode_CompareWithASCIIString(text.get(), "'NoneType' object is not callable") == 0)
            return names::workbook_install;
    }
    return nullptr;
}

// A note on an exception leaving a handler that met None where a collaborator was to be, before
// init_handlers() was ever called; the exception is the interpreter's own otherwise. Once, however
// many handlers it leaves.
void add_init_hint(PyObject* exc) noexcept {
    if (process.bound) return;
    PyObject* saved = PyErr_GetRaisedException();
    try {
        if (PyObject* binding = none_binding(exc)) {
            Ref note = py::check(
                PyUnicode_FromFormat("%U is None because init_handlers() has not been called", binding));
            PyObject* notes;
            py::check_int(PyObject_GetOptionalAttr(exc, s_notes, &notes));
            Ref held = Ref::steal(notes);
            bool already = notes && PyList_Check(notes) && py::check_int(PySequence_Contains(notes, note.get()));
            if (!already) py::call_method(exc, s_add_note.get(), note.get());
        }
    } catch (py::Error&) {
        PyErr_Clear();  // no note, then: the exception itself is what matters
    }
    PyErr_SetRaisedException(saved);
}

// The docstring the callable holds: the interpreter's text signature, "name($module, client_id,
// message)\n--\n\n", which it strips from __doc__ and keeps as __text_signature__ (inspect.signature()
// reads it); then __doc__ itself: "name(str client_id: str, dict message: dict)\n\ndescription", and
// an Args block where given.
std::string make_doc(const py::Signature& sig, const char* description,
                     const std::array<const char*, py::max_params>& arg_docs) {
    std::string d = sig.name;
    d += "($module";
    for (int i = 0; i < sig.nparams; i++) d += std::string(", ") + sig.params[i].name;
    d += ")\n--\n\n";
    d += sig.name;
    d += '(';
    for (int i = 0; i < sig.nparams; i++) {
        const py::Param& p = sig.params[i];
        if (i) d += ", ";
        switch (p.type) {
        case py::ArgType::any: d += p.name; break;
        case py::ArgType::str: d += std::string("str ") + p.name + ": str"; break;
        case py::ArgType::dict: d += std::string("dict ") + p.name + ": dict"; break;
        case py::ArgType::str_or_none: d += std::string("str ") + p.name + ": Optional[str]"; break;
        }
    }
    d += ")\n\n";
    d += description;
    if (arg_docs[0]) {
        d += "\n\nArgs:";
        for (int i = 0; i < sig.nparams; i++) d += std::string("\n    ") + sig.params[i].name + ": " + arg_docs[i];
    }
    return d;
}

// ---- the module's process-wide state

struct Callable {
    std::string doc;
    PyMethodDef def;
};

// The module's table: the callables' docs and method definitions, which live as long as the
// process (the callables may); init_handlers first, then the handlers in the order of their places.
Callable* callables = nullptr;

// The handlers' rows in the order of their places: one row for each place, none twice.
std::unique_ptr<Handler*[]> rows_in_order(std::size_t& n) {
    n = static_cast<std::size_t>(Place::count);
    auto rows = std::make_unique<Handler*[]>(n);
    for (std::size_t i = 0; i < n; i++) rows[i] = nullptr;
    for (Handler* h = Handler::first(); h; h = h->next()) {
        const auto place = static_cast<std::size_t>(h->place());
        if (place >= n || rows[place]) {
            PyErr_Format(PyExc_SystemError, "two handler rows name the place of %s", h->sig().name);
            py::raise();
        }
        rows[place] = h;
    }
    for (std::size_t i = 0; i < n; i++)
        if (!rows[i]) {
            PyErr_Format(PyExc_SystemError, "no handler row names place %zu", i);
            py::raise();
        }
    return rows;
}

// At interpreter exit, before the modules go: lets go of what can be let go of. The module itself
// stays, since coroutines finalized later may still run.
PyObject* at_exit(PyObject*, PyObject*) noexcept {
    py::tasks::release_all();
    py::stop();
    Py_RETURN_NONE;
}
PyMethodDef at_exit_def = {"_release_at_exit", at_exit, METH_NOARGS, nullptr};
const Str s_register("register");

// ---- initialisation

void copy_spec_attr(Handle spec, Handle dict, const char* from, const char* to, bool none_too) {
    PyObject* v;
    if (py::check_int(PyObject_GetOptionalAttrString(spec, from, &v)) == 0) return;
    Ref value = Ref::steal(v);
    if (none_too || v != Py_None) py::check_int(PyDict_SetItemString(dict, to, v));
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    // By hand, not with the Py_mod_multiple_interpreters slot: the slot lets a legacy
    // subinterpreter (one sharing the GIL) load the module, whose process-wide state would then
    // serve two interpreters, and it would refuse with the interpreter's text, not this one.
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (process.interpreter == -1) {
        process.interpreter = id;
    } else if (id != process.interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (process.module) {
        // The interpreter forgets the module's state block when create hands back an existing
        // module, and allocates a new one before exec: give the old one back first.
        PyMem_Free(PyModule_GetState(process.module));
        return Py_NewRef(process.module);
    }
    try {
        Ref name = py::check(PyObject_GetAttrString(spec, "name"));
        Ref m = py::check(PyModule_NewObject(name.get()));
        PyObject* d = PyModule_GetDict(m.get());
        copy_spec_attr(spec, d, "loader", "__loader__", true);
        copy_spec_attr(spec, d, "origin", "__file__", true);
        copy_spec_attr(spec, d, "parent", "__package__", true);
        copy_spec_attr(spec, d, "submodule_search_locations", "__path__", false);
        return m.release();
    } catch (py::Error& e) {
        e.restore();
        return nullptr;
    }
}

// The interpreter this module was written for is 3.14; any other warns (an error under -W error).
void check_version() {
    long major = Py_Version >> 24, minor = (Py_Version >> 16) & 0xff;
    // sys.version_info, so that what the interpreter reports about itself is what counts
    PyObject* vi = PySys_GetObject("version_info");
    if (vi && PyTuple_Check(vi) && PyTuple_GET_SIZE(vi) >= 2) {
        major = PyLong_AsLong(PyTuple_GET_ITEM(vi, 0));
        minor = PyLong_AsLong(PyTuple_GET_ITEM(vi, 1));
        if (PyErr_Occurred()) py::raise();
    }
    if (major == 3 && minor == 14) return;
    py::check_int(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                   "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                                   3, 14, full_name, "does not match", static_cast<int>(major),
                                   static_cast<int>(minor)));
}

const Str s_optional("Optional"), s_get_logger("get_logger");

void bind(Handle d, Handle name, Handle value) { py::check_int(PyDict_SetItem(d, name, value)); }

// from .logging_config import get_logger (this module's package is three levels down)
Ref import_get_logger(Handle d) {
    Ref fromlist = py::check(PyTuple_Pack(1, s_get_logger.get()));
    Ref module = py::check(PyImport_ImportModuleLevel("logging_config", d, nullptr, fromlist.get(), 3));
    return py::import_from(module, s_get_logger);
}

void add_callable(Handle m, Handle d, Callable& c, const char* name, PyCFunctionFastWithKeywords entry,
                  const Ref& module_name) {
    c.def = PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                        METH_FASTCALL | METH_KEYWORDS, c.doc.c_str()};
    Ref f = py::check(PyCFunction_NewEx(&c.def, m, module_name.get()));
    py::check_int(PyDict_SetItemString(d, name, f.get()));
}

void exec(Handle m) {
    check_version();
    py::check_int(Str::intern_all());
    py::check_int(py::coroutine_type_ready(coroutine_names));
    PyObject* d = PyModule_GetDict(m);
    // First, so that a handler made from this module reads through its dict whatever fails later.
    // MORVANE_LOOKUP_CACHE=0 turns the lookup caches off, MORVANE_WITHOUT leaves out the mechanisms
    // it names (to measure what each buys); nothing else changes.
    const char* without = std::getenv("MORVANE_WITHOUT");
    py::leave_out(static_cast<unsigned>(without ? py::check_int(static_cast<int>(py::fast::parse(without))) : 0));
    const char* cache = std::getenv("MORVANE_LOOKUP_CACHE");
    py::check_int(py::lookup::start(d, !(cache && std::strcmp(cache, "0") == 0)));

    bind(d, names::asyncio, py::check(PyImport_ImportModule("asyncio")));
    py::check_int(py::coroutine_futures_ready());
    bind(d, s_optional, py::check(PyImport_ImportModuleAttrString("typing", "Optional")));
    Ref get_logger = import_get_logger(d);
    bind(d, s_get_logger, get_logger);
    PyObject* modname = PyDict_GetItemString(d, "__name__");  // borrowed
    if (!modname) {
        PyErr_SetString(PyExc_ImportError, "module has no __name__");
        py::raise();
    }
    bind(d, names::logger, py::call(get_logger.get(), modname));
    py::check_int(PyDict_SetItem(d, names::manager, Py_None));
    py::check_int(PyDict_SetItem(d, names::package_manager, Py_None));
    py::check_int(PyDict_SetItem(d, names::workbook_install, Py_None));

    Ref module_name = py::check(PyUnicode_InternFromString(full_name));
    std::size_t nrows;
    std::unique_ptr<Handler*[]> rows = rows_in_order(nrows);
    if (!callables) callables = new Callable[nrows + 1];  // once: a failed import is run again by the next
    py::check_int(py::signature_ready(init_sig));
    Callable& init = callables[0];
    if (init.doc.empty()) init.doc = make_doc(init_sig, init_description, init_arg_docs);
    add_callable(m, d, init, init_sig.name, init_handlers, module_name);
    for (std::size_t i = 0; i < nrows; i++) {
        Handler* h = rows[i];
        py::check_int(py::signature_ready(h->sig()));
        py::check_int(py::coroutine_spec_ready(h->coro(), d));
        std::array<const char*, py::max_params> docs{};
        for (int k = 0; k < py::max_params; k++) docs[static_cast<std::size_t>(k)] = h->arg_doc(k);
        Callable& c = callables[i + 1];
        if (c.doc.empty()) c.doc = make_doc(h->sig(), h->description(), docs);
        add_callable(m, d, c, h->sig().name, h->entry(), module_name);
    }
    py::runtime.on_error = add_init_hint;
    Ref release = py::check(PyCFunction_NewEx(&at_exit_def, nullptr, nullptr));
    Ref atexit = py::check(PyImport_ImportModule("atexit"));
    py::call_method(atexit.get(), s_register.get(), release.get());
}

int module_exec(PyObject* m) noexcept {
    if (process.module) {
        if (m == process.module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'handlers' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    try {
        exec(m);
    } catch (py::Error& e) {
        e.restore();
        return -1;
    }
    process.module = Py_NewRef(m);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "handlers", module_doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace handlers

PyMODINIT_FUNC PyInit_handlers() { return PyModuleDef_Init(&handlers::module_def); }

// For tests and diagnostics, outside the module's namespace (ctypes): whether the lookup caches are
// on, and if not, why (py::lookup::mode_name).
extern "C" __attribute__((visibility("default"))) const char* morvane_lookup_cache_mode() {
    return py::lookup::mode_name(py::lookup::mode());
}
