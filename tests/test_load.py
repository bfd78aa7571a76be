"""Load: ten thousand workers in flight at once on one event loop.

Query and install requests from many IDE clients are handed to the request handlers; every worker
they start waits on the PackageManager, which holds all of them until the last has started and then
answers in a random order (some answers are failures, install streams come item by item). Every
answer must reach the client that asked, with its own request id and its own content, exactly once;
nothing may be left running; and once everything is dropped, memory is back where it started.
"""

import asyncio
import gc
import os
import random
import sys
import tracemalloc

import pytest

import conftest
from conftest import _done, figure_lines

# asyncio's debug mode records a traceback for every task it creates: there the same run is made
# with an eighth of the workers
SCALE = 8 if os.environ.get("PYTHONASYNCIODEBUG") else 1
CLIENTS = 64
QUERIES = 9000 // SCALE
INSTALLS = 1240 // SCALE
IN_FLIGHT = QUERIES + INSTALLS
FIGURES = {}


class PackageManager(conftest.PackageManager):
    """Every answer waits on a future of its own; `answer_all` resolves them in a random order."""

    def __init__(self, loop, rng):
        super().__init__(get_available_versions=lambda name: self._waiting(("versions", name)),
                         get_package_extras=lambda name, version: self._waiting(("extras", name)),
                         get_package_info=lambda name: self._waiting(("info", name)))
        self.loop, self.rng = loop, rng
        self.waiting = []
        self.peak = 0

    def _later(self, outcome):
        fut = self.loop.create_future()
        self.waiting.append((fut, outcome))
        self.peak = max(self.peak, len(self.waiting))
        return fut

    async def _waiting(self, outcome):
        return await self._later(outcome)

    def install_package(self, requirement):
        return InstallStream(self, requirement)

    async def answer_all(self):
        """Resolve what waits, in random order and in batches, until no worker is left."""
        me = asyncio.current_task()
        while True:
            if not self.waiting:
                if all(t is me for t in asyncio.all_tasks()):
                    return
                await asyncio.sleep(0)  # workers between two waits: sending, or starting the next
                continue
            batch, self.waiting = self.waiting, []
            self.rng.shuffle(batch)
            for i, (fut, (kind, name)) in enumerate(batch):
                if name.endswith("!"):
                    fut.set_exception(LookupError(f"no {name}"))
                else:
                    fut.set_result(answer(kind, name))
                if i % 97 == 0:
                    await asyncio.sleep(0)
            await asyncio.sleep(0)


def answer(kind, name):
    if kind == "versions":
        return [name, "1.0"]
    if kind == "extras":
        return [name + "[gpu]"]
    if kind == "info":
        return {"name": name, "latest_version": "2.0", "summary": name}
    return kind  # an install item


class InstallStream:
    """stdout lines, the path and success, each item behind a future of the package manager."""

    def __init__(self, pm, requirement):
        self.pm = pm
        self.items = [("stdout", f"{requirement} 1"), ("stdout", f"{requirement} 2"), ("path", f"/site/{requirement}"),
                      ("success", requirement)]

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        item = self.items.pop(0)
        return await self.pm._later((item, "item"))


class Manager:
    """Records every send; each send suspends once before it completes."""

    def __init__(self):
        self.sent = []

    async def _deliver(self):
        await asyncio.sleep(0)

    def send_message(self, kind, target, message):
        self.sent.append((kind, target, message))
        return self._deliver()


class Log:
    def __init__(self):
        self.errors = 0

    def error(self, text):
        self.errors += 1

    info = warning = error


QUERY_HANDLERS = [
    ("handle_get_package_versions_request", "get_package_versions_response"),
    ("handle_get_package_extras_request", "get_package_extras_response"),
    ("handle_get_package_info_request", "get_package_info_response"),
]


def requests():
    """(handler, client, message) of every request, and what each client must receive for it."""
    out, expected = [], {}
    for i in range(QUERIES):
        handler, response = QUERY_HANDLERS[i % 3]
        client = f"ide-{i % CLIENTS}"
        name = f"pkg{i}" + ("!" if i % 10 == 7 else "")
        message = {"package_name": name, "request_id": f"r{i}"}
        out.append((handler, client, message))
        expected[(client, f"r{i}")] = expected_answer(response, name, f"r{i}")
    for i in range(INSTALLS):
        client = f"ide-{i % CLIENTS}"
        out.append(("handle_package_install_request", client, {"workbook_id": f"wb{i}", "package": f"req{i}"}))
    return out, expected


