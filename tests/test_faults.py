"""Faults at every step, against a plain-Python reference of each handler.

Every operation that a handler performs on its collaborators goes through one fault plan: attribute
reads on the managers, calls, the awaitable a call returns (when it is first awaited, and when it is
resumed after suspending), the four map operations, reads and writes on package entries, the
install stream, the logger, `create_task`, the worker and workbook-install calls, the paths
normaliser. For each scenario the handler runs once to list the operations it performs; then each
of them fails in turn (at awaits also: the task is cancelled there, or the driver throws or closes
there), and where a failure leads into an error branch, each operation of that branch fails in turn
as well.

Each case runs twice on fresh fakes under the same plan: once the module's handler, once the
plain-Python reference (reference_handlers.py, also the benchmark's), written step for step as the
handlers are documented; each is bound to the fakes in its own namespace. Both must agree on
everything observable: the operations in their order (with every message sent and every log text),
the state left in the maps, and what came out of the coroutine (result, or the exception with its
text and its chain of contexts).
"""

import asyncio
import copy
from collections import Counter

import pytest

import morvane_master.business_layer.bl_master as bl_master
import morvane_master.business_layer.packages.handlers as handlers_module
from conftest import chain, figure_lines
from reference import load_reference


# The reference has a namespace of its own, bound to the fakes as the module's is.
reference_module = load_reference()

REAL = {name: getattr(handlers_module, name) for name in dir(handlers_module) if name.startswith("handle_")}
REFERENCE = {name: getattr(reference_module, name) for name in REAL}
WORKERS = ("handle_get_package_versions", "handle_get_package_extras", "handle_get_package_info",
           "handle_package_install")


# ---- the fault plan

class Fault(Exception):
    """A planned failure; its text names the operation that failed."""


class Plan:
    """Records each operation; fails the ones named in `faults`: {(operation, occurrence): kind}.

    Kinds: "raise" raises Fault there; at an await, "throw" and "close" have the driver throw into
    or close the coroutine once it has suspended there ("close-raising": and the awaited object's
    close raises), and "cancel" cancels the running task.
    """

    def __init__(self, faults=None):
        self.faults = faults or {}
        self.trace = []
        self.count = Counter()
        self.action = None
        self.close_raises = False
        self.on_resume = None  # what the peer does while a call is suspended

    def op(self, name, *detail):
        n = self.count[name]
        self.count[name] += 1
        self.trace.append((name, *detail))
        kind = self.faults.get((name, n))
        if kind is None:
            return
        if kind == "raise":
            raise Fault(f"{name} #{n} failed")
        if kind == "cancel":
            asyncio.current_task().cancel()
        elif kind == "close-raising":
            self.action, self.close_raises = "close", True
        else:
            self.action = kind

    def points(self):
        """(operation, occurrence) of each entry of the trace, in order."""
        seen = Counter()
        out = []
        for entry in self.trace:
            out.append((entry[0], seen[entry[0]]))
            seen[entry[0]] += 1
        return out


def snap(v):
    """A plain picture of a value as it is now: container types and key order kept."""
    if type(v) in (dict, list, tuple):
        items = v.items() if type(v) is dict else v
        return (type(v).__name__, [snap(x) if type(v) is not dict else (snap(x[0]), snap(x[1])) for x in items])
    if isinstance(v, Entry):
        return ("entry", snap(v.data))
    if v is None or type(v) in (str, int, bool, float):
        return v
    return type(v).__name__


class Step:
    """What a collaborator's call returns: suspends once, then gives `value` (or ends a stream)."""

    def __init__(self, plan, label, value=None, stop=False):
        self.plan, self.label, self.value, self.stop = plan, label, value, stop

    def __await__(self):
        self.plan.op("await " + self.label)
        try:
            yield
        except GeneratorExit:
            if self.plan.close_raises:
                self.plan.close_raises = False
                raise Fault("close failed") from None
            raise
        self.plan.op("resume " + self.label)
        if self.plan.on_resume is not None:
            self.plan.on_resume(self.label)
        if self.stop:
            raise StopAsyncIteration
        return self.value


