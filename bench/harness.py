"""The benchmark's world: the module, the plain-Python reference, the fakes, the cases, the drivers.

Both implementations are bound to the same fake ConnectionManager, PackageManager and logger, and
every case calls them with the very same argument objects.
"""

import asyncio
import importlib
import json
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass, field
from pathlib import Path
from time import perf_counter_ns
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
RESULTS = BENCH / "results"

PACKAGE = "morvane_master.business_layer.packages"

MOD = "module"
REF = "python"
EMPTY = "empty"
IMPLS = (MOD, REF, EMPTY)


# ---- loading

def load_fakes():
    """The C fakes, compiled into build/bench when the source is newer than the build."""
    source = BENCH / "fakes.c"
    target = BUILD / ("bench_fakes" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        BUILD.mkdir(parents=True, exist_ok=True)
        choices = [os.environ.get("CC"), sysconfig.get_config_var("CC"), "cc", "gcc", "clang"]
        cc = next((c for c in choices if c and shutil.which(c.split()[0])), None)
        if not cc:
            sys.exit("bench: no C compiler found for bench/fakes.c (set CC)")
        cmd = [*cc.split(), "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
               str(source), "-o", str(target)]
        tmp = target.with_suffix(".tmp")
        cmd[-1] = str(tmp)
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode:
            sys.exit(f"bench: compiling {source.name} failed:\n{result.stderr}")
        tmp.replace(target)
    if str(BUILD) not in sys.path:
        sys.path.insert(0, str(BUILD))
    return importlib.import_module("bench_fakes")


def load_module():
    return importlib.import_module(PACKAGE + ".handlers")


def load_reference():
    """The plain-Python reference of the tests (tests/reference_handlers.py) as a submodule of the
    package, so its relative imports resolve."""
    name = PACKAGE + ".reference_handlers"
    if name in sys.modules:
        return sys.modules[name]
    importlib.import_module(PACKAGE)
    spec = importlib.util.spec_from_file_location(name, ROOT / "tests" / "reference_handlers.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


# ---- fakes

WORKBOOK = "workbook-1"
CLIENT = "ide-7f3a"
LIST_SIZE = 20


def fresh(text):
    """An equal str that is not the same object, as a decoded message carries it."""
    return "".join([text[:1], text[1:]])


def make_entries(n):
    return [{"name": f"package-{i}", "version": "1.0.0", "extras": [], "status": "installed"}
            for i in range(n)]


class Logger:
    """The module logger's surface; every method is a builtin that does nothing useful."""

    def __init__(self):
        self.info = self.warning = self.error = len


class Addin:
    def __init__(self, fakes, done):
        self.send_json = fakes.returning(done)


class Manager:
    """The ConnectionManager's surface: the five maps, and sends that return a completed awaitable."""

    def __init__(self, fakes, done):
        self.workbook_packages = {}
        self.workbook_python_paths = {}
        self.package_errors = {}
        self.workbook_installed_packages = {}
        self.workbook_resolved_deps = {}
        self.send_to_ide = fakes.returning(done)
        self.send_message = fakes.returning(done)
        self.get_connection = fakes.returning(Addin(fakes, done))
        self._push_packages_and_python_paths = fakes.returning(None)


class PackageManager:
    """The PackageManager's surface: each query completes at once with a fixed answer."""

    def __init__(self, fakes, stream_items):
        Ready = fakes.Ready
        self.get_available_versions = fakes.returning(Ready(["2.2.0", "2.1.3", "2.1.2", "2.0.0", "1.26.4"]))
        self.get_package_extras = fakes.returning(Ready(["dev", "test", "docs"]))
        self.get_package_info = fakes.returning(Ready({
            "name": "numpy", "latest_version": "2.2.0",
            "summary": "Fundamental package for array computing in Python"}))
        self.install_package = fakes.stream_of(tuple(Ready(item) for item in stream_items))


def install_stream(n):
    """n items of an install's output: mostly stdout lines, a few stderr lines, a path, success."""
    items = [("stdout", f"Collecting dependency-{i} (from package) line {i}") for i in range(n - 6)]
    items[10:10] = [("stderr", f"WARNING: something to note {i}") for i in range(4)]
    items.append(("path", "/opt/workbooks/book1/site-packages"))
    items.append(("success", "Successfully installed numpy-2.2.0"))
    assert len(items) == n
    return items


class World:
    """The fakes, bound into both implementations."""

    def __init__(self, stream_size=1000):
        self.fakes = load_fakes()
        self.done = self.fakes.Ready()
        self.module = load_module()
        self.reference = load_reference()
        self.logger = Logger()
        self.manager = Manager(self.fakes, self.done)
        self.package_manager = PackageManager(self.fakes, install_stream(stream_size))
        for m in (self.module, self.reference):
            m.init_handlers(self.manager, self.package_manager, None)
            m.logger = self.logger

    def handler(self, impl, name, nargs):
        if impl == MOD:
            return getattr(self.module, name)
        if impl == REF:
            return getattr(self.reference, name)
        return empty_coroutine(nargs)

    def reset(self, size=LIST_SIZE, decoded=False):
        """The workbook state every case starts from; `decoded`: entries as a JSON decoder makes them."""
        m = self.manager
        for attr in ("workbook_packages", "workbook_python_paths", "package_errors",
                     "workbook_installed_packages", "workbook_resolved_deps"):
            getattr(m, attr).clear()
        entries = make_entries(size)
        m.workbook_packages[WORKBOOK] = json.loads(json.dumps(entries)) if decoded else entries
        m.workbook_python_paths[WORKBOOK] = ["/opt/shared/lib", "/home/user/tools"]
        m.package_errors[WORKBOOK] = {"package-3": "No matching distribution found"}
        m.workbook_installed_packages[WORKBOOK] = make_entries(size)
        m.workbook_resolved_deps[WORKBOOK] = [f"dependency-{i}==1.0" for i in range(size)]


def empty_coroutine(nargs):
    """The baseline: an `async def` with the handler's arity and an empty body."""
    ns = {}
    params = ", ".join(f"a{i}" for i in range(nargs))
    exec(compile(f"async def empty({params}):\n    pass\n", "<empty>", "exec"), ns)
    return ns["empty"]


# ---- drivers
#
# One driver per (case, implementation), each compiled anew so that the interpreter's adaptive
# specialisation of the loop is never shared between implementations.

DIRECT_DRIVER = """
def drive(f, {params}, n, perf=perf):
    t0 = perf()
    for _ in range(n):
        c = f({params})
        try:
            c.send(None)
        except StopIteration:
            pass
    return perf() - t0
"""

LOOP_DRIVER = """
async def drive_async(f, {params}, n, tick, perf=perf):
    t0 = perf()
    for _ in range(n):
        c = f({params})
        try:
            c.send(None)
        except StopIteration:
            pass
        await tick
    return perf() - t0
"""


# How a master dispatches: an `async def` that awaits the handler's coroutine (Python code awaiting
# it goes through its __await__).
AWAITED_DRIVER = """
async def caller(f, {params}):
    await f({params})

def drive(f, {params}, n, perf=perf):
    t0 = perf()
    for _ in range(n):
        c = caller(f, {params})
        try:
            c.send(None)
        except StopIteration:
            pass
    return perf() - t0
"""


def make_driver(kind, nargs, label, loop=None, tick=None):
    params = ", ".join(f"a{i}" for i in range(nargs))
    ns = {"perf": perf_counter_ns}
    if kind == "awaited":
        exec(compile(AWAITED_DRIVER.format(params=params), f"<driver {label}>", "exec"), ns)
        return ns["drive"]
    if kind == "loop":
        exec(compile(LOOP_DRIVER.format(params=params), f"<driver {label}>", "exec"), ns)
        drive_async = ns["drive_async"]

        def drive(f, *args):
            *call_args, n = args
            return loop.run_until_complete(drive_async(f, *call_args, n, tick))
        return drive
    exec(compile(DIRECT_DRIVER.format(params=params), f"<driver {label}>", "exec"), ns)
    return ns["drive"]


# ---- cases

@dataclass
class Case:
    name: str
    handler: str
    args: tuple
    what: str                    # what it measures, for the README
    target: Optional[float]      # required net speed-up over plain Python
    kind: str = "direct"         # direct | awaited (from an async def) | loop (the request and its worker on a running loop)
    loop: str = "asyncio"        # for kind loop: the event loop, asyncio's own or uvloop
    per: str = "call"            # the unit of one iteration
    state: Callable = None       # prepares the workbook state before each block
    extra: dict = field(default_factory=dict)

    @property
    def nargs(self):
        return len(self.args)


def request(**fields):
    return {k: (fresh(v) if isinstance(v, str) else v) for k, v in fields.items()}


def cases(world: World):
    last = f"package-{LIST_SIZE - 1}"
    reversed_names = [fresh(f"package-{i}") for i in reversed(range(LIST_SIZE))]
    reset = world.reset
    all_cases = [
        Case("warning only", "handle_get_workbook_packages", (CLIENT, {}),
             "get_workbook_packages without a workbook id: one dict read, one warning; the "
             "coroutine machinery's own cost", 1.5, state=reset),
        Case("listing", "handle_get_workbook_packages", (CLIENT, request(workbook_id=WORKBOOK)),
             "get_workbook_packages: three map reads, the five-key update, one send", 2.0, state=reset),
        Case("awaited listing", "handle_get_workbook_packages", (CLIENT, request(workbook_id=WORKBOOK)),
             "listing as a master dispatches it: `await handler(...)` in an `async def`, net of "
             "awaiting an empty `async def` the same way", 2.0, kind="awaited", state=reset),
        Case("resolved deps", "handle_get_resolved_deps", (CLIENT, request(workbook_id=WORKBOOK)),
             "get_resolved_deps: one map read, the three-key answer, one send", 2.0, state=reset),
        Case("add", "handle_add_workbook_package",
             (CLIENT, request(workbook_id=WORKBOOK, package_name="requests", version="2.32.3",
                              extras=["socks"])),
             "add_workbook_package: a new entry appended (the list grows by one per call), "
             "short update, one send, one info line", 2.0, state=reset),
        Case("remove", "handle_remove_workbook_package",
             (CLIENT, request(workbook_id=WORKBOOK, package_name="not-listed")),
             "remove_workbook_package of a name that is not listed: all 20 entries compared and "
             "copied into the new list, short update, send, info line", 2.0, state=reset),
        Case("update", "handle_update_workbook_package",
             (CLIENT, request(workbook_id=WORKBOOK, package_name=last, version="2.0.0", extras=[])),
             "update_workbook_package of the last entry: 20 names compared, three keys set, "
             "short update, send, info line", 2.0, state=reset),
        Case("reorder", "handle_reorder_workbook_packages",
             (CLIENT, {"workbook_id": fresh(WORKBOOK), "package_names": reversed_names}),
             "reorder_workbook_packages with all 20 names reversed: name map built, new list "
             "built, short update, send, info line", 2.0, state=reset),
        Case("status", "handle_update_package_status",
             (CLIENT, request(workbook_id=WORKBOOK, package_name=last, status="installed")),
             "update_package_status of the last entry: 20 names compared, status set, full "
             "update, send, info line", 2.0, state=reset),
        Case("status (decoded entries)", "handle_update_package_status",
             (CLIENT, request(workbook_id=WORKBOOK, package_name=last, status="installed")),
             "as status, on entries that come from a JSON decoder, whose keys are not the interned "
             "strs: every name is read with a hash lookup", None, state=lambda: world.reset(decoded=True)),
        Case("paths", "handle_update_python_paths",
             (CLIENT, {"workbook_id": fresh(WORKBOOK),
                       "python_paths": ["/opt/shared/lib", "/home/user/tools", "/srv/extra"]}),
             "update_python_paths with three paths and an add-in connected: the import, the "
             "project's normaliser (Python), kernel, add-in and IDE sends, four log lines",
             1.5, state=reset),
        Case("restore", "handle_restore_workbook_packages", (CLIENT, request(workbook_id=WORKBOOK)),
             "restore_workbook_packages: the 20 recorded entries copied into the workbook's list, "
             "the push call", None, state=reset),
        Case("install stream", "handle_package_install", (CLIENT, fresh(WORKBOOK), "numpy==2.2.0"),
             "handle_package_install driven over a stream of 1,000 items (994 stdout, 4 stderr, "
             "path, success): 999 pip_output sends and one add_path", 1.2, per="stream",
             state=reset),
        Case("versions worker", "handle_get_package_versions", (CLIENT, fresh("numpy"), fresh("req-1")),
             "the versions worker alone, driven directly: one query awaited, the four-key answer "
             "sent", None, state=reset),
        Case("extras worker", "handle_get_package_extras", (CLIENT, fresh("numpy"), None, fresh("req-2")),
             "the extras worker alone, without a version: extras and info awaited, the latest "
             "version checked, the five-key answer sent", None, state=reset),
        Case("info worker", "handle_get_package_info", (CLIENT, fresh("numpy"), fresh("req-3")),
             "the info worker alone: info awaited, its three fields read, the six-key answer sent",
             None, state=reset),
        Case("versions round trip", "handle_get_package_versions_request",
             (CLIENT, request(package_name="numpy", request_id="req-1")),
             "versions request on a running loop: the request schedules the worker, the loop runs "
             "it, the worker queries and answers", 1.5, kind="loop", state=reset),
        Case("extras round trip", "handle_get_package_extras_request",
             (CLIENT, request(package_name="numpy", request_id="req-2")),
             "extras request without a version on a running loop: worker queries extras, then "
             "info for the latest version, and answers", 1.5, kind="loop", state=reset),
        Case("info round trip", "handle_get_package_info_request",
             (CLIENT, request(package_name="numpy", request_id="req-3")),
             "info request on a running loop: worker queries info and answers with its three "
             "fields", 1.5, kind="loop", state=reset),
    ]
    if has_uvloop():
        # the same round trips on uvloop, whose own scheduling costs less, so that the module's part
        # weighs more and the same saving buys a smaller ratio
        for c in [c for c in all_cases if c.kind == "loop"]:
            all_cases.append(Case(c.name + " (uvloop)", c.handler, c.args, c.what + ", on uvloop", 1.4,
                                  kind="loop", loop="uvloop", state=c.state))
    return all_cases


def has_uvloop():
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


def new_loop(kind):
    if kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def available(world, case):
    """A handler the module does not implement yet is left out."""
    if case.kind == "loop":
        return True
    case.state()
    c = getattr(world.module, case.handler)(*case.args)
    try:
        c.send(None)
    except StopIteration:
        pass
    except NotImplementedError:
        return False
    return True


# ---- the two implementations agree

class _Recorder:
    def __init__(self, log, kind, result):
        self.log, self.kind, self.result = log, kind, result

    def __call__(self, *args):
        self.log.append((self.kind, args))
        return self.result


def check_same_behaviour(world):
    """Runs every case once per implementation with recording fakes; returns the cases where the
    two differ in what they send, log or leave in the workbook state."""
    differ = []
    saved = {}
    for case in cases(world):
        outcome = {}
        for impl in (MOD, REF):
            log = []
            m, pm = world.manager, world.package_manager
            saved = {name: getattr(obj, name) for obj, names in (
                (m, ("send_to_ide", "send_message", "get_connection")),
                (world.logger, ("info", "warning", "error"))) for name in names}
            addin = Addin(world.fakes, world.done)
            addin.send_json = _Recorder(log, "send_json", world.done)
            m.send_to_ide = _Recorder(log, "send_to_ide", world.done)
            m.send_message = _Recorder(log, "send_message", world.done)
            m.get_connection = _Recorder(log, "get_connection", addin)
            for level in ("info", "warning", "error"):
                setattr(world.logger, level, _Recorder(log, level, None))
            try:
                case.state()
                f = world.handler(impl, case.handler, case.nargs)
                if case.kind == "loop":
                    async def main():
                        await f(*case.args)
                        for _ in range(3):
                            await asyncio.sleep(0)
                    asyncio.run(main())
                else:
                    c = f(*case.args)
                    try:
                        c.send(None)
                    except StopIteration:
                        pass
                state = {attr: getattr(m, attr) for attr in (
                    "workbook_packages", "workbook_python_paths", "package_errors",
                    "workbook_installed_packages", "workbook_resolved_deps")}
                outcome[impl] = repr((log, state))
            finally:
                for name, value in saved.items():
                    setattr(m if name in ("send_to_ide", "send_message", "get_connection") else world.logger,
                            name, value)
        if outcome[MOD] != outcome[REF]:
            differ.append(case.name)
    return differ
