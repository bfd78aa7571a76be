// Package queries: the three request handlers, which schedule a worker and return, and the
// versions, extras and information workers, which ask the PackageManager and answer the IDE.
#include "handlers.hpp"

namespace handlers {
namespace {

// The three error texts take the package name first and the exception second, the order in which
// the failure functions pass them to log_error.
const Template no_versions_fields("Received get_package_versions_request without package_name or request_id"),
    no_extras_fields("Received get_package_extras_request without package_name or request_id"),
    no_info_fields("Received get_package_info_request without package_name or request_id"),
    versions_error("Error querying package versions for {}: {}"),
    extras_error("Error querying package extras for {}: {}"),
    info_error("Error querying package info for {}: {}");

// Workers are started through these module globals, not through the C++ bodies, so the strings
// behind them must equal the callables' names in the rows at the end.
py::GlobalRead versions_worker(names::versions_worker), extras_worker(names::extras_worker),
    info_worker(names::info_worker);

// _manager.send_message("ide", ide_client_id, message)
Ref answer_ide(Handle ide_client_id, Handle message, Where at) {
    return manager::send_message.call(names::ide, ide_client_id, message, at);
}

Ref error_text(Handle exc, Where at) { return py::check(PyObject_Str(exc), at); }

// ---- request handlers


Body get_package_versions_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, names::package_name);
    Ref request_id = py::get(message, names::request_id);
    // An empty string fails as a missing value does: {"package_name": "x", "request_id": ""} logs
    // the warning, starts no worker and sends the IDE nothing.
    if (!truthy(package_name) || !truthy(request_id)) {
        log_warning(no_versions_fields);
        co_return;
    }
    // Passed by position, so the order must be that of versions_params.
    start_worker(versions_worker, self[Request::client_id], package_name, request_id);
}

Body get_package_extras_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, names::package_name);
    // Left out of the check below because it is optional; without one, the worker looks up the
    // latest version.
    Ref version = py::get(message, names::version);
    Ref request_id = py::get(message, names::request_id);
    if (!truthy(package_name) || !truthy(request_id)) {
        log_warning(no_extras_fields);
        co_return;
    }
    // The version goes before request_id, as in extras_params.
    start_worker(extras_worker, self[Request::client_id], package_name, version, request_id);
}

Body get_package_info_request(Frame<Request> self) {
    PyObject* message = self[Request::message];
    Ref package_name = py::get(message, names::package_name);
    Ref request_id = py::get(message, names::request_id);
    if (!truthy(package_name) || !truthy(request_id)) {
        log_warning(no_info_fields);
        co_return;
    }
    start_worker(info_worker, self[Request::client_id], package_name, request_id);
}

// ---- workers
//
// A body only awaits; the work between two awaits is done by plain functions, which raise their
// errors at the body's line that called them. Every local of a body (and every temporary of a
// co_await expression) has its own place in the C++ frame for as long as the coroutine lives, and
// a suspended worker should cost no more than a Python one.

enum class Versions { ide_client_id, package_name, request_id, count };

// Runs between the worker's two awaits: takes the result of the first and returns what the second
// waits for. The default for at is evaluated at the call, which is how an error gets the body's
// line.
Ref versions_answer(Frame<Versions> self, Ref versions, Where at = Where::current()) {
    Ref response = DictBuilder(at)
                       .set(names::type, names::versions_response, at)
                       .set(names::package_name, self[Versions::package_name], at)
                       .set(names::versions, versions, at)
                       .set(names::request_id, self[Versions::request_id], at)
                       .done();
    return answer_ide(self[Versions::ide_client_id], response, at);
}

Ref versions_failure(Frame<Versions> self, Handle exc, Where at = Where::current()) {
    log_error({versions_error, at}, self[Versions::package_name], exc);
    Ref empty = py::new_list(at);
    Ref response = DictBuilder(at)
                       .set(names::type, names::versions_response, at)
                       .set(names::package_name, self[Versions::package_name], at)
                       .set(names::versions, empty, at)
                       .set(names::error, error_text(exc, at), at)
                       .set(names::request_id, self[Versions::request_id], at)
                       .done();
    return answer_ide(self[Versions::ide_client_id], response, at);
}