class Recorded:
    """A collaborator whose attribute reads are planned operations."""

    _label = "?"
    _public = ()

    def __init__(self, plan):
        self._plan = plan

    def __getattribute__(self, name):
        if name in type(self)._public:
            object.__getattribute__(self, "_plan").op(f"{type(self)._label}.{name}")
        return object.__getattribute__(self, name)


class Map:
    """A workbook state map (or the information mapping) with planned operations."""

    def __init__(self, plan, label, data=None):
        self.plan, self.label, self.data = plan, label, dict(data or {})

    def __contains__(self, key):
        self.plan.op(self.label + " in", snap(key))
        return key in self.data

    def __getitem__(self, key):
        self.plan.op(self.label + "[]", snap(key))
        return self.data[key]

    def __setitem__(self, key, value):
        self.plan.op(self.label + "[]=", snap(key))
        self.data[key] = value

    def get(self, key, default):
        self.plan.op(self.label + ".get", snap(key), snap(default))
        return self.data.get(key, default)


class Entry:
    """A package entry whose reads and writes are planned operations."""

    def __init__(self, plan, **data):
        self.plan, self.data = plan, data

    def __getitem__(self, key):
        self.plan.op(f"entry {self.data.get('name')}[]", key)
        return self.data[key]

    def __setitem__(self, key, value):
        self.plan.op(f"entry {self.data.get('name')}[]=", key, snap(value))
        self.data[key] = value


MAPS = ("workbook_packages", "workbook_python_paths", "package_errors", "workbook_installed_packages",
        "workbook_resolved_deps")


class Manager(Recorded):
    _label = "manager"
    _public = MAPS + ("send_to_ide", "send_message", "get_connection", "_push_packages_and_python_paths")

    def __init__(self, plan):
        super().__init__(plan)
        self._maps = {name: Map(plan, name) for name in MAPS}
        for name, m in self._maps.items():
            setattr(self, name, m)
        self.addins = {}

    def send_to_ide(self, message):
        self._plan.op("call send_to_ide", snap(message))
        return Step(self._plan, "send_to_ide")

    def send_message(self, kind, target, message):
        self._plan.op("call send_message", kind, snap(target), snap(message))
        return Step(self._plan, f"send_message {kind}")

    def get_connection(self, kind, workbook_id):
        self._plan.op("call get_connection", kind, snap(workbook_id))
        return self.addins.get(workbook_id)

    def _push_packages_and_python_paths(self, workbook_id):
        self._plan.op("call push", snap(workbook_id))


class Addin(Recorded):
    _label = "addin"
    _public = ("send_json",)

    def __bool__(self):
        self._plan.op("addin bool")
        return True

    def send_json(self, message):
        self._plan.op("call send_json", snap(message))
        return Step(self._plan, "send_json")


class Stream:
    """The install stream: its items, each behind an awaited __anext__."""

    def __init__(self, plan, items):
        self.plan, self.items = plan, items

    def __aiter__(self):
        self.plan.op("stream aiter")
        return StreamIter(self.plan, self.items)


class StreamIter:
    def __init__(self, plan, items):
        self.plan, self.items = plan, list(items)

    def __anext__(self):
        self.plan.op("stream anext")
        if not self.items:
            return Step(self.plan, "anext", stop=True)
        return Step(self.plan, "anext", self.items.pop(0))


class PackageManager(Recorded):
    _label = "pm"
    _public = ("get_available_versions", "get_package_extras", "get_package_info", "install_package")

    def __init__(self, plan):
        super().__init__(plan)
        self.answers = {}

    def _answer(self, method, *args):
        self._plan.op("call " + method, *map(snap, args))
        return Step(self._plan, method, self.answers.get(method))

    def get_available_versions(self, package_name):
        return self._answer("get_available_versions", package_name)

    def get_package_extras(self, package_name, version):
        return self._answer("get_package_extras", package_name, version)

    def get_package_info(self, package_name):
        return self._answer("get_package_info", package_name)

    def install_package(self, package_spec):
        self._plan.op("call install_package", package_spec)
        stream = self.answers.get("install_package", ())
        return stream(self._plan) if callable(stream) else Stream(self._plan, stream)


