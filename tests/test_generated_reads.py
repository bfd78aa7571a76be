"""Generated layouts and mutations of the collaborators, each step against the reference.

The module remembers where a read of a collaborator's attribute found its result and reuses it while
nothing that could change the result changed. The tables of test_attribute_reads.py list the layouts
someone thought of; this stateful property-based test builds the ConnectionManager, the PackageManager,
the logger, the `asyncio` binding and the paths normaliser's module from random layout choices, changes
them, and after every step runs a callable (generated arguments) against the module and against the
plain reference (reference_handlers.py), each bound to a twin of the collaborators in its own
namespace. The two must agree on every call made to a collaborator (the member's variant, the owner it
was bound to, the arguments as they were then), every log line, the hooks that fired, what came out of
the coroutine and of each task it started, and every state map the twins have made.

There is one run for each callable (CALLABLES: init_handlers, the request handlers, the workers): each
of its examples runs that callable, and up to two others drawn for the example, again and again, and
changes mostly what they read (USES), so that what the module remembered is used after the change.

Twins are built from one layout and changed by one sequence of operations, so that every fresh value
has the same serial in both: a member function's serial is in each record of its calls, a state map's
in what a handler sends of it, and a stale read shows as an old variant. Python code that runs inside
a handler (a message value's __format__, __str__, __eq__, __ne__ or __bool__) applies its operation to
the twin that is running. The normaliser's module is one object shared by both sides whose functions
dispatch to the running twin, so the module's remembered import stays in place across steps as it does
in a master. The reference's code is made afresh before each run: the interpreter's own specialised
reads are no oracle after a module object's `__class__` changes (unspecialise_the_reference).

The rules (hypothesis switches some of them off for an example):
- the layout: where each member lives: an instance value (in the order drawn), `__slots__`, the class,
  a base class, as a plain value, `staticmethod`, `classmethod`, `property`, a callable object,
  `functools.partial`, a non-data or a data descriptor, or found by the class's `__getattr__` or
  `__getattribute__`; or the collaborator is a module object (its dict, its `__getattr__`); a
  materialised `vars(obj)`; the state maps exact dicts or a dict subclass; aliases (one object under
  several names) on the instance or the class;
- set or delete a member or an alias on the instance, its dict, the class, the base, the
  `__getattr__`/`__getattribute__` table; what a descriptor gives changed; an alias made of what a
  member reads now, and later the alias or the member rebound, or the descriptor changed;
- fillers added (past the inline values' capacity) or deleted in varying order; another instance of
  the class given a name first; `vars(obj)`; `__dict__` replaced or deleted; a key that is no str,
  hashed as a member's name, put in the instance's dict ahead of it; `__class__` assigned (a subclass
  with a member re-laid, or back); `__bases__` changed;
- the manager, package manager, logger or `asyncio` binding swapped (a new instance, the first one,
  None);
- package entries changed under the handlers: a key deleted and added again, leading keys deleted, a
  non-str first key, a dict subclass, a split-table dict;
- the normaliser's module: its function rebound, deleted, given by its `__getattr__`, a colliding key
  put in its dict ahead of it, its `__class__` assigned (a subclass with a property or a
  `__getattribute__`), `sys.modules` edited (another module, None, removed, the first again);
- the peers: sends that suspend or not, add-ins that come and go, queries that fail.

Each stage of the test run has its budget (_budget); MORVANE_HYPOTHESIS_EXAMPLES=N runs N examples for
each callable, longer ones, and shrinks what fails.
"""

import asyncio
import copy
import functools
import gc
import os
import sys
import types

import pytest
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, initialize, multiple, rule, run_state_machine_as_test

import morvane_master.business_layer as business_layer
import morvane_master.business_layer.bl_master as bl_master
import morvane_master.business_layer.packages.handlers as handlers_module
from conftest import chain, figure_lines
from reference import load_reference

reference_module = load_reference()

NORMALISER = "morvane_master.business_layer.bl_master"
REAL_NORMALIZE = bl_master.normalize_python_paths


def _budget():
    """(examples for each callable, steps per example, whether a failure is shrunk): each stage of the
    test run stays under a minute. The slower stages show a failure as found (the release stage shows
    it shrunk)."""
    wanted = os.environ.get("MORVANE_HYPOTHESIS_EXAMPLES")
    if wanted:
        return int(wanted), 50, True
    if hasattr(sys, "gettotalrefcount"):
        return 12, 30, False  # the debug interpreter
    if "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONASYNCIODEBUG"):
        return 20, 30, False  # the sanitizers, or asyncio's debug mode
    return 50, 40, True


EXAMPLES, STEPS, SHRINK = _budget()
SETTINGS = settings(max_examples=EXAMPLES, stateful_step_count=STEPS, derandomize=True, deadline=None,
                    database=None, print_blob=False, report_multiple_bugs=False,
                    phases=[Phase.explicit, Phase.reuse, Phase.generate] + [Phase.shrink] * SHRINK,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])

MAPS = ("workbook_packages", "workbook_python_paths", "package_errors", "workbook_installed_packages",
        "workbook_resolved_deps")
ROLES = {
    "manager": MAPS + ("send_to_ide", "send_message", "get_connection", "_push_packages_and_python_paths"),
    "package_manager": ("get_available_versions", "get_package_extras", "get_package_info", "install_package"),
    "logger": ("info", "warning", "error"),
    "asyncio": ("create_task",),
}
GLOBALS = {"manager": "_manager", "package_manager": "_package_manager", "logger": "logger", "asyncio": "asyncio"}
CLASS_NAMES = {"manager": "ConnectionManager", "package_manager": "PackageManager", "logger": "Logger",
               "asyncio": "Tasks"}
ALIASES = ("snapshot", "alias")
FILLERS = tuple(f"f{i}" for i in range(36))  # past the inline values' capacity (about 30 names)
WORKERS = {
    "handle_package_install": ("ide_client_id", "workbook_id", "package_spec"),
    "handle_get_package_versions": ("ide_client_id", "package_name", "request_id"),
    "handle_get_package_extras": ("ide_client_id", "package_name", "version", "request_id"),
    "handle_get_package_info": ("ide_client_id", "package_name", "request_id"),
}
REQUESTS = ("handle_package_install_request", "handle_get_package_versions_request",
            "handle_get_package_extras_request", "handle_get_package_info_request", "handle_add_workbook_package",
            "handle_remove_workbook_package", "handle_update_workbook_package", "handle_restore_workbook_packages",
            "handle_update_package_status", "handle_update_python_paths", "handle_reorder_workbook_packages",
            "handle_install_workbook_packages", "handle_get_workbook_packages", "handle_get_resolved_deps")
CALLABLES = ("init_handlers",) + REQUESTS + tuple(WORKERS)


# what an alias holds a value of, until one is made of a member
DEFAULT_ALIASED = {"manager": "workbook_packages", "package_manager": "get_package_info", "logger": "info",
                   "asyncio": "create_task"}
# the forms an instance (or a module object) keeps a value in: descriptors act on classes only
INSTANCE_WRAP = {"callable": "callable", "partial": "partial"}


def kind_of(member):
    return "map" if member in MAPS else "method"


# ---- values that run Python code inside a handler

class _Running:
    world = None   # the twin whose side is running
    firing = False  # a hook's operation is under way: no other hook acts meanwhile


RUNNING = _Running()


class Folded(str):
    """A name whose == ignores case; its != is str's, so not the negation of its ==."""

    def __eq__(self, other):
        return isinstance(other, str) and self.casefold() == other.casefold()

    def __hash__(self):
        return hash(self.casefold())

    def __repr__(self):
        return f"Folded({str.__str__(self)!r})"


