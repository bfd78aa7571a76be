"""Single package install with streamed output; install-all and restore of a workbook's package set."""

import asyncio
import gc
import inspect

import pytest

from conftest import Gate, Manager, PackageManager, _done, _raise, drive


# ---- fakes

@pytest.fixture
def pm(h, calls, manager):
    p = PackageManager(calls)
    p.stream = []  # each test gives its own
    h.init_handlers(manager, p, None)
    return p


def sent(calls):
    """(kind, target, [(key, value), ...]) of each send_message, key order kept."""
    return [(c[1], c[2], list(c[3].items())) for c in calls if c[0] == "send_message"]


def pip(output_type, content):
    return ("ide", "ide-1", [("type", "pip_output"), ("workbook_id", "wb-1"), ("output_type", output_type),
                             ("content", content)])


def add_path(path):
    return ("kernel", "wb-1", [("type", "add_path"), ("path", path)])


def install(h):
    return h.handle_package_install("ide-1", "wb-1", "numpy==2.1")


# ---- the request

def test_request_starts_the_worker_and_returns_before_it_runs(h, calls, pm, log, tasks, run):
    pm.stream = [("stdout", "Collecting numpy")]

    async def main():
        message = {"workbook_id": "wb-1", "package": "numpy==2.1", "type": "install_package", "request_id": "r"}
        assert await h.handle_package_install_request("ide-1", message) is None
        [task] = tasks.live()
        coro = task.get_coro()
        assert coro.__name__ == "handle_package_install"
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
        assert calls == [("create_task", (coro,), {})]
        await tasks.settle()

    run(main)
    assert calls[1] == ("install_package", "numpy==2.1")
    assert sent(calls) == [pip("stdout", "Collecting numpy")]
    assert log.records == []


def test_request_calls_the_worker_bound_now(h, calls, tasks, run):
    async def replacement_body():
        calls.append(("ran",))

    def replacement(*args):
        calls.append(("worker", args))
        return replacement_body()

    h.handle_package_install = replacement

    async def main():
        await h.handle_package_install_request("ide-1", {"workbook_id": "wb-1", "package": "numpy"})
        await tasks.settle()

    run(main)
    assert [c[0] for c in calls] == ["worker", "create_task", "ran"]
    assert calls[0] == ("worker", ("ide-1", "wb-1", "numpy"))


@pytest.mark.parametrize("message", [
    {}, {"workbook_id": "wb-1"}, {"package": "numpy"}, {"workbook_id": "", "package": "numpy"},
    {"workbook_id": "wb-1", "package": ""}, {"workbook_id": 0, "package": "numpy"},
    {"workbook_id": "wb-1", "package": []},
])
def test_request_without_its_fields_is_silently_ignored(h, calls, log, message):
    # unbound collaborators and no loop: this path touches neither
    assert drive(h.handle_package_install_request("ide-1", message)) is None
    assert calls == []


@pytest.mark.parametrize("message, text", [
    ({"workbook_id": "wb-1", "package": 5}, "Argument 'package_spec' has incorrect type (expected str, got int)"),
    ({"workbook_id": 7, "package": "numpy"}, "Argument 'workbook_id' has incorrect type (expected str, got int)"),
])
def test_request_with_a_field_of_the_wrong_type_raises(h, calls, pm, log, tasks, run, message, text):
    async def main():
        with pytest.raises(TypeError) as info:
            await h.handle_package_install_request("ide-1", message)
        return str(info.value)

    assert run(main) == text
    assert calls == []


# ---- the stream

class Values:
    """An item that is neither tuple nor list: unpacked by iteration."""

    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return iter(("stdout",) * self.n)


NEVER = ("stdout", "never")  # an item after the failure: must not be read


class StdoutLike(str):
    pass


CONTENT = {"any": ["content"]}