class Log:
    def __init__(self, plan):
        self.plan = plan

    def info(self, text):
        self.plan.op("log info", text)

    def warning(self, text):
        self.plan.op("log warning", text)

    def error(self, text):
        self.plan.op("log error", text)


class Asyncio(Recorded):
    """Stands in for the module's `asyncio`: create_task records the coroutine and returns None,
    which has no add_done_callback: the module and the reference then hold nothing, so that the
    holding of started tasks adds no operation of its own to the traces."""

    _label = "asyncio"
    _public = ("create_task",)

    def create_task(self, coro):
        self._plan.op("call create_task", getattr(coro, "__name__", type(coro).__name__))


class World:
    """Fresh collaborators on one plan, bound by `bind` into the module or the reference."""

    def __init__(self, plan):
        self.plan = plan
        self.manager = Manager(plan)
        self.pm = PackageManager(plan)
        self.log = Log(plan)
        self.started = []
        self.asyncio = Asyncio(plan)

    def workbook_install(self, workbook_id):
        self.plan.op("call workbook_install", snap(workbook_id))

        async def install_all():
            pass
        coro = install_all()
        self.started.append(coro)
        return coro

    def normalize(self, paths):
        self.plan.op("call normalize_python_paths", snap(paths))
        return [p for p in paths if p]

    def worker(self, name):
        # The module's worker for both runs: its argument check is what a request's bad value
        # meets (an async def checks nothing), and the coroutine only goes to create_task, which
        # here starts nothing.
        def call(*args):
            self.plan.op("call " + name, *map(snap, args))
            coro = REAL[name](*args)
            self.started.append(coro)
            return coro
        return call

    BOUND = ("_manager", "_package_manager", "_handle_workbook_packages_install", "logger", "asyncio") + WORKERS

    def bind(self, h):
        self.saved = {name: getattr(h, name) for name in self.BOUND}
        self.saved_normalizer = bl_master.normalize_python_paths
        h.init_handlers(self.manager, self.pm, self.workbook_install)
        h.logger = self.log
        h.asyncio = self.asyncio
        for name in WORKERS:
            setattr(h, name, self.worker(name))
        bl_master.normalize_python_paths = self.normalize

    def unbind(self, h):
        for name, value in self.saved.items():
            setattr(h, name, value)
        bl_master.normalize_python_paths = self.saved_normalizer

    def plain(self):
        """Turn the state maps, entries and information into exact dicts (the module's direct
        paths for them); their operations are no longer planned."""
        def unwrap(v):
            if isinstance(v, (Map, Entry)):
                return v.data
            if type(v) is list:
                return [unwrap(x) for x in v]
            return v
        for name, m in self.manager._maps.items():
            m.data = {k: unwrap(v) for k, v in m.data.items()}
            object.__setattr__(self.manager, name, m.data)
        self.pm.answers = {k: unwrap(v) for k, v in self.pm.answers.items()}

    def state(self):
        return {name: snap(m.data) for name, m in self.manager._maps.items()}

    def close_started(self):
        for coro in self.started:
            coro.close()


# ---- running a case

def drive_plan(coro, plan):
    """Drive by hand; throw into or close the coroutine where the plan says."""
    step = lambda: coro.send(None)  # noqa: E731
    while True:
        try:
            step()
        except StopIteration as stop:
            return ("returned", snap(stop.value))
        action, plan.action = plan.action, None
        if action == "close":
            coro.close()
            return ("closed",)
        if action == "throw":
            step = lambda: coro.throw(Fault("thrown"))  # noqa: E731
        else:
            step = lambda: coro.send(None)  # noqa: E731


