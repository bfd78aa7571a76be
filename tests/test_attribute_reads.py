"""Attributes of the collaborators are read at each use.

The module reuses where a read found its result while nothing that could change the result has
changed. Each case here changes, after a first use, what the read finds, in one of the ways Python
allows, and the next use must see the change.
"""

import sys

import pytest

from conftest import Log, Manager, _done, drive


def resolved(h):
    """One resolved-deps request for workbook "w"; it reads `workbook_resolved_deps` and `send_to_ide`."""
    drive(h.handle_get_resolved_deps("c", {"workbook_id": "w"}))


def sent_deps(manager):
    return [m["deps"] for kind, m in manager.sends() if m.get("type") == "resolved_deps_response"]


NEW = ["new==1"]


def _specialized_store(m):
    # a store the interpreter has specialised for this class by the time it runs for the last time
    for value in ([], [], [], [], [], [], [], [], {"w": NEW}):
        m.workbook_resolved_deps = value


KEPT = []


def _replace_dict_keep_old(m):
    # the old dict stays alive and unchanged
    KEPT.append(vars(m))
    m.__dict__ = dict(vars(m), workbook_resolved_deps={"w": NEW})


def _class_gets_property(m):
    type(m).workbook_resolved_deps = property(lambda self: {"w": NEW})


def _other_class(m):
    class WithProperty(type(m)):
        workbook_resolved_deps = property(lambda self: {"w": NEW})
    m.__class__ = WithProperty


def _base_class_gets_property(m):
    type(m).__mro__[1].workbook_resolved_deps = property(lambda self: {"w": NEW})


class FreshManager(Manager):
    def __init__(self, calls=None):
        super().__init__(calls)
        self.workbook_resolved_deps = {"w": ["old==1"]}


class ClassAttributeManager(Manager):
    shared = {"w": ["class==1"]}

    def __init__(self, calls=None):
        super().__init__(calls)
        del self.workbook_resolved_deps  # read from the class

    workbook_resolved_deps = shared


class AliasFirstManager(FreshManager):
    """Another attribute, set first, holds the same object."""

    def __init__(self, calls=None):
        deps = {"w": ["old==1"]}
        self.alias = deps
        super().__init__(calls)
        self.workbook_resolved_deps = deps


def _class_attribute_replaced(m):
    type(m).workbook_resolved_deps = {"w": NEW}


def _instance_shadows_class_attribute(m):
    m.workbook_resolved_deps = {"w": NEW}


def _same_object_twice(m):
    m.workbook_resolved_deps = {"w": NEW}


@pytest.mark.parametrize("make, prepare, change", [
    (FreshManager, None, lambda m: setattr(m, "workbook_resolved_deps", {"w": NEW})),
    (FreshManager, None, _specialized_store),
    (FreshManager, None, lambda m: vars(m).__setitem__("workbook_resolved_deps", {"w": NEW})),
    (FreshManager, None, lambda m: vars(m).update(workbook_resolved_deps={"w": NEW})),
    (FreshManager, vars, lambda m: setattr(m, "workbook_resolved_deps", {"w": NEW})),
    (FreshManager, vars, lambda m: vars(m).__setitem__("workbook_resolved_deps", {"w": NEW})),
    (FreshManager, None, _replace_dict_keep_old),
    (FreshManager, vars, _replace_dict_keep_old),
    (FreshManager, None, _class_gets_property),
    (FreshManager, None, _base_class_gets_property),
    (FreshManager, None, _other_class),
    (FreshManager, vars, _other_class),
    (ClassAttributeManager, None, _class_attribute_replaced),
    (ClassAttributeManager, None, _instance_shadows_class_attribute),
    (FreshManager, lambda m: setattr(m, "alias", m.workbook_resolved_deps), _same_object_twice),
    (AliasFirstManager, None, _same_object_twice),
], ids=["setattr", "specialised store", "dict item", "dict update", "setattr, dict made before",
        "dict item, dict made before", "dict replaced", "dict replaced, dict made before",
        "class gets a property", "base class gets a property", "__class__ assigned",
        "__class__ assigned, dict made before", "class attribute replaced",
        "instance attribute shadows the class attribute", "two attributes hold the same object",
        "two attributes hold the same object, the other first"])
def test_a_changed_attribute_is_read_at_its_next_use(h, make, prepare, change):
    # fresh classes per case (and a fresh base): what a case does to a class stays with it
    m = type("M", (type("Base", (make,), {}),), {})()
    if prepare:
        prepare(m)
    h.init_handlers(m, None, None)
    resolved(h)
    resolved(h)
    change(m)
    resolved(h)
    KEPT.clear()
    first, second, third = sent_deps(m)
    assert first == second != NEW
    assert third == NEW