class HookError(ValueError):
    pass


class Hook:
    """A value whose dunders named in `when` apply `op` to the running twin, then raise if `fail`.
    Stateless, so that both sides can share it."""

    def __init__(self, text, when, op=None, fail=False):
        self.text, self.when, self.op, self.fail = text, frozenset(when), op, fail

    def _fire(self, dunder):
        world = RUNNING.world
        if dunder not in self.when or world is None or RUNNING.firing:
            return
        RUNNING.firing = True
        try:
            outcome = world.apply(self.op) if self.op is not None else None
        finally:
            RUNNING.firing = False
        world.record("hook", self.text, dunder, outcome)
        if self.fail:
            raise HookError(f"hook {self.text} failed in {dunder}")

    def _other(self, other):
        return other.text if isinstance(other, Hook) else other

    def __format__(self, how):
        self._fire("format")
        return format(self.text, how)

    def __str__(self):
        self._fire("str")
        return self.text

    def __eq__(self, other):
        self._fire("eq")
        return self.text == self._other(other)

    def __ne__(self, other):
        self._fire("ne")
        return self.text != self._other(other)

    def __bool__(self):
        self._fire("bool")
        return bool(self.text)

    def __hash__(self):
        return hash(self.text)

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        fail = ", fail=True" if self.fail else ""
        return f"Hook({self.text!r}, {sorted(self.when)}, {self.op!r}{fail})"


class Collider(str):
    """A key that is no exact str, hashed as the name `target` and equal only to itself: a lookup of
    `target` in its dict compares it, running its __eq__ (recorded as a hook), as long as it stands
    first in the lookup's probe order. A str, so that what walks the dict's keys still finds strs."""

    def __new__(cls, target):
        key = super().__new__(cls, target + "~")
        key.target = target
        return key

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        world = RUNNING.world
        if world is not None and not RUNNING.firing:
            world.record("hook", "collider", self.target, "eq")
        return other is self

    def __ne__(self, other):
        return other is not self


def collide(d, name):
    """A Collider of `name` put into `d` ahead of the name's own entry (which is added again)."""
    value = d.pop(name, MISSING)
    d[Collider(name)] = None
    if value is not MISSING:
        d[name] = value


class EntryDict(dict):
    pass


class MapDict(dict):
    pass


class SplitEntry:
    """Its instances' dicts share their keys: vars() of one is a split-table dict."""


def snap(v, labels=None, depth=0):
    """A plain picture of a value as it is now; runs no code of the value's own."""
    t = type(v)
    if v is None or t in (bool, int, float, str):
        return v
    if depth > 6:
        return "..."
    if t is Hook:
        return ("hook", v.text)
    if t is Folded:
        return ("folded", str.__str__(v))
    if isinstance(v, dict):
        return (t.__name__, [(snap(k, labels, depth + 1), snap(x, labels, depth + 1)) for k, x in dict.items(v)])
    if isinstance(v, (list, tuple)):
        return (t.__name__, [snap(x, labels, depth + 1) for x in (list.__iter__(v) if isinstance(v, list) else v)])
    if isinstance(v, BaseException):
        return (t.__name__, snap(v.args, labels, depth + 1))
    if hasattr(t, "send") and hasattr(t, "throw") and hasattr(t, "__await__"):
        return ("coroutine", getattr(v, "__name__", "?"))
    if labels is not None and id(v) in labels:
        return labels[id(v)]
    return t.__name__


# ---- the collaborators' parts

class _Missing:
    def __repr__(self):
        return "MISSING"


MISSING = _Missing()


class Cell:
    """Where a descriptor, a property or a __getattr__ table finds what it gives."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def get(self):
        if self.value is MISSING:
            raise AttributeError(self.name)
        return self.value


class NonData:
    def __init__(self, cell):
        self.cell = cell

    def __get__(self, obj, owner=None):
        return self if obj is None else self.cell.get()


class Data(NonData):
    def __set__(self, obj, value):
        self.cell.value = value

    def __delete__(self, obj):
        self.cell.get()
        self.cell.value = MISSING


class CallableObject:
    def __init__(self, fn):
        self.fn = fn

    def __call__(self, *args):
        return self.fn(None, *args)


def _through_partial(fn, bound, *args):
    if bound:  # on a class, the partial is a method: the owner comes first
        return fn(args[0], *args[1:])
    return fn(None, *args)


class Reply:
    """What a peer's call returns: suspends once (or not), then gives `value` or raises `error`."""

    def __init__(self, value=None, error=None, suspend=False):
        self.value, self.error, self.suspend = value, error, suspend

    def __await__(self):
        if self.suspend:
            yield
        if self.error is not None:
            raise self.error
        return self.value


class Addin:
    def __init__(self, world):
        self.world = world

    def send_json(self, message):
        self.world.record("call", "addin.send_json", None, snap((message,)))
        return self.world.reply()


class StreamIter:
    def __init__(self, world, items):
        self.world, self.items = world, list(items)

    def __anext__(self):
        if not self.items:
            return Reply(error=StopAsyncIteration(), suspend=self.world.suspend)
        item = self.items.pop(0)
        if item == "raise":
            return Reply(error=RuntimeError("stream broke"), suspend=self.world.suspend)
        return Reply(item, suspend=self.world.suspend)


class Stream:
    def __init__(self, world, items):
        self.world, self.items = world, items

    def __aiter__(self):
        return StreamIter(self.world, self.items)


ANSWERS = {
    "versions": {"list": ["2.0", "1.0"], "raise": "index down"},
    "extras": {"list": ["fast"], "raise": "no extras"},
    "info": {"full": {"name": "demo", "latest_version": "2.0", "summary": "A package."},
             "error": {"error": "not found"}, "bad-latest": {"latest_version": 3}, "raise": "info down"},
}
STREAMS = {
    "ok": [("stdout", "Collecting demo"), ("path", "/site/wb"), ("success", "done")],
    "failed": [("stderr", "warn"), ("error", "failed")],
    "bad-item": [("stdout", "a"), ("stdout", "b", "c")],
    "broken": [("stdout", "a"), "raise"],
}


def map_contents(member, n):
    """What the n-th state map made holds: its number shows in what a handler sends of it, so that a
    read of the wrong map shows."""
    entry = {"name": "a", "version": str(n), "extras": [], "status": "installed"}
    return {
        "workbook_packages": {"wb": [entry, {"name": "b", "version": "1", "extras": [], "status": "pending"}]},
        "workbook_python_paths": {"wb": ["/old", f"/map{n}"]},
        "package_errors": {"wb": {"a": f"broken in map {n}"}},
        "workbook_installed_packages": {"wb": [entry]},
        "workbook_resolved_deps": {"wb": [f"a=={n}"]},
    }[member]


def _answer(world, which):
    choice = world.answers[which]
    value = ANSWERS[which][choice]
    if choice == "raise":
        return Reply(error=RuntimeError(value), suspend=world.suspend)
    return Reply(copy.deepcopy(value), suspend=world.suspend)


def _connection(world, kind, workbook_id):
    try:
        return world.addins.get(workbook_id)
    except TypeError:
        return None


BEHAVIOUR = {
    "send_to_ide": lambda world, *args: world.reply(),
    "send_message": lambda world, *args: world.reply(),
    "get_connection": _connection,
    "_push_packages_and_python_paths": lambda world, *args: None,
    "get_available_versions": lambda world, *args: _answer(world, "versions"),
    "get_package_extras": lambda world, *args: _answer(world, "extras"),
    "get_package_info": lambda world, *args: _answer(world, "info"),
    "install_package": lambda world, *args: Stream(world, STREAMS[world.stream]),
    "info": lambda world, *args: None,
    "warning": lambda world, *args: None,
    "error": lambda world, *args: None,
    "create_task": lambda world, coro: world.start(coro),
}