_loop = None


def run_case(h, scenario, impl, faults):
    """(trace, state, outcome) of one run of the module's handler (`impl` "module", in the module
    `h`) or of the reference's."""
    global _loop
    plan = Plan(faults)
    world = World(plan)
    scenario.setup(world)
    if scenario.plain:
        world.plain()
    namespace = h if impl == "module" else reference_module
    world.bind(namespace)
    message = copy.deepcopy(scenario.message)
    make = REAL[scenario.handler] if impl == "module" else REFERENCE[scenario.handler]
    try:
        coro = make(*scenario.args, message) if scenario.takes_message else make(*scenario.args)
        if "cancel" in faults.values():
            if _loop is None:
                _loop = asyncio.new_event_loop()
            end = ("returned", snap(_loop.run_until_complete(coro)))
        else:
            end = drive_plan(coro, plan)
    except BaseException as e:  # noqa: B036 - cancellation and GeneratorExit are outcomes too
        end = ("raised", chain(e))
    if "coro" in locals():
        coro.close()  # one that ignored a close is closed now, not by the collector later
    world.close_started()
    world.unbind(namespace)
    return plan.trace, world.state(), end, plan


class Scenario:
    def __init__(self, name, handler, message=None, setup=None, args=("ide-1",), plain=False):
        self.name, self.handler, self.setup = name, handler, setup or (lambda world: None)
        self.takes_message = message is not None
        self.message = message
        self.args = args
        self.plain = plain

    def with_dicts(self):
        """The same scenario on exact dicts."""
        return Scenario(self.name + "/dicts", self.handler, self.message, self.setup, self.args, plain=True)


def cases(h, scenario):
    """Every fault plan for a scenario: each operation of its run fails in turn (awaits also by
    cancel, throw and close); then each operation after a failure fails as well."""
    *_, plan = run_case(h, scenario, "module", {})
    out = []
    for point in plan.points():
        kinds = ["raise"] + (["throw", "close", "close-raising", "cancel"] if point[0].startswith("await ") else [])
        out += [{point: kind} for kind in kinds]
        *_, first = run_case(h, scenario, "module", {point: "raise"})
        later = first.points()
        later = later[later.index(point) + 1:]
        out += [{point: "raise", second: "raise"} for second in later]
    return out


# ---- scenarios

def with_state(**maps):
    def setup(world):
        for name, data in maps.items():
            world.manager._maps[name].data.update(data)
    return setup


def listed(workbook, *names, addin=False, **maps):
    """A workbook whose package list holds recorded entries of these names (and other state)."""
    def setup(world):
        entries = [Entry(world.plan, name=n, version="1", extras=[], status="pending") for n in names]
        world.manager._maps["workbook_packages"].data[workbook] = entries
        for name, data in maps.items():
            world.manager._maps[name].data.update(data)
        if addin:
            world.manager.addins[workbook] = Addin(world.plan)
    return setup


def answers(**values):
    def setup(world):
        for method, value in values.items():
            if method == "get_package_info" and isinstance(value, dict):
                value = Map(world.plan, "info", value)
            world.pm.answers[method] = value
    return setup


