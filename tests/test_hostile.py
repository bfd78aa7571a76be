"""Hostile input: values of every type, and values that fight back.

Arguments of every type go to every callable. Messages, workbook state, package-manager answers and
install streams are generated with values of any type: None, numbers, huge texts, bytes, nested and
unhashable containers, subclasses of str and dict, entries without "name", and objects whose
__eq__, __bool__, __str__, __format__ or __hash__ raise, or whose __eq__ and __hash__ change the
workbook's list while a search walks it; the peer also changes the lists while a send is suspended.

Each case runs the module's handler and the plain-Python reference (reference_handlers.py, through
test_faults.run_case) on fresh copies of the same input and compares everything observable. On top
of that: nothing but the exceptions that may come out (the hostile value's own, TypeError, KeyError
from request handlers; none from workers) comes out, and no SystemError appears anywhere in an
exception's chain.
"""

import copy
import gc
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import test_faults
from test_faults import Scenario, run_case
from conftest import figure_lines

settings.register_profile("release", max_examples=300, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                 HealthCheck.function_scoped_fixture])
settings.register_profile("debug", parent=settings.get_profile("release"), max_examples=60)
settings.register_profile("asan", parent=settings.get_profile("release"), max_examples=100)
settings.register_profile("soak", parent=settings.get_profile("release"), max_examples=3000)
# each stage of the test run has its own count; HYPOTHESIS_PROFILE=soak digs deeper on demand
if os.environ.get("HYPOTHESIS_PROFILE"):
    settings.load_profile(os.environ["HYPOTHESIS_PROFILE"])
elif hasattr(sys, "gettotalrefcount"):
    settings.load_profile("debug")
elif "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONASYNCIODEBUG"):
    settings.load_profile("asan")  # the sanitizers, or the second release stage in asyncio's debug mode
else:
    settings.load_profile("release")


EXAMPLES = [0]


# ---- values that fight back

class HostileError(Exception):
    """Raised by a hostile value itself."""


class Live:
    """The workbook lists of the run under way, for values that change them."""

    lists = []
    run = None  # a token of the run under way

    @classmethod
    def disturb(cls):
        for lst in cls.lists:
            if lst:
                lst.pop()
                lst.append({"name": "appended"})
                return


class Hostile:
    """Each dunder named in `raising` raises; those in `disturbing` change the workbook's list
    first, those in `collecting` run the young generation's collection first."""

    def __init__(self, raising=(), disturbing=(), collecting=()):
        self.raising, self.disturbing = frozenset(raising), frozenset(disturbing)
        self.collecting = frozenset(collecting)

    def _act(self, name):
        if name in self.collecting:
            gc.collect(0)
        if name in self.disturbing:
            Live.disturb()
        if name in self.raising:
            raise HostileError(f"hostile {name}")

    def __eq__(self, other):
        self._act("eq")
        return NotImplemented

    def __hash__(self):
        self._act("hash")
        return 7  # every hostile value collides

    def __bool__(self):
        self._act("bool")
        return True

    def __str__(self):
        self._act("str")
        return "hostile"

    def __format__(self, how):
        self._act("format")
        return "hostile"

    def __repr__(self):
        return f"Hostile({sorted(self.raising)}, {sorted(self.disturbing)}, {sorted(self.collecting)})"


class Mortal:
    """Changes the workbook's list when it dies, wherever the module lets go of it. A copy made
    for a run acts in that run only (the collector may free it during a later one)."""

    def __init__(self, run=None):
        self.run = run

    def __deepcopy__(self, memo):
        return Mortal(Live.run)

    def __del__(self):
        if self.run is not None and self.run is Live.run:
            Live.disturb()

    def __repr__(self):
        return "Mortal()"