# ---- one twin: the collaborators of one side, built and changed by operations

class Role:
    """One collaborator's objects: its classes, its instances, the one bound now."""

    def __init__(self, name, layout):
        self.name, self.layout = name, layout
        self.module_owner = layout["owner"] == "module"
        self.cls = self.base = self.alt_base = None
        self.instances = []


class Twin:
    BOUND = ("_manager", "_package_manager", "_handle_workbook_packages_install", "logger", "asyncio")

    def __init__(self, side, namespace, callables, layout, world_settings):
        self.side, self.ns, self.callables = side, namespace, callables
        self.events = []
        self.maps = []          # every state map made, in order: the state compared
        self.labels = {}        # id -> label of the objects a call record names
        self.alive = []         # what the labels name stays alive
        self.serial = 0
        self.cells = {}         # (role, name) -> the Cell a read of it finds now, where one is
        self.tables = {}        # (class or module, "getattr" | "getattribute") -> {name: Cell}
        self.alias_of = {}      # (role, alias) -> the member it was made from
        self.tasks = []
        self.made = []          # coroutines made here for a task
        self.answers = dict(world_settings["answers"])
        self.stream = world_settings["stream"]
        self.suspend = world_settings["suspend"]
        self.addins = {wb: Addin(self) for wb in world_settings["addins"]}
        self.roles = {}
        for name in ROLES:
            self.roles[name] = Role(name, layout[name])
            self.build(self.roles[name])
        self.bind()

    # -- records

    def record(self, *event):
        self.events.append(event)

    def label(self, obj):
        if obj is None:
            return None
        return self.labels.get(id(obj), type(obj).__name__)

    def name_it(self, obj, label):
        self.labels[id(obj)] = label
        self.alive.append(obj)
        return obj

    def next_serial(self):
        self.serial += 1
        return self.serial

    def reply(self):
        return Reply(suspend=self.suspend)

    def start(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.append((getattr(coro, "__name__", type(coro).__name__), task))
        return task

    def normalize(self, label, paths):
        self.record("call", label, None, snap((paths,)))
        return REAL_NORMALIZE(paths)

    def workbook_install(self, workbook_id):
        self.record("call", "workbook_install", None, snap((workbook_id,)))

        async def install_workbook_packages():
            self.record("ran", "workbook_install")
        coro = install_workbook_packages()
        self.made.append(coro)
        return coro

    # -- fresh values

    def member_of(self, role, name):
        """The member whose kind of value `name` holds: itself, or the member an alias was made of."""
        if name in ROLES[role] or name in FILLERS:
            return name
        return self.alias_of.get((role, name), DEFAULT_ALIASED[role])

    def fresh(self, role, name):
        """A new value for `name` of `role`: a state map, a filler, or a member function that records
        (called with its owner, or None, first)."""
        member = self.member_of(role, name)
        if member in FILLERS:
            return self.name_it(CallableObject(None), f"filler#{self.next_serial()}")
        if kind_of(member) == "map":
            contents = map_contents(member, len(self.maps) + 1)
            m = MapDict(contents) if self.roles[role].layout["maps"] == "subclass" else contents
            self.maps.append(m)
            return self.name_it(m, f"map#{len(self.maps)}")
        label = f"{member}#{self.next_serial()}"
        behave = BEHAVIOUR[member]

        def fn(owner, *args):
            self.record("call", label, self.label(owner), snap(args, self.labels))
            return behave(self, *args)
        return fn

    @staticmethod
    def wrapped(wrap, value, on_class):
        """The object to store for `value` in the form `wrap`, and the Cell it reads, if any."""
        function = isinstance(value, types.FunctionType)
        plain = _own_function(value) if function else value
        if wrap in ("classmethod", "callable", "partial") and not function:
            wrap = "plain"
        if wrap == "plain":
            return (_method(value) if function and on_class else plain), None
        if wrap == "static":
            return staticmethod(plain), None
        if wrap == "classmethod":
            return classmethod(lambda cls, *args: value(cls, *args)), None
        if wrap == "callable":
            return CallableObject(value), None
        if wrap == "partial":
            return functools.partial(_through_partial, value, on_class), None
        cell = Cell("?", plain)
        if wrap == "property":
            return property(lambda obj: cell.get()), cell
        if wrap == "nondata":
            return NonData(cell), cell
        if wrap == "data":
            return Data(cell), cell
        raise AssertionError(wrap)

    def place(self, role, name, wrap, on_class):
        """A fresh value of `name` in the form `wrap`, to be stored on a class or an instance."""
        obj, cell = self.wrapped(wrap, self.fresh(role, name), on_class)
        if cell:
            cell.name = name
            self.cells[(role, name)] = cell
        return obj

    # -- building

    def build(self, role):
        layout = role.layout
        members = ROLES[role.name]
        if not role.module_owner:
            placements = layout["placements"]
            base_ns, cls_ns, alt_ns = {"__slots__": ()}, {}, {"__slots__": ()}
            if layout["slots"]:
                cls_ns["__slots__"] = tuple(layout["slots"]) + ("__dict__",)
            for member in members:
                where, wrap = placements[member]
                if member in layout["slots"]:
                    continue
                if where in ("class", "base"):
                    ns = cls_ns if where == "class" else base_ns
                    ns[member] = self.place(role.name, member, wrap, True)
                    if where == "base" and layout["alt_base"]:
                        alt_ns[member] = self.place(role.name, member, wrap, True)
            role.base = self.name_it(type("Base", (), base_ns), "Base")
            role.alt_base = self.name_it(type("AltBase", (), alt_ns), "AltBase")
            role.cls = self.name_it(type(CLASS_NAMES[role.name], (role.base,), cls_ns), CLASS_NAMES[role.name])
            for member in members:
                where, _ = placements[member]
                if where in ("getattr", "getattribute"):
                    self.set_in_table(role.name, role.cls, where, member)
        role.instances.append(self.new_instance(role))

    def new_instance(self, role):
        layout = role.layout
        n = len(role.instances)
        if role.module_owner:
            obj = self.name_it(types.ModuleType(f"{role.name}_module"), f"{role.name}_module#{n}")
        else:
            obj = self.name_it(role.cls.__new__(role.cls), f"{role.name}#{n}")
        for member in layout["order"]:
            where, wrap = layout["placements"][member]
            if role.module_owner:
                if where in ("getattr", "getattribute"):
                    self.set_in_table(role.name, obj, "getattr", member)
                else:
                    setattr(obj, member, self.place(role.name, member, INSTANCE_WRAP.get(wrap, "plain"), False))
            elif where == "instance" or member in layout["slots"]:
                setattr(obj, member, self.place(role.name, member, INSTANCE_WRAP.get(wrap, "plain"), False))
        for member, alias, where in layout["aliases"]:
            try:
                self.make_alias(role.name, obj, member, alias, where)
            except AttributeError:
                pass
        if layout["materialised"]:
            vars(obj)
        return obj

    def make_alias(self, role, obj, member, alias, where):
        value = getattr(obj, member)  # what a read of the member gives now
        self.alias_of[(role, alias)] = member
        target = obj if where == "instance" or isinstance(obj, types.ModuleType) else type(obj)
        setattr(target, alias, value)

    def set_in_table(self, role, owner, how, name):
        """A fresh value of `name` found by the owner's __getattr__ (or __getattribute__), from a
        table of cells."""
        key = (id(owner), how)
        table = self.tables.get(key)
        if table is None:
            table = self.tables[key] = {}
            self.alive.append(owner)
            if isinstance(owner, types.ModuleType):
                owner.__getattr__ = _module_getattr(table)
            elif how == "getattr":
                owner.__getattr__ = _class_getattr(table)
            else:
                owner.__getattribute__ = _class_getattribute(table)
        value = self.fresh(role, name)
        table[name] = cell = Cell(name, _own_function(value) if isinstance(value, types.FunctionType) else value)
        self.cells[(role, name)] = cell

    def bind(self):
        ns = self.ns
        ns.init_handlers(self.current("manager"), self.current("package_manager"), self.workbook_install)
        ns.logger = self.current("logger")
        ns.asyncio = self.current("asyncio")

    def current(self, role):
        return self.roles[role].instances[0]

    def bound(self, role):
        return getattr(self.ns, GLOBALS[role])

    # -- operations

    def apply(self, op):
        """Apply one operation; its outcome (what it did, or the error it met) is compared across twins."""
        try:
            return getattr(self, "op_" + op[0].replace("-", "_"))(*op[1:])
        except Exception as e:
            return ("error", type(e).__name__, str(e))

    def _owner(self, role, where):
        """What `where` names for the collaborator bound now: it, its class, its base; None when
        there is no such thing (a module object has no class of ours)."""
        obj = self.bound(role)
        if obj is None or where in ("instance", "instance-dict"):
            return obj
        if isinstance(obj, types.ModuleType) and where != "getattr":
            return None
        if where == "getattr" and isinstance(obj, types.ModuleType):
            return obj
        if where in ("class", "getattr", "getattribute"):
            return type(obj)
        base = type(obj).__mro__[1]
        return None if base is object else base

    def op_set(self, role, name, where, wrap):
        owner = self._owner(role, where)
        if owner is None:
            return "nothing there"
        if where in ("getattr", "getattribute"):
            self.set_in_table(role, owner, where, name)
            return "set"
        on_class = isinstance(owner, type)
        value = self.place(role, name, wrap if on_class else INSTANCE_WRAP.get(wrap, "plain"), on_class)
        if where == "instance-dict":
            vars(owner)[name] = value
        else:
            setattr(owner, name, value)
        return "set"

    def op_del(self, role, name, where):
        owner = self._owner(role, where)
        if owner is None:
            return "nothing there"
        if where in ("getattr", "getattribute"):
            table = self.tables.get((id(owner), where), {})
            if name not in table or table[name].value is MISSING:
                return "absent"
            table[name].value = MISSING
            return "deleted"
        if where == "instance-dict":
            del vars(owner)[name]
        else:
            delattr(owner, name)
        return "deleted"

    def op_alias(self, role, member, alias, where):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        self.make_alias(role, obj, member, alias, where)
        return "aliased"

    def op_cell(self, role, name):
        cell = self.cells.get((role, name))
        if cell is None:
            return "no cell"
        value = self.fresh(role, name)
        cell.value = _own_function(value) if isinstance(value, types.FunctionType) else value
        return "changed"

    def op_fill(self, role, names):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        for name in names:
            setattr(obj, name, self.fresh(role, name))
        return "filled"

    def op_unfill(self, role, names):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        gone = 0
        for name in names:
            try:
                delattr(obj, name)
                gone += 1
            except AttributeError:
                pass
        return ("unfilled", gone)

    def op_other(self, role, name):
        obj = self.bound(role)
        if obj is None or isinstance(obj, types.ModuleType):
            return "nothing there"
        other = self.name_it(type(obj).__new__(type(obj)), "other")
        setattr(other, name, self.place(role, name, "plain", False))
        return "other"

    def op_collide(self, role, name):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        collide(vars(obj), name)  # an object without a dict: the error is the outcome (apply)
        return "collided"

    def op_undict(self, role):
        obj = self.bound(role)
        if obj is None or isinstance(obj, types.ModuleType):
            return "nothing there"
        del obj.__dict__  # no dict again, and the inline values, if any, no longer valid
        return "no dict"

    def op_vars(self, role):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        return ("vars", len(vars(obj)))

    def op_dict(self, role, name):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        fresh = dict(vars(obj))
        if name is not None:  # the new dict holds another object under that name
            fresh[name] = self.place(role, name, "plain", False)
        self.alive.append(vars(obj))  # the old dict stays alive, unchanged
        obj.__dict__ = fresh
        return "replaced"

    def op_class(self, role, target):
        obj = self.bound(role)
        if obj is None:
            return "no object"
        module = isinstance(obj, types.ModuleType)
        root = types.ModuleType if module else self.roles[role].cls
        if root is None:
            return "nothing there"
        if target == "original":
            obj.__class__ = root
            return "original"
        _, member, wrap = target
        sub = self.name_it(type("Sub", (root,), {} if module else {"__slots__": ()}), "Sub")
        if wrap in ("getattr", "getattribute"):
            self.set_in_table(role, sub, "getattribute" if module else wrap, member)
        else:
            setattr(sub, member, self.place(role, member, wrap, True))
        obj.__class__ = sub
        return "assigned"

    def op_bases(self, role, which):
        r = self.roles[role]
        if r.cls is None:
            return "nothing there"
        r.cls.__bases__ = (r.alt_base if which == "alt" else r.base,)
        return "rebased"

    def op_swap(self, role, which):
        r = self.roles[role]
        if which == "none":
            obj = None
        elif which == "first":
            obj = r.instances[0]
        else:
            obj = self.new_instance(r)
            r.instances.append(obj)
        setattr(self.ns, GLOBALS[role], obj)
        return ("swapped", self.label(obj))

    def op_entry(self, workbook_id, index, surgery):
        manager = self.bound("manager")
        packages = getattr(manager, "workbook_packages", None)
        if not isinstance(packages, dict):
            return "no map"
        entries = dict.get(packages, workbook_id)
        if type(entries) is not list or not entries:
            return "no entries"
        i = index % len(entries)
        entry = entries[i]
        if not isinstance(entry, dict):
            return "not a dict"
        if surgery == "readd":
            if "name" in entry:
                entry["name"] = entry.pop("name")
            return "readded"
        if surgery == "dead-leading":
            fresh = {f"k{n}": n for n in range(40)}
            fresh.update(entry)
            for n in range(40):
                del fresh[f"k{n}"]
        elif surgery == "non-str-first":
            fresh = {0: "zero"}
            fresh.update(entry)
        elif surgery == "subclass":
            fresh = EntryDict(entry)
        else:  # split: an instance's dict, keys shared with its class
            if not all(type(k) is str for k in entry):
                return "not str keys"
            holder = SplitEntry()
            for k, v in entry.items():
                setattr(holder, k, v)
            fresh = vars(holder)
            self.alive.append(holder)
        entries[i] = fresh
        return surgery

    def op_awaits(self, suspend):
        self.suspend = suspend
        return "awaits"

    def op_addin(self, workbook_id, connected):
        if connected:
            self.addins[workbook_id] = Addin(self)
        else:
            self.addins.pop(workbook_id, None)
        return "addin"

    def op_answers(self, which, choice):
        self.answers[which] = choice
        return "answers"

    # -- a run

    def init_arguments(self, which):
        if which == "none":
            return None, None, None
        if which == "first":
            return self.current("manager"), self.current("package_manager"), self.workbook_install
        return self.bound("manager"), self.bound("package_manager"), self.workbook_install

    async def run(self, name, args):
        if self.ns is reference_module:
            unspecialise_the_reference()
        try:
            if name == "init_handlers":
                result = self.callables[name](*self.init_arguments(*args))
            else:
                result = await self.callables[name](*copy.deepcopy(args))
            outcome = ("returned", snap(result))
        except Exception as e:
            outcome = ("raised", chain(e))
        for _ in range(20):
            pending = [t for _, t in self.tasks if not t.done()]
            if not pending:
                break
            await asyncio.wait(pending, timeout=5)
        for coro_name, task in self.tasks:
            if not task.done():
                task.cancel()
                self.record("task", coro_name, "stuck")
            elif task.cancelled():
                self.record("task", coro_name, "cancelled")
            elif task.exception() is not None:
                self.record("task", coro_name, "raised", chain(task.exception()))
            else:
                self.record("task", coro_name, "returned", snap(task.result()))
        self.tasks = []
        for coro in self.made:
            coro.close()  # one that no task ran
        self.made = []
        return outcome

    def state(self):
        return {"maps": [snap(m, self.labels) for m in self.maps],
                "bound": [self.label(self.bound(role)) for role in ROLES]}


def _own_function(fn):
    """A member function as an instance keeps it: called with the arguments only."""
    def own(*args):
        return fn(None, *args)
    return own


def _method(fn):
    """A member function as a class keeps it: called with its owner first."""
    def method(self, *args):
        return fn(self, *args)
    return method


def _class_getattr(table):
    def __getattr__(self, name):
        cell = table.get(name)
        if cell is None:
            raise AttributeError(name)
        return cell.get()
    return __getattr__


def _class_getattribute(table):
    def __getattribute__(self, name):
        cell = table.get(name)
        if cell is not None and cell.value is not MISSING:
            return cell.value
        return object.__getattribute__(self, name)
    return __getattribute__


def _module_getattr(table):
    def __getattr__(name):
        cell = table.get(name)
        if cell is None:
            raise AttributeError(name)
        return cell.get()
    return __getattr__


# ---- the normaliser's module: one for both sides

class Normaliser:
    """The module that sys.modules holds for the paths handler's import, with functions that
    dispatch to the running twin (each variant has its own label)."""

    def __init__(self):
        self.serial = 0
        self.saved = sys.modules.get(NORMALISER), vars(business_layer).get("bl_master", MISSING)
        self.first = self.module()
        sys.modules[NORMALISER] = self.first
        business_layer.bl_master = self.first

    def function(self):
        self.serial += 1
        label = f"normalize_python_paths#{self.serial}"

        def normalize_python_paths(paths):
            world = RUNNING.world
            return REAL_NORMALIZE(paths) if world is None else world.normalize(label, paths)
        return normalize_python_paths

    def module(self):
        m = types.ModuleType(NORMALISER)
        m.normalize_python_paths = self.function()
        return m

    def restore(self):
        module, attribute = self.saved
        if module is None:
            sys.modules.pop(NORMALISER, None)
        else:
            sys.modules[NORMALISER] = module
        if attribute is MISSING:
            vars(business_layer).pop("bl_master", None)
        else:
            business_layer.bl_master = attribute

    def now(self):
        m = sys.modules.get(NORMALISER)
        return m if isinstance(m, types.ModuleType) else None

    def apply(self, op):
        try:
            return getattr(self, "op_" + op[0].replace("-", "_"))(*op[1:])
        except Exception as e:
            return ("error", type(e).__name__, str(e))

    def op_norm_set(self, where):
        m = self.now()
        if m is None:
            return "no module"
        d = object.__getattribute__(m, "__dict__")
        if where == "dict":
            d["normalize_python_paths"] = self.function()
        else:
            function = self.function()
            d["__getattr__"] = lambda name: function if name == "normalize_python_paths" else _no(name)
        return "set"

    def op_norm_del(self, where):
        m = self.now()
        if m is None:
            return "no module"
        d = object.__getattribute__(m, "__dict__")
        return "deleted" if d.pop("normalize_python_paths" if where == "dict" else "__getattr__", None) else "absent"

    def op_norm_class(self, which):
        m = self.now()
        if m is None:
            return "no module"
        if which == "module":
            m.__class__ = types.ModuleType
            return "module"
        function = self.function()
        if which == "property":
            sub = type("ModuleWithProperty", (types.ModuleType,),
                       {"normalize_python_paths": property(lambda self: function)})
        elif which == "getattribute":
            def __getattribute__(self, name):
                if name == "normalize_python_paths":
                    return function
                return types.ModuleType.__getattribute__(self, name)
            sub = type("ModuleWithGetattribute", (types.ModuleType,), {"__getattribute__": __getattribute__})
        else:
            sub = type("ModuleSubclass", (types.ModuleType,), {})
        m.__class__ = sub
        return which

    def op_norm_collide(self):
        m = self.now()
        if m is None:
            return "no module"
        collide(object.__getattribute__(m, "__dict__"), "normalize_python_paths")
        return "collided"

    def op_sys_modules(self, what):
        if what == "other":
            sys.modules[NORMALISER] = self.module()
        elif what == "first":
            sys.modules[NORMALISER] = self.first
        elif what == "none":
            sys.modules[NORMALISER] = None
        else:
            sys.modules.pop(NORMALISER, None)
        return what


def _no(name):
    raise AttributeError(name)


# ---- the two sides

def _checked(name):
    """The reference's worker behind the module's argument check (an async def checks nothing)."""
    worker = getattr(reference_module, name)
    params = WORKERS[name]

    def call(*args):
        for param, value in zip(params, args):
            if type(value) is str or (param == "version" and value is None):
                continue
            e = TypeError(f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})")
            if isinstance(value, str):
                e.add_note("subclasses of str are refused")
            raise e
        return worker(*args)
    call.__name__ = call.__qualname__ = name
    return call


