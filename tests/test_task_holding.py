"""A started task is held exactly until it is done: never collected before, let go after.

The loop keeps only weak references to its tasks. The module holds each task it starts: a C Task
running the module's own coroutine in a table of its own (no done-callback) that the coroutine
leaves when it ends inside its task's step, any other task in a set until its done-callback runs.
Each case starts a versions worker whose query waits on a future that only the task's own await
references, so that while the task waits, the module's hold is all that keeps it: the case collects
then, lets the worker finish, collects again and looks at what is left.

A task's life is not its coroutine's: a coroutine ended from outside while its task waits leaves a
task that still has a step to run, and a task made done from outside leaves a coroutine suspended
for good. Those cases run on the module and on the plain-Python reference (a set with a
done-callback), which have the same answer. What is held is looked over at a cost that the starts
pay for: two loops in two threads taking turns, with thousands of workers waiting, cost each start
a bounded number of is_closed() calls.
"""

import asyncio
import gc
import itertools
import os
import subprocess
import sys
import textwrap
import threading
import weakref
from pathlib import Path

import pytest

from conftest import Log, Manager, PackageManager, _py_task_factory
from reference import load_reference


def waiting_pm(at_once):
    """A PackageManager whose versions query waits on a future that nothing else references (a
    weak reference to the last in `future`), or answers at once."""
    pm = PackageManager()
    pm.future = None

    def waiting(name):
        fut = asyncio.get_running_loop().create_future()
        pm.future = weakref.ref(fut)
        return fut
    pm.answers["get_available_versions"] = ["1.0"] if at_once else waiting
    return pm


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
    manager, pm = Manager(), waiting_pm(at_once)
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


# ---- the task's own life, on the module and on the plain-Python reference

class Starter:
    """Stands in for the `asyncio` binding of both: asyncio's create_task, remembered weakly (the
    running loop's all_tasks misses pure-Python tasks)."""

    def __init__(self):
        self.started = []

    def create_task(self, coro):
        task = asyncio.create_task(coro)
        self.started.append(weakref.ref(task))
        return task

    def live(self):
        self.started = [r for r in self.started if r() is not None]
        return len(self.started)


def bind(m, pm):
    """Binds the module or the reference to fresh fakes; the calls they record."""
    calls = []
    m.init_handlers(Manager(calls), pm, None)
    m.asyncio = Starter()
    m.logger = Log(calls)
    return calls


@pytest.fixture
def impls(h, monkeypatch):
    """"module" and "reference", each to be bound by bind(); the bindings are put back."""
    ref = load_reference()
    for name in ("_manager", "_package_manager", "_handle_workbook_packages_install", "asyncio", "logger"):
        monkeypatch.setattr(ref, name, getattr(ref, name))
    return {"module": h, "reference": ref}


FACTORIES = {"C Task": None, "eager C Task": asyncio.eager_task_factory, "pure-Python Task": _py_task_factory}


def end_with_throw(make):
    def end(coro):
        exc = make()  # a new one each time: one thrown again would grow its traceback
        try:
            coro.throw(exc)
        except (StopIteration, type(exc)):
            pass
    return end


ENDINGS = {
    # how the coroutine is ended from outside: (ending, made at once after the start: before the
    # task's first step, or with the eager factory at the wait that its first step reached)
    "closed while its task waits": (lambda coro: coro.close(), False),
    "thrown into, the worker's except answers": (end_with_throw(lambda: LookupError("from outside")), False),
    "thrown into, it leaves the worker": (end_with_throw(asyncio.CancelledError), False),
    "closed at once after the start": (lambda coro: coro.close(), True),
}


