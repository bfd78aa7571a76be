"""The three query requests and their workers: versions, extras and information of a package."""

import asyncio
import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

from conftest import Gate, Manager, PackageManager, Truth, _done, _raise, drive

NAME = "morvane_master.business_layer.packages.handlers"


# ---- fakes

class FailingSends(Manager):
    """Fails the first `n` sends, each with its own exception."""

    def __init__(self, calls, n):
        super().__init__(calls)
        self.n = n
        self.raised = []

    def send_message(self, kind, target, message):
        self.calls.append(("send_message", kind, target, message))
        if len(self.raised) < self.n:
            exc = ConnectionError(f"send {len(self.raised) + 1} failed")
            self.raised.append(exc)
            return _raise(exc)
        return _done()


@pytest.fixture
def pm(h, calls, manager):
    p = PackageManager(calls)
    h.init_handlers(manager, p, None)
    return p


def ide_sends(calls):
    """(target, [(key, value), ...]) of each message sent to an IDE, key order kept."""
    return [(c[2], list(c[3].items())) for c in calls if c[0] == "send_message" and c[1] == "ide"]


# ---- request handlers

REQUESTS = [
    # handler, message, worker, arguments the worker gets
    ("handle_get_package_versions_request", {"package_name": "numpy", "request_id": "r1"},
     "handle_get_package_versions", ("ide-1", "numpy", "r1")),
    ("handle_get_package_extras_request", {"package_name": "numpy", "version": "1.2", "request_id": "r1"},
     "handle_get_package_extras", ("ide-1", "numpy", "1.2", "r1")),
    ("handle_get_package_extras_request", {"package_name": "numpy", "request_id": "r1"},
     "handle_get_package_extras", ("ide-1", "numpy", None, "r1")),
    ("handle_get_package_extras_request", {"package_name": "numpy", "version": "", "request_id": "r1"},
     "handle_get_package_extras", ("ide-1", "numpy", "", "r1")),
    ("handle_get_package_info_request", {"package_name": "numpy", "request_id": "r1", "type": "x"},
     "handle_get_package_info", ("ide-1", "numpy", "r1")),
]


@pytest.mark.parametrize("handler, message, worker, args", REQUESTS)
def test_request_starts_the_worker_bound_now_and_returns_before_it_runs(h, calls, log, tasks, run, handler,
                                                                         message, worker, args):
    def replacement(*a):
        calls.append(("worker called", a))

        async def body():
            calls.append(("worker ran",))
        coro = body()
        calls.append(("coro", coro))
        return coro

    setattr(h, worker, replacement)

    async def main():
        assert await getattr(h, handler)("ide-1", message) is None
        before = list(calls)
        [task] = tasks.live()
        assert inspect.getcoroutinestate(task.get_coro()) == inspect.CORO_CREATED
        await tasks.settle()
        return before

    before = run(main)
    coro = before[1][1]
    assert before == [("worker called", args), ("coro", coro), ("create_task", (coro,), {})]
    assert calls[3:] == [("worker ran",)]
    assert log.records == []


def test_create_task_is_fetched_before_the_worker_is_called(h, calls, pm, tasks, run):
    class AsyncioProbe:
        def __getattr__(self, name):
            calls.append(("asyncio." + name,))
            return getattr(tasks, name)

    h.asyncio = AsyncioProbe()
    real_worker = h.handle_get_package_versions

    def worker(*a):
        calls.append(("worker called",))
        return real_worker(*a)

    h.handle_get_package_versions = worker

    async def main():
        await h.handle_get_package_versions_request("ide-1", {"package_name": "numpy", "request_id": "r1"})
        await tasks.settle()

    run(main)
    assert [c[0] for c in calls[:4]] == ["asyncio.create_task", "worker called", "create_task",
                                         "get_available_versions"]