@pytest.mark.parametrize("items, expected", [
    pytest.param([("stdout", "Collecting"), ("path", "/site"), ("success", "done")],
                 [pip("stdout", "Collecting"), pip("success", "done"), add_path("/site")], id="path-then-success"),
    pytest.param([("success", "done")], [pip("success", "done")], id="success-without-path"),
    pytest.param([("success", "done"), ("path", "/site")], [pip("success", "done")], id="path-too-late"),
    pytest.param([("path", "/site"), ("success", 1), ("success", 2)],
                 [pip("success", 1), add_path("/site"), pip("success", 2), add_path("/site")], id="two-successes",
                 marks=pytest.mark.malformed_input),  # int contents
    pytest.param([("path", "/a"), ("path", "/b"), ("success", "ok")], [pip("success", "ok"), add_path("/b")],
                 id="last-path-wins"),
    pytest.param([("path", ""), ("success", "ok")], [pip("success", "ok")], id="falsy-path"),
    pytest.param([("progress", "50%"), ("stderr", "warn")], [pip("stderr", "warn")], id="unknown-type-ignored"),
    pytest.param([("error", "failed"), ("stdout", "more")], [pip("error", "failed"), pip("stdout", "more")],
                 id="reading-goes-on-after-error"),
    pytest.param([], [], id="empty-stream"),
    pytest.param([["stdout", "from a list"], Values(2), {"stdout": 1, "x": 2}],
                 [pip("stdout", "from a list"), pip("stdout", "stdout"), pip("stdout", "x")],
                 id="items-of-any-iterable-kind"),
    pytest.param([("stdout", CONTENT)], [pip("stdout", CONTENT)], id="content-any-type",
                 marks=pytest.mark.malformed_input),
])
def test_stream_is_forwarded(h, calls, pm, log, run, items, expected):
    pm.stream = items
    assert run(lambda: install(h)) is None
    assert sent(calls) == expected
    assert log.records == []


@pytest.mark.malformed_input  # int contents
def test_output_types_are_compared_in_order_and_stdout_keeps_its_own_object(h, calls, pm, log, run):
    class Probe:
        def __init__(self, name, answer_to):
            self.name, self.answer_to = name, answer_to

        def __eq__(self, other):
            calls.append(("eq", self.name, other))
            return other == self.answer_to

    stdout = StdoutLike("stdout")
    pm.stream = [(Probe("a", None), 1), (Probe("b", "success"), 2), (stdout, 3), (StdoutLike("error"), 4)]
    run(lambda: install(h))
    assert [c[1:] for c in calls if c[0] == "eq"] == [
        ("a", "stdout"), ("a", "stderr"), ("a", "path"), ("a", "success"), ("a", "error"),
        ("b", "stdout"), ("b", "stderr"), ("b", "path"), ("b", "success")]
    messages = [c[3] for c in calls if c[0] == "send_message"]
    assert [m["output_type"] for m in messages] == ["success", "stdout", "error"]
    assert messages[1]["output_type"] is stdout
    assert type(messages[0]["output_type"]) is str and type(messages[2]["output_type"]) is str


class NoAiter:
    pass


class ListResult(list):
    """A list returned as the stream: it has no __aiter__."""


class NoAnextIter:
    pass


class AiterWithoutAnext:
    def __aiter__(self):
        return NoAnextIter()


class Boom:
    def __eq__(self, other):
        raise LookupError("cannot compare")


class BadAnext:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 42