def ended_from_outside(m, factory, ending):
    """What is seen of a task whose coroutine is ended from outside while the task is pending."""
    end, at_once = ENDINGS[ending]
    pm = waiting_pm(at_once=False)
    calls = bind(m, pm)
    seen = {"done-callbacks": 0}
    loop = asyncio.new_event_loop()
    if FACTORIES[factory]:
        loop.set_task_factory(FACTORIES[factory])

    def count_callback(task):
        seen["done-callbacks"] += 1
        exc = task.exception()
        seen["ended with"] = (type(exc).__name__, str(exc))

    async def main():
        await m.handle_get_package_versions_request("ide-1", {"package_name": "p", "request_id": "r"})
        [ref] = m.asyncio.started
        ref().add_done_callback(count_callback)
        if not at_once:
            for _ in range(3):
                await asyncio.sleep(0)  # to its wait on the lone future
        end(ref().get_coro())
        gc.collect()
        seen["pending and alive after collection"] = ref() is not None and not ref().done()
        future = pm.future() if pm.future else None
        if future is not None:
            future.set_result(["1.0"])  # the task's next step
        del future
        for _ in range(3):
            await asyncio.sleep(0)
        gc.collect()
        seen["let go once done"] = ref() is None
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    seen["sent"] = [c[3] for c in calls if c[0] == "send_message"]
    seen["logged"] = [c[1:] for c in calls if c[0] == "log"]
    return seen


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize("ending", ENDINGS)
def test_a_coroutine_ended_from_outside_leaves_its_task_held_until_done(impls, factory, ending):
    got = ended_from_outside(impls["module"], factory, ending)
    want = ended_from_outside(impls["reference"], factory, ending)
    assert got == want
    assert got["pending and alive after collection"]
    assert got["done-callbacks"] == 1 and got["let go once done"]
    assert got["ended with"] == ("RuntimeError", "cannot reuse already awaited coroutine")


DONE_EARLY = {
    "Future.set_result": lambda task: asyncio.Future.set_result(task, None),
    "Future.set_exception": lambda task: asyncio.Future.set_exception(task, LookupError("early")),
    "Future.cancel": lambda task: asyncio.Future.cancel(task),
}
# The first stage of the test run starts the full numbers; the others (asyncio's debug mode, the
# caches off, the debug interpreter, the sanitizers, the next interpreter) fewer, still far more than
# may be left alive.
SMALLER = (hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", "")
           or bool(os.environ.get("PYTHONASYNCIODEBUG")) or os.environ.get("MORVANE_LOOKUP_CACHE") == "0"
           or sys.version_info[:2] != (3, 14))
WORKERS_DONE_EARLY = 10_000 if SMALLER else 100_000
BATCH = 50