def test_request_runs_the_real_worker_as_a_task(h, calls, pm, log, tasks, run):
    pm.answers["get_available_versions"] = ["1.0", "2.0"]

    async def main():
        await h.handle_get_package_versions_request("ide-1", {"package_name": "numpy", "request_id": "r1"})
        [task] = tasks.live()
        assert task.get_coro().__name__ == "handle_get_package_versions"
        assert [c[0] for c in calls] == ["create_task"]
        await tasks.settle()

    run(main)
    assert ide_sends(calls) == [("ide-1", [("type", "get_package_versions_response"), ("package_name", "numpy"),
                                           ("versions", ["1.0", "2.0"]), ("request_id", "r1")])]


WARNINGS = {
    "handle_get_package_versions_request": "Received get_package_versions_request without package_name or request_id",
    "handle_get_package_extras_request": "Received get_package_extras_request without package_name or request_id",
    "handle_get_package_info_request": "Received get_package_info_request without package_name or request_id",
}


@pytest.mark.parametrize("handler", WARNINGS)
@pytest.mark.parametrize("message", [
    {},
    {"package_name": "numpy"},
    {"request_id": "r1"},
    {"package_name": "", "request_id": "r1"},
    {"package_name": "numpy", "request_id": 0},
    {"package_name": "numpy", "request_id": ""},
    {"package_name": [], "request_id": "r1"},
    {"package_name": "numpy", "request_id": False},
])
def test_request_without_a_required_field_warns_and_schedules_nothing(h, calls, log, handler, message):
    # no loop and no collaborators are needed on this path
    assert drive(getattr(h, handler)("ide-1", message)) is None
    assert log.records == [("warning", WARNINGS[handler])]
    assert calls == [("log", "warning", WARNINGS[handler])]


@pytest.mark.parametrize("handler", WARNINGS)
def test_truth_tests_run_in_order_and_stop_at_the_first_falsy_field(h, calls, log, handler):
    message = {"package_name": Truth("package_name", False, calls),
               "request_id": Truth("request_id", True, calls),
               "version": Truth("version", False, calls)}
    drive(getattr(h, handler)("ide-1", message))
    assert calls == [("bool", "package_name"), ("log", "warning", WARNINGS[handler])]


@pytest.mark.parametrize("handler, message, text", [
    ("handle_get_package_versions_request", {"package_name": "numpy", "request_id": 5},
     "Argument 'request_id' has incorrect type (expected str, got int)"),
    ("handle_get_package_info_request", {"package_name": ["numpy"], "request_id": "r1"},
     "Argument 'package_name' has incorrect type (expected str, got list)"),
    ("handle_get_package_extras_request", {"package_name": "numpy", "version": 3, "request_id": "r1"},
     "Argument 'version' has incorrect type (expected str, got int)"),
    ("handle_get_package_extras_request", {"package_name": "numpy", "request_id": True},
     "Argument 'request_id' has incorrect type (expected str, got bool)"),
])
def test_wrong_field_type_raises_from_the_request_and_schedules_nothing(h, calls, pm, log, tasks, run, handler,
                                                                        message, text):
    async def main():
        with pytest.raises(TypeError) as info:
            await getattr(h, handler)("ide-1", message)
        return str(info.value)

    assert run(main) == text
    assert calls == []


def test_create_task_changed_in_asyncio_itself_is_used_at_the_next_request(h, calls, pm, log, run, monkeypatch):
    started = []
    real = asyncio.create_task

    def recording(coro):
        started.append(coro.__name__)
        return real(coro)

    async def main():
        await h.handle_get_package_versions_request("ide-1", {"package_name": "a", "request_id": "r1"})
        monkeypatch.setattr(asyncio, "create_task", recording)
        await h.handle_get_package_info_request("ide-1", {"package_name": "b", "request_id": "r2"})
        for _ in range(3):
            await asyncio.sleep(0)
    run(main)
    assert started == ["handle_get_package_info"]
    assert [target for target, _ in ide_sends(calls)] == ["ide-1", "ide-1"]


def test_create_task_failure_leaves_the_request_and_the_worker_never_runs(h, calls, pm, log):
    # driven with no running loop: asyncio.create_task refuses
    coro = h.handle_get_package_info_request("ide-1", {"package_name": "numpy", "request_id": "r1"})
    with pytest.warns(RuntimeWarning, match="handle_get_package_info' was never awaited"):
        with pytest.raises(RuntimeError, match="no running event loop"):
            drive(coro)
        gc.collect()
    assert calls == []


