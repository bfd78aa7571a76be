"""What asyncio's own debugging tools show of the handlers: Task reprs, debug mode, call graphs."""

import asyncio
import gc
import logging
import re
import warnings

import pytest

from conftest import DRIVERS, AddinConnection, Gate, PackageManager, run_with


@pytest.fixture
def pm(h, manager):
    package_manager = PackageManager()
    h.init_handlers(manager, package_manager, None)
    return package_manager


# Each case: how to get a task suspended inside a handler, the handler's name, and its source unit.
def direct(h):
    async def start():
        return asyncio.create_task(h.handle_get_workbook_packages("ide", {"workbook_id": "wb"}))
    return start


def worker(h):
    async def start():
        return asyncio.create_task(h.handle_get_package_versions("ide", "pkg", "r1"))
    return start


def scheduled(h):
    async def start():
        await h.handle_get_package_versions_request("ide", {"package_name": "pkg", "request_id": "r1"})
        [task] = h.asyncio.live()
        return task
    return start


CASES = [
    pytest.param(direct, "handle_get_workbook_packages", "state", id="direct handler"),
    pytest.param(worker, "handle_get_package_versions", "queries", id="worker"),
    pytest.param(scheduled, "handle_get_package_versions", "queries", id="worker started by its request"),
]


@pytest.mark.parametrize("how, name, unit", CASES)
def test_task_repr_names_the_handler(h, manager, pm, tasks, run, how, name, unit):
    async def main():
        manager.gate = Gate()
        pm.gate = Gate()
        task = await how(h)()
        for _ in range(3):
            await asyncio.sleep(0)
        pending = repr(task)
        manager.gate.release()
        pm.gate.release()
        await task
        return pending, repr(task)

    pending, done = run(main)
    assert re.search(rf"coro=<{name}\(\) running at src/handlers/{unit}\.cpp:\d+>", pending), pending
    assert re.search(rf"coro=<{name}\(\) done, defined at src/handlers/{unit}\.cpp:\d+>", done), done


def test_debug_mode_gives_no_warnings(h, manager, pm, tasks, run, caplog):
    """Every handler, the workers' error paths and a cancelled worker, under asyncio debug mode."""
    started = []

    async def install_all(workbook_id):
        started.append(workbook_id)

    async def main():
        asyncio.get_running_loop().set_debug(True)
        h.init_handlers(manager, pm, install_all)
        manager.addins["wb"] = AddinConnection(manager.calls)
        manager.workbook_installed_packages["wb"] = [{"name": "a", "version": "1", "extras": [], "status": "x"}]
        wb = {"workbook_id": "wb"}
        requests = [
            ("handle_add_workbook_package", {**wb, "package_name": "a", "version": "1"}),
            ("handle_add_workbook_package", {**wb, "package_name": "b", "version": "2", "extras": ["e"]}),
            ("handle_update_workbook_package", {**wb, "package_name": "a", "version": "1.1"}),
            ("handle_update_package_status", {**wb, "package_name": "a", "status": "installed"}),
            ("handle_reorder_workbook_packages", {**wb, "package_names": ["b", "a"]}),
            ("handle_remove_workbook_package", {**wb, "package_name": "b"}),
            ("handle_update_python_paths", {**wb, "python_paths": ["lib"]}),
            ("handle_get_workbook_packages", wb),
            ("handle_get_resolved_deps", wb),
            ("handle_restore_workbook_packages", wb),
            ("handle_install_workbook_packages", wb),
            ("handle_package_install_request", {**wb, "package": "a==1"}),
            ("handle_get_package_versions_request", {"package_name": "a", "request_id": "1"}),
            ("handle_get_package_extras_request", {"package_name": "a", "request_id": "2"}),
            ("handle_get_package_info_request", {"package_name": "a", "request_id": "3"}),
            ("handle_add_workbook_package", {}),  # the warning path
        ]
        for name, message in requests:
            await getattr(h, name)("ide", message)
            await tasks.settle()
        # a worker whose query fails, answered in-band
        pm.answers["get_package_info"] = ValueError("index unreachable")
        await h.handle_get_package_info_request("ide", {"package_name": "a", "request_id": "4"})
        await tasks.settle()
        # a worker cancelled while it waits
        pm.gate = Gate()
        await h.handle_get_package_versions_request("ide", {"package_name": "a", "request_id": "5"})
        await asyncio.sleep(0)
        [task] = tasks.live()
        task.cancel()
        await asyncio.wait([task])
        # a coroutine closed before it ever ran
        h.handle_get_workbook_packages("ide", wb).close()

    with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.WARNING, logger="asyncio"):
        warnings.simplefilter("always")
        run(main)
        gc.collect()
    assert [str(w.message) for w in caught] == []
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    # the scenario did run: every kind of answer went out
    sent = {c[-1]["type"] for c in manager.sends()}
    assert sent == {"workbook_packages_update", "set_python_paths", "save_workbook_packages",
                    "resolved_deps_response", "pip_output", "add_path", "get_package_versions_response",
                    "get_package_extras_response", "get_package_info_response"}
    assert started == ["wb"]


# asyncio.capture_call_graph accepts only the C Future and its subclasses, not the pure-Python Task.
@pytest.fixture(params=[d for d in DRIVERS if d != "py_task"])
def run_c_future(request):
    return lambda main: run_with(request.param, main)


def call_stack_names(graph):
    return [entry.frame.f_code.co_name for entry in graph.call_stack]


def test_call_graph_of_a_task_suspended_in_a_worker(h, manager, pm, tasks, run_c_future):
    async def main():
        pm.gate = Gate()
        await h.handle_get_package_versions_request("ide", {"package_name": "pkg", "request_id": "r1"})
        await asyncio.sleep(0)
        [task] = tasks.live()
        graph = asyncio.capture_call_graph(task)
        text = asyncio.format_call_graph(task)
        pm.gate.release()
        await task
        return graph, text

    graph, text = run_c_future(main)
    # innermost first: the PackageManager coroutine the worker awaits, then the worker itself
    assert call_stack_names(graph) == ["_answering", "handle_get_package_versions"]
    stack = [line.strip() for line in text.splitlines() if line.strip().startswith("|   File")]
    assert re.fullmatch(r"\|   File '.*conftest\.py', line \d+, in async PackageManager\._answering\(\)",
                        stack[0]), text
    assert re.fullmatch(r"\|   File 'src/handlers/queries\.cpp', line \d+, in handle_get_package_versions\(\)",
                        stack[1]), text


def test_call_graph_runs_through_a_handler_awaited_by_python_code(h, manager, run_c_future):
    async def dispatch():
        await h.handle_get_workbook_packages("ide", {"workbook_id": "wb"})

    async def main():
        manager.gate = Gate()
        task = asyncio.create_task(dispatch())
        await asyncio.sleep(0)
        graph = asyncio.capture_call_graph(task)
        manager.gate.release()
        await task
        return graph

    graph = run_c_future(main)
    # the recording manager's send_to_ide hands back a future-like gate, which has no frame
    assert call_stack_names(graph) == ["handle_get_workbook_packages", "dispatch"]
