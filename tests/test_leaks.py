"""Every path of every handler, repeated on the debug interpreter: nothing may grow per round.

Each path builds its own objects in every round (an exception instance raised again in every round
would grow its own traceback and look like a leak of whatever raised it).
"""

import asyncio
import sys

import pytest

import leakcheck
import morvane_master.business_layer.bl_master as bl_master
import test_faults
from conftest import Gate, Manager, PackageManager, drive, figure_lines, reimport
from layer import ext
from test_layer_coroutine import AWAITABLES, BODIES, REENTRANT, REENTRANT_SCRIPTS, SCRIPTS, play, run_reentrant

pytestmark = pytest.mark.skipif(not leakcheck.available, reason="needs the debug interpreter")

import morvane_master.business_layer.packages.handlers as h  # noqa: E402

PATHS = {}
IMPORTING = set()  # paths through the import system: longer warm-up, some tolerance
PER_ROUND = {}     # paths that run many cases in one call: fewer calls per round
RUNS = {}          # handler runs in one call of a path, for the figure
CHECKED = set()    # the paths measured in this run
MALFORMED = set()  # paths that feed values no well-formed master sends (see malformed_input)


def path(name, importing=False, per_round=None, runs=1, malformed=False):
    def register(fn):
        PATHS[name] = fn
        RUNS[name] = runs
        if malformed:
            MALFORMED.add(name)
        if importing:
            IMPORTING.add(name)
        if per_round:
            PER_ROUND[name] = per_round
        return fn
    return register


_loop = None


def loop():
    global _loop
    if _loop is None:
        _loop = asyncio.new_event_loop()
    return _loop


def on_loop(main):
    return loop().run_until_complete(main())


def bind(**attrs):
    m = Manager()
    for k, v in attrs.items():
        setattr(m, k, v)
    h.init_handlers(m, None, None)
    return m


class QuietLog:
    def info(self, text):
        pass

    warning = error = info


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


# ---- the module frame and the coroutine

class StrSubclass(str):
    pass


@path("args/count")
def _():
    expect(TypeError, h.handle_get_workbook_packages, "c")
    expect(TypeError, h.handle_get_workbook_packages, client_id="c")


@path("args/keywords")
def _():
    expect(TypeError, h.handle_get_workbook_packages, "c", other={})
    expect(TypeError, h.handle_get_workbook_packages, "c", client_id="d")
    h.handle_get_workbook_packages(message={}, client_id="c").close()


@path("args/types")
def _():
    expect(TypeError, h.handle_get_package_extras, "c", "p", 3, "r")
    expect(TypeError, h.handle_get_workbook_packages, StrSubclass("c"), {})
    h.handle_get_package_extras("c", "p", None, "r").close()


@path("init_handlers")
def _():
    h.init_handlers(object(), object(), object())
    expect(TypeError, h.init_handlers, None)
    h.init_handlers(None, None, None)


@path("never-awaited")
def _():
    h.handle_get_resolved_deps("c", {})


@path("reimport", importing=True)
def _():
    assert reimport() is h


@path("coroutine/protocol")
def _():
    m = bind()
    for kind, make in AWAITABLES.items():
        for script in SCRIPTS.values():
            m.send_to_ide = lambda message, make=make: make([])
            play(h.handle_get_workbook_packages("c", {"workbook_id": "w"}), script)


@path("layer/protocol")  # the layer's own coroutine, through every script, body and re-entry
def _():
    for kind, make in AWAITABLES.items():
        for script in SCRIPTS.values():
            play(ext.coroutine([("await call", lambda make=make: make([]))]), script)
    for body in BODIES.values():
        try:
            drive(ext.coroutine(body(), []))
        except BaseException:  # noqa: B036 - what each body raises is its own test's
            pass
    for kind in REENTRANT:
        run_reentrant(ext.coroutine, kind, "send", REENTRANT_SCRIPTS["throw"])


@path("coroutine/awaited-by-python")
def _():
    bind()

    async def main():
        await h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    on_loop(main)


# ---- listing