MODULE_CALLABLES = {name: getattr(handlers_module, name) for name in CALLABLES}
REFERENCE_CALLABLES = {name: getattr(reference_module, name) for name in CALLABLES}
REFERENCE_WORKERS = {name: _checked(name) for name in WORKERS}
REFERENCE_CALLABLES.update(REFERENCE_WORKERS)
REFERENCE_FUNCTIONS = [f for f in vars(reference_module).values()
                       if isinstance(f, types.FunctionType) and f.__module__ == reference_module.__name__]


def unspecialise_the_reference():
    """The reference's code afresh, as the language reads attributes. The interpreter specialises an
    attribute read of a module object by the module dict's keys alone, so that after `__class__` is
    assigned a subclass with a data descriptor (or a property) of the same name, a read already
    specialised still gives the dict's value where a fresh one gives the descriptor's."""
    for f in REFERENCE_FUNCTIONS:
        f.__code__ = f.__code__.replace()


STATS = {"examples": 0, "steps": 0, "first met": [], "callable": None, "examples of the callable": 0}


# ---- strategies

WHERE_WRAP = {
    "map": [("instance", "plain"), ("class", "plain"), ("base", "plain"), ("class", "static"),
            ("class", "property"), ("class", "nondata"), ("class", "data"), ("getattr", "plain"),
            ("getattribute", "plain")],
    # a plain function on the class, as most methods are, is the read remembered the longest
    "method": [("instance", "plain"), ("class", "plain"), ("class", "plain"), ("class", "plain"),
               ("base", "plain"), ("base", "plain"), ("class", "static"), ("class", "classmethod"),
               ("class", "property"), ("class", "callable"), ("class", "partial"), ("class", "nondata"),
               ("class", "data"), ("instance", "callable"), ("instance", "partial"), ("getattr", "plain"),
               ("getattribute", "plain")],
}
CLASS_WRAPS = ["plain", "static", "classmethod", "property", "callable", "partial", "nondata", "data",
               "getattr", "getattribute"]


