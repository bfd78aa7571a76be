// Package queries: the three request handlers, which schedule a worker and return, and the
// versions, extras and information workers, which ask the PackageManager and answer the IDE.
#include "collaborators.hpp"
#include "handlers.hpp"
#include "messages.hpp"

namespace handlers {
namespace {

const Str s_package_name("package_name"), s_request_id("request_id"), s_version("version");
const Str s_versions("versions"), s_extras("extras"), s_latest_version("latest_version"), s_summary("summary"),
    s_empty("");
const Str s_versions_worker("handle_get_package_versions"), s_extras_worker("handle_get_package_extras"),
    s_info_worker("handle_get_package_info");
const Str s_versions_response("get_package_versions_response"),
    s_extras_response("get_package_extras_response"), s_info_response("get_package_info_response");
const Str s_no_versions_fields("Received get_package_versions_request without package_name or request_id");
const Str s_no_extras_fields("Received get_package_extras_request without package_name or request_id");
const Str s_no_info_fields("Received get_package_info_request without package_name or request_id");

py::GlobalRead versions_worker(s_versions_worker), extras_worker(s_extras_worker), info_worker(s_info_worker);

// _manager.send_message("ide", ide_client_id, message)
Ref answer_ide(PyObject* ide_client_id, PyObject* message) {
    return manager::send_message.call(names::ide.get(), ide_client_id, message);
}

Ref error_text(PyObject* exc) { return py::check(PyObject_Str(exc)); }

Ref query_error_log(const char* what, PyObject* package_name, PyObject* exc) {
    return Text().lit("Error querying package ").lit(what).lit(" for ").value(package_name).lit(": ").value(exc).done();
}

// ---- request handlers

using Request = RequestSlot;

Body get_package_versions_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, s_package_name);
    Ref request_id = py::get(message, s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_versions_fields);
        co_return;
    }
    start_worker(versions_worker, self[Request::client_id], package_name.get(), request_id.get());
}

Body get_package_extras_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, s_package_name);
    Ref version = py::get(message, s_version);
    Ref request_id = py::get(message, s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_extras_fields);
        co_return;
    }
    start_worker(extras_worker, self[Request::client_id], package_name.get(), version.get(), request_id.get());
}

Body get_package_info_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, s_package_name);
    Ref request_id = py::get(message, s_request_id);
    if (!truthy(package_name.get()) || !truthy(request_id.get())) {
        log_warning(s_no_info_fields);
        co_return;
    }
    start_worker(info_worker, self[Request::client_id], package_name.get(), request_id.get());
}

// ---- workers
//
// A body only awaits; the work between two awaits is done by plain functions. Every local of a
// body (and every temporary of a co_await expression) has its own place in the C++ frame for as
// long as the coroutine lives, and a suspended worker should cost no more than a Python one.

enum class Versions { ide_client_id, package_name, request_id, count };

Ref versions_answer(Frame<Versions> self, Ref versions) {
    Ref response = DictBuilder()
                       .set(names::type, s_versions_response)
                       .set(s_package_name, self[Versions::package_name])
                       .set(s_versions, versions)
                       .set(s_request_id, self[Versions::request_id])
                       .done();
    return answer_ide(self[Versions::ide_client_id], response.get());
}

Ref versions_failure(Frame<Versions> self, PyObject* exc) {
    log_error(query_error_log("versions", self[Versions::package_name], exc));
    Ref empty = py::new_list();
    Ref response = DictBuilder()
                       .set(names::type, s_versions_response)
                       .set(s_package_name, self[Versions::package_name])
                       .set(s_versions, empty)
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self[Versions::request_id])
                       .done();
    return answer_ide(self[Versions::ide_client_id], response.get());
}

