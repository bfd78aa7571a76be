"""The benchmark's world: the module, the plain-Python reference, the collaborators, the drivers.

Both implementations are bound to the very same collaborator objects, and every case calls them with
the very same argument objects. There are three sets of collaborators, one table each:

  python  plain Python classes, as a master writes them: the sends are methods that return a
          finished future, the queries `async def` methods, the install stream a class with an
          `async def __anext__`
  c       the C stand-ins of bench/fakes.c: no Python frame runs inside a collaborator on either
          side, so what is left is the module's own cost
  async   as python, with the sends `async def` methods
"""

import asyncio
import importlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from time import perf_counter_ns

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
RESULTS = BENCH / "results"

PACKAGE = "morvane_master.business_layer.packages"

MOD = "module"
REF = "python"
EMPTY = "empty"
IMPLS = (MOD, REF, EMPTY)

# the collaborator sets, in the order of their tables
PY, C, ASYNC = "python", "c", "async"
SETS = (PY, C, ASYNC)


# ---- loading

def load_fakes():
    """The C stand-ins, compiled into build/bench when the source is newer than the build."""
    source = BENCH / "fakes.c"
    target = BUILD / ("bench_fakes" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        BUILD.mkdir(parents=True, exist_ok=True)
        choices = [os.environ.get("CC"), sysconfig.get_config_var("CC"), "cc", "gcc", "clang"]
        cc = next((c for c in choices if c and shutil.which(c.split()[0])), None)
        if not cc:
            sys.exit("bench: no C compiler found for bench/fakes.c (set CC)")
        tmp = target.with_suffix(".tmp")
        cmd = [*cc.split(), "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(source),
               "-o", str(tmp)]
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode:
            sys.exit(f"bench: compiling {source.name} failed:\n{result.stderr}")
        tmp.replace(target)
    if str(BUILD) not in sys.path:
        sys.path.insert(0, str(BUILD))
    return importlib.import_module("bench_fakes")


def load_module():
    return importlib.import_module(PACKAGE + ".handlers")


# the plain-Python reference of the tests (tests/reference_handlers.py), loaded as they load it
sys.path.append(str(ROOT / "tests"))
from reference import load_reference  # noqa: E402, F401


# ---- what the collaborators answer

WORKBOOK = "workbook-1"
CLIENT = "ide-7f3a"
LIST_SIZE = 20
VERSIONS = ["2.2.0", "2.1.3", "2.1.2", "2.0.0", "1.26.4"]
EXTRAS = ["dev", "test", "docs"]
INFO = {"name": "numpy", "latest_version": "2.2.0", "summary": "Fundamental package for array computing in Python"}


def fresh(text):
    """An equal str that is not the same object, as a decoded message carries it."""
    return "".join([text[:1], text[1:]])


def make_entries(n):
    return [{"name": f"package-{i}", "version": "1.0.0", "extras": [], "status": "installed"} for i in range(n)]


def install_stream(n):
    """n items of an install's output: mostly stdout lines, a few stderr lines, a path, success."""
    items = [("stdout", f"Collecting dependency-{i} (from package) line {i}") for i in range(n - 6)]
    items[10:10] = [("stderr", f"WARNING: something to note {i}") for i in range(4)]
    items.append(("path", "/opt/workbooks/book1/site-packages"))
    items.append(("success", "Successfully installed numpy-2.2.0"))
    assert len(items) == n
    return items


class Logger:
    """The logger's surface in every set: each method is the builtin len, which costs both sides the
    same few C instructions. What logging itself costs a master is measured at the wire (wire.py)."""

    def __init__(self):
        self.info = self.warning = self.error = len


class Maps:
    """The ConnectionManager's five state maps."""

    def __init__(self):
        self.workbook_packages = {}
        self.workbook_python_paths = {}
        self.package_errors = {}
        self.workbook_installed_packages = {}
        self.workbook_resolved_deps = {}


# ---- the Python collaborators, as a master writes them

class Addin:
    def __init__(self, done):
        self.done = done

    def send_json(self, message):
        return self.done


class Manager(Maps):
    """A ConnectionManager: the maps, and sends that hand back a finished future."""
    addin_class = Addin

    def __init__(self, done):
        super().__init__()
        self.done = done
        self.addin = self.addin_class(done)

    def send_to_ide(self, message):
        return self.done

    def send_message(self, peer_kind, peer_id, message):
        return self.done

    def get_connection(self, peer_kind, peer_id):
        return self.addin

    def _push_packages_and_python_paths(self, workbook_id):
        pass


class AsyncAddin(Addin):
    async def send_json(self, message):
        pass


class AsyncManager(Manager):
    """The same with `async def` sends."""
    addin_class = AsyncAddin

    async def send_to_ide(self, message):
        pass

    async def send_message(self, peer_kind, peer_id, message):
        pass


class InstallStream:
    """What install_package returns: the install's output, one item per __anext__."""

    def __init__(self, items):
        self.items = items
        self.next = 0

    def __aiter__(self):
        return self

    async def __anext__(self):
        i = self.next
        if i == len(self.items):
            raise StopAsyncIteration
        self.next = i + 1
        return self.items[i]


class PackageManager:
    """A PackageManager whose queries answer at once."""

    def __init__(self, stream_items):
        self.versions, self.extras, self.info = list(VERSIONS), list(EXTRAS), dict(INFO)
        self.stream_items = tuple(stream_items)

    async def get_available_versions(self, package_name):
        return self.versions

    async def get_package_extras(self, package_name, version=None):
        return self.extras

    async def get_package_info(self, package_name):
        return self.info

    def install_package(self, package_spec):
        return InstallStream(self.stream_items)


def finished_future():
    loop = asyncio.new_event_loop()
    done = loop.create_future()
    done.set_result(None)
    loop.close()  # a finished future is awaited without its loop
    return done


# ---- the C stand-ins

class CAddin:
    def __init__(self, fakes, done):
        self.send_json = fakes.returning(done)


class CManager(Maps):
    """The maps, and C callables as the sends, each returning a completed C awaitable."""

    def __init__(self, fakes, done):
        super().__init__()
        self.send_to_ide = fakes.returning(done)
        self.send_message = fakes.returning(done)
        self.get_connection = fakes.returning(CAddin(fakes, done))
        self._push_packages_and_python_paths = fakes.returning(None)


class CPackageManager:
    """Each query a C callable returning a completed C awaitable with a fixed answer."""

    def __init__(self, fakes, stream_items):
        Ready = fakes.Ready
        self.get_available_versions = fakes.returning(Ready(list(VERSIONS)))
        self.get_package_extras = fakes.returning(Ready(list(EXTRAS)))
        self.get_package_info = fakes.returning(Ready(dict(INFO)))
        self.install_package = fakes.stream_of(tuple(Ready(item) for item in stream_items))


def own_class(cls):
    """A subclass of its own, for a world whose objects are changed (the behaviour check records
    through instance attributes): the measured classes keep the instance layout they have."""
    return type(cls.__name__, (cls,), {})


class World:
    """One set of collaborators, bound into both implementations."""

    def __init__(self, collaborators=PY, stream_size=1000, own_classes=False):
        wrap = own_class if own_classes else (lambda cls: cls)
        self.collaborators = collaborators
        self.fakes = load_fakes()
        self.module = load_module()
        self.reference = load_reference()
        self.logger = wrap(Logger)()
        items = install_stream(stream_size)
        if collaborators == C:
            self.done = self.fakes.Ready()
            self.manager = wrap(CManager)(self.fakes, self.done)
            self.package_manager = wrap(CPackageManager)(self.fakes, items)
        else:
            self.done = finished_future()
            manager = AsyncManager if collaborators == ASYNC else Manager
            if own_classes:
                manager = type(manager.__name__, (manager,), {"addin_class": own_class(manager.addin_class)})
            self.manager = manager(self.done)
            self.package_manager = wrap(PackageManager)(items)
        self.bind()

    def bind(self):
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
        for attr in STATE_MAPS:
            getattr(m, attr).clear()
        entries = make_entries(size)
        m.workbook_packages[WORKBOOK] = json.loads(json.dumps(entries)) if decoded else entries
        m.workbook_python_paths[WORKBOOK] = ["/opt/shared/lib", "/home/user/tools"]
        m.package_errors[WORKBOOK] = {"package-3": "No matching distribution found"}
        m.workbook_installed_packages[WORKBOOK] = make_entries(size)
        m.workbook_resolved_deps[WORKBOOK] = [f"dependency-{i}==1.0" for i in range(size)]

    def state(self):
        return {attr: getattr(self.manager, attr) for attr in STATE_MAPS}


STATE_MAPS = ("workbook_packages", "workbook_python_paths", "package_errors", "workbook_installed_packages",
              "workbook_resolved_deps")


def empty_coroutine(nargs):
    """The baseline: an `async def` with the handler's arity and an empty body."""
    ns = {}
    params = ", ".join(f"a{i}" for i in range(nargs))
    exec(compile(f"async def empty({params}):\n    pass\n", "<empty>", "exec"), ns)
    return ns["empty"]


# ---- drivers
#
# One driver per (case, implementation), each compiled anew so that the interpreter's adaptive
# specialisation of the loop is never shared between implementations. A driver takes the steps'
# callables and arguments flat (f0, a0_0, a0_1, f1, ...), then the number of iterations; each
# iteration calls every step once, in order.
#
#   direct   each step's coroutine created and sent None (every await completes at once)
#   awaited  as a master dispatches: `await f(...)` in an `async def`, that coroutine sent None
#   loop     on a running loop, each step sent None, then one trip round the loop (the workers the
#            request started run then)

def _step_params(arities):
    return [(f"f{i}", [f"a{i}_{j}" for j in range(n)]) for i, n in enumerate(arities)]


def _step_lines(indent, call):
    return [f"{indent}c = {call}", f"{indent}try:", f"{indent}    c.send(None)", f"{indent}except StopIteration:",
            f"{indent}    pass"]


def driver_source(kind, arities):
    steps = _step_params(arities)
    params = ", ".join(f"{f}, {', '.join(a)}" if a else f for f, a in steps)
    calls = [f"{f}({', '.join(a)})" for f, a in steps]
    lines = []
    if kind == "awaited":
        lines += [f"async def caller({params}):"] + [f"    await {call}" for call in calls] + [""]
        calls = [f"caller({params})"]
    head = "async def drive_async" if kind == "loop" else "def drive"
    tick = ", tick" if kind == "loop" else ""
    lines += [f"{head}({params}, n{tick}, perf=perf):", "    t0 = perf()", "    for _ in range(n):"]
    for call in calls:
        lines += _step_lines("        ", call)
        if kind == "loop":
            lines.append("        await tick")
    lines.append("    return perf() - t0")
    return "\n".join(lines) + "\n"


def make_driver(kind, arities, label, loop=None, tick=None):
    """drive(f0, a0_0, ..., n) -> ns for n iterations."""
    ns = {"perf": perf_counter_ns}
    exec(compile(driver_source(kind, arities), f"<driver {label}>", "exec"), ns)
    if kind != "loop":
        return ns["drive"]
    drive_async = ns["drive_async"]

    def drive(*args):
        return loop.run_until_complete(drive_async(*args, tick))
    return drive


def flat_steps(fs, steps):
    """The driver's leading arguments: each step's callable, then its arguments."""
    out = []
    for f, (_, args) in zip(fs, steps):
        out += [f, *args]
    return out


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
