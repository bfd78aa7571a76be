"""The layer's smaller parts, each against what Python itself does: the argument parser,
`from X import name`, `a, b = item`, a `for` loop's walk, len() and the log texts' templates."""

import sys
import types

import pytest

from layer import ext

COUNT = "parse() takes exactly 4 positional arguments ({} given)"


class OwnStr(str):
    pass


class OwnDict(dict):
    pass


# ---- the argument parser: parse(a: str, b: dict, c: str or None, d: any)

@pytest.mark.parametrize("args, kwargs, outcome", [
    (("a", {}, "c", 1), {}, ("a", {}, "c", 1)),
    (("a", {}, None, None), {}, ("a", {}, None, None)),
    ((), {"d": 4, "c": None, "b": {}, "a": "x"}, ("x", {}, None, 4)),
    (("a",), {"b": {}, "c": "c", "d": 0}, ("a", {}, "c", 0)),
    (("a", {}), {}, COUNT.format(2)),
    (("a", {}, "c", 1, 5), {}, COUNT.format(5)),
    (("a", {}, "c", 1, 5), {"x": 1}, COUNT.format(5)),
    (("a",), {"c": "c", "d": 0}, COUNT.format(1)),  # with keywords: the first parameter left without a value
    ((), {"b": {}}, COUNT.format(0)),
    (("a", {}, "c"), {"e": 1}, "parse() got an unexpected keyword argument 'e'"),
    (("a", {}, "c"), {"a": "again"}, "parse() got multiple values for keyword argument 'a'"),
    ((1, {}, "c", 1), {}, "Argument 'a' has incorrect type (expected str, got int)"),
    (("a", [], "c", 1), {}, "Argument 'b' has incorrect type (expected dict, got list)"),
    (("a", {}, 3, 1), {}, "Argument 'c' has incorrect type (expected str, got int)"),
    ((None, {}, "c", 1), {}, "Argument 'a' has incorrect type (expected str, got NoneType)"),
    (("a" * 3, {}, "c", 1), {"d": 1}, "parse() got multiple values for keyword argument 'd'"),
])
def test_the_parser_takes_what_a_call_may_give_and_refuses_the_rest(args, kwargs, outcome):
    if isinstance(outcome, tuple):
        assert ext.parse(*args, **kwargs) == outcome
        return
    with pytest.raises(TypeError) as info:
        ext.parse(*args, **kwargs)
    assert str(info.value) == outcome
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("args, name, got, exact", [
    ((OwnStr("a"), {}, None, 1), "a", "OwnStr", "str"),
    (("a", OwnDict(), None, 1), "b", "OwnDict", "dict"),
    (("a", {}, OwnStr("c"), 1), "c", "OwnStr", "str"),
])
def test_a_subclass_is_refused_with_a_note_that_says_why(args, name, got, exact):
    with pytest.raises(TypeError) as info:
        ext.parse(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {exact}, got {got})"
    assert info.value.__notes__ == [f"subclasses of built-in types are refused: pass an exact {exact}"]


def test_a_long_type_name_is_cut_at_200_characters():
    long = type("N" * 250, (), {})
    with pytest.raises(TypeError) as info:
        ext.parse(long(), {}, None, 1)
    assert str(info.value) == f"Argument 'a' has incorrect type (expected str, got {'N' * 200})"


# ---- from <module> import <name>

def python_import_from(module, name):
    """What `from module import name` gives, the module already imported."""
    saved = sys.modules.get(module.__name__) if isinstance(getattr(module, "__name__", None), str) else None
    try:
        if saved is not module and isinstance(getattr(module, "__name__", None), str):
            sys.modules[module.__name__] = module
        namespace = {}
        exec(f"from {module.__name__} import {name}", namespace)
        return namespace[name]
    finally:
        if saved is not module and isinstance(getattr(module, "__name__", None), str):
            if saved is None:
                sys.modules.pop(module.__name__, None)
            else:
                sys.modules[module.__name__] = saved


def outcome(f, *args):
    try:
        return "value", f(*args)
    except ImportError as e:
        return type(e).__name__, str(e), e.name, e.path, e.name_from


def module_with(spec=None, **attrs):
    m = types.ModuleType("layer_probe_module")
    for k, v in attrs.items():
        setattr(m, k, v)
    if spec is not None:
        m.__spec__ = spec
    return m