def role_layout(role, aliased):
    """A collaborator's layout, with aliases of the members `aliased`."""
    members = ROLES[role]
    return st.fixed_dictionaries({
        "owner": st.sampled_from(["object", "object", "object", "module"]),
        "placements": st.fixed_dictionaries({m: st.sampled_from(WHERE_WRAP[kind_of(m)]) for m in members}),
        "order": st.permutations(members),
        "materialised": st.sampled_from([False, False, True]),  # vars(obj) made: no inline values then
        # the members a class keeps in __slots__ (with a __dict__ for the rest): mostly none
        "slots": st.one_of(st.just([]), st.just([]), st.lists(st.sampled_from(members), min_size=1, max_size=2,
                                                               unique=True)),
        "aliases": st.lists(st.tuples(st.sampled_from(aliased), st.sampled_from(ALIASES),
                                      st.sampled_from(["instance", "class"])), max_size=2),
        "maps": st.sampled_from(["dict", "subclass"]) if role == "manager" else st.just("dict"),
        "alt_base": st.booleans(),
    })


DEFAULT_LAYOUT = {role: {"owner": "object", "placements": {m: WHERE_WRAP[kind_of(m)][0] for m in members},
                         "order": list(members), "materialised": False, "slots": [], "aliases": [], "maps": "dict",
                         "alt_base": False}
                  for role, members in ROLES.items()}


