"""An exception that leaves a handler shows the handler in its traceback, as a compiled module's
function does: one entry per handler it passes through, named after the handler, at the line of the
handler's C++ source where the exception left its body. The exception is otherwise untouched."""

import asyncio
import functools
import traceback
from pathlib import Path

import pytest

from conftest import Manager, _raise, drive

ROOT = Path(__file__).resolve().parent.parent


def entries(exc):
    """(file, line, function) of each traceback entry, outermost first, with the source line's text."""
    out = []
    for fs in traceback.extract_tb(exc.__traceback__):
        text = ""
        if fs.filename.startswith("src/"):
            text = (ROOT / fs.filename).read_text().splitlines()[fs.lineno - 1].strip()
        out.append((fs.filename, fs.name, text))
    return out


def ours(exc):
    return [e for e in entries(exc) if e[0].startswith("src/")]


def raised(coro):
    try:
        drive(coro)
    except Exception as e:  # noqa: BLE001 - the exception is what is looked at
        return e
    raise AssertionError("nothing was raised")


class Unhashable(list):
    pass


CASES = [
    # name, how the manager fails, the handler's call, where its entry must point
    ("the awaited send fails", lambda m: setattr(m, "fail_send", ConnectionError("gone")),
     lambda h: h.handle_get_workbook_packages("c", {"workbook_id": "w"}),
     ("src/handlers/state.cpp", "handle_get_workbook_packages", "co_await")),
    ("a malformed message (an unhashable workbook id)", lambda m: None,
     lambda h: h.handle_get_resolved_deps("c", {"workbook_id": ["w"]}),
     ("src/handlers/state.cpp", "handle_get_resolved_deps", "map_get(manager::workbook_resolved_deps")),
    ("a collaborator's attribute read fails", lambda m: delattr(m, "workbook_packages"),
     lambda h: h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "1"}),
     ("src/handlers/list_editing.cpp", "handle_add_workbook_package", "map_contains(manager::workbook_packages")),
    ("the send is not awaitable", lambda m: setattr(m, "send_to_ide", lambda message: 42),
     lambda h: h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "a", "status": "s"}),
     ("src/handlers/status_and_paths.cpp", "handle_update_package_status", "co_await")),
]


@pytest.mark.parametrize("name, fail, call, where", CASES, ids=[c[0] for c in CASES])
def test_the_handler_is_in_the_traceback_where_the_exception_left_it(h, manager, log, name, fail, call, where):
    manager.workbook_packages["w"] = [{"name": "a", "version": "1", "extras": [], "status": "pending"}]
    fail(manager)
    exc = raised(call(h))
    [entry] = ours(exc)
    file, function, text = entry
    assert (file, function) == where[:2]
    assert text.startswith(where[2]) or where[2] in text, text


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
    assert [(e[0], e[1]) for e in ours(exc)] == [("src/handlers/queries.cpp", "handle_get_package_info")]
    assert "co_await" in ours(exc)[0][2]
    assert isinstance(exc.__context__, LookupError)