@pytest.mark.parametrize("prepare", [None, vars], ids=["values inline", "dict made before"])
def test_a_deleted_attribute_raises_at_its_next_use(h, prepare):
    m = type("M", (Manager,), {})()
    if prepare:
        prepare(m)
    h.init_handlers(m, None, None)
    resolved(h)
    del m.workbook_resolved_deps
    with pytest.raises(AttributeError, match="workbook_resolved_deps"):
        resolved(h)
    m.workbook_resolved_deps = {"w": NEW}
    resolved(h)
    assert sent_deps(m)[-1] == NEW


def test_a_send_on_the_instance_and_one_on_the_class_are_both_followed(h):
    cls = type("M", (Manager,), {})
    m = cls()
    h.init_handlers(m, None, None)
    resolved(h)
    own = []
    m.send_to_ide = lambda message: (own.append(message), Manager._result(m))[1]
    resolved(h)
    del m.send_to_ide
    resolved(h)
    late = []
    cls.send_to_ide = lambda self, message: (late.append(message), Manager._result(self))[1]
    resolved(h)
    assert len(own) == 1 and len(late) == 1
    assert len(m.sends()) == 2  # the first and the third went to Manager.send_to_ide


def _another_instance_first(m, send):
    other = type(m)()
    other.send_to_ide = send  # the name enters the keys the class's instances share
    m.send_to_ide = send


def _in_place_of_a_deleted_one(m, send):
    del m.addins  # as many attributes as before
    m.send_to_ide = send


def _dict_replaced(m, send):
    m.__dict__ = dict(vars(m), send_to_ide=send)


@pytest.mark.parametrize("shadow", [
    lambda m, send: setattr(m, "send_to_ide", send),
    _another_instance_first,
    _in_place_of_a_deleted_one,
    lambda m, send: vars(m).__setitem__("send_to_ide", send),
    _dict_replaced,
], ids=["setattr", "another instance first", "in place of a deleted one", "dict item", "dict replaced"])
def test_a_method_of_the_class_is_followed_until_the_instance_has_its_own(h, shadow):
    m = type("M", (Manager,), {})()
    h.init_handlers(m, None, None)
    resolved(h)
    resolved(h)
    own = []
    shadow(m, lambda message: (own.append(message), Manager._result(m))[1])
    resolved(h)
    resolved(h)
    assert len(m.sends()) == 2 and len(own) == 2


@pytest.mark.parametrize("prepare", [None, vars], ids=["values inline", "dict made before"])
def test_a_logger_method_replaced_on_the_class_or_shadowed_on_the_instance(h, calls, prepare):
    cls = type("L", (Log,), {})
    log = cls(calls)
    if prepare:
        prepare(log)
    h.logger = log
    texts = []
    drive(h.handle_get_resolved_deps("c", {}))
    cls.warning = lambda self, text: texts.append(("class", text))
    drive(h.handle_get_resolved_deps("c", {}))
    log.warning = lambda text: texts.append(("instance", text))
    drive(h.handle_get_resolved_deps("c", {}))
    del log.warning
    drive(h.handle_get_resolved_deps("c", {}))
    assert len(log.records) == 1
    assert [where for where, _ in texts] == ["class", "instance", "class"]


def test_a_query_answer_follows_a_replaced_send_message(h, calls):
    import asyncio

    class PM:
        async def get_available_versions(self, name):
            return ["1.0"]

    m = type("M", (Manager,), {})(calls)
    pm = PM()
    h.init_handlers(m, pm, None)

    async def main():
        await h.handle_get_package_versions("ide", "numpy", "r1")
        replaced = []

        async def send_message(kind, target, message):
            replaced.append(message)
        m.send_message = send_message
        await h.handle_get_package_versions("ide", "numpy", "r2")
        type(pm).get_available_versions = lambda self, name: asyncio.sleep(0, ["2.0"])
        await h.handle_get_package_versions("ide", "numpy", "r3")
        return replaced
    replaced = asyncio.run(main())
    [first] = [c[3] for c in calls if c[0] == "send_message"]
    assert first["request_id"] == "r1" and first["versions"] == ["1.0"]
    assert [(r["request_id"], r["versions"]) for r in replaced] == [("r2", ["1.0"]), ("r3", ["2.0"])]