def made_done_early(m, how, workers=WORKERS_DONE_EARLY, checkpoints=10):
    """Starts `workers` workers in batches; each is made done from outside while its coroutine waits
    for good. The number of their tasks still alive, after a collection, at each checkpoint."""
    make_done = DONE_EARLY[how]
    pm = waiting_pm(at_once=False)
    calls = bind(m, pm)
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "exception was never retrieved", on purpose
    alive = []

    async def main():
        for n in range(workers // BATCH):
            first = len(m.asyncio.started)
            for _ in range(BATCH):
                await m.handle_get_package_versions_request("ide-1", {"package_name": "p", "request_id": "r"})
            await asyncio.sleep(0)  # each to its wait
            for ref in m.asyncio.started[first:]:
                make_done(ref())
            await asyncio.sleep(0)  # their done-callbacks
            if (n + 1) % (workers // BATCH // checkpoints) == 0:
                gc.collect()
                alive.append(m.asyncio.live())
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        gc.collect()
    assert calls == []  # no worker went on
    return alive


@pytest.mark.parametrize("how", DONE_EARLY)
def test_tasks_made_done_early_are_let_go_so_memory_stays_flat(impls, how):
    # The reference lets each go at once; the module at its next look over what it holds, which
    # comes within 64 starts or as many as it holds (a batch is in flight while it starts). Either
    # way the number alive stays far below the number started, however many were.
    assert made_done_early(impls["reference"], how, workers=10_000) == [0] * 10
    alive = made_done_early(impls["module"], how)
    assert max(alive) <= 4 * BATCH + 64, alive


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the is_closed() calls made of it."""

    counter = itertools.count()

    def is_closed(self):
        next(CountingLoop.counter)
        return super().is_closed()


def is_closed_calls(m, waiting):
    """Two threads, a loop each, take turns at starting one worker, until `waiting` workers wait
    on the two; then the workers finish. The is_closed() calls made meanwhile (asyncio's own
    among them)."""
    futures = {}  # a future per loop, which all of its workers wait on

    def per_loop(name):
        loop = asyncio.get_running_loop()
        if loop not in futures:
            futures[loop] = loop.create_future()
        return futures[loop]
    pm = PackageManager(get_available_versions=per_loop)
    calls = bind(m, pm)
    turns = [threading.Semaphore(1), threading.Semaphore(0)]
    per_thread = waiting // 2
    failures = []

    def run(me):
        loop = CountingLoop()

        async def main():
            for _ in range(per_thread):
                turns[me].acquire()
                await m.handle_get_package_versions_request("ide-1", {"package_name": "p", "request_id": "r"})
                turns[1 - me].release()
            await asyncio.sleep(0)
            gate = futures[asyncio.get_running_loop()]
            while len(gate._callbacks or ()) < per_thread:
                await asyncio.sleep(0)
            gate.set_result(["1.0"])
            while any(t.get_loop() is loop and not t.done() for t in (r() for r in m.asyncio.started) if t):
                await asyncio.sleep(0)
        try:
            loop.run_until_complete(main())
        except BaseException as e:
            failures.append(e)
            turns[1 - me].release(per_thread)  # the other thread is not left waiting for its turn
        finally:
            loop.close()

    before = next(CountingLoop.counter)
    threads = [threading.Thread(target=run, args=(me,)) for me in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    made = next(CountingLoop.counter) - before - 1
    assert failures == []
    assert len([c for c in calls if c[0] == "send_message"]) == 2 * per_thread  # every worker answered
    return made


@pytest.mark.parametrize("waiting", [1_000, 4_000 if SMALLER else 16_000])
def test_two_loops_taking_turns_cost_each_start_a_bounded_number_of_is_closed_calls(impls, waiting):
    # The reference asks no loop anything; the module's calls per start are what it asks beyond that.
    # Before, every start on the other loop asked every waiting task's loop: waiting / 2 per start.
    extra = is_closed_calls(impls["module"], waiting) - is_closed_calls(impls["reference"], waiting)
    assert extra / waiting <= 0.25, extra


# ---- what the holding looks up, missing for a while: in a fresh interpreter each, where the first
# start makes the first lookup

MISSING = {
    # what is missing: (taken away, put back, the task factory)
    "_get_running_loop, from _asyncio and asyncio.events": (
        "saved = _asyncio._get_running_loop; del _asyncio._get_running_loop, asyncio.events._get_running_loop",
        "_asyncio._get_running_loop = asyncio.events._get_running_loop = saved",
        "lambda loop, coro, **kw: asyncio.tasks._PyTask(coro, loop=loop, **kw)"),
    "the _asyncio module": (
        "saved = sys.modules['_asyncio']; sys.modules['_asyncio'] = None",
        "sys.modules['_asyncio'] = saved", "None"),
    "_asyncio.Task": ("saved = _asyncio.Task; del _asyncio.Task", "_asyncio.Task = saved", "None"),
}


@pytest.mark.parametrize("missing", MISSING)
def test_a_lookup_that_fails_leaves_nothing_remembered(missing):
    take, put_back, factory = MISSING[missing]
    script = textwrap.dedent(f"""
        import asyncio, asyncio.events, importlib.util, sys
        import _asyncio
        import morvane_master.business_layer.packages.handlers as module
        name = "morvane_master.business_layer.packages.reference_handlers"
        spec = importlib.util.spec_from_file_location(name, {str(Path(__file__).with_name("reference_handlers.py"))!r})
        reference = sys.modules[name] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(reference)

        class PackageManager:
            async def get_available_versions(self, name):
                return ["1.0"]

        class Manager:
            def __init__(self):
                self.sent = 0

            async def send_message(self, kind, target, message):
                self.sent += 1

        class Starter:
            def create_task(self, coro):
                self.task = asyncio.create_task(coro)
                return self.task

        def run(impl):
            manager, starter = Manager(), Starter()
            impl.init_handlers(manager, PackageManager(), None)
            impl.asyncio = starter
            seen = []

            async def main():
                asyncio.get_running_loop().set_task_factory({factory})
                {take}
                for step in ("missing", "still missing", "put back"):
                    if step == "put back":
                        {put_back}
                    try:
                        await impl.handle_get_package_versions_request("c", {{"package_name": "p", "request_id": "r"}})
                    except Exception as e:
                        seen.append((step, type(e).__name__, str(e)))
                        continue
                    callbacks = getattr(starter.task, "_callbacks", None) or []
                    seen.append((step, "started", len(callbacks)))
                    starter.task = None
                    for _ in range(3):
                        await asyncio.sleep(0)
            asyncio.run(main())
            return seen, manager.sent

        print(run(module))
        print(run(reference))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    module, reference = out.stdout.splitlines()
    module, reference = eval(module), eval(reference)
    # Started and answered each time, as by the reference (which holds every task in its set, with
    # a done-callback). Once asyncio's C Task can be found again, the module holds it without one.
    assert [s[:2] for s in module[0]] == [s[:2] for s in reference[0]] == [
        ("missing", "started"), ("still missing", "started"), ("put back", "started")]
    assert module[1] == reference[1] == 3
    if factory == "None":
        assert [s[2] for s in module[0]] == [1, 1, 0]
