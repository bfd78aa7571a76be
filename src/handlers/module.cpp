// The module: create and exec steps, its bindings, init_handlers and the nineteen callables.
#include "collaborators.hpp"
#include "handlers.hpp"

#include "../py/args.hpp"

#include <array>
#include <string>
#include <utility>

namespace handlers {
namespace {

using py::ArgType;

constexpr const char* full_name = "morvane_master.business_layer.packages.handlers";

constexpr const char* module_doc =
    "\n"
    "Package Handlers - Message handlers for package management operations.\n"
    "\n"
    "This module provides:\n"
    "- Message handlers for IDE package management requests\n"
    "- Integration with PackageManager for pip operations\n"
    "- Integration with ConnectionManager for message routing\n";

struct Callable {
    py::Signature sig;
    const char* description;
    std::array<const char*, py::max_params> arg_docs;  // workers only
    py::CoroSpec* coro;                                 // nullptr for init_handlers
    std::string doc;
    PyMethodDef def;
};

constexpr const char* to_ide_output = "The IDE client ID to send output to.";
constexpr const char* to_ide_response = "The IDE client ID to send response to.";
constexpr const char* doc_name = "The package name to query.";
constexpr const char* doc_request = "The request ID for matching response.";

#define REQUEST(fname) {fname, 2, {{"client_id", ArgType::str}, {"message", ArgType::dict}}}

Callable table[] = {
    {{"init_handlers", 3, {{"manager", ArgType::any}, {"package_manager", ArgType::any},
                           {"handle_workbook_packages_install_func", ArgType::any}}},
     "Initialize handlers with manager and package_manager instances.",
     {"ConnectionManager instance for routing messages.", "PackageManager instance for package operations.",
      "Function for installing workbook packages."},
     nullptr, {}, {}},
    {REQUEST("handle_package_install_request"), "Handle package installation request from IDE.", {},
     &package_install_request_spec, {}, {}},
    {REQUEST("handle_get_package_versions_request"), "Handle package versions query from IDE.", {},
     &get_package_versions_request_spec, {}, {}},
    {REQUEST("handle_get_package_extras_request"), "Handle package extras query from IDE.", {},
     &get_package_extras_request_spec, {}, {}},
    {REQUEST("handle_get_package_info_request"), "Handle package info query from IDE.", {},
     &get_package_info_request_spec, {}, {}},
    {REQUEST("handle_add_workbook_package"), "Handle add package to workbook's list request from IDE.", {},
     &add_workbook_package_spec, {}, {}},
    {REQUEST("handle_remove_workbook_package"), "Handle remove package from workbook's list request from IDE.", {},
     &remove_workbook_package_spec, {}, {}},
    {REQUEST("handle_update_workbook_package"), "Handle update package in workbook's list request from IDE.", {},
     &update_workbook_package_spec, {}, {}},
    {REQUEST("handle_restore_workbook_packages"), "Handle restore packages request from IDE.", {},
     &restore_workbook_packages_spec, {}, {}},
    {REQUEST("handle_update_package_status"), "Handle update package status request from IDE.", {},
     &update_package_status_spec, {}, {}},
    {REQUEST("handle_update_python_paths"), "Handle update python paths request from IDE.", {},
     &update_python_paths_spec, {}, {}},
    {REQUEST("handle_reorder_workbook_packages"), "Handle reorder packages request from IDE.", {},
     &reorder_workbook_packages_spec, {}, {}},
    {REQUEST("handle_install_workbook_packages"), "Handle install all packages request from IDE.", {},
     &install_workbook_packages_spec, {}, {}},
    {REQUEST("handle_get_workbook_packages"), "Handle get workbook packages request from IDE.", {},
     &get_workbook_packages_spec, {}, {}},
    {REQUEST("handle_get_resolved_deps"), "Handle get resolved dependencies request from IDE.", {},
     &get_resolved_deps_spec, {}, {}},
    {{"handle_package_install", 3,
      {{"ide_client_id", ArgType::str}, {"workbook_id", ArgType::str}, {"package_spec", ArgType::str}}},
     "Handle package installation and stream output to IDE.",
     {to_ide_output, "The workbook ID for the kernel to update sys.path.", "The package specification to install."},
     &package_install_spec, {}, {}},
    {{"handle_get_package_versions", 3,
      {{"ide_client_id", ArgType::str}, {"package_name", ArgType::str}, {"request_id", ArgType::str}}},
     "Handle package versions query and send response to IDE.", {to_ide_response, doc_name, doc_request},
     &get_package_versions_spec, {}, {}},
    {{"handle_get_package_extras", 4,
      {{"ide_client_id", ArgType::str}, {"package_name", ArgType::str}, {"version", ArgType::str_or_none},
       {"request_id", ArgType::str}}},
     "Handle package extras query and send response to IDE.",
     {to_ide_response, doc_name, "Optional specific version to query.", doc_request}, &get_package_extras_spec, {},
     {}},
    {{"handle_get_package_info", 3,
      {{"ide_client_id", ArgType::str}, {"package_name", ArgType::str}, {"request_id", ArgType::str}}},
     "Handle package info query and send response to IDE.", {to_ide_response, doc_name, doc_request},
     &get_package_info_spec, {}, {}},
};

#undef REQUEST

constexpr std::size_t ncallables = sizeof table / sizeof table[0];
static_assert(ncallables == 19);

std::string make_doc(const Callable& c) {
    std::string d = c.sig.name;
    d += '(';
    for (int i = 0; i < c.sig.nparams; i++) {
        const py::Param& p = c.sig.params[i];
        if (i) d += ", ";
        switch (p.type) {
        case ArgType::any: d += p.name; break;
        case ArgType::str: d += std::string("str ") + p.name + ": str"; break;
        case ArgType::dict: d += std::string("dict ") + p.name + ": dict"; break;
        case ArgType::str_or_none: d += std::string("str ") + p.name + ": Optional[str]"; break;
        }
    }
    d += ")\n\n";
    d += c.description;
    if (c.arg_docs[0]) {
        d += "\n\nArgs:";
        for (int i = 0; i < c.sig.nparams; i++) d += std::string("\n    ") + c.sig.params[i].name + ": " + c.arg_docs[i];
    }
    return d;
}

PyObject* init_handlers(PyObject* const* vals) noexcept {
    PyObject* d = module_dict();
    if (PyDict_SetItem(d, names::manager, vals[0]) < 0 || PyDict_SetItem(d, names::package_manager, vals[1]) < 0 ||
        PyDict_SetItem(d, names::workbook_install, vals[2]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

template <std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Callable& c = table[I];
    PyObject* vals[py::max_params];
    if (py::parse_args(c.sig, args, nargs, kwnames, vals) < 0) return nullptr;
    if (!c.coro) return init_handlers(vals);
    return py::coroutine_new(*c.coro, vals, c.sig.nparams);
}

template <std::size_t... I>
constexpr std::array<PyCFunctionFastWithKeywords, sizeof...(I)> make_entries(std::index_sequence<I...>) {
    return {&entry<I>...};
}
constexpr auto entries = make_entries(std::make_index_sequence<ncallables>());

// ---- initialisation

PyObject* g_module = nullptr;  // the one initialised module object, held for the process's life
int64_t g_interpreter = -1;

int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool none_too) {
    PyObject* v;
    if (PyObject_GetOptionalAttrString(spec, from, &v) < 0) return -1;
    if (!v) return 0;
    int r = 0;
    if (none_too || v != Py_None) r = PyDict_SetItemString(dict, to, v);
    Py_DECREF(v);
    return r;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (id != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_module) {
        // The interpreter forgets the module's state block when create hands back an existing
        // module, and allocates a new one before exec: give the old one back first.
        PyMem_Free(PyModule_GetState(g_module));
        return Py_NewRef(g_module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!m) return nullptr;
    PyObject* d = PyModule_GetDict(m);
    if (copy_spec_attr(spec, d, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, d, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, d, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, d, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

int check_version() {
    long major = PY_MAJOR_VERSION, minor = PY_MINOR_VERSION;
    // sys.version_info, so that what the interpreter reports about itself is what counts
    PyObject* vi = PySys_GetObject("version_info");
    if (vi && PyTuple_Check(vi) && PyTuple_GET_SIZE(vi) >= 2) {
        major = PyLong_AsLong(PyTuple_GET_ITEM(vi, 0));
        minor = PyLong_AsLong(PyTuple_GET_ITEM(vi, 1));
        if (PyErr_Occurred()) return -1;
    } else {
        major = Py_Version >> 24;
        minor = (Py_Version >> 16) & 0xff;
    }
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", static_cast<int>(major),
                            static_cast<int>(minor));
}

int import_get_logger(PyObject* d) {
    PyObject* fromlist = Py_BuildValue("(s)", "get_logger");
    if (!fromlist) return -1;
    PyObject* mod = PyImport_ImportModuleLevel("logging_config", d, nullptr, fromlist, 3);
    Py_DECREF(fromlist);
    if (!mod) return -1;
    PyObject* fn;
    if (PyObject_GetOptionalAttrString(mod, "get_logger", &fn) < 0) {
        Py_DECREF(mod);
        return -1;
    }
    if (!fn) {
        // the ImportError that `from ... import get_logger` raises
        PyObject* modname = PyObject_GetAttrString(mod, "__name__");
        PyObject* path = modname ? PyModule_GetFilenameObject(mod) : nullptr;
        if (!path) PyErr_Clear();
        PyObject* msg = modname ? (path ? PyUnicode_FromFormat("cannot import name 'get_logger' from %R (%S)", modname, path)
                                        : PyUnicode_FromFormat("cannot import name 'get_logger' from %R (unknown location)",
                                                               modname))
                                : nullptr;
        if (msg) PyErr_SetImportError(msg, modname, path);
        Py_XDECREF(msg);
        Py_XDECREF(path);
        Py_XDECREF(modname);
        Py_DECREF(mod);
        return -1;
    }
    Py_DECREF(mod);
    int r = PyDict_SetItemString(d, "get_logger", fn);
    Py_DECREF(fn);
    return r;
}

int module_exec(PyObject* m) {
    if (g_module) {
        if (m == g_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'handlers' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_version() < 0) return -1;
    if (Str::intern_all() < 0 || py::coroutine_type_ready() < 0) return -1;
    PyObject* d = PyModule_GetDict(m);

    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (!asyncio) return -1;
    int r = PyDict_SetItemString(d, "asyncio", asyncio);
    Py_DECREF(asyncio);
    if (r < 0) return -1;
    PyObject* optional = PyImport_ImportModuleAttrString("typing", "Optional");
    if (!optional) return -1;
    r = PyDict_SetItemString(d, "Optional", optional);
    Py_DECREF(optional);
    if (r < 0 || import_get_logger(d) < 0) return -1;

    PyObject* get_logger = PyDict_GetItemString(d, "get_logger");  // borrowed, just stored
    PyObject* modname = PyDict_GetItemString(d, "__name__");
    if (!modname) {
        PyErr_SetString(PyExc_ImportError, "module has no __name__");
        return -1;
    }
    PyObject* logger = PyObject_CallOneArg(get_logger, modname);
    if (!logger) return -1;
    r = PyDict_SetItemString(d, "logger", logger);
    Py_DECREF(logger);
    if (r < 0 || PyDict_SetItem(d, names::manager, Py_None) < 0 ||
        PyDict_SetItem(d, names::package_manager, Py_None) < 0 ||
        PyDict_SetItem(d, names::workbook_install, Py_None) < 0)
        return -1;

    PyObject* module_name = PyUnicode_InternFromString(full_name);
    if (!module_name) return -1;
    for (std::size_t i = 0; i < ncallables; i++) {
        Callable& c = table[i];
        if (py::signature_ready(c.sig) < 0) return -1;
        if (c.coro && py::coroutine_spec_ready(*c.coro, d) < 0) return -1;
        if (c.doc.empty()) c.doc = make_doc(c);
        c.def = PyMethodDef{c.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i])),
                            METH_FASTCALL | METH_KEYWORDS, c.doc.c_str()};
        PyObject* f = PyCFunction_NewEx(&c.def, m, module_name);
        if (!f) return -1;
        r = PyDict_SetItemString(d, c.sig.name, f);
        Py_DECREF(f);
        if (r < 0) return -1;
    }
    set_module_dict(d);
    attr_memo::check_inline_layout();
    g_module = Py_NewRef(m);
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