class Layout:
    """The layout of each collaborator; shown by what differs from the plain one (every member an
    instance value, in the order of ROLES, no aliases)."""

    def __init__(self, roles):
        self.roles = roles

    def __getitem__(self, role):
        return self.roles[role]

    def __repr__(self):
        parts = []
        for role, choices in self.roles.items():
            plain = DEFAULT_LAYOUT[role]
            changed = {}
            for key, value in choices.items():
                if key == "placements":
                    value = {m: p for m, p in value.items() if p != plain[key][m]}
                    if value:
                        changed[key] = value
                elif value != plain[key]:
                    changed[key] = value
            if changed:
                parts.append(f"{role}={changed!r}")
        return f"Layout({', '.join(parts)})"


world_settings = st.fixed_dictionaries({
    "answers": st.fixed_dictionaries({w: st.sampled_from(sorted(ANSWERS[w], key=lambda c: c != "list" and c != "full"))
                                      for w in ANSWERS}),
    "stream": st.sampled_from(list(STREAMS)),
    "suspend": st.booleans(),
    "addins": st.sets(st.sampled_from(["wb", "wb2"])),
})

# What each callable reads of its collaborators, its worker's reads included (the normaliser and the
# workbook-install function aside): the members that an example in which it runs changes.
USES = {
    "init_handlers": {},
    "handle_package_install_request": {"asyncio": ["create_task"], "package_manager": ["install_package"],
                                       "manager": ["send_message"], "logger": ["error"]},
    "handle_get_package_versions_request": {"asyncio": ["create_task"], "logger": ["warning", "error"],
                                            "package_manager": ["get_available_versions"],
                                            "manager": ["send_message"]},
    "handle_get_package_extras_request": {"asyncio": ["create_task"], "logger": ["warning", "error"],
                                          "package_manager": ["get_package_extras", "get_package_info"],
                                          "manager": ["send_message"]},
    "handle_get_package_info_request": {"asyncio": ["create_task"], "logger": ["warning", "error"],
                                        "package_manager": ["get_package_info"], "manager": ["send_message"]},
    "handle_add_workbook_package": {"manager": ["workbook_packages", "send_to_ide"], "logger": ["info", "warning"]},
    "handle_remove_workbook_package": {"manager": ["workbook_packages", "send_to_ide"],
                                       "logger": ["info", "warning"]},
    "handle_update_workbook_package": {"manager": ["workbook_packages", "send_to_ide"],
                                       "logger": ["info", "warning"]},
    "handle_restore_workbook_packages": {"manager": ["workbook_installed_packages", "workbook_packages",
                                                     "_push_packages_and_python_paths"]},
    "handle_update_package_status": {"manager": ["workbook_packages", "workbook_python_paths", "package_errors",
                                                 "send_to_ide"], "logger": ["info", "warning"]},
    "handle_update_python_paths": {"manager": ["workbook_python_paths", "workbook_packages", "package_errors",
                                               "send_message", "get_connection", "send_to_ide"],
                                   "logger": ["info", "warning"]},
    "handle_reorder_workbook_packages": {"manager": ["workbook_packages", "send_to_ide"],
                                         "logger": ["info", "warning"]},
    "handle_install_workbook_packages": {"asyncio": ["create_task"], "logger": ["info", "warning"]},
    "handle_get_workbook_packages": {"manager": ["workbook_packages", "workbook_python_paths", "package_errors",
                                                 "send_to_ide"], "logger": ["warning"]},
    "handle_get_resolved_deps": {"manager": ["workbook_resolved_deps", "send_to_ide"], "logger": ["warning"]},
    "handle_package_install": {"package_manager": ["install_package"], "manager": ["send_message"],
                               "logger": ["error"]},
    "handle_get_package_versions": {"package_manager": ["get_available_versions"], "manager": ["send_message"],
                                    "logger": ["error"]},
    "handle_get_package_extras": {"package_manager": ["get_package_extras", "get_package_info"],
                                  "manager": ["send_message"], "logger": ["error"]},
    "handle_get_package_info": {"package_manager": ["get_package_info"], "manager": ["send_message"],
                                "logger": ["error"]},
}


@functools.cache
def _one_of(options):
    """One of a tuple of values, the strategy made once (flatmap would make and check it anew at each
    draw)."""
    return st.sampled_from(options)


@functools.cache
def _in_play(names):
    """The collaborators and members that an example running `names` changes again and again: those
    the callables read (any, where they read none of a collaborator)."""
    used = {role: sorted({m for n in names for m in USES[n].get(role, ())}) for role in ROLES}
    return st.fixed_dictionaries({
        "roles": st.lists(st.sampled_from([r for r in ROLES if used[r]] or list(ROLES)), min_size=1, max_size=2,
                          unique=True),
        **{role: st.lists(st.sampled_from(used[role] or ROLES[role]), min_size=1, max_size=3, unique=True)
           for role in ROLES}})


@functools.cache
def _layouts(in_play):
    """Layouts whose aliases (one object under several names) are of the members in play."""
    in_play = dict(in_play)
    return st.fixed_dictionaries({role: role_layout(role, in_play[role]) for role in ROLES}).map(Layout)


def per_role(roles, make):
    """An operation on one of the collaborators in play, `make(role)` made once for each."""
    made = {r: make(r) for r in ROLES}
    return roles.flatmap(made.__getitem__)


def message(required, optional=None):
    return st.fixed_dictionaries(required, optional=optional or {})


DUNDERS = ["format", "str", "eq", "ne", "bool"]
# where a member is set or deleted; the instance twice as often (its dict made there ends its inline values)
WHERE = st.sampled_from(["instance", "class", "instance", "base", "instance-dict", "getattr", "getattribute"])


