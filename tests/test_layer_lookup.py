"""The layer's remembered reads (py::GlobalRead, py::AttrRead) through every invalidation.

The test extension reads its global `target`, `target.value` and `target.method` through reads of
the layer. Each case makes a first read, checks what the read remembers (while the caches are on:
the switch and the layout check decide, test_lookup_cache.py), changes what the read would find in
one of the ways Python allows, and the next read must find what Python's own read finds.
"""

import builtins

import pytest

from layer import ext

CACHES_ON = ext.lookup_mode() == "on"


@pytest.fixture
def target():
    """Sets the extension's global `target` for a test, and puts None back."""
    g = vars(ext)

    def bind(value):
        g["target"] = value
        return value
    yield bind
    g["target"] = None


def fresh_class(**namespace):
    """A class of its own per case (and a base of its own): what a case does to a class stays with it."""
    base = type("Base", (), {})
    return type("Target", (base,), namespace)


# ---- values: what read_attr() finds, after each change

def _set(o):
    o.value = "new"


def _dict_item(o):
    vars(o)["value"] = "new"


def _dict_update(o):
    vars(o).update(value="new")


def _dict_replaced(o):
    o.__dict__ = dict(vars(o), value="new")


def _class_property(o):
    type(o).value = property(lambda self: "new")


def _base_property(o):
    type(o).__mro__[1].value = property(lambda self: "new")


def _other_class(o):
    o.__class__ = type("Other", (type(o),), {"value": property(lambda self: "new")})


def _deleted(o):
    del o.value


def _class_value_replaced(o):
    type(o).value = "new"


def _specialised_store(o):
    for v in ["a", "b", "c", "d", "e", "f", "g", "new"]:  # the interpreter specialises this store
        o.value = v


VALUE_CASES = {
    # name: (how the class is made, what the object is made with, the change, what the first read remembers)
    "instance attribute, setattr": ({}, {"value": "old"}, _set, "inline_slot"),
    "instance attribute, a specialised store": ({}, {"value": "old"}, _specialised_store, "inline_slot"),
    "instance attribute, dict item": ({}, {"value": "old"}, _dict_item, "inline_slot"),
    "instance attribute, dict update": ({}, {"value": "old"}, _dict_update, "inline_slot"),
    "instance attribute, dict replaced": ({}, {"value": "old"}, _dict_replaced, "inline_slot"),
    "instance attribute, deleted (the class has one)": ({"value": "class"}, {"value": "old"}, _deleted,
                                                        "inline_slot"),
    "class gets a property": ({}, {"value": "old"}, _class_property, "inline_slot"),
    "base class gets a property": ({}, {"value": "old"}, _base_property, "inline_slot"),
    "__class__ assigned": ({}, {"value": "old"}, _other_class, "inline_slot"),
    "class attribute replaced": ({"value": "old"}, {}, _class_value_replaced, "ordinary"),
    "class attribute shadowed": ({"value": "old"}, {}, _set, "ordinary"),
    "class attribute, another attribute holds it, shadowed": ({"value": "old"}, {"alias": "x"}, _set, "ordinary"),
    "class attribute, another attribute holds it, replaced": ({"value": "old"}, {"alias": "x"},
                                                              _class_value_replaced, "ordinary"),
    "instance dict made first": ({}, {"value": "old", "dict first": True}, _set, "instance_dict"),
    "instance dict made first, dict item": ({}, {"value": "old", "dict first": True}, _dict_item, "instance_dict"),
    "class attribute, the instance's dict made first": ({"value": "old"}, {"dict first": True},
                                                        _class_value_replaced, "ordinary"),
    "another attribute holds the same object": ({}, {"alias": "same", "value": "same"}, _set, "inline_slot"),
}


def make_target(namespace, attrs):
    o = fresh_class(**namespace)()
    attrs = dict(attrs)
    dict_first = attrs.pop("dict first", False)
    for name, v in attrs.items():
        setattr(o, name, "".join([v]))  # the same text, a str of its own
    if attrs.get("alias"):
        o.alias = o.value
    if dict_first:
        vars(o)
    return o