class OwnStr(str):
    """A str subclass: refused as an argument, accepted as a value, with its own == and hash."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class OwnDict(dict):
    pass


class EqResult:
    """What __eq__ gives back here: a value whose truth test raises."""

    def __bool__(self):
        raise HostileError("hostile comparison result")


class OddEq(str):
    def __eq__(self, other):
        return EqResult()

    __hash__ = str.__hash__


DUNDERS = ["eq", "hash", "bool", "str", "format"]

hostile = st.one_of(st.builds(Hostile, st.sets(st.sampled_from(DUNDERS), max_size=2),
                              st.sets(st.sampled_from(["eq", "hash"])), st.sets(st.sampled_from(DUNDERS))),
                    st.builds(Mortal))
names = st.sampled_from(["wb", "numpy", "a", "b", "stdout", "stderr", "path", "success", "error", ""])
texts = st.one_of(names, st.text(max_size=12), names.map(OwnStr), names.map(OddEq),
                  st.integers(1, 200_000).map(lambda n: "é" * n))
atoms = st.one_of(st.none(), st.booleans(), st.integers(-3, 2**70), st.floats(), texts, st.binary(max_size=6),
                  hostile)
values = st.recursive(atoms, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner),
    st.dictionaries(names, inner, max_size=3), st.dictionaries(names, inner, max_size=3).map(OwnDict)),
    max_leaves=8)
plain_or_hostile = st.one_of(names, hostile, texts, values)
entries = st.one_of(
    st.fixed_dictionaries({"name": plain_or_hostile},
                          optional={"version": values, "extras": values, "status": plain_or_hostile}),
    st.fixed_dictionaries({}, optional={"version": values, "status": values}),  # no "name"
    values)
workbook_ids = st.sampled_from(["wb", "other", 7])
state = st.fixed_dictionaries({}, optional={
    "workbook_packages": st.dictionaries(workbook_ids, st.lists(entries, max_size=5), max_size=2),
    "workbook_python_paths": st.dictionaries(workbook_ids, values, max_size=2),
    "package_errors": st.dictionaries(workbook_ids, values, max_size=2),
    "workbook_installed_packages": st.dictionaries(workbook_ids, st.lists(entries, max_size=4), max_size=2),
    "workbook_resolved_deps": st.dictionaries(workbook_ids, values, max_size=2),
})

FIELDS = {
    "handle_get_workbook_packages": ["workbook_id"],
    "handle_get_resolved_deps": ["workbook_id"],
    "handle_get_package_versions_request": ["package_name", "request_id"],
    "handle_get_package_extras_request": ["package_name", "version", "request_id"],
    "handle_get_package_info_request": ["package_name", "request_id"],
    "handle_package_install_request": ["workbook_id", "package"],
    "handle_install_workbook_packages": ["workbook_id"],
    "handle_restore_workbook_packages": ["workbook_id"],
    "handle_add_workbook_package": ["workbook_id", "package_name", "version", "extras"],
    "handle_remove_workbook_package": ["workbook_id", "package_name"],
    "handle_update_workbook_package": ["workbook_id", "package_name", "version", "extras"],
    "handle_reorder_workbook_packages": ["workbook_id", "package_names"],
    "handle_update_package_status": ["workbook_id", "package_name", "status"],
    "handle_update_python_paths": ["workbook_id", "python_paths"],
}
field_values = st.one_of(st.sampled_from(["wb", "numpy", "a", "ok"]), hostile, texts, values)
PEER_CHANGES = ["none", "clear", "append", "replace", "drop-workbook"]


def messages(handler):
    return st.fixed_dictionaries({}, optional={f: field_values for f in FIELDS[handler]})


def peer(change):
    """What the peer does to the workbook state each time a send resumes."""
    def on_resume(world):
        packages = world.manager._maps["workbook_packages"].data
        lists = [v for v in packages.values() if type(v) is list]
        if change == "clear":
            for lst in lists:
                lst.clear()
        elif change == "append":
            for lst in lists:
                lst.append({"name": "a", "status": "late"})
        elif change == "replace":
            for key in list(packages):
                packages[key] = [{"name": "b"}]
        elif change == "drop-workbook":
            packages.clear()
    return on_resume


def hostile_setup(generated_state, change="none", answers=None):
    def setup(world):
        Live.run = object()
        fresh = copy.deepcopy(generated_state)
        for name, data in fresh.items():
            world.manager._maps[name].data.update(data)
        world.pm.answers.update(copy.deepcopy(answers or {}))
        on_resume = peer(change)
        world.plan.on_resume = lambda label: on_resume(world)
        Live.lists = [v for v in world.manager._maps["workbook_packages"].data.values() if type(v) is list]
    return setup


def in_chain(exc_chain, name):
    return any(t == name for t, _ in exc_chain)


def compare(h, scenario, allowed):
    EXAMPLES[0] += 1
    got = run_case(h, scenario, "module", {})[:3]
    want = run_case(h, scenario, "reference", {})[:3]
    Live.lists, Live.run = [], None
    end = got[2]
    if end[0] == "raised":
        assert not in_chain(end[1], "SystemError"), end
        assert end[1][0][0] in allowed, end
    assert got == want


REQUEST_ALLOWED = ("HostileError", "TypeError", "KeyError")


# ---- the tests

@pytest.fixture
def hh(h, monkeypatch):
    import morvane_master.business_layer.bl_master as bl_master
    monkeypatch.setattr(bl_master, "normalize_python_paths", bl_master.normalize_python_paths)
    return h


CALLABLES = {name: (params, optional) for name, (params, optional) in {
    **{name: (("client_id", "message"), None) for name in FIELDS},
    "handle_package_install": (("ide_client_id", "workbook_id", "package_spec"), None),
    "handle_get_package_versions": (("ide_client_id", "package_name", "request_id"), None),
    "handle_get_package_extras": (("ide_client_id", "package_name", "version", "request_id"), 2),
    "handle_get_package_info": (("ide_client_id", "package_name", "request_id"), None),
    "init_handlers": (("manager", "package_manager", "handle_workbook_packages_install_func"), None),
}.items()}
arguments = st.one_of(values, st.just({}), st.dictionaries(names, values, max_size=2))


@given(data=st.data())
def test_arguments_of_every_type(hh, data):
    name = data.draw(st.sampled_from(sorted(CALLABLES)), label="callable")
    params, optional = CALLABLES[name]
    args = data.draw(st.lists(arguments, max_size=len(params) + 1), label="args")
    by_keyword = data.draw(st.sets(st.sampled_from(params + ("other",))), label="keywords")
    kwargs = {k: data.draw(arguments, label=k) for k in sorted(by_keyword)}
    EXAMPLES[0] += 1
    positional = list(params[:len(args)])
    bound = dict(zip(positional, args))
    accepted = (len(args) <= len(params) and not set(kwargs) & set(positional) and set(kwargs) <= set(params)
                and set(bound) | set(kwargs) == set(params))
    bound.update(kwargs)
    if accepted and name != "init_handlers":  # init_handlers takes values of any type
        for i, p in enumerate(params):
            want = dict if p == "message" else str
            ok = type(bound[p]) is want or (i == optional and bound[p] is None)
            accepted = accepted and ok
    fn = getattr(hh, name)
    try:
        coro = fn(*args, **kwargs)
    except TypeError:
        assert not accepted
        return
    assert accepted
    if name == "init_handlers":
        assert coro is None and hh._manager is bound["manager"]
        return
    assert coro.__name__ == name
    coro.close()


REQUEST_HANDLERS = sorted(FIELDS)


@given(data=st.data(), generated_state=state, change=st.sampled_from(PEER_CHANGES))
def test_request_handlers_with_hostile_messages_and_state(hh, data, generated_state, change):
    handler = data.draw(st.sampled_from(REQUEST_HANDLERS), label="handler")
    message = data.draw(messages(handler), label="message")
    scenario = Scenario("hostile", handler, message, hostile_setup(generated_state, change), plain=True)
    compare(hh, scenario, REQUEST_ALLOWED)


@given(generated_state=state, names_=st.lists(field_values, min_size=1, max_size=6))
def test_reorder_never_loses_or_repeats_an_entry(hh, generated_state, names_):
    scenario = Scenario("hostile-reorder", "handle_reorder_workbook_packages",
                        {"workbook_id": "wb", "package_names": names_}, hostile_setup(generated_state), plain=True)
    compare(hh, scenario, REQUEST_ALLOWED)
    # and directly: the stored list afterwards is a permutation of the one before, or untouched
    world = test_faults.World(test_faults.Plan())
    scenario.setup(world)
    world.plain()
    before = world.manager.workbook_packages.get("wb")
    snapshot = list(before) if type(before) is list else None
    world.bind(hh)
    try:
        test_faults.drive_plan(hh.handle_reorder_workbook_packages("ide-1", copy.deepcopy(scenario.message)),
                               world.plan)
    except Exception:
        assert world.manager.workbook_packages.get("wb") is before
    else:
        after = world.manager.workbook_packages.get("wb")
        if snapshot is not None:
            assert sorted(map(id, after)) == sorted(map(id, snapshot))
    finally:
        world.unbind(hh)
        Live.lists, Live.run = [], None


WORKER_ARGS = {
    "handle_get_package_versions": ("ide-1", "numpy", "r"),
    "handle_get_package_extras": ("ide-1", "numpy", None, "r"),
    "handle_get_package_info": ("ide-1", "numpy", "r"),
}
info_values = st.one_of(values, st.dictionaries(st.sampled_from(["name", "latest_version", "summary", "error"]),
                                                values, max_size=4))


@given(worker=st.sampled_from(sorted(WORKER_ARGS)), version=st.sampled_from([None, "", "1.0"]),
       versions=values, extras=values, info=info_values)
def test_query_workers_with_hostile_answers(hh, worker, version, versions, extras, info):
    args = WORKER_ARGS[worker]
    if worker == "handle_get_package_extras":
        args = ("ide-1", "numpy", version, "r")
    answers = {"get_available_versions": versions, "get_package_extras": extras, "get_package_info": info}
    scenario = Scenario("hostile-worker", worker, None, hostile_setup({}, answers=answers), args=args, plain=True)
    # a worker lets nothing out but what its error report itself raises: the text of a hostile error
    compare(hh, scenario, ("HostileError",))


# ---- install streams of every shape

class SyncAnext:
    """__anext__ answers with an awaitable that is ready at once, or with something else."""

    def __init__(self, plan, items, awaitable=True):
        self.items, self.awaitable = list(items), awaitable

    def __aiter__(self):
        return self

    def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        item = self.items.pop(0)
        if not self.awaitable:
            return item

        async def ready():
            return item
        return ready()


class AsyncGen:
    def __init__(self, plan, items):
        self.items = items

    def __aiter__(self):
        async def gen():
            for item in self.items:
                if isinstance(item, HostileError):
                    raise item
                yield item
        return gen()


class Refusing:
    def __init__(self, plan, items):
        pass

    def __aiter__(self):
        raise HostileError("no iterator")


STREAMS = {
    "planned": None,  # the fault plan's stream: each __anext__ suspends
    "ready-at-once": lambda plan, items: SyncAnext(plan, items),
    "not-awaitable": lambda plan, items: SyncAnext(plan, items, awaitable=False),
    "async-generator": AsyncGen,
    "refusing": Refusing,
    "not-a-stream": lambda plan, items: items,
}
output_types = st.one_of(st.sampled_from(["stdout", "stderr", "path", "success", "error", "progress"]),
                         st.sampled_from(["stdout", "success", "path"]).map(OwnStr), hostile, atoms)
items = st.one_of(st.tuples(output_types, values), st.lists(st.one_of(output_types, values), max_size=3),
                  st.tuples(output_types, values, values), values,
                  st.builds(HostileError, st.just("mid-stream")))


@given(shape=st.sampled_from(sorted(STREAMS)), stream_items=st.lists(items, max_size=6),
       change=st.sampled_from(PEER_CHANGES))
def test_install_streams_of_every_shape(hh, shape, stream_items, change):
    if shape == "planned":
        stream = [i for i in stream_items if not isinstance(i, HostileError)]
    else:
        make = STREAMS[shape]
        stream = (lambda plan, items=stream_items, make=make: make(plan, copy.deepcopy(items)))
    scenario = Scenario("hostile-install", "handle_package_install", None,
                        hostile_setup({}, change, answers={}), args=("ide-1", "wb", "numpy"), plain=True)
    original = scenario.setup

    def setup(world):
        original(world)
        world.pm.answers["install_package"] = stream
    scenario.setup = setup
    compare(hh, scenario, ("HostileError",))


@figure_lines
def summary_lines():
    if EXAMPLES[0]:
        yield f"[hostile] {EXAMPLES[0]} hostile examples tried: no crash, no SystemError, only the allowed exceptions"