def vocabulary(first):
    """The strategies of the examples that run `first` (and up to two other callables, drawn for
    the example) after each operation. The shared choices of an example (the callables, what is in
    play, the layout) are drawn by its first rule."""
    v = types.SimpleNamespace()
    others = [c for c in CALLABLES if c != first]
    v.also_run = st.shared(st.lists(st.sampled_from(others), max_size=2, unique=True), key="also run")
    v.in_play = st.shared(v.also_run.flatmap(lambda rest: _in_play((first, *rest))), key="in play")
    v.layouts = v.in_play.flatmap(lambda p: _layouts(tuple((k, tuple(x)) for k, x in p.items())))
    roles = v.in_play.flatmap(lambda p: _one_of(tuple(p["roles"])))
    members = {r: v.in_play.flatmap(lambda p, r=r: _one_of(tuple(p[r]))) for r in ROLES}
    names = {r: v.in_play.flatmap(lambda p, r=r: _one_of(tuple(p[r]) + ALIASES)) for r in ROLES}

    v.set_ops = per_role(roles, lambda r: st.tuples(
        st.just("set"), st.just(r), names[r], WHERE,
        st.sampled_from(["plain", "static", "classmethod", "property", "callable", "partial", "nondata", "data"])))
    v.del_ops = per_role(roles, lambda r: st.tuples(st.just("del"), st.just(r), names[r], WHERE))
    v.alias_ops = per_role(roles, lambda r: st.tuples(
        st.just("alias"), st.just(r), members[r], st.sampled_from(ALIASES), st.sampled_from(["instance", "class"])))
    v.cell_ops = per_role(roles, lambda r: st.tuples(st.just("cell"), st.just(r), names[r]))
    fill_ops = st.tuples(st.just("fill"), roles, st.lists(st.sampled_from(FILLERS), min_size=1, unique=True).map(tuple))
    unfill_ops = st.tuples(st.just("unfill"), roles,
                           st.lists(st.sampled_from(FILLERS), min_size=1, max_size=12).map(tuple))
    other_ops = per_role(roles, lambda r: st.tuples(st.just("other"), st.just(r),
                                                    st.sampled_from(ROLES[r] + FILLERS[:3])))
    vars_ops = st.tuples(st.just("vars"), roles)
    undict_ops = st.tuples(st.just("undict"), roles)
    collide_ops = per_role(roles, lambda r: st.tuples(st.just("collide"), st.just(r), members[r]))
    dict_ops = per_role(roles, lambda r: st.tuples(st.just("dict"), st.just(r), st.one_of(st.none(), members[r])))
    v.instance_ops = st.one_of(fill_ops, unfill_ops, other_ops, vars_ops, dict_ops, undict_ops,
                               collide_ops)
    class_ops = per_role(roles, lambda r: st.tuples(st.just("class"), st.just(r), st.one_of(
        st.just("original"), st.tuples(st.just("sub"), members[r], st.sampled_from(CLASS_WRAPS)))))
    v.class_ops = st.one_of(class_ops, st.tuples(st.just("bases"), roles, st.sampled_from(["alt", "original"])))
    v.swap_ops = st.tuples(st.just("swap"), roles, st.sampled_from(["new", "first", "none"]))
    v.entry_ops = st.tuples(st.just("entry"), st.sampled_from(["wb", "wb2"]), st.integers(0, 3),
                            st.sampled_from(["readd", "dead-leading", "non-str-first", "subclass", "split"]))
    v.peer_ops = st.one_of(st.tuples(st.just("awaits"), st.booleans()),
                           st.tuples(st.just("addin"), st.sampled_from(["wb", "wb2"]), st.booleans()),
                           *[st.tuples(st.just("answers"), st.just(w), st.sampled_from(sorted(ANSWERS[w])))
                             for w in ANSWERS])
    v.normaliser_ops = st.one_of(
        st.tuples(st.sampled_from(["norm-set", "norm-del"]), st.sampled_from(["dict", "getattr"])),
        st.tuples(st.just("norm-class"), st.sampled_from(["module", "property", "getattribute", "plain"])),
        st.tuples(st.just("sys-modules"), st.sampled_from(["other", "first", "none", "delete"])),
        st.tuples(st.just("norm-collide")))
    v.member_ops = st.one_of(v.set_ops, v.del_ops, v.cell_ops)
    v.layout_ops = st.one_of(v.instance_ops, v.class_ops)
    v.state_ops = st.one_of(v.entry_ops, v.peer_ops)

    # what a hook may do to the twin that is running
    hook_ops = st.one_of(st.none(), v.set_ops, v.del_ops, v.alias_ops, v.cell_ops, v.swap_ops, class_ops, dict_ops,
                         v.entry_ops)

    def hooks(*texts):
        return st.builds(Hook, st.sampled_from(texts), st.sets(st.sampled_from(DUNDERS), min_size=1, max_size=2),
                         hook_ops, st.booleans())

    workbooks = st.one_of(st.sampled_from(["wb", "wb2", ""]), st.just(Folded("WB")), hooks("wb"))
    package_names = st.one_of(st.sampled_from(["a", "b", "A"]), st.sampled_from(["a", "A"]).map(Folded),
                              hooks("a", "b"))
    versions = st.one_of(st.sampled_from(["1", "2", ""]), hooks("1"))
    extras = st.sampled_from([[], ["x"], None])
    statuses = st.one_of(st.sampled_from(["installed", "failed", ""]), hooks("ok"))
    paths = st.one_of(st.lists(st.one_of(st.sampled_from(["/a", "/b", ""]), hooks("/c")), max_size=3),
                      st.sampled_from(["/a", None]))
    package_specs = st.one_of(st.sampled_from(["numpy", ""]), hooks("numpy"))
    request_ids = st.sampled_from(["r1", ""])
    with_workbook = message({"workbook_id": workbooks})
    arguments = {
        "init_handlers": st.tuples(st.sampled_from(["same", "first", "none"])),
        "handle_package_install_request": message({"workbook_id": workbooks, "package": package_specs}),
        "handle_get_package_versions_request": message({"package_name": package_names, "request_id": request_ids}),
        "handle_get_package_extras_request": message({"package_name": package_names, "request_id": request_ids},
                                                     {"version": st.one_of(versions, st.none())}),
        "handle_get_package_info_request": message({"package_name": package_names, "request_id": request_ids}),
        "handle_add_workbook_package": message({"workbook_id": workbooks, "package_name": package_names,
                                                "version": versions}, {"extras": extras}),
        "handle_remove_workbook_package": message({"workbook_id": workbooks, "package_name": package_names}),
        "handle_update_workbook_package": message({"workbook_id": workbooks, "package_name": package_names,
                                                   "version": versions}, {"extras": extras}),
        "handle_restore_workbook_packages": with_workbook,
        "handle_update_package_status": message({"workbook_id": workbooks, "package_name": package_names,
                                                 "status": statuses}),
        "handle_update_python_paths": message({"workbook_id": workbooks}, {"python_paths": paths}),
        "handle_reorder_workbook_packages": message({"workbook_id": workbooks},
                                                    {"package_names": st.lists(package_names, max_size=3)}),
        "handle_install_workbook_packages": with_workbook,
        "handle_get_workbook_packages": with_workbook,
        "handle_get_resolved_deps": with_workbook,
        "handle_package_install": st.tuples(st.just("ide-1"), workbooks, package_specs),
        "handle_get_package_versions": st.tuples(st.just("ide-1"), package_names, request_ids),
        "handle_get_package_extras": st.tuples(st.just("ide-1"), package_names, st.one_of(st.none(), versions),
                                               request_ids),
        "handle_get_package_info": st.tuples(st.just("ide-1"), package_names, request_ids),
    }
    calls = {name: st.tuples(st.just(name), args if name == "init_handlers" or name in WORKERS
                             else st.tuples(st.just("ide-1"), args))
             for name, args in arguments.items()}
    among = functools.cache(lambda names: st.one_of([calls[n] for n in names]))
    v.calls = v.also_run.flatmap(lambda rest: among((first, *rest)))
    return v