@pytest.mark.parametrize("stream, before, text", [
    pytest.param([("stdout", "a"), ("stdout", "b", "c"), NEVER], [pip("stdout", "a")],
                 "too many values to unpack (expected 2)", id="three-values"),
    pytest.param([["stdout", "b", "c"]], [], "too many values to unpack (expected 2)", id="three-in-a-list"),
    pytest.param([Values(3)], [], "too many values to unpack (expected 2)", id="three-from-an-iterator"),
    pytest.param([("stdout",)], [], "need more than 1 value to unpack", id="one-value"),
    pytest.param([()], [], "need more than 0 values to unpack", id="no-value"),
    pytest.param([Values(1)], [], "need more than 1 value to unpack", id="one-from-an-iterator"),
    pytest.param([Values(0)], [], "need more than 0 values to unpack", id="none-from-an-iterator"),
    pytest.param([5], [], "cannot unpack non-iterable int object", id="not-iterable"),
    pytest.param([("stdout", "a"), RuntimeError("pip died"), NEVER], [pip("stdout", "a")],
                 "pip died", id="raised-mid-stream"),
    pytest.param([(Boom(), "x")], [], "cannot compare", id="comparison-raises"),
    pytest.param(NoAiter(), [], "'async for' requires an object with __aiter__ method, got NoAiter", id="no-aiter"),
    pytest.param(ListResult(["stdout", "x"]), [],
                 "'async for' requires an object with __aiter__ method, got ListResult", id="a-list-as-result"),
    pytest.param(AiterWithoutAnext(), [], "'async for' requires an object with __anext__ method, got NoAnextIter",
                 id="no-anext"),
    pytest.param(BadAnext(), [], "'async for' received an invalid object from __anext__: int", id="bad-anext"),
    pytest.param(OSError("no pip"), [], "no pip", id="install-package-raises"),
])
def test_stream_failure_is_reported_once_and_ends_the_reading(h, calls, pm, log, run, stream, before, text):
    pm.stream = stream
    assert run(lambda: install(h)) is None
    assert log.records == [("error", "Error during package installation: " + text)]
    assert sent(calls) == before + [pip("error", "Installation error: " + text)]
    assert all(c[1] is not NEVER for c in calls if c[0] == "read")
    assert ("aclose",) not in calls


def test_anext_may_answer_synchronously(h, calls, pm, log, run):
    class SyncIter:
        def __init__(self):
            self.items = [("stdout", "a"), ("success", "b")]

        def __aiter__(self):
            return self

        def __anext__(self):
            if not self.items:
                raise StopAsyncIteration
            return _done(self.items.pop(0))

    pm.stream = SyncIter()
    run(lambda: install(h))
    assert sent(calls) == [pip("stdout", "a"), pip("success", "b")]
    assert log.records == []


def test_async_generator_stream(h, calls, pm, log, run):
    async def gen():
        yield "path", "/site"
        await asyncio.sleep(0)
        yield "success", "ok"

    pm.stream = gen()
    run(lambda: install(h))
    assert sent(calls) == [pip("success", "ok"), add_path("/site")]


class FailingKernel(Manager):
    def send_message(self, kind, target, message):
        if kind == "kernel":
            self.calls.append(("send_message", kind, target, message))
            return _raise(ConnectionError("kernel gone"))
        return super().send_message(kind, target, message)


def test_failed_send_is_reported_and_later_items_are_not_read(h, calls, log, run):
    manager = FailingKernel(calls)
    p = PackageManager(calls)
    p.stream = [("path", "/site"), ("success", "ok"), ("stdout", "never")]
    h.init_handlers(manager, p, None)
    run(lambda: install(h))
    assert sent(calls) == [pip("success", "ok"), add_path("/site"), pip("error", "Installation error: kernel gone")]
    assert log.records == [("error", "Error during package installation: kernel gone")]
    assert ("read", ("stdout", "never")) not in calls


def test_unbound_collaborators(h, calls, log, run):
    manager = Manager(calls)
    h.init_handlers(manager, None, None)
    run(lambda: install(h))
    text = "'NoneType' object has no attribute 'install_package'"
    assert sent(calls) == [pip("error", "Installation error: " + text)]
    h.init_handlers(None, None, None)
    with pytest.raises(AttributeError, match="send_message") as info:
        run(lambda: install(h))
    assert str(info.value.__context__) == text


def test_failing_error_report_escapes_with_the_caught_exception_as_context(h, calls, pm, manager, log, run):
    first = RuntimeError("pip died")
    pm.stream = [first]
    manager.fail_send = ConnectionError("ide gone")
    with pytest.raises(ConnectionError) as info:
        run(lambda: install(h))
    assert info.value.__context__ is first


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_from_the_stream_pass_through(h, calls, pm, log, run, exc_type):
    pm.stream = [("stdout", "a"), exc_type()]
    with pytest.raises(exc_type):
        run(lambda: install(h))
    assert log.records == []
    assert sent(calls) == [pip("stdout", "a")]


