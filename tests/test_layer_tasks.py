"""The layer's task holding (py::tasks), driven directly: a started task is held until it is done.

The loop keeps only weak references to its tasks; what the layer holds keeps a task alive while
nothing else references it, and lets go of it once it is done. The handlers' workers are held the
same way (test_task_holding.py, where the looks over what is held are measured).
"""

import asyncio
import gc
import weakref

import pytest

from conftest import Gate, _py_task_factory
from layer import ext


def make_loop(kind):
    loop = asyncio.new_event_loop()
    if kind == "py_task":
        loop.set_task_factory(_py_task_factory)
    elif kind == "eager":
        loop.set_task_factory(asyncio.eager_task_factory)
    return loop


@pytest.fixture(params=["c_task", "py_task", "eager"])
def loop(request):
    loop = make_loop(request.param)
    yield loop
    loop.close()
    ext.release_all()


def started(loop, script, results):
    """A coroutine of the layer playing `script`, started on `loop` through the layer; a weak
    reference to its task, which nothing else holds."""
    refs = []

    def create_task(coro):
        task = loop.create_task(coro)
        refs.append(weakref.ref(task))
        return task

    async def start():
        ext.start(create_task, ext.coroutine(script, results))
    loop.run_until_complete(start())
    return refs[0]


def test_a_started_task_is_held_until_it_is_done(loop):
    gate, results = Gate(), []
    before = ext.held()
    task = started(loop, [("await", gate), ("call", lambda: "after")], results)
    gc.collect()
    assert task() is not None and not task().done()  # alive though nothing but the layer holds it
    assert ext.held() == before + 1
    gate.release("released")
    loop.run_until_complete(asyncio.sleep(0))
    assert results == ["released", "after"]
    gc.collect()
    assert task() is None  # let go of once done
    assert ext.held() == before


def test_a_coroutine_closed_from_outside_leaves_its_task_held_until_done(loop):
    gate, results = Gate(), []
    task = started(loop, [("await", gate)], results)
    held = ext.held()
    task().get_coro().close()  # the task still waits on the gate's future: it has a step to run
    gc.collect()
    assert task() is not None and not task().done() and ext.held() == held
    gate.release()
    loop.run_until_complete(asyncio.sleep(0))
    loop.run_until_complete(asyncio.sleep(0))
    gc.collect()
    assert task() is None and ext.held() == held - 1


def test_what_is_not_a_task_is_not_held():
    loop = asyncio.new_event_loop()
    try:
        coro = ext.coroutine([])
        before = ext.held()
        ext.hold(object(), coro)  # no add_done_callback: nothing to hold
        assert ext.held() == before
        coro.close()
    finally:
        loop.close()


def test_a_coroutine_that_finished_inside_create_task_leaves_nothing_held():
    loop = make_loop("eager")
    try:
        before = ext.held()
        task = started(loop, [("call", lambda: "at once")], results := [])
        assert results == ["at once"] and task() is None and ext.held() == before
    finally:
        loop.close()