def _difference(name, got, want):
    """Which callable, which part first differs and, for a call or a log, of which member."""
    g, w = got["events"], want["events"]
    if g != w:
        i = next((i for i, (a, b) in enumerate(zip(g, w)) if a != b), min(len(g), len(w)))
        g, w = (g[i] if i < len(g) else ("nothing",)), (w[i] if i < len(w) else ("nothing",))
        member = lambda e: e[1].split("#")[0] if e[0] == "call" else e[0]  # noqa: E731
        if g[0] == w[0] == "call" and member(g) == member(w):
            what = "variant" if g[1] != w[1] else ("owner" if g[2] != w[2] else "arguments")
            return f"{name}: {member(g)} {what}"
        return f"{name}: {member(g)} where the reference {member(w)}"
    if got["outcome"] != want["outcome"]:
        return f"{name}: outcome"
    return f"{name}: state"


def _differences(got, want):
    lines = []
    for key in got:
        if got[key] == want[key]:
            continue
        g, w = got[key], want[key]
        if isinstance(g, list) and isinstance(w, list):
            i = next((i for i, (a, b) in enumerate(zip(g, w)) if a != b), min(len(g), len(w)))
            lines.append(f"{key} differ from #{i}:\n  module:    {g[i:i + 4]}\n  reference: {w[i:i + 4]}")
        else:
            lines.append(f"{key}:\n  module:    {g}\n  reference: {w}")
    return "\n".join(lines)


class Difference(AssertionError):
    """The module and the reference differ. A subclass per kind of difference (the callable, what
    differs first, the member), so that each kind counts as a failure of its own."""

    kinds = {}

    @classmethod
    def of(cls, kind):
        if kind not in cls.kinds:
            cls.kinds[kind] = type("Difference", (cls,), {"kind": kind})
            STATS["first met"].append((STATS["callable"], STATS["examples of the callable"], kind))
        return cls.kinds[kind]


class Layouts(RuleBasedStateMachine):
    """The twins and the normaliser's module of one example, and what a step does: an operation, then
    a call on both sides, compared. The rules are machine_for's."""

    def build(self, layout, peers):
        STATS["examples"] += 1
        STATS["examples of the callable"] += 1
        self.loop = asyncio.new_event_loop()
        self.normaliser = Normaliser()
        self.reference_saved = {name: getattr(reference_module, name) for name in WORKERS}
        for name, worker in REFERENCE_WORKERS.items():
            setattr(reference_module, name, worker)
        self.twins = (Twin("module", handlers_module, MODULE_CALLABLES, layout, peers),
                      Twin("reference", reference_module, REFERENCE_CALLABLES, layout, peers))

    def teardown(self):
        if not hasattr(self, "twins"):
            return
        self.normaliser.restore()
        for name, worker in self.reference_saved.items():
            setattr(reference_module, name, worker)
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()
        # What the example made is freed here, not by a collection in the middle of a later one: the
        # end of a dict that the module watches counts as a change, and would make what it remembers
        # there depend on the examples before (the collector is off while the test runs).
        for twin in self.twins:
            for name in Twin.BOUND:
                setattr(twin.ns, name, None)
        del self.twins, self.normaliser, self.loop
        gc.collect(0 if STATS["examples"] % 100 else 2)

    def apply(self, op, shared):
        if shared:
            self.normaliser.apply(op)
            return
        outcomes = [twin.apply(op) for twin in self.twins]
        assert outcomes[0] == outcomes[1], f"the twins went apart at {op}: {outcomes}"

    def run(self, call):
        STATS["steps"] += 1
        name, args = call
        results = []
        for twin in self.twins:
            twin.events = []
            RUNNING.world = twin
            try:
                outcome = self.loop.run_until_complete(twin.run(name, args))
            finally:
                RUNNING.world = None
            results.append({"events": twin.events, "outcome": outcome, "state": twin.state()})
        got, want = results
        if got != want:
            raise Difference.of(_difference(name, got, want))(
                f"{name}{args!r}: the module and the reference differ\n" + _differences(got, want))


# rule -> (its operations, whether they act on the shared normaliser's module)
OPERATIONS = {
    "change_a_member": ("member_ops", False),
    "change_the_layout": ("layout_ops", False),
    "swap_a_collaborator": ("swap_ops", False),
    "change_the_state_or_the_peers": ("state_ops", False),
    "change_the_normaliser_module": ("normaliser_ops", True),
}


@functools.cache
def machine_for(first):
    """The machine whose examples all run `first` after each operation: every callable is run often
    in some examples, whatever the generator's luck with the others."""
    v = vocabulary(first)
    calls = v.calls
    # what the example has made: an alias (role, alias, member, where), to be changed later
    aliases = Bundle("aliases")

    # the shared choices of the example are drawn first, so that steps can be shrunk away
    @initialize(target=aliases, layout=v.layouts, peers=world_settings, also_run=v.also_run, in_play=v.in_play)
    def build(self, layout, peers, also_run, in_play):
        Layouts.build(self, layout, peers)
        return multiple(*[(role, alias, member, where) for role in ROLES
                          for member, alias, where in layout[role]["aliases"]])

    @rule(call=calls)
    def just_run(self, call):
        self.run(call)

    @rule(target=aliases, op=v.alias_ops, call=calls)
    def alias_a_member(self, op, call):
        self.apply(op, False)
        self.run(call)
        _, role, member, alias, where = op
        return (role, alias, member, where)

    @rule(made=aliases, change=st.sampled_from(["rebind the alias", "rebind the member", "the descriptor"]),
          call=calls)
    def change_an_alias(self, made, change, call):
        role, alias, member, where = made
        self.apply({"rebind the alias": ("set", role, alias, where, "plain"),
                    "rebind the member": ("set", role, member, "instance", "plain"),
                    "the descriptor": ("cell", role, member)}[change], False)
        self.run(call)

    namespace = {"build": build, "just_run": just_run, "alias_a_member": alias_a_member,
                 "change_an_alias": change_an_alias}
    for rule_name, (operations, shared) in OPERATIONS.items():
        def step(self, op, call, shared=shared):
            self.apply(op, shared)
            self.run(call)
        step.__name__ = step.__qualname__ = rule_name
        namespace[rule_name] = rule(op=getattr(v, operations), call=calls)(step)
    return type("Layouts", (Layouts,), namespace)


@pytest.fixture
def reference_bindings():
    saved = {name: getattr(reference_module, name) for name in Twin.BOUND + tuple(WORKERS)}
    yield
    for name, value in saved.items():
        setattr(reference_module, name, value)


@pytest.mark.parametrize("first", CALLABLES)
def test_generated_layouts_and_mutations_agree_with_the_reference(h, reference_bindings, first):
    STATS.update({"callable": first, "examples of the callable": 0})
    Difference.kinds = {}
    gc.collect()
    gc.disable()
    try:
        run_state_machine_as_test(machine_for(first), settings=SETTINGS)
    finally:
        gc.enable()


@figure_lines
def summary_lines():
    if STATS["examples"]:
        yield (f"[generated] {STATS['examples']} generated layouts ({EXAMPLES} for each callable, and those "
               f"of shrinking), {STATS['steps']} steps, each against the reference")
        first_of = {}
        for first, n, kind in STATS["first met"]:
            first_of.setdefault(first, (n, kind))
        for first, (n, kind) in first_of.items():
            yield f"[generated] running {first}: the first difference in example {n}: {kind}"