def test_cancelled_install_sends_nothing_more(h, calls, pm, log, run):
    gate = Gate()
    pm.stream = [("stdout", "a"), gate, ("stdout", "never")]

    async def main():
        task = asyncio.create_task(install(h))
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = run(main)
    assert log.records == []
    assert sent(calls) == [pip("stdout", "a")]
    # the task still holds the finished worker, but the worker has let the stream's iterator go
    gc.collect()
    assert task.done() and pm.last_stream.iterator() is None


def test_suspended_install_sends_through_the_manager_bound_later(h, calls, pm, log, run):
    gate = Gate()
    pm.stream = [("path", "/site"), gate]
    later = Manager()

    async def main():
        task = asyncio.create_task(install(h))
        for _ in range(5):
            await asyncio.sleep(0)
        h.init_handlers(later, pm, None)
        gate.release(("success", "ok"))
        await task

    run(main)
    assert sent(calls) == []
    assert sent(later.calls) == [pip("success", "ok"), add_path("/site")]


# ---- install-all

@pytest.mark.parametrize("workbook_id", ["wb-1", 7])
def test_install_all_starts_the_injected_function_then_logs(h, calls, manager, log, tasks, run, workbook_id):
    async def body(wb):
        calls.append(("install ran", wb))

    def install_all(*args):
        calls.append(("install_all", args))
        return body(*args)

    h.init_handlers(manager, None, install_all)

    async def main():
        assert await h.handle_install_workbook_packages("ide-1", {"workbook_id": workbook_id}) is None
        before = list(calls)
        await tasks.settle()
        return before

    before = run(main)
    assert [c[0] for c in before] == ["install_all", "create_task", "log"]
    assert before[0] == ("install_all", (workbook_id,))
    assert before[2] == ("log", "info", f"Starting package installation for workbook {workbook_id}")
    assert calls[3:] == [("install ran", workbook_id)]


def test_install_all_looks_the_function_up_at_use(h, calls, manager, log, tasks, run):
    async def body():
        calls.append(("ran",))

    h.init_handlers(manager, None, lambda wb: calls.append(("first",)))
    h._handle_workbook_packages_install = lambda wb: body()

    async def main():
        await h.handle_install_workbook_packages("ide-1", {"workbook_id": "wb-1"})
        await tasks.settle()

    run(main)
    assert ("first",) not in calls and ("ran",) in calls


@pytest.mark.parametrize("message", [{}, {"workbook_id": ""}, {"workbook_id": None}])
def test_install_all_without_workbook_warns(h, calls, log, message):
    assert drive(h.handle_install_workbook_packages("ide-1", message)) is None
    assert calls == [("log", "warning", "Received install_workbook_packages without workbook_id")]


def _raising(wb):
    raise ValueError("cannot install " + wb)


@pytest.mark.parametrize("function, exc_type, text", [
    (None, TypeError, "'NoneType' object is not callable"),
    (_raising, ValueError, "cannot install wb-1"),
    (lambda wb: "not a coroutine", TypeError, "a coroutine was expected, got 'not a coroutine'"),
])
def test_install_all_failure_leaves_the_handler_without_the_info_line(h, calls, manager, log, run, function,
                                                                     exc_type, text):
    h.init_handlers(manager, None, function)

    async def main():
        with pytest.raises(exc_type) as info:
            await h.handle_install_workbook_packages("ide-1", {"workbook_id": "wb-1"})
        return str(info.value)

    assert run(main) == text
    assert log.records == []


# ---- restore

def restore(h, message):
    coro = h.handle_restore_workbook_packages("ide-1", message)
    with pytest.raises(StopIteration):  # ends in its first step: nothing to suspend on
        coro.send(None)