def test_a_module_s_attribute_follows_its_dict_and_its_module_getattr(h, manager, log):
    import types
    fake = types.ModuleType("fake_asyncio")
    started = []
    # both stay alive, so that the second cannot take the first one's place in memory
    def first(coro):
        started.append(("first", coro))

    def second(coro):
        started.append(("second", coro))
    fake.create_task = first
    h.asyncio = fake
    request = {"package_name": "numpy", "request_id": "r"}
    drive(h.handle_get_package_versions_request("ide", request))
    drive(h.handle_get_package_versions_request("ide", request))
    fake.create_task = second
    drive(h.handle_get_package_versions_request("ide", request))
    del fake.create_task
    fake.__getattr__ = lambda name: lambda coro: started.append((name, coro))
    drive(h.handle_get_package_versions_request("ide", request))
    for _, coro in started:
        coro.close()
    assert [which for which, _ in started] == ["first", "first", "second", "create_task"]


# ---- a name that lives on the class while another attribute holds the same object
#
# The read is the name's, wherever the object it finds also is: rebinding the other attribute
# changes nothing, and the instance taking the name for itself, or the class's descriptor
# returning another object, changes what the next use finds.

def add(h, name):
    drive(h.handle_add_workbook_package("c", {"workbook_id": "wb", "package_name": name, "version": "1",
                                              "extras": []}))


def test_a_class_level_map_stays_the_one_written_when_an_alias_on_the_instance_is_rebound(h, log):
    class CM(Manager):
        def __init__(self):
            super().__init__()
            del self.workbook_packages  # on the class
            self.snapshot = type(self).workbook_packages

    CM.workbook_packages = {}
    cm = CM()
    h.init_handlers(cm, None, None)
    add(h, "a")
    add(h, "b")
    cm.snapshot = {}
    add(h, "c")
    assert [e["name"] for e in CM.workbook_packages["wb"]] == ["a", "b", "c"]
    assert cm.snapshot == {}


class CallableObject:
    def __init__(self, sent):
        self.sent = sent

    def __call__(self, message):
        self.sent.append(message)
        return _done()


class Returns:
    """A non-data descriptor whose __get__ returns what `returns` holds now."""

    def __init__(self, returns):
        self.returns = returns

    def __get__(self, obj, owner=None):
        return self.returns[0]


def _staticmethod(f):
    return staticmethod(f)


def _as_it_is(f):
    return f


def _descriptor(f):
    return Returns([f])


def _sender(sent):
    def send(message):
        sent.append(message)
        return _done()
    return send


@pytest.mark.parametrize("on_class", [_staticmethod, _as_it_is, _descriptor],
                         ids=["staticmethod", "callable object", "non-data descriptor"])
@pytest.mark.parametrize("change", ["alias rebound", "instance takes its own", "class rebinds"])
def test_a_send_that_lives_on_the_class_is_read_by_its_name(h, log, on_class, change):
    first, other = [], []
    f = CallableObject(first) if on_class is _as_it_is else _sender(first)
    g = CallableObject(other) if on_class is _as_it_is else _sender(other)
    cls = type("M", (Manager,), {"send_to_ide": on_class(f)})
    m = cls()
    m.alias = f  # another attribute holds the object the class's name gives
    h.init_handlers(m, None, None)
    resolved(h)
    resolved(h)
    if change == "alias rebound":
        m.alias = g
    elif change == "instance takes its own":
        m.send_to_ide = g
    elif on_class is _descriptor:
        cls.__dict__["send_to_ide"].returns[0] = g  # the descriptor returns another object now
    else:
        cls.send_to_ide = on_class(g)
    resolved(h)
    expect_other = change != "alias rebound"
    assert (len(first), len(other)) == ((2, 1) if expect_other else (3, 0))


# ---- the paths normaliser is imported as `from ... import` reads it each time

def test_the_normaliser_follows_its_module_s_class(h, log, calls):
    import types
    import morvane_master.business_layer.bl_master as bl_master
    m = Manager(calls)
    h.init_handlers(m, None, None)
    message = {"workbook_id": "w", "python_paths": ["a"]}
    drive(h.handle_update_python_paths("c", message))
    seen = []

    class Sub(types.ModuleType):
        @property
        def normalize_python_paths(self):
            def normalize(paths):
                seen.append(list(paths))
                return ["normalised"]
            return normalize
    original = bl_master.__class__
    bl_master.__class__ = Sub
    try:
        drive(h.handle_update_python_paths("c", message))
    finally:
        bl_master.__class__ = original
    assert seen == [["a"]]
    assert m.workbook_python_paths["w"] == ["normalised"]