# ---- the workers, one table for what they share

def versions_worker(h):
    return h.handle_get_package_versions("ide-1", "numpy", "r1")


def extras_worker(h):
    return h.handle_get_package_extras("ide-1", "numpy", "1.2", "r1")


def info_worker(h):
    return h.handle_get_package_info("ide-1", "numpy", "r1")


WORKERS = {
    # worker, its query, log prefix, failure response for error text E
    "versions": (versions_worker, "get_available_versions", "Error querying package versions for numpy: ",
                 lambda e: [("type", "get_package_versions_response"), ("package_name", "numpy"), ("versions", []),
                            ("error", e), ("request_id", "r1")]),
    "extras": (extras_worker, "get_package_extras", "Error querying package extras for numpy: ",
               lambda e: [("type", "get_package_extras_response"), ("package_name", "numpy"), ("version", "1.2"),
                          ("extras", []), ("error", e), ("request_id", "r1")]),
    "info": (info_worker, "get_package_info", "Error querying package info for numpy: ",
             lambda e: [("type", "get_package_info_response"), ("package_name", "numpy"), ("error", e),
                        ("request_id", "r1")]),
}


class Unprintable(Exception):
    def __str__(self):
        return "shown as str"


@pytest.mark.parametrize("worker", WORKERS)
@pytest.mark.parametrize("exc, text", [
    (ValueError("no such package"), "no such package"),
    (ValueError(), ""),
    (KeyError("numpy"), "'numpy'"),
    (Unprintable(), "shown as str"),
])
def test_failed_query_is_logged_and_answered_in_band(h, calls, pm, log, run, worker, exc, text):
    make, query, prefix, failure = WORKERS[worker]
    pm.answers[query] = exc
    assert run(lambda: make(h)) is None
    assert log.records == [("error", prefix + text)]
    assert ide_sends(calls) == [("ide-1", failure(text))]


@pytest.mark.parametrize("worker", WORKERS)
def test_failed_success_send_is_followed_by_the_failure_answer(h, calls, log, run, worker):
    make, query, prefix, failure = WORKERS[worker]
    manager = FailingSends(calls, 1)
    p = PackageManager(calls)
    p.answers[query] = {} if worker == "info" else []
    h.init_handlers(manager, p, None)
    run(lambda: make(h))
    assert log.records == [("error", prefix + "send 1 failed")]
    sends = ide_sends(calls)
    assert len(sends) == 2 and sends[1] == ("ide-1", failure("send 1 failed"))


@pytest.mark.parametrize("worker", WORKERS)
def test_exception_in_the_failure_answer_escapes_with_the_caught_one_as_context(h, calls, log, run, worker):
    make, query, prefix, failure = WORKERS[worker]
    manager = FailingSends(calls, 2)
    p = PackageManager(calls)
    p.answers[query] = {} if worker == "info" else []
    h.init_handlers(manager, p, None)
    with pytest.raises(ConnectionError, match="send 2 failed") as info:
        run(lambda: make(h))
    assert info.value.__context__ is manager.raised[0]
    assert len(log.records) == 1


@pytest.mark.parametrize("worker", WORKERS)
def test_unbound_collaborators(h, calls, log, run, worker):
    make, query, prefix, failure = WORKERS[worker]
    # package manager unbound: handled like any failure
    manager = Manager(calls)
    h.init_handlers(manager, None, None)
    run(lambda: make(h))
    text = f"'NoneType' object has no attribute '{query}'"
    assert log.records == [("error", prefix + text)]
    assert ide_sends(calls) == [("ide-1", failure(text))]
    # both unbound: the failure answer itself fails, with the first error as context
    h.init_handlers(None, None, None)
    with pytest.raises(AttributeError, match="'send_message'") as info:
        run(lambda: make(h))
    assert isinstance(info.value.__context__, AttributeError)
    assert query in str(info.value.__context__)


@pytest.mark.parametrize("worker", WORKERS)
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_pass_through_without_log_or_answer(h, calls, pm, log, worker, exc_type):
    make, query, prefix, failure = WORKERS[worker]
    pm.answers[query] = _raise(exc_type("stop"))
    with pytest.raises(exc_type):
        drive(make(h))
    assert log.records == []
    assert ide_sends(calls) == []


