"""A started task is never collected before it is done, and is let go once done.

The loop keeps only weak references to its tasks. The module holds each task it starts: a C Task
running the module's own coroutine is held by that coroutine until it finishes (no done-callback),
any other task in a set until its done-callback runs. Each case starts a versions worker whose query
waits on a future that only the task's own await references, so that while the task waits, the
module's hold is all that keeps it: the case collects then, lets the worker finish, collects again
and looks at what is left.
"""

import asyncio
import gc
import weakref

import pytest

from conftest import Manager


class PackageManager:
    """get_available_versions waits on a future that nothing else references, or answers at once."""

    def __init__(self, at_once):
        self.at_once = at_once
        self.future = None

    def get_available_versions(self, name):
        if self.at_once:
            async def answer():
                return ["1.0"]
            return answer()
        fut = asyncio.get_running_loop().create_future()
        self.future = weakref.ref(fut)
        return fut


async def wrapped(coro):
    return await coro


def wrapping_factory(loop, coro, **kwargs):
    return asyncio.Task(wrapped(coro), loop=loop, **kwargs)


CASES = {
    # name: (task factory, the query answers at once, cancelled before its next step)
    "normal": (None, False, False),
    "done in the first step": (None, True, False),
    "eager, done inside create_task": (asyncio.eager_task_factory, True, False),
    "eager, suspended": (asyncio.eager_task_factory, False, False),
    "cancelled before the first step": (None, False, True),
    "eager, cancelled before its second step": (asyncio.eager_task_factory, False, True),
    "custom factory wrapping the coroutine": (wrapping_factory, False, False),
}


def run_case(h, name):
    """One case on a fresh loop: what was seen of the task at each point."""
    factory, at_once, cancel = CASES[name]
    manager, pm = Manager(), PackageManager(at_once)
    h.init_handlers(manager, pm, None)
    h.asyncio = asyncio
    seen = {}
    loop = asyncio.new_event_loop()
    if factory:
        loop.set_task_factory(factory)

    async def main():
        before = asyncio.all_tasks()
        await h.handle_get_package_versions_request("ide-1", {"package_name": "p", "request_id": "r"})
        started = list(asyncio.all_tasks() - before)
        ref = weakref.ref(started[0]) if started else None
        if cancel:
            started[0].cancel()
        del started
        for _ in range(3):  # the worker runs up to its wait, or to its end
            await asyncio.sleep(0)
        gc.collect()
        task = ref() if ref else None
        seen["waiting, and alive"] = task is not None and not task.done()
        del task
        if pm.future and pm.future() is not None:
            pm.future().set_result(["1.0"])
        for _ in range(3):
            await asyncio.sleep(0)
        gc.collect()
        seen["let go once done"] = ref is None or ref() is None
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        h.init_handlers(None, None, None)
    seen["answered"] = [c[3]["versions"] for c in manager.calls if c[0] == "send_message"]
    return seen


@pytest.mark.parametrize("name", CASES)
def test_a_started_task_is_held_until_done_and_let_go_then(h, name):
    factory, at_once, cancel = CASES[name]
    assert run_case(h, name) == {"waiting, and alive": not (at_once or cancel),
                                 "let go once done": True,
                                 "answered": [] if cancel else [["1.0"]]}