Body get_package_versions(Frame<Versions> self) {
    Ref aw, exc;
    try {
        aw = package_manager::get_available_versions.call(self[Versions::package_name]);
        aw = versions_answer(self, co_await self.await(std::move(aw)));
        co_await self.await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    py::Handled scope(self, std::move(exc));
    aw = versions_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

// the version is replaced by the latest one when the request named none
enum class Extras { ide_client_id, package_name, version, request_id, extras, count };

Ref extras_query(Frame<Extras> self) {
    return package_manager::get_package_extras.call(self[Extras::package_name], self[Extras::version]);
}

// Keeps the extras; then the information query when the request named no version, else nothing.
Ref info_query_if_unversioned(Frame<Extras> self, Ref extras) {
    self.set(Extras::extras, std::move(extras));
    PyObject* version = self[Extras::version];  // exactly str or None, by the argument check
    if (version != Py_None && PyUnicode_GET_LENGTH(version) != 0) return Ref();
    return package_manager::get_package_info.call(self[Extras::package_name]);
}

void take_latest_version(Frame<Extras> self, Ref info) {
    Ref latest = py::get(info.get(), s_latest_version, s_empty.get());
    if (latest.get() != Py_None && !PyUnicode_CheckExact(latest.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %s", "str", Py_TYPE(latest.get())->tp_name);
        py::raise();
    }
    self.set(Extras::version, std::move(latest));
}

Ref extras_answer(Frame<Extras> self) {
    Ref response = DictBuilder()
                       .set(names::type, s_extras_response)
                       .set(s_package_name, self[Extras::package_name])
                       .set(s_version, self[Extras::version])
                       .set(s_extras, self[Extras::extras])
                       .set(s_request_id, self[Extras::request_id])
                       .done();
    self.set(Extras::extras, Ref());
    return answer_ide(self[Extras::ide_client_id], response.get());
}

Ref extras_failure(Frame<Extras> self, PyObject* exc) {
    log_error(query_error_log("extras", self[Extras::package_name], exc));
    PyObject* version = self[Extras::version];
    Ref empty = py::new_list();
    Ref response = DictBuilder()
                       .set(names::type, s_extras_response)
                       .set(s_package_name, self[Extras::package_name])
                       .set(s_version, truthy(version) ? version : s_empty.get())
                       .set(s_extras, empty)
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self[Extras::request_id])
                       .done();
    return answer_ide(self[Extras::ide_client_id], response.get());
}

Body get_package_extras(Frame<Extras> self) {
    Ref aw, exc;
    try {
        aw = extras_query(self);
        aw = info_query_if_unversioned(self, co_await self.await(std::move(aw)));
        if (aw) take_latest_version(self, co_await self.await(std::move(aw)));
        aw = extras_answer(self);
        co_await self.await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    self.set(Extras::extras, Ref());
    py::Handled scope(self, std::move(exc));
    aw = extras_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

enum class Info { ide_client_id, package_name, request_id, count };

Ref info_answer(Frame<Info> self, Ref info) {
    DictBuilder response;
    response.set(names::type, s_info_response)
        .set(s_package_name, self[Info::package_name])
        .set(s_request_id, self[Info::request_id]);
    PyObject* i = info.get();
    if (py::check_int(PySequence_Contains(i, names::error))) {
        response.set(names::error, py::check(PyObject_GetItem(i, names::error)));
    } else {
        Ref name = py::get(i, names::name, self[Info::package_name]);
        Ref latest = py::get(i, s_latest_version, s_empty.get());
        Ref summary = py::get(i, s_summary, s_empty.get());
        response.set(names::name, name).set(s_latest_version, latest).set(s_summary, summary);
    }
    return answer_ide(self[Info::ide_client_id], response.done().get());
}

Ref info_failure(Frame<Info> self, PyObject* exc) {
    log_error(query_error_log("info", self[Info::package_name], exc));
    Ref response = DictBuilder()
                       .set(names::type, s_info_response)
                       .set(s_package_name, self[Info::package_name])
                       .set(names::error, error_text(exc))
                       .set(s_request_id, self[Info::request_id])
                       .done();
    return answer_ide(self[Info::ide_client_id], response.get());
}

Body get_package_info(Frame<Info> self) {
    Ref aw, exc;
    try {
        aw = package_manager::get_package_info.call(self[Info::package_name]);
        aw = info_answer(self, co_await self.await(std::move(aw)));
        co_await self.await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    py::Handled scope(self, std::move(exc));
    aw = info_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

// ---- the rows

constexpr const char* to_ide_response = "The IDE client ID to send response to.";
constexpr const char* doc_name = "The package name to query.";
constexpr const char* doc_request = "The request ID for matching response.";
constexpr py::Param versions_params[] = {
    {"ide_client_id", py::ArgType::str}, {"package_name", py::ArgType::str}, {"request_id", py::ArgType::str}};
constexpr py::Param extras_params[] = {{"ide_client_id", py::ArgType::str},
                                       {"package_name", py::ArgType::str},
                                       {"version", py::ArgType::str_or_none},
                                       {"request_id", py::ArgType::str}};

Handler rows[] = {
    {body<get_package_versions_request>, "handle_get_package_versions_request", request_params,
     "Handle package versions query from IDE."},
    {body<get_package_extras_request>, "handle_get_package_extras_request", request_params,
     "Handle package extras query from IDE."},
    {body<get_package_info_request>, "handle_get_package_info_request", request_params,
     "Handle package info query from IDE."},
    {body<get_package_versions>, "handle_get_package_versions", versions_params,
     "Handle package versions query and send response to IDE.", {to_ide_response, doc_name, doc_request}},
    {body<get_package_extras>, "handle_get_package_extras", extras_params,
     "Handle package extras query and send response to IDE.",
     {to_ide_response, doc_name, "Optional specific version to query.", doc_request}},
    {body<get_package_info>, "handle_get_package_info", versions_params,
     "Handle package info query and send response to IDE.", {to_ide_response, doc_name, doc_request}},
};

}  // namespace
}  // namespace handlers