SCENARIOS = [
    Scenario("listing", "handle_get_workbook_packages", {"workbook_id": "wb"},
             with_state(workbook_packages={"wb": [{"name": "a"}]}, workbook_python_paths={"wb": ["/p"]},
                        package_errors={"wb": {"a": "broken"}})),
    Scenario("listing-unknown-workbook", "handle_get_workbook_packages", {"workbook_id": "new"}),
    Scenario("listing-without-workbook", "handle_get_workbook_packages", {}),
    Scenario("resolved-deps", "handle_get_resolved_deps", {"workbook_id": "wb"},
             with_state(workbook_resolved_deps={"wb": ["a==1"]})),
    Scenario("resolved-deps-without-workbook", "handle_get_resolved_deps", {"workbook_id": ""}),
    Scenario("versions-request", "handle_get_package_versions_request", {"package_name": "numpy", "request_id": "r"}),
    Scenario("versions-request-without-fields", "handle_get_package_versions_request", {"package_name": "numpy"}),
    Scenario("extras-request", "handle_get_package_extras_request",
             {"package_name": "numpy", "version": "1.2", "request_id": "r"}),
    Scenario("extras-request-bad-version", "handle_get_package_extras_request",
             {"package_name": "numpy", "version": 3, "request_id": "r"}),
    Scenario("extras-request-without-fields", "handle_get_package_extras_request", {"request_id": "r"}),
    Scenario("info-request", "handle_get_package_info_request", {"package_name": "numpy", "request_id": "r"}),
    Scenario("info-request-without-fields", "handle_get_package_info_request", {"package_name": "", "request_id": "r"}),
    Scenario("versions", "handle_get_package_versions", None, answers(get_available_versions=["1.0", "2.0"]),
             args=("ide-1", "numpy", "r")),
    Scenario("extras-named-version", "handle_get_package_extras", None, answers(get_package_extras=["gpu"]),
             args=("ide-1", "numpy", "1.2", "r")),
    Scenario("extras-latest-version", "handle_get_package_extras", None,
             answers(get_package_extras=["gpu"], get_package_info={"latest_version": "3.0"}),
             args=("ide-1", "numpy", None, "r")),
    Scenario("extras-latest-not-a-text", "handle_get_package_extras", None,
             answers(get_package_extras=["gpu"], get_package_info={"latest_version": 3}),
             args=("ide-1", "numpy", "", "r")),
    Scenario("info", "handle_get_package_info", None,
             answers(get_package_info={"name": "NumPy", "latest_version": "2.1", "summary": "Arrays"}),
             args=("ide-1", "numpy", "r")),
    Scenario("info-with-error", "handle_get_package_info", None, answers(get_package_info={"error": "not found"}),
             args=("ide-1", "numpy", "r")),
    Scenario("install-request", "handle_package_install_request", {"workbook_id": "wb", "package": "numpy"}),
    Scenario("install-request-bad-package", "handle_package_install_request", {"workbook_id": "wb", "package": 5}),
    Scenario("install", "handle_package_install", None,
             answers(install_package=[("stdout", "Collecting"), ("path", "/site"), ("success", "ok"),
                                      ("progress", 1), ("stderr", "warn"), ("error", "late")]),
             args=("ide-1", "wb", "numpy")),
    Scenario("install-bad-item", "handle_package_install", None,
             answers(install_package=[("stdout", "a"), ("stdout", "b", "c"), ("stdout", "never")]),
             args=("ide-1", "wb", "numpy")),
    Scenario("install-all", "handle_install_workbook_packages", {"workbook_id": "wb"}),
    Scenario("install-all-without-workbook", "handle_install_workbook_packages", {}),
    Scenario("restore", "handle_restore_workbook_packages", {"workbook_id": "wb"},
             with_state(workbook_installed_packages={"wb": [{"name": "numpy", "status": "installed"}]},
                        workbook_packages={"wb": [{"name": "old"}]})),
    Scenario("restore-without-record", "handle_restore_workbook_packages", {"workbook_id": "wb"}),
    Scenario("add", "handle_add_workbook_package",
             {"workbook_id": "wb", "package_name": "a", "version": "2", "extras": ["x"]}, listed("wb", "b")),
    Scenario("add-first-for-workbook", "handle_add_workbook_package",
             {"workbook_id": "wb", "package_name": "a", "version": "2"}),
    Scenario("add-without-version", "handle_add_workbook_package", {"workbook_id": "wb", "package_name": "a"}),
    Scenario("remove", "handle_remove_workbook_package", {"workbook_id": "wb", "package_name": "a"},
             listed("wb", "a", "b", "a")),
    Scenario("remove-unlisted-workbook", "handle_remove_workbook_package", {"workbook_id": "wb", "package_name": "a"}),
    Scenario("remove-without-name", "handle_remove_workbook_package", {"workbook_id": "wb"}),
    Scenario("update", "handle_update_workbook_package",
             {"workbook_id": "wb", "package_name": "a", "version": "3", "extras": None}, listed("wb", "b", "a", "a")),
    Scenario("update-no-match", "handle_update_workbook_package",
             {"workbook_id": "wb", "package_name": "z", "version": "3"}, listed("wb", "b")),
    Scenario("update-without-fields", "handle_update_workbook_package", {"workbook_id": "wb", "version": "3"}),
    Scenario("reorder", "handle_reorder_workbook_packages",
             {"workbook_id": "wb", "package_names": ["c", "a", "x", "c"]}, listed("wb", "a", "b", "c", "a")),
    Scenario("reorder-unlisted-workbook", "handle_reorder_workbook_packages",
             {"workbook_id": "wb", "package_names": ["a"]}),
    Scenario("reorder-without-names", "handle_reorder_workbook_packages", {"workbook_id": "wb", "package_names": []},
             listed("wb", "a")),
    Scenario("status", "handle_update_package_status", {"workbook_id": "wb", "package_name": "a", "status": "ok"},
             listed("wb", "b", "a", "a", workbook_python_paths={"wb": ["/p"]}, package_errors={"wb": {"a": 1}})),
    Scenario("status-no-match", "handle_update_package_status",
             {"workbook_id": "wb", "package_name": "z", "status": "ok"}, listed("wb", "a")),
    Scenario("status-unlisted-workbook", "handle_update_package_status",
             {"workbook_id": "wb", "package_name": "a", "status": "ok"}),
    Scenario("status-without-status", "handle_update_package_status", {"workbook_id": "wb", "package_name": "a"}),
    Scenario("paths", "handle_update_python_paths", {"workbook_id": "wb", "python_paths": ["/a", "", "/b"]},
             listed("wb", "a", addin=True, workbook_python_paths={"wb": ["/old"]}, package_errors={"wb": {}})),
    Scenario("paths-both-empty-no-addin", "handle_update_python_paths", {"workbook_id": "wb"}),
    Scenario("paths-emptied", "handle_update_python_paths", {"workbook_id": "wb", "python_paths": []},
             listed("wb", addin=True, workbook_python_paths={"wb": ["/old"]})),
    Scenario("paths-without-workbook", "handle_update_python_paths", {"python_paths": ["/a"]}),
]