@pytest.mark.parametrize("worker", WORKERS)
def test_cancelled_while_querying_nothing_is_logged_or_sent(h, calls, pm, log, run, worker):
    make, query, prefix, failure = WORKERS[worker]
    pm.answers[query] = Gate()

    async def main():
        task = asyncio.create_task(make(h))
        await asyncio.sleep(0)
        assert calls and calls[-1][0] == query
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main)
    assert log.records == []
    assert ide_sends(calls) == []


@pytest.mark.parametrize("worker", WORKERS)
def test_close_of_a_suspended_worker_sends_nothing(h, calls, pm, log, worker):
    make, query, prefix, failure = WORKERS[worker]

    class Pending:
        def __await__(self):
            yield "suspended"

    pm.answers[query] = Pending()
    coro = make(h)
    assert coro.send(None) == "suspended"
    coro.close()
    assert log.records == []
    assert ide_sends(calls) == []


@pytest.mark.parametrize("worker", WORKERS)
def test_suspended_worker_sends_through_the_manager_bound_later(h, calls, pm, log, run, worker):
    make, query, prefix, failure = WORKERS[worker]
    gate = Gate()
    pm.answers[query] = gate
    later = Manager()

    async def main():
        task = asyncio.create_task(make(h))
        await asyncio.sleep(0)
        h.init_handlers(later, pm, None)
        gate.release({} if worker == "info" else [])
        await task

    run(main)
    assert ide_sends(calls) == []
    assert len(ide_sends(later.calls)) == 1


def test_a_started_task_survives_collection_while_only_its_future_holds_it(h, calls, pm, log, tasks, run):
    class LoneFuture:
        """Awaits a future that only the awaiting task references."""

        ref = None

        def __await__(self):
            fut = asyncio.get_running_loop().create_future()
            LoneFuture.ref = weakref.ref(fut)
            return fut.__await__()

    pm.answers["get_available_versions"] = LoneFuture()
    tasks.record_args = False

    async def main():
        await h.handle_get_package_versions_request("ide-1", {"package_name": "numpy", "request_id": "r1"})
        await asyncio.sleep(0)
        [task_ref] = tasks.refs
        gc.collect()
        fut = LoneFuture.ref()
        assert fut is not None
        fut.set_result(["1.0"])
        del fut
        for _ in range(20):
            await asyncio.sleep(0)
        # done: no longer held by the module either
        gc.collect()
        assert task_ref() is None

    run(main)
    assert ide_sends(calls) == [("ide-1", [("type", "get_package_versions_response"), ("package_name", "numpy"),
                                           ("versions", ["1.0"]), ("request_id", "r1")])]