@pytest.mark.parametrize("case", VALUE_CASES)
def test_a_changed_attribute_is_read_at_its_next_read(target, case):
    namespace, attrs, change, remembered = VALUE_CASES[case]
    o = target(make_target(namespace, attrs))
    assert ext.read_attr() == o.value
    assert ext.read_attr() == o.value  # the second read is the remembered one
    assert ext.attr_remembered() == (remembered if CACHES_ON else None)
    change(o)
    assert getattr(o, "value") != "old"
    for _ in range(2):
        assert ext.read_attr() == getattr(o, "value")


def test_a_module_as_owner_is_read_through_its_dict(target):
    import types
    m = target(types.ModuleType("owner"))
    m.value = "old"
    assert ext.read_attr() == "old" and ext.read_attr() == "old"
    assert ext.attr_remembered() == ("instance_dict" if CACHES_ON else None)
    m.value = "new"
    assert ext.read_attr() == "new"
    del m.value
    m.__getattr__ = lambda name: f"computed {name}"  # the module's own __getattr__, as for any read
    assert ext.read_attr() == "computed value"


def test_a_missing_attribute_raises_the_interpreters_error_each_time(target):
    o = target(fresh_class()())
    for _ in range(2):
        with pytest.raises(AttributeError) as info:
            ext.read_attr()
        assert str(info.value) == "'Target' object has no attribute 'value'" and info.value.obj is o
    o.value = "now"
    assert ext.read_attr() == "now"


# ---- the global `target`

def test_a_global_changed_in_any_way_is_read_at_its_next_read(target):
    first, second = target(object()), object()
    assert ext.read_global() is first and ext.read_global() is first
    for rebind in (lambda: vars(ext).__setitem__("target", second), lambda: setattr(ext, "target", first),
                   lambda: vars(ext).update(target=second)):
        rebind()
        assert ext.read_global() is vars(ext)["target"]
    del vars(ext)["target"]
    with pytest.raises(NameError, match="^name 'target' is not defined$"):
        ext.read_global()
    builtins.target = first
    try:
        assert ext.read_global() is first  # the builtins, as for any global
    finally:
        del builtins.target
    target(second)
    assert ext.read_global() is second


def test_the_owner_rebound_is_the_owner_read(target):
    a, b = make_target({}, {"value": "a"}), make_target({}, {"value": "b"})
    target(a)
    assert ext.read_attr() == "a"
    target(b)
    assert ext.read_attr() == "b"
    a.value = "changed"  # no longer the owner: b's stays
    assert ext.read_attr() == "b"


# ---- methods: what call_method(x) calls, and method() hands out

def _instance_takes_its_own(o):
    o.method = lambda arg: ("instance", arg)


def _instance_dict_item(o):
    vars(o)["method"] = lambda arg: ("instance", arg)


def _class_method_replaced(o):
    type(o).method = lambda self, arg: ("replaced", arg)


def _instance_dict_replaced(o):
    o.__dict__ = {"method": lambda arg: ("instance", arg)}


def _new_name_first(o):
    # another instance of the class takes a name first; this one then takes the method's name
    other = type(o)()
    other.unrelated = 1
    o.method = lambda arg: ("instance", arg)


METHOD_CASES = {
    "the instance takes its own (setattr)": _instance_takes_its_own,
    "the instance takes its own (dict item)": _instance_dict_item,
    "the instance's dict replaced": _instance_dict_replaced,
    "another instance takes a name first": _new_name_first,
    "the class's function replaced": _class_method_replaced,
}


@pytest.mark.parametrize("case", METHOD_CASES)
def test_a_method_changed_in_any_way_is_the_one_called(target, case):
    cls = fresh_class(method=lambda self, arg: ("class", arg))
    o = target(cls())
    o.value = "v"  # values inline, the method on the class
    assert ext.call_method(1) == ("class", 1)
    f, owner = ext.method()
    assert (f(owner, 2) if owner is not None else f(2)) == ("class", 2)
    assert ext.method_remembered() == ("type_method" if CACHES_ON else None)
    if CACHES_ON:
        assert owner is o  # read as a method call reads it: the function, called with the owner first
    METHOD_CASES[case](o)
    expected = o.method(3)
    assert ext.call_method(3) == expected
    f, owner = ext.method()
    assert (f(owner, 3) if owner is not None else f(3)) == expected