# ---- the logger's method is read before its text is built, as `logger.info(f"...")` does

class Rebinds:
    """A name whose formatting rebinds something first (or raises)."""

    def __init__(self, act):
        self.act = act

    def __format__(self, spec):
        self.act()
        return "name"

    def __bool__(self):
        return True


def test_the_logger_method_is_read_before_the_text_is_built(h, calls):
    lines = []
    first = Log(calls)
    second = type("L", (), {"info": lambda self, text: lines.append(("second", text))})()
    h.logger = first
    h.init_handlers(Manager(calls), None, None)

    def add_with(act, version):
        drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": Rebinds(act),
                                                  "version": version, "extras": []}))
    add_with(lambda: setattr(h, "logger", second), "1")  # the logger rebound
    add_with(lambda: setattr(second, "info", lambda text: lines.append(("rebound", text))), "2")  # its method
    assert first.records == [("info", "Added package name==1 to workbook w")]
    assert lines == [("second", "Added package name==2 to workbook w")]


def test_with_no_logger_the_missing_method_raises_before_the_text_is_built(h, calls):
    m = Manager(calls)
    h.init_handlers(m, None, None)
    h.logger = None

    def fail():
        raise ValueError("formatted")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'info'"):
        drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": Rebinds(fail),
                                                  "version": "1", "extras": []}))


class Colliding:
    """A key of an instance dict with the hash of a member's name: a lookup of that name in the dict
    calls its __eq__, as Python's read of the member does each time."""

    def __init__(self, name, act):
        self.name, self.act = name, act

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.act()
        return False


def colliding_manager():
    """A manager whose instance dict meets a colliding key before `workbook_resolved_deps`; the key's
    __eq__ counts its calls once armed and, at the third, gives the class a property."""
    cls = type("M", (Manager,), {})
    m = cls()
    calls, armed = [], []

    def count_and_change():
        if armed:
            calls.append(None)
            if len(calls) == 3:
                cls.workbook_resolved_deps = property(lambda self: {"w": NEW})
    del m.workbook_resolved_deps
    vars(m)[Colliding("workbook_resolved_deps", count_and_change)] = None
    m.workbook_resolved_deps = {"w": ["old==1"]}  # after the colliding key, so that a lookup meets it first
    armed.append(True)
    return m, calls


def test_a_read_runs_what_python_s_read_runs_once_each_time(h):
    # the colliding key's __eq__ runs in a read of the member; the read in which it gives the class a
    # property still finds the dict's value (the class was looked in first), the next the property
    def reads(read, calls):
        seen = []
        for _ in range(4):
            before = len(calls)
            value = read()
            seen.append((len(calls) - before, value))
        return seen
    m, calls = colliding_manager()
    h.init_handlers(m, None, None)
    by_module = reads(lambda: (resolved(h), sent_deps(m)[-1])[1], calls)
    twin, twin_calls = colliding_manager()
    # the generic read, as getattr() makes it: the interpreter's own attribute bytecode may look the
    # name up once more while it specialises itself, which is no part of what a read is
    by_python = reads(lambda: getattr(twin, "workbook_resolved_deps")["w"], twin_calls)
    assert by_module == by_python
    assert [n for n, _ in by_python] == [1, 1, 1, 0]


def test_the_normaliser_s_import_runs_what_python_s_import_runs_each_time(h, log, calls, monkeypatch):
    # a key that is no str, hashed as the name, ahead of the function in its module's dict: each
    # import compares it, as `from ... import` does each time
    import types
    import morvane_master.business_layer as business_layer
    name = "morvane_master.business_layer.bl_master"
    module = types.ModuleType(name)
    monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(business_layer, "bl_master", module, raising=False)
    compared = []
    vars(module)[Colliding("normalize_python_paths", lambda: compared.append(None))] = None
    module.normalize_python_paths = lambda paths: list(paths)

    def python_import():
        from morvane_master.business_layer.bl_master import normalize_python_paths
        return normalize_python_paths

    def per_call(run):
        counts = []
        for _ in range(3):
            before = len(compared)
            run()
            counts.append(len(compared) - before)
        return counts
    m = Manager(calls)
    h.init_handlers(m, None, None)
    by_module = per_call(lambda: drive(h.handle_update_python_paths("c", {"workbook_id": "w",
                                                                         "python_paths": ["a"]})))
    assert by_module == per_call(python_import) == [1, 1, 1]
    assert m.workbook_python_paths["w"] == ["a"]