SCENARIOS += [s.with_dicts() for s in SCENARIOS]

CASES_RUN = Counter()


@pytest.fixture
def isolated(h, monkeypatch):
    monkeypatch.setattr(bl_master, "normalize_python_paths", bl_master.normalize_python_paths)
    return h


@pytest.fixture(scope="module", autouse=True)
def _close_loop():
    yield
    if _loop is not None:
        _loop.close()


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_every_fault_has_the_documented_outcome(isolated, scenario):
    h = isolated
    plans = [{}] + cases(h, scenario)
    mismatches = []
    for faults in plans:
        got = run_case(h, scenario, "module", faults)[:3]
        want = run_case(h, scenario, "reference", faults)[:3]
        if got != want:
            mismatches.append((faults, got, want))
    CASES_RUN[scenario.name] = len(plans)
    if mismatches:
        faults, got, want = mismatches[0]
        lines = [f"{len(mismatches)} of {len(plans)} plans differ; first: {faults}"]
        for label, g, w in zip(("trace", "state", "outcome"), got, want):
            if g != w:
                lines.append(f"{label}:\n  module:    {g}\n  reference: {w}")
        pytest.fail("\n".join(lines))


@figure_lines
def summary_lines():
    if CASES_RUN:
        yield (f"[faults] {sum(CASES_RUN.values())} fault cases over {len(CASES_RUN)} scenarios, "
               f"each checked against the reference")