def test_a_worker_left_pending_by_a_closed_loop_is_let_go_when_tasks_start_on_another():
    # A test suite closes a loop per test: what the closed loop left pending must not pile up. The
    # module looks over what it holds at a start on another loop once the starts since its last look
    # pay for it (as many as the tasks it still holds from before): in a fresh interpreter, where it
    # holds nothing else, that is the next start.
    script = textwrap.dedent(f"""
        import asyncio, gc, weakref
        import {NAME} as h

        class PackageManager:
            def get_available_versions(self, name):
                return self.future

        class Manager:
            async def send_message(self, kind, target, message):
                pass
        pm = PackageManager()
        h.init_handlers(Manager(), pm, None)
        reports, refs = [], []
        for run_no in range(3):
            loop = asyncio.new_event_loop()
            loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
            pm.future = loop.create_future()  # never done

            async def start():
                await h.handle_get_package_versions_request("ide-1", {{"package_name": "p", "request_id": "r"}})
                await asyncio.sleep(0)
                [worker] = asyncio.all_tasks() - {{asyncio.current_task()}}
                refs.append(weakref.ref(worker))
            loop.run_until_complete(start())
            loop.close()
            pm.future = None
            gc.collect()
            print([r() is None for r in refs])
        print(reports)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [str([False]), str([True, False]), str([True, True, False]),
                                       str(["Task was destroyed but it is pending!"] * 2)], out.stderr


# ---- versions

@pytest.mark.parametrize("versions", [[], ["2.0", "1.0", "1.5"], ("1.0",),
                                      pytest.param(None, marks=pytest.mark.malformed_input)])
def test_versions_are_forwarded_unchanged(h, calls, pm, log, run, versions):
    pm.answers["get_available_versions"] = versions
    run(lambda: h.handle_get_package_versions("ide-1", "numpy", "r1"))
    [(target, items)] = ide_sends(calls)
    assert items == [("type", "get_package_versions_response"), ("package_name", "numpy"),
                     ("versions", versions), ("request_id", "r1")]
    assert items[2][1] is versions
    assert calls[0] == ("get_available_versions", "numpy")
    assert log.records == []


# ---- extras

def extras_response(version, extras, **error):
    return ([("type", "get_package_extras_response"), ("package_name", "numpy"), ("version", version),
             ("extras", extras)] + list(error.items()) + [("request_id", "r1")])


@pytest.mark.parametrize("version, info, queries, answered", [
    ("1.2", {"latest_version": "9.9"}, [("get_package_extras", "numpy", "1.2")], "1.2"),
    (None, {"latest_version": "3.0"}, [("get_package_extras", "numpy", None), ("get_package_info", "numpy")], "3.0"),
    ("", {"latest_version": "3.0"}, [("get_package_extras", "numpy", ""), ("get_package_info", "numpy")], "3.0"),
    (None, {"error": "not found"}, [("get_package_extras", "numpy", None), ("get_package_info", "numpy")], ""),
    pytest.param(None, {"latest_version": None}, [("get_package_extras", "numpy", None), ("get_package_info", "numpy")],
                 None, marks=pytest.mark.malformed_input),
])
def test_extras_with_the_named_or_the_latest_version(h, calls, pm, log, run, version, info, queries, answered):
    extras = ["gpu", "docs"]
    pm.answers["get_package_extras"] = extras
    pm.answers["get_package_info"] = info
    run(lambda: h.handle_get_package_extras("ide-1", "numpy", version, "r1"))
    assert calls[:len(queries)] == queries
    [(target, items)] = ide_sends(calls)
    assert items == extras_response(answered, extras)
    assert items[3][1] is extras
    assert log.records == []


class OwnStr(str):
    pass


@pytest.mark.parametrize("latest, type_name", [(3, "int"), (["3.0"], "list"), (OwnStr("3.0"), "OwnStr")])
def test_latest_version_that_is_not_a_text_fails_the_query(h, calls, pm, log, run, latest, type_name):
    pm.answers["get_package_extras"] = ["gpu"]
    pm.answers["get_package_info"] = {"latest_version": latest}
    run(lambda: h.handle_get_package_extras("ide-1", "numpy", None, "r1"))
    text = f"Expected str, got {type_name}"
    assert log.records == [("error", "Error querying package extras for numpy: " + text)]
    assert ide_sends(calls) == [("ide-1", extras_response("", [], error=text))]


def test_latest_version_is_read_with_an_ordinary_get_call(h, calls, pm, log, run):
    class Info:
        def get(self, *args):
            calls.append(("info.get", args))
            return "4.0"

    pm.answers["get_package_info"] = Info()
    pm.answers["get_package_extras"] = []
    run(lambda: h.handle_get_package_extras("ide-1", "numpy", None, "r1"))
    assert ("info.get", ("latest_version", "")) in calls
    assert ide_sends(calls)[0][1][2] == ("version", "4.0")


@pytest.mark.parametrize("version, fail, answered", [
    ("1.2", "get_package_extras", "1.2"),
    (None, "get_package_extras", ""),
    (None, "get_package_info", ""),
])
def test_failure_answer_carries_the_version_known_then(h, calls, pm, log, run, version, fail, answered):
    pm.answers["get_package_extras"] = ["gpu"]
    pm.answers["get_package_info"] = {"latest_version": "3.0"}
    pm.answers[fail] = RuntimeError("index down")
    run(lambda: h.handle_get_package_extras("ide-1", "numpy", version, "r1"))
    assert ide_sends(calls) == [("ide-1", extras_response(answered, [], error="index down"))]


def test_failed_send_after_the_latest_version_was_found_answers_with_it(h, calls, log, run):
    manager = FailingSends(calls, 1)
    p = PackageManager(calls)
    p.answers["get_package_extras"] = ["gpu"]
    p.answers["get_package_info"] = {"latest_version": "3.0"}
    h.init_handlers(manager, p, None)
    run(lambda: h.handle_get_package_extras("ide-1", "numpy", None, "r1"))
    assert ide_sends(calls)[1] == ("ide-1", extras_response("3.0", [], error="send 1 failed"))


# ---- information

def info_response(*extra):
    return [("type", "get_package_info_response"), ("package_name", "numpy"), ("request_id", "r1"), *extra]


@pytest.mark.parametrize("info, extra", [
    ({"summary": "Arrays", "name": "NumPy", "latest_version": "2.1", "other": 1},
     [("name", "NumPy"), ("latest_version", "2.1"), ("summary", "Arrays")]),
    ({}, [("name", "numpy"), ("latest_version", ""), ("summary", "")]),
    pytest.param({"name": None, "latest_version": 2, "summary": ["x"]},
                 [("name", None), ("latest_version", 2), ("summary", ["x"])], marks=pytest.mark.malformed_input),
    pytest.param({"name": "NumPy", "error": {"code": 404}}, [("error", {"code": 404})],
                 marks=pytest.mark.malformed_input),
    pytest.param({"error": None}, [("error", None)], marks=pytest.mark.malformed_input),
])
def test_info_answers(h, calls, pm, log, run, info, extra):
    pm.answers["get_package_info"] = info
    run(lambda: h.handle_get_package_info("ide-1", "numpy", "r1"))
    assert ide_sends(calls) == [("ide-1", info_response(*extra))]
    assert log.records == []


def test_info_is_read_as_a_mapping_in_order(h, calls, pm, log, run):
    class Info:
        def __contains__(self, key):
            calls.append(("contains", key))
            return False

        def __getitem__(self, key):
            calls.append(("getitem", key))

        def get(self, key, default):
            calls.append(("get", key, default))
            return key.upper()

    pm.answers["get_package_info"] = Info()
    run(lambda: h.handle_get_package_info("ide-1", "numpy", "r1"))
    assert calls[1:5] == [("contains", "error"), ("get", "name", "numpy"), ("get", "latest_version", ""),
                          ("get", "summary", "")]
    assert ide_sends(calls)[0][1][3:] == [("name", "NAME"), ("latest_version", "LATEST_VERSION"),
                                          ("summary", "SUMMARY")]


def test_info_error_entry_is_taken_by_subscription(h, calls, pm, log, run):
    class Info:
        def __contains__(self, key):
            return True

        def __getitem__(self, key):
            calls.append(("getitem", key))
            return "from getitem"

    pm.answers["get_package_info"] = Info()
    run(lambda: h.handle_get_package_info("ide-1", "numpy", "r1"))
    assert ("getitem", "error") in calls
    assert ide_sends(calls) == [("ide-1", info_response(("error", "from getitem")))]


@pytest.mark.parametrize("info", [None, 42])
def test_info_that_is_not_a_mapping_is_an_exception_answer(h, calls, pm, log, run, info):
    try:
        "error" in info
    except TypeError as e:
        text = str(e)
    pm.answers["get_package_info"] = info
    run(lambda: h.handle_get_package_info("ide-1", "numpy", "r1"))
    assert log.records == [("error", "Error querying package info for numpy: " + text)]
    assert ide_sends(calls) == [("ide-1", WORKERS["info"][3](text))]


def test_a_stand_in_create_task_returning_none_is_accepted(h, calls, pm, log):
    started = []
    h.asyncio = type("FakeAsyncio", (), {"create_task": staticmethod(lambda coro: started.append(coro))})
    drive(h.handle_get_package_info_request("ide-1", {"package_name": "numpy", "request_id": "r1"}))
    [coro] = started
    assert coro.__name__ == "handle_get_package_info"
    coro.close()