def spec(origin=None, has_location=False, initializing=False):
    import importlib.machinery
    s = importlib.machinery.ModuleSpec("layer_probe_module", None, origin=origin)
    s.has_location = has_location
    if initializing:
        s._initializing = True
    return s


IMPORTS = {
    "an attribute": (lambda: module_with(present=1), "present"),
    "missing, no spec": (lambda: module_with(), "absent"),
    "missing, a spec with a location": (lambda: module_with(spec("/x/mod.py", True)), "absent"),
    "missing, a spec without a location": (lambda: module_with(spec("/x/mod.py", False)), "absent"),
    "missing while it initialises": (lambda: module_with(spec("/x/mod.py", True, True)), "absent"),
    "missing while it initialises, no location": (lambda: module_with(spec(None, False, True)), "absent"),
}


@pytest.mark.parametrize("case", IMPORTS)
def test_import_from_is_the_interpreters_from_import(case):
    make, name = IMPORTS[case]
    assert outcome(ext.import_from, make(), name) == outcome(python_import_from, make(), name)


def test_import_from_finds_a_submodule_already_imported():
    parent = types.ModuleType("layer_probe_parent")
    child = types.ModuleType("layer_probe_parent.child")
    sys.modules["layer_probe_parent.child"] = child
    try:
        assert ext.import_from(parent, "child") is child
    finally:
        del sys.modules["layer_probe_parent.child"]


# ---- a, b = item; for item in iterable; len(value)

class Pairs:
    def __iter__(self):
        return iter(["x", "y"])


def python_unpack(item):
    a, b = item
    return a, b


@pytest.mark.parametrize("item", [
    ("a", "b"), ["a", "b"], "ab", "abc", Pairs(), 5, None, {"k": 1, "l": 2},
], ids=repr)
def test_unpack_pair_is_the_interpreters_unpacking(item):
    def result(f):
        try:
            return f(item)
        except (TypeError, ValueError) as e:
            return type(e).__name__, str(e)
    assert result(ext.unpack_pair) == result(python_unpack)


@pytest.mark.parametrize("item, text", [
    (("a",), "need more than 1 value to unpack"),
    ([], "need more than 0 values to unpack"),
    (("a", "b", "c"), "too many values to unpack (expected 2)"),
    (iter(["a"]), "need more than 1 value to unpack"),
    ("", "need more than 0 values to unpack"),
    ({"k": 1, "l": 2, "m": 3}, "too many values to unpack (expected 2)"),
])
def test_unpack_pair_words_a_wrong_size_as_the_install_stream_reports_it(item, text):
    # the install stream's texts (test_installation.py), not the interpreter's "(expected 2, got 3)"
    with pytest.raises(ValueError) as info:
        ext.unpack_pair(item)
    assert str(info.value) == text


def test_walk_is_a_for_loop():
    assert ext.walk(range(3)) == [0, 1, 2] and ext.walk("ab") == ["a", "b"] and ext.walk([1, 2]) == [1, 2]
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        ext.walk(5)


def test_length_is_len():
    class Sized:
        def __len__(self):
            return 7

    class Broken:
        def __len__(self):
            raise LookupError("no length")
    assert [ext.length(v) for v in ([1, 2], "abc", {}, Sized())] == [2, 3, 0, 7]
    with pytest.raises(LookupError):
        ext.length(Broken())
    with pytest.raises(TypeError, match="has no len"):
        ext.length(5)


# ---- templates: a text with a place for each value, each written as format(value, "")

class Formatted:
    def __format__(self, spec):
        return f"formatted[{spec}]"


@pytest.mark.parametrize("values, text", [
    ((), "no values"),
    ((5,), "5"),
    ((12345,), "12345"),
    ((-3,), "-3"),
    (("é",), "é"),
    ((None, Formatted()), "None and formatted[]"),
    ((ValueError("an error"), "x"), "an error and x"),
    (("numpy", "2.2", [1, 2, 3]), "Added package numpy==2.2 to workbook 3"),
])
def test_a_template_writes_each_value_as_an_f_string_does(values, text):
    assert ext.text(*values) == text


def test_a_value_whose_format_fails_raises_its_error():
    class Bad:
        def __format__(self, spec):
            raise LookupError("cannot")
    with pytest.raises(LookupError, match="cannot"):
        ext.text(Bad(), "x")