def test_restore_stores_a_copy_of_the_installed_record_and_pushes(h, calls, manager, log):
    marker = object()
    record = [{"name": "numpy", "version": "2.1", "extras": [], "status": "installed"},
              {"status": "installed", "name": "pandas"}, marker]
    manager.workbook_installed_packages["wb-1"] = record
    manager.workbook_packages["wb-1"] = [{"name": "old", "status": "pending"}]
    restore(h, {"workbook_id": "wb-1"})
    restored = manager.workbook_packages["wb-1"]
    assert restored == record and restored is not record
    assert [list(e) for e in restored[:2]] == [["name", "version", "extras", "status"], ["status", "name"]]
    assert restored[0] is not record[0] and restored[1] is not record[1] and restored[2] is marker
    assert restored[0]["extras"] is record[0]["extras"]  # shallow copies
    assert calls == [("push", "wb-1")]
    assert log.records == []


def test_edits_after_a_restore_leave_the_installed_record_as_it_was(h, calls, manager):
    manager.workbook_installed_packages["wb-1"] = [{"name": "numpy", "version": "2.1", "status": "installed"}]
    restore(h, {"workbook_id": "wb-1"})
    packages = manager.workbook_packages["wb-1"]
    packages[0]["status"] = "pending_update"
    packages[0]["version"] = "2.2"
    packages.append({"name": "pandas", "status": "pending"})
    assert manager.workbook_installed_packages["wb-1"] == [
        {"name": "numpy", "version": "2.1", "status": "installed"}]
    restore(h, {"workbook_id": "wb-1"})
    assert manager.workbook_packages["wb-1"] == [{"name": "numpy", "version": "2.1", "status": "installed"}]


def test_restore_without_a_record_stores_a_new_empty_list(h, calls, manager):
    restore(h, {"workbook_id": "wb-1"})
    assert manager.workbook_packages == {"wb-1": []}
    assert manager.workbook_installed_packages == {}
    assert calls == [("push", "wb-1")]


def test_restore_of_a_record_held_in_another_kind_of_collection(h, manager):
    entry = {"name": "numpy"}
    manager.workbook_installed_packages["wb-1"] = (entry,)
    restore(h, {"workbook_id": "wb-1"})
    assert manager.workbook_packages["wb-1"] == [entry]
    assert type(manager.workbook_packages["wb-1"]) is list


@pytest.mark.parametrize("message", [{}, {"workbook_id": ""}, {"workbook_id": 0}])
def test_restore_without_workbook_does_nothing(h, calls, log, message):
    # `_manager` is None here, so any read of it would raise
    restore(h, message)
    assert calls == []


class Recording(dict):
    """A state map that records the operations used on it."""

    def __init__(self, calls, name, *args):
        super().__init__(*args)
        self.calls, self.name = calls, name

    def get(self, key, default=None):
        self.calls.append((self.name + ".get", key, default))
        return super().get(key, default)

    def __setitem__(self, key, value):
        self.calls.append((self.name + "[]=", key))
        super().__setitem__(key, value)


def test_restore_order_of_operations(h, calls, manager):
    manager.workbook_installed_packages = Recording(calls, "installed", {"wb-1": [{"name": "numpy"}]})
    manager.workbook_packages = Recording(calls, "packages")
    restore(h, {"workbook_id": "wb-1"})
    assert calls == [("installed.get", "wb-1", []), ("packages[]=", "wb-1"), ("push", "wb-1")]


def test_restore_failures(h, calls, manager):
    # a key that cannot be one: the map's get raises, nothing is replaced
    with pytest.raises(TypeError):
        restore(h, {"workbook_id": ["wb"]})
    assert manager.workbook_packages == {} and calls == []

    # the push fails after the list was replaced; the replacement stays
    def push(workbook_id):
        raise RuntimeError("push failed")

    manager._push_packages_and_python_paths = push
    manager.workbook_installed_packages["wb-1"] = [{"name": "numpy"}]
    with pytest.raises(RuntimeError, match="push failed"):
        restore(h, {"workbook_id": "wb-1"})
    assert manager.workbook_packages["wb-1"] == [{"name": "numpy"}]