// The send is inside the try as well, so a failed send is also logged and followed by an error
// answer. C++ forbids co_await in a catch block; the exception is therefore kept in exc and dealt
// with after it, and the co_return keeps a successful run out of that part.
Body get_package_versions(Frame<Versions> self) {
    Ref aw, exc;
    try {
        aw = package_manager::get_available_versions.call(self[Versions::package_name]);
        // The inner await finishes first; its result becomes the argument, and aw is then reused
        // for the send.
        aw = versions_answer(self, co_await self.await(std::move(aw)));
        co_await self.await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    // Lives to the end of the body, so the exception is held across the last await. An error
    // raised from here on is not caught by this worker.
    py::Handled scope(self, std::move(exc));
    aw = versions_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

// the version is replaced by the latest one when the request named none
enum class Extras { ide_client_id, package_name, version, request_id, extras, count };

// Keeps the extras; then the information query when the request named no version, else nothing.
Ref info_query_if_unversioned(Frame<Extras> self, Ref extras, Where at = Where::current()) {
    // Kept in the frame since a second await may come before the answer is built.
    self.set(Extras::extras, std::move(extras));
    PyObject* version = self[Extras::version];  // exactly str or None, by the argument check
    // A null Ref tells the body to skip the second query: version "1.2" gives null, while None or
    // "" goes on to ask for the package's information.
    if (version != Py_None && PyUnicode_GET_LENGTH(version) != 0) return Ref();
    return package_manager::get_package_info.call(self[Extras::package_name], at);
}

// Keeps the rule that the version place holds exactly a str or None. A missing latest_version
// becomes "", None passes, and a value such as 5 raises "Expected str, got int", which the
// worker's try turns into an error answer.
void take_latest_version(Frame<Extras> self, Ref info, Where at = Where::current()) {
    Ref latest = py::get(info, names::latest_version, names::empty.get(), at);
    if (latest.get() != Py_None && !PyUnicode_CheckExact(latest.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %s", "str", Py_TYPE(latest.get())->tp_name);
        py::raise(at);
    }
    self.set(Extras::version, std::move(latest));
}

Ref extras_answer(Frame<Extras> self, Where at = Where::current()) {
    Ref response = DictBuilder(at)
                       .set(names::type, names::extras_response, at)
                       .set(names::package_name, self[Extras::package_name], at)
                       .set(names::version, self[Extras::version], at)
                       .set(names::extras, self[Extras::extras], at)
                       .set(names::request_id, self[Extras::request_id], at)
                       .done();
    // The response has its own reference by now, so the frame drops its one before the send can
    // suspend the worker.
    self.set(Extras::extras, Ref());
    return answer_ide(self[Extras::ide_client_id], response, at);
}

Ref extras_failure(Frame<Extras> self, Handle exc, Where at = Where::current()) {
    log_error({extras_error, at}, self[Extras::package_name], exc);
    PyObject* version = self[Extras::version];
    Ref empty = py::new_list(at);
    Ref response = DictBuilder(at)
                       .set(names::type, names::extras_response, at)
                       .set(names::package_name, self[Extras::package_name], at)
                       .set(names::version, truthy(version, at) ? version : names::empty.get(), at)
                       .set(names::extras, empty, at)
                       .set(names::error, error_text(exc, at), at)
                       .set(names::request_id, self[Extras::request_id], at)
                       .done();
    return answer_ide(self[Extras::ide_client_id], response, at);
}

// Makes up to three awaits: the extras, the information if the request named no version, and the
// send. The extras and the version pass between these steps through the frame, not through locals
// of the body.
Body get_package_extras(Frame<Extras> self) {
    Ref aw, exc;
    try {
        aw = package_manager::get_package_extras.call(self[Extras::package_name], self[Extras::version]);
        aw = info_query_if_unversioned(self, co_await self.await(std::move(aw)));
        // Must come before extras_answer, which reads the version place that this step fills.
        if (aw) take_latest_version(self, co_await self.await(std::move(aw)));
        aw = extras_answer(self);
        co_await self.await(std::move(aw));
        co_return;
    } catch (py::Error& e) {
        exc = py::catch_exception(e);
    }
    // The error may have come after the extras were stored; they are released here because the
    // failure answer sends an empty list instead.
    self.set(Extras::extras, Ref());
    py::Handled scope(self, std::move(exc));
    aw = extras_failure(self, scope.get());
    co_await self.await(std::move(aw));
}

// The places before count follow versions_params, which this worker's row shares with the versions
// worker; a change of order in one needs the same in the other.
enum class Info { ide_client_id, package_name, request_id, count };

// The PackageManager can report a problem inside its result instead of raising. Such an error is
// passed on to the IDE here without being logged, and the name, latest version and summary are
// left out.
Ref info_answer(Frame<Info> self, Ref info, Where at = Where::current()) {
    DictBuilder response(at);
    response.set(names::type, names::info_response, at)
        .set(names::package_name, self[Info::package_name], at)
        .set(names::request_id, self[Info::request_id], at);
    // Tests for the key, not its value, so {"error": None} also takes this branch.
    if (py::contains(info, names::error, at)) {
        response.set(names::error, py::check(PyObject_GetItem(info.get(), names::error), at), at);
    } else {
        // The defaults stand in for missing keys: an empty info dict gives the requested package
        // name, "" for the latest version and "" for the summary.
        Ref name = py::get(info, names::name, self[Info::package_name], at);
        Ref latest = py::get(info, names::latest_version, names::empty.get(), at);
        Ref summary = py::get(info, names::summary, names::empty.get(), at);
        response.set(names::name, name, at).set(names::latest_version, latest, at).set(names::summary, summary, at);
    }
    return answer_ide(self[Info::ide_client_id], response.done(), at);
}

Ref info_failure(Frame<Info> self, Handle exc, Where at = Where::current()) {
    log_error({info_error, at}, self[Info::package_name], exc);
    Ref response = DictBuilder(at)
                       .set(names::type, names::info_response, at)
                       .set(names::package_name, self[Info::package_name], at)
                       .set(names::error, error_text(exc, at), at)
                       .set(names::request_id, self[Info::request_id], at)
                       .done();
    return answer_ide(self[Info::ide_client_id], response, at);
}

// Follows the same course as get_package_versions: one query, one send, and the failure answer
// outside the catch block. Only raised errors get there; a result with an "error" key is an
// ordinary answer.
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
// Serves both the versions and the information rows.
constexpr py::Param versions_params[] = {
    {"ide_client_id", py::ArgType::str}, {"package_name", py::ArgType::str}, {"request_id", py::ArgType::str}};
// str_or_none lets None through for the version and nothing but a str otherwise, which
// info_query_if_unversioned relies on when it reads the length directly.
constexpr py::Param extras_params[] = {{"ide_client_id", py::ArgType::str},
                                       {"package_name", py::ArgType::str},
                                       {"version", py::ArgType::str_or_none},
                                       {"request_id", py::ArgType::str}};

Handler rows[] = {
    {body<get_package_versions_request>, Place::get_package_versions_request, "handle_get_package_versions_request", request_params,
     "Handle package versions query from IDE."},
    {body<get_package_extras_request>, Place::get_package_extras_request, "handle_get_package_extras_request", request_params,
     "Handle package extras query from IDE."},
    {body<get_package_info_request>, Place::get_package_info_request, "handle_get_package_info_request", request_params,
     "Handle package info query from IDE."},
    {body<get_package_versions>, Place::get_package_versions, "handle_get_package_versions", versions_params,
     "Handle package versions query and send response to IDE.", {to_ide_response, doc_name, doc_request}},
    {body<get_package_extras>, Place::get_package_extras, "handle_get_package_extras", extras_params,
     "Handle package extras query and send response to IDE.",
     {to_ide_response, doc_name, "Optional specific version to query.", doc_request}},
    {body<get_package_info>, Place::get_package_info, "handle_get_package_info", versions_params,
     "Handle package info query and send response to IDE.", {to_ide_response, doc_name, doc_request}},
};

}  // namespace
}  // namespace handlers