@path("listing/success", malformed=True)  # an entry of a name only
def _():
    m = bind()
    m.workbook_packages["w"] = [{"name": "a"}]
    drive(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    drive(h.handle_get_resolved_deps("c", {"workbook_id": "w"}))


@path("listing/warning")
def _():
    drive(h.handle_get_workbook_packages("c", {}))
    drive(h.handle_get_resolved_deps("c", {"workbook_id": ""}))


@path("listing/failures")
def _():
    h.init_handlers(None, None, None)
    expect(AttributeError, drive, h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    bind(fail_send=ConnectionError("gone"))
    expect(ConnectionError, drive, h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    expect(TypeError, drive, h.handle_get_resolved_deps("c", {"workbook_id": ["w"]}))


def suspended(coro):
    """A coroutine suspended at its await of a Gate's future."""
    async def main():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        return task
    return on_loop(main)


@path("listing/cancel-throw-close")
def _():
    bind(gate=Gate())
    task = suspended(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    task.cancel()
    on_loop(lambda: asyncio.wait([task]))
    coro = h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    m = bind(send_to_ide=lambda message: AWAITABLES["generator"]([]))
    coro.send(None)
    expect(ValueError, coro.throw, ValueError("thrown"))
    coro = h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    coro.send(None)
    coro.close()
    del m


# ---- every handler: every argument error

CALLABLES = {  # name: (parameters, index of an optional-None parameter or None)
    "init_handlers": (("manager", "package_manager", "handle_workbook_packages_install_func"), None),
    "handle_package_install": (("ide_client_id", "workbook_id", "package_spec"), None),
    "handle_get_package_versions": (("ide_client_id", "package_name", "request_id"), None),
    "handle_get_package_extras": (("ide_client_id", "package_name", "version", "request_id"), 2),
    "handle_get_package_info": (("ide_client_id", "package_name", "request_id"), None),
}
for _name in test_faults.REFERENCE:
    CALLABLES.setdefault(_name, (("client_id", "message"), None))


class DictSubclass(dict):
    pass


def good_args(name, params):
    return ["x"] * (len(params) - 1) + [{}] if params == ("client_id", "message") else ["x"] * len(params)


@path("args/every-callable", runs=len(CALLABLES) * 8)
def _():
    for name, (params, optional) in CALLABLES.items():
        fn = getattr(h, name)
        args = good_args(name, params)
        expect(TypeError, fn, *args[:-1])
        expect(TypeError, fn, *args, None)
        expect(TypeError, fn, *args[:-1], **{params[0]: args[0]})
        expect(TypeError, fn, *args, nowhere=1)
        if name == "init_handlers":
            continue
        for i in range(len(params)):
            if i == optional:
                continue
            bad = list(args)
            bad[i] = None
            expect(TypeError, fn, *bad)
            bad[i] = StrSubclass("x") if args[i] == "x" else DictSubclass()
            expect(TypeError, fn, *bad)  # with its note
        fn(**dict(zip(params, args))).close()


@path("never-awaited/every-handler", runs=len(CALLABLES) - 1)
def _():
    for name, (params, optional) in CALLABLES.items():
        if name != "init_handlers":
            getattr(h, name)(*good_args(name, params))


# ---- every path of every handler, through the fault plans of test_faults: the main path, each
# refusal, each operation failing in turn (and each one of the error branch after it), the task
# cancelled, the coroutine thrown into and closed at each suspension point

class Plans:
    """The plans of one scenario, listed at the first call (the warm-up)."""

    def __init__(self, scenario):
        self.scenario, self.plans = scenario, None
        self.name = scenario.name + "/every-fault"

    def __call__(self):
        if self.plans is None:
            self.plans = [{}] + test_faults.cases(h, self.scenario)
            RUNS[self.name] = len(self.plans)
        for faults in self.plans:
            test_faults.run_case(h, self.scenario, "module", faults)


for _scenario in test_faults.SCENARIOS:
    _plans = Plans(_scenario)
    path(_plans.name, per_round=3)(_plans)


# ---- handlers on a real loop: workers started as tasks, held until done, cancelled while waiting

REQUESTS = [
    ("handle_get_package_versions_request", {"package_name": "p", "request_id": "r"}),
    ("handle_get_package_extras_request", {"package_name": "p", "request_id": "r"}),
    ("handle_get_package_info_request", {"package_name": "p", "request_id": "r"}),
    ("handle_package_install_request", {"workbook_id": "w", "package": "p"}),
    ("handle_install_workbook_packages", {"workbook_id": "w"}),
]


def start_all(gate=None):
    async def install_all(workbook_id):
        await asyncio.sleep(0)
    pm = PackageManager(get_available_versions=["1.0"], get_package_extras=["gpu"],
                        get_package_info={"latest_version": "2.0"})
    pm.gate = gate  # every query, and the install stream's first item, waits on it
    pm.stream = [("stdout", "a"), ("path", "/p"), ("success", "ok")] if gate is None else [gate]
    h.init_handlers(Manager(), pm, install_all)
    h.asyncio = asyncio

    async def main():
        for handler, message in REQUESTS:
            await getattr(h, handler)("c", message)
        return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    return main


@path("loop/started-workers", runs=len(REQUESTS))
def _():
    main = start_all()

    async def run():
        started = await main()
        await asyncio.wait(started)
    on_loop(run)


@path("loop/started-workers-cancelled", runs=len(REQUESTS))
def _():
    main = start_all(Gate())

    async def run():
        started = await main()
        await asyncio.sleep(0)
        for task in started:
            task.cancel()
        await asyncio.wait(started)
    on_loop(run)


# every case of the task-holding tables, each on a fresh loop (fewer workers made done early, and
# fewer taking turns on two loops, than in their tests: each call is one round's share)
import test_task_holding  # noqa: E402

for _case in test_task_holding.CASES:
    path(f"loop/task held: {_case}")(lambda case=_case: test_task_holding.run_case(h, case))
for _factory in test_task_holding.FACTORIES:
    for _ending in test_task_holding.ENDINGS:
        path(f"loop/task held: {_factory}, coroutine {_ending}")(
            lambda f=_factory, e=_ending: test_task_holding.ended_from_outside(h, f, e))
for _how in test_task_holding.DONE_EARLY:
    path(f"loop/task made done early: {_how}", per_round=4, runs=200)(
        lambda how=_how: test_task_holding.made_done_early(h, how, workers=200, checkpoints=1))
path("loop/two loops in two threads taking turns", per_round=4, runs=200)(
    lambda: test_task_holding.is_closed_calls(h, 200))


@pytest.fixture(scope="module", autouse=True)
def quiet_module():
    saved = dict(vars(h))
    saved_normalizer = bl_master.normalize_python_paths
    h.logger = QuietLog()
    yield
    for name, value in saved.items():
        setattr(h, name, value)
    bl_master.normalize_python_paths = saved_normalizer
    if _loop is not None:
        _loop.close()


@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.malformed_input) if n in MALFORMED else n
                                  for n in PATHS])
def test_no_leak(name):
    importing = name in IMPORTING
    refs, blocks = leakcheck.measure(PATHS[name], per_round=PER_ROUND.get(name, leakcheck.PER_ROUND),
                                     warmup=15 if importing else leakcheck.WARMUP)
    CHECKED.add(name)
    tolerance = leakcheck.PER_ROUND // 4 if importing else 0
    assert not leakcheck.leaks(refs, tolerance), f"{name}: references grew per round: {refs}"
    assert not leakcheck.leaks(blocks, tolerance), f"{name}: memory blocks grew per round: {blocks}"


def test_the_hunt_finds_a_leak():
    kept = []
    refs, blocks = leakcheck.measure(lambda: kept.append(object()), warmup=1)
    assert leakcheck.leaks(refs) and leakcheck.leaks(blocks)


@figure_lines
def summary_lines():
    if CHECKED:
        yield (f"[leaks] {len(CHECKED)} paths leak-checked over {sum(RUNS[n] for n in CHECKED)} handler runs "
               f"(every refusal, fault and suspension point), {leakcheck.WARMUP}+{leakcheck.ROUNDS} rounds each")


def test_failed_imports_and_failed_lookups_leak_nothing():
    # Neither can be repeated here, where the module is imported and has found what it looks up:
    # in a fresh interpreter, each repeated and measured as the paths above are.
    import pathlib
    import subprocess
    import textwrap
    script = textwrap.dedent(f"""
        import asyncio, atexit, importlib, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import leakcheck
        NAME = "morvane_master.business_layer.packages.handlers"
        real_register = atexit.register

        def refuse(*args):
            half_built = sys.modules[NAME]
            half_built.handle_get_workbook_packages("c", {{"workbook_id": "w"}}).close()
            half_built.handle_get_workbook_packages("c", {{"workbook_id": "w"}})  # never awaited
            raise RuntimeError("refused on purpose")

        def failed_import():
            atexit.register = refuse
            try:
                importlib.import_module(NAME)
            except RuntimeError:
                pass
            finally:
                atexit.register = real_register
        print(leakcheck.measure(failed_import, per_round=5, warmup=15))

        h = importlib.import_module(NAME)

        class PackageManager:
            async def get_available_versions(self, name):
                return ["1.0"]

        class Manager:
            async def send_message(self, kind, target, message):
                pass
        h.init_handlers(Manager(), PackageManager(), None)
        loop = asyncio.new_event_loop()

        async def start_one():
            await h.handle_get_package_versions_request("c", {{"package_name": "p", "request_id": "r"}})
            for _ in range(3):
                await asyncio.sleep(0)

        def start_without_asyncio_c_task():
            sys.modules["_asyncio"], saved = None, sys.modules["_asyncio"]
            try:
                loop.run_until_complete(start_one())
            finally:
                sys.modules["_asyncio"] = saved
        print(leakcheck.measure(start_without_asyncio_c_task))

        import _asyncio, asyncio.events

        async def start_one_without_get_running_loop():
            saved = _asyncio._get_running_loop
            del _asyncio._get_running_loop, asyncio.events._get_running_loop
            try:
                await start_one()
            finally:
                _asyncio._get_running_loop = asyncio.events._get_running_loop = saved

        def start_pure_python_task_without_get_running_loop():
            loop.set_task_factory(lambda loop, coro, **kw: asyncio.tasks._PyTask(coro, loop=loop, **kw))
            try:
                loop.run_until_complete(start_one_without_get_running_loop())
            finally:
                loop.set_task_factory(None)
        print(leakcheck.measure(start_pure_python_task_without_get_running_loop))
        loop.close()
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    failed_import, *starts = map(eval, out.stdout.splitlines())
    # through the import system: its own caches settle slowly (see test_no_leak)
    assert not any(leakcheck.leaks(deltas, 1) for deltas in failed_import), out.stdout
    assert len(starts) == 2 and not any(leakcheck.leaks(deltas) for run in starts for deltas in run), out.stdout
