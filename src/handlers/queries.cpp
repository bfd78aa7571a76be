// Package queries: the three request handlers, which schedule a worker and return, and the
// versions, extras and information workers, which ask the PackageManager and answer the IDE.
#include "collaborators.hpp"
#include "handlers.hpp"

namespace handlers {
namespace {

const Str s_package_name("package_name"), s_request_id("request_id"), s_version("version");
const Str s_versions("versions"), s_extras("extras"), s_name("name"), s_latest_version("latest_version"),
    s_summary("summary"), s_empty("");
const Str s_get_available_versions("get_available_versions"), s_get_package_extras("get_package_extras"),
    s_get_package_info("get_package_info");
const Str s_versions_worker("handle_get_package_versions"), s_extras_worker("handle_get_package_extras"),
    s_info_worker("handle_get_package_info");
const Str s_versions_response("get_package_versions_response"),
    s_extras_response("get_package_extras_response"), s_info_response("get_package_info_response");
const Str s_no_versions_fields("Received get_package_versions_request without package_name or request_id");
const Str s_no_extras_fields("Received get_package_extras_request without package_name or request_id");
const Str s_no_info_fields("Received get_package_info_request without package_name or request_id");

Ref vectorcall(PyObject* f, PyObject* const* args, size_t nargs) {
    return py::check(PyObject_Vectorcall(f, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The worker bound to `name` now, called with the arguments, then handed to create_task (fetched
// first). The worker's argument check runs in that call; its TypeError leaves with no task made.
void schedule(PyObject* name, PyObject* a, PyObject* b, PyObject* c, PyObject* d = nullptr) {
    Ref create_task = task_starter();
    Ref worker = global(name);
    PyObject* args[5] = {nullptr, a, b, c, d};
    Ref coro = vectorcall(worker.get(), args + 1, d ? 4 : 3);
    start_task(create_task, std::move(coro));
}

// _manager.send_message("ide", ide_client_id, message), with `_manager` looked up now.
Ref answer_ide(PyObject* ide_client_id, PyObject* message) {
    return call_global_method(names::manager, names::send_message, names::ide, ide_client_id, message);
}

Ref package_manager_call(PyObject* method, PyObject* a) {
    return call_global_method(names::package_manager, method, a);
}

// info.get(key, dflt); an exact dict answers directly, anything else through its own `get`.
Ref info_get(PyObject* info, PyObject* key, PyObject* dflt) {
    if (PyDict_CheckExact(info)) {
        PyObject* v;
        if (py::check_int(PyDict_GetItemRef(info, key, &v))) return Ref::steal(v);
        return Ref::borrow(dflt);
    }
    return py::call_method(info, names::get, key, dflt);
}

Ref error_text(PyObject* exc) { return py::check(PyObject_Str(exc)); }

Ref query_error_log(const char* what, PyObject* package_name, PyObject* exc) {
    return Text().lit("Error querying package ").lit(what).lit(" for ").value(package_name).lit(": ").value(exc).done();
}

// ---- request handlers: slots client_id, message

Body get_package_versions_request(Coro* self) {
    Ref package_name = py::dict_get(self->slot(1), s_package_name);
    Ref request_id = py::dict_get(self->slot(1), s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_versions_fields);
        co_return;
    }
    schedule(s_versions_worker, self->slot(0), package_name.get(), request_id.get());
}

Body get_package_extras_request(Coro* self) {
    Ref package_name = py::dict_get(self->slot(1), s_package_name);
    Ref version = py::dict_get(self->slot(1), s_version);
    Ref request_id = py::dict_get(self->slot(1), s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_extras_fields);
        co_return;
    }
    schedule(s_extras_worker, self->slot(0), package_name.get(), version.get(), request_id.get());
}

Body get_package_info_request(Coro* self) {
    Ref package_name = py::dict_get(self->slot(1), s_package_name);
    Ref request_id = py::dict_get(self->slot(1), s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_info_fields);
        co_return;
    }
    schedule(s_info_worker, self->slot(0), package_name.get(), request_id.get());
}

// ---- workers
//
// A body only awaits; the work between two awaits is done by plain functions. Every local of a
// body (and every temporary of a co_await expression) has its own place in the C++ frame for as
// long as the coroutine lives, and a suspended worker should cost no more than a Python one.

enum { IDE_CLIENT = 0, PACKAGE = 1 };

// versions worker, slots: ide_client_id, package_name, request_id
enum { VERSIONS_REQUEST = 2 };

Ref versions_answer(Coro* self, Ref versions) {
    Ref response = DictBuilder()
                       .set(names::type, s_versions_response)
                       .set(s_package_name, self->slot(PACKAGE))
                       .set(s_versions, versions)
                       .set(s_request_id, self->slot(VERSIONS_REQUEST))
                       .done();
    return answer_ide(self->slot(IDE_CLIENT), response.get());
}

Ref versions_failure(Coro* self, PyObject* exc) {
    log_error(query_error_log("versions", self->slot(PACKAGE), exc));
    Ref empty = py::new_list();
    Ref response = DictBuilder()
                       .set(names::type, s_versions_response)
                       .set(s_package_name, self->slot(PACKAGE))
                       .set(s_versions, empty)
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self->slot(VERSIONS_REQUEST))
                       .done();
    return answer_ide(self->slot(IDE_CLIENT), response.get());
}

Body get_package_versions(Coro* self) {
    Ref aw, exc;
    try {
        aw = package_manager_call(s_get_available_versions, self->slot(PACKAGE));
        aw = versions_answer(self, co_await self->await(std::move(aw)));
        co_await self->await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    py::Handled scope(self, std::move(exc));
    aw = versions_failure(self, scope.get());
    co_await self->await(std::move(aw));
}

// extras worker, slots: ide_client_id, package_name, version (reassigned), request_id, then the
// extras fetched
enum { EXTRAS_VERSION = 2, EXTRAS_REQUEST = 3, EXTRAS = 4 };

Ref extras_query(Coro* self) {
    return call_global_method(names::package_manager, s_get_package_extras, self->slot(PACKAGE),
                              self->slot(EXTRAS_VERSION));
}

// Keeps the extras; then the information query when the request named no version, else nothing.
Ref info_query_if_unversioned(Coro* self, Ref extras) {
    self->set_slot(EXTRAS, std::move(extras));
    PyObject* version = self->slot(EXTRAS_VERSION);  // exactly str or None, by the argument check
    if (version != Py_None && PyUnicode_GET_LENGTH(version) != 0) return Ref();
    return package_manager_call(s_get_package_info, self->slot(PACKAGE));
}

void take_latest_version(Coro* self, Ref info) {
    Ref latest = info_get(info.get(), s_latest_version, s_empty);
    if (latest.get() != Py_None && !PyUnicode_CheckExact(latest.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(latest.get())->tp_name);
        py::raise();
    }
    self->set_slot(EXTRAS_VERSION, std::move(latest));
}

Ref extras_answer(Coro* self) {
    Ref response = DictBuilder()
                       .set(names::type, s_extras_response)
                       .set(s_package_name, self->slot(PACKAGE))
                       .set(s_version, self->slot(EXTRAS_VERSION))
                       .set(s_extras, self->slot(EXTRAS))
                       .set(s_request_id, self->slot(EXTRAS_REQUEST))
                       .done();
    self->set_slot(EXTRAS, Ref());
    return answer_ide(self->slot(IDE_CLIENT), response.get());
}

Ref extras_failure(Coro* self, PyObject* exc) {
    log_error(query_error_log("extras", self->slot(PACKAGE), exc));
    PyObject* version = self->slot(EXTRAS_VERSION);
    Ref empty = py::new_list();
    Ref response = DictBuilder()
                       .set(names::type, s_extras_response)
                       .set(s_package_name, self->slot(PACKAGE))
                       .set(s_version, truthy(version) ? version : s_empty.get())
                       .set(s_extras, empty)
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self->slot(EXTRAS_REQUEST))
                       .done();
    return answer_ide(self->slot(IDE_CLIENT), response.get());
}

Body get_package_extras(Coro* self) {
    Ref aw, exc;
    try {
        aw = extras_query(self);
        aw = info_query_if_unversioned(self, co_await self->await(std::move(aw)));
        if (aw) take_latest_version(self, co_await self->await(std::move(aw)));
        aw = extras_answer(self);
        co_await self->await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    self->set_slot(EXTRAS, Ref());
    py::Handled scope(self, std::move(exc));
    aw = extras_failure(self, scope.get());
    co_await self->await(std::move(aw));
}

// info worker, slots: ide_client_id, package_name, request_id
enum { INFO_REQUEST = 2 };

Ref info_answer(Coro* self, Ref info) {
    DictBuilder response;
    response.set(names::type, s_info_response)
        .set(s_package_name, self->slot(PACKAGE))
        .set(s_request_id, self->slot(INFO_REQUEST));
    PyObject* i = info.get();
    if (py::check_int(PySequence_Contains(i, names::error))) {
        response.set(names::error, py::check(PyObject_GetItem(i, names::error)));
    } else {
        Ref name = info_get(i, s_name, self->slot(PACKAGE));
        Ref latest = info_get(i, s_latest_version, s_empty);
        Ref summary = info_get(i, s_summary, s_empty);
        response.set(s_name, name).set(s_latest_version, latest).set(s_summary, summary);
    }
    return answer_ide(self->slot(IDE_CLIENT), response.done().get());
}

Ref info_failure(Coro* self, PyObject* exc) {
    log_error(query_error_log("info", self->slot(PACKAGE), exc));
    Ref response = DictBuilder()
                       .set(names::type, s_info_response)
                       .set(s_package_name, self->slot(PACKAGE))
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self->slot(INFO_REQUEST))
                       .done();
    return answer_ide(self->slot(IDE_CLIENT), response.get());
}

Body get_package_info(Coro* self) {
    Ref aw, exc;
    try {
        aw = package_manager_call(s_get_package_info, self->slot(PACKAGE));
        aw = info_answer(self, co_await self->await(std::move(aw)));
        co_await self->await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    py::Handled scope(self, std::move(exc));
    aw = info_failure(self, scope.get());
    co_await self->await(std::move(aw));
}

}  // namespace

py::CoroSpec get_package_versions_request_spec{"handle_get_package_versions_request", 2,
                                               get_package_versions_request, "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_extras_request_spec{"handle_get_package_extras_request", 2, get_package_extras_request,
                                             "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_info_request_spec{"handle_get_package_info_request", 2, get_package_info_request,
                                           "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_versions_spec{"handle_get_package_versions", 3, get_package_versions,
                                       "src/handlers/queries.cpp", __LINE__};
py::CoroSpec get_package_extras_spec{"handle_get_package_extras", 5, get_package_extras, "src/handlers/queries.cpp",
                                     __LINE__};
py::CoroSpec get_package_info_spec{"handle_get_package_info", 3, get_package_info, "src/handlers/queries.cpp",
                                   __LINE__};

}  // namespace handlers
