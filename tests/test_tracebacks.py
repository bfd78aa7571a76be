"""An exception that leaves a handler shows the handler in its traceback, as a compiled module's
function does: one entry per handler it passes through, named after the handler, in its C++ source
unit, at a line of the handler's body (where the exception left it). The exception is otherwise
untouched: the same as an `async def` doing the same gives."""

import asyncio
import functools
import re
import traceback
from pathlib import Path

import pytest

import test_faults
from conftest import AddinConnection, Log, Manager, PackageManager, _raise, drive

ROOT = Path(__file__).resolve().parent.parent


def entries(exc):
    """(file, function, line) of each traceback entry, outermost first."""
    return [(fs.filename, fs.name, fs.lineno) for fs in traceback.extract_tb(exc.__traceback__)]


def ours(exc):
    return [e for e in entries(exc) if e[0].startswith("src/")]


def body_lines(unit, handler):
    """The first and the last line of the handler's body in its unit: the function that the
    handler's row names (`{body<name>, "handle_...", ...}`), from `Body name(` to its closing brace."""
    lines = (ROOT / unit).read_text().splitlines()
    [row] = [line for line in lines if f'"{handler}"' in line and "body<" in line]
    name = re.search(r"body<(\w+)>", row).group(1)
    [first] = [n for n, line in enumerate(lines, 1) if line.startswith(f"Body {name}(")]
    last = next(n for n, line in enumerate(lines[first:], first + 1) if line == "}")
    return first, last


def in_body(entry, unit, handler):
    """The entry is the handler's, in its unit, at a line of its body."""
    file, function, line = entry
    first, last = body_lines(unit, handler)
    return (file, function) == (unit, handler) and first <= line <= last


def raised(coro):
    try:
        drive(coro)
    except Exception as e:  # noqa: BLE001 - the exception is what is looked at
        return e
    raise AssertionError("nothing was raised")


def raising(exc_type, text):
    """A plain function that raises at once (a new exception each call)."""
    def fail(*args):
        raise exc_type(text)
    return fail


def _addin_fails(m):
    m.addins["w"] = AddinConnection(m.calls)
    m.get_connection = raising(LookupError, "no add-in table")


CASES = [
    # name, how the manager fails, the handler and its message (a worker: its arguments after the
    # client's id), its unit
    ("the awaited send fails", lambda m: setattr(m, "fail_send", ConnectionError("gone")),
     "handle_get_workbook_packages", {"workbook_id": "w"}, "src/handlers/state.cpp"),
    ("a malformed message (an unhashable workbook id)", lambda m: None,
     "handle_get_resolved_deps", {"workbook_id": ["w"]}, "src/handlers/state.cpp"),
    ("a collaborator's attribute read fails", lambda m: delattr(m, "workbook_packages"),
     "handle_add_workbook_package", {"workbook_id": "w", "package_name": "a", "version": "1"},
     "src/handlers/list_editing.cpp"),
    ("the send is not awaitable", lambda m: setattr(m, "send_to_ide", lambda message: 42),
     "handle_update_package_status", {"workbook_id": "w", "package_name": "a", "status": "s"},
     "src/handlers/status_and_paths.cpp"),
    # through a helper that the body calls: the entry is at the body's line that called it
    ("a worker's answer and its failure answer fail", lambda m: setattr(m, "send_message", raising(
        ConnectionError, "gone")), "handle_get_package_versions", ("numpy", "r"), "src/handlers/queries.cpp"),
    ("the install's send and its failure send fail", lambda m: setattr(m, "send_message", raising(
        ConnectionError, "gone")), "handle_package_install", ("w", "numpy"), "src/handlers/installation.cpp"),
    ("the kernel's send fails", lambda m: setattr(m, "send_message", raising(ConnectionError, "gone")),
     "handle_update_python_paths", {"workbook_id": "w", "python_paths": ["/p"]}, "src/handlers/status_and_paths.cpp"),
    ("the add-in's lookup fails", _addin_fails, "handle_update_python_paths", {"workbook_id": "w", "python_paths": []},
     "src/handlers/status_and_paths.cpp"),
]


@pytest.mark.parametrize("name, fail, handler, message, unit", CASES, ids=[c[0] for c in CASES])
def test_the_handler_is_in_the_traceback_where_the_exception_left_it(h, name, fail, handler, message, unit):
    outcomes, managers = [], []
    for impl in (h, test_faults.reference_module):
        manager = Manager()
        managers.append(manager)
        manager.workbook_packages["w"] = [{"name": "a", "version": "1", "extras": [], "status": "pending"}]
        fail(manager)
        saved = impl._manager, impl._package_manager, impl.logger
        impl._manager, impl._package_manager = manager, PackageManager()
        impl.logger = Log([])
        args = (dict(message),) if isinstance(message, dict) else message
        try:
            outcomes.append(raised(getattr(impl, handler)("c", *args)))
        finally:
            impl._manager, impl._package_manager, impl.logger = saved
    exc, expected = outcomes
    [entry] = ours(exc)
    assert in_body(entry, unit, handler), entry
    # what an async def doing the same raises; the collaborator's own object where it raised
    assert (type(exc), str(exc), exc.__cause__) == (type(expected), str(expected), expected.__cause__)
    if managers[0].fail_send is not None:
        assert exc is managers[0].fail_send and expected is managers[1].fail_send


def test_one_entry_per_handler_the_exception_passes_through(h, manager):
    # a handler awaiting a handler (the send returns one): both are in the traceback, each once, outer first
    inner = functools.partial(h.handle_get_resolved_deps, "c")
    sends = iter([lambda message: inner({"workbook_id": "w"}), lambda message: _raise(KeyError("inner send"))])
    manager.send_to_ide = lambda message: next(sends)(message)
    exc = raised(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    assert [e[1] for e in ours(exc)] == ["handle_get_workbook_packages", "handle_get_resolved_deps"]
    # and the Python code between them is in it too, in its place
    names = [e[1] for e in entries(exc)]
    assert names.index("handle_get_resolved_deps") < names.index("_raise")


def test_the_exception_is_the_collaborators_own_object_with_its_chain(h, manager, run):
    cause = ValueError("cause")
    original = ConnectionError("gone")
    original.__cause__ = cause

    async def send(message):
        raise original
    manager.send_to_ide = send
    seen = []

    async def dispatcher():
        try:
            await h.handle_get_workbook_packages("c", {"workbook_id": "w"})
        except ConnectionError as e:
            seen.append(e)
            raise
    with pytest.raises(ConnectionError) as info:
        run(dispatcher)
    assert seen == [original] and info.value is original
    assert (str(original), original.__cause__, original.__context__) == ("gone", cause, None)
    names = [e[1] for e in entries(original)]
    assert names.index("dispatcher") < names.index("handle_get_workbook_packages") < names.index("send")


def test_a_worker_that_fails_shows_itself_in_asyncio_s_report(h, manager, log, run):
    # the failure answer fails too: the exception escapes the worker's task
    class PM:
        def get_package_info(self, name):
            return _raise(LookupError("no index"))
    h.init_handlers(manager, PM(), None)
    manager.fail_send = ConnectionError("gone")
    reports = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["exception"]))
        await h.handle_get_package_info_request("c", {"package_name": "p", "request_id": "r"})
        for _ in range(5):
            await asyncio.sleep(0)
        import gc
        gc.collect()
    run(main)
    [exc] = reports
    [entry] = ours(exc)
    assert in_body(entry, "src/handlers/queries.cpp", "handle_get_package_info"), entry
    assert isinstance(exc.__context__, LookupError)