def expected_answer(response, name, request_id):
    head = {"type": response, "package_name": name}
    if name.endswith("!"):
        error = {"error": f"no {name}", "request_id": request_id}
        if response == "get_package_versions_response":
            return {**head, "versions": [], **error}
        if response == "get_package_extras_response":
            return {**head, "version": "", "extras": [], **error}
        return {**head, **error}
    if response == "get_package_versions_response":
        return {**head, "versions": [name, "1.0"], "request_id": request_id}
    if response == "get_package_extras_response":
        return {**head, "version": "2.0", "extras": [name + "[gpu]"], "request_id": request_id}
    return {**head, "request_id": request_id, "name": name, "latest_version": "2.0", "summary": name}


def install_messages(i):
    requirement, wb = f"req{i}", f"wb{i}"
    pip = [{"type": "pip_output", "workbook_id": wb, "output_type": t, "content": c}
           for t, c in (("stdout", f"{requirement} 1"), ("stdout", f"{requirement} 2"), ("success", requirement))]
    return pip, {"type": "add_path", "path": f"/site/{requirement}"}


def run_load(h, seed, eager=False):
    """Run every request on one fresh loop; the figures of the run."""
    loop = asyncio.new_event_loop()
    if eager:  # each worker runs up to its first wait inside create_task
        loop.set_task_factory(asyncio.eager_task_factory)
    rng = random.Random(seed)
    manager, pm = Manager(), PackageManager(loop, rng)
    h.init_handlers(manager, pm, None)
    h.asyncio = asyncio
    h.logger = Log()
    reqs, expected = requests()
    rng.shuffle(reqs)

    async def main():
        for handler, client, message in reqs:
            await getattr(h, handler)(client, message)
        for _ in range(3):  # every worker runs up to its first wait
            await asyncio.sleep(0)
        held = len(asyncio.all_tasks()) - 1
        waiting = len(pm.waiting)
        await pm.answer_all()
        left = len(asyncio.all_tasks()) - 1
        return held, waiting, left

    try:
        held, waiting, left = loop.run_until_complete(main())
    finally:
        loop.close()
    h.init_handlers(None, None, None)
    return {"held": held, "waiting": waiting, "left": left, "sent": manager.sent, "expected": expected}


def check(figures):
    assert figures["left"] == 0
    assert figures["held"] >= IN_FLIGHT and figures["waiting"] == IN_FLIGHT
    answers, installs = {}, {}
    for kind, target, message in figures["sent"]:
        if kind == "ide" and message["type"] != "pip_output":
            key = (target, message["request_id"])
            assert key not in answers, f"answered twice: {key}"
            answers[key] = message
        else:
            installs.setdefault(message.get("workbook_id", target), []).append((kind, target, message))
    expected = figures["expected"]
    assert answers.keys() == expected.keys()
    wrong = [k for k in expected if answers[k] != expected[k] or list(answers[k]) != list(expected[k])]
    assert not wrong, f"{len(wrong)} answers differ, e.g. {wrong[0]}: {answers[wrong[0]]}"
    assert len(installs) == INSTALLS
    for i in range(INSTALLS):
        client = f"ide-{i % CLIENTS}"
        pip, add_path = install_messages(i)
        got = installs[f"wb{i}"]
        assert got == [("ide", client, m) for m in pip] + [("kernel", f"wb{i}", add_path)], got
    return len(answers) + len(installs)


def allocated():
    gc.collect()
    blocks = sys.getallocatedblocks()
    return blocks if blocks else tracemalloc.get_traced_memory()[0]  # no pymalloc: bytes


@pytest.mark.parametrize("eager", [False, True], ids=["tasks", "eager-tasks"])
def test_ten_thousand_workers_in_flight_answer_the_right_clients(h, eager):
    if not sys.getallocatedblocks():
        tracemalloc.start()
    try:
        check(run_load(h, seed=1, eager=eager))  # warm-up: caches, free lists, the loop's machinery
        baseline = allocated()
        figures = run_load(h, seed=2, eager=eager)
        answered = check(figures)
        peak = figures["held"]
        del figures
        after = allocated()
    finally:
        tracemalloc.stop()
    # what ten thousand suspended workers held is given back; a little may be the interpreter's
    # own bookkeeping, far less than one object per worker
    tolerance = max(IN_FLIGHT // 20, 256) if sys.getallocatedblocks() else IN_FLIGHT * 4  # blocks, or bytes
    assert after - baseline < tolerance, (baseline, after)
    FIGURES["held"] = min(FIGURES.get("held", peak), peak)
    FIGURES["answered"] = FIGURES.get("answered", 0) + answered


@figure_lines
def summary_lines():
    if FIGURES:
        yield (f"[load] {FIGURES['held']} tasks held at once on one loop, with tasks and with eager tasks; "
               f"{FIGURES['answered']} requests answered to the right client, none lost or doubled; "
               f"memory back to its baseline")
