"""The module frame: import, bindings, init_handlers and the calling contract of the callables."""

import asyncio
import ctypes
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import Gate, Log, Manager, drive, reimport, stub_callables

NAME = "morvane_master.business_layer.packages.handlers"

# The callables, their order and their parameters, as the stub declares them; their whole
# docstrings are pinned in test_texts.py.
CALLABLES = stub_callables()
HANDLERS = [name for name in CALLABLES if name != "init_handlers"]
# A docstring's signature line writes each typed parameter as its type, a blank, its name, a colon,
# a blank and its annotation.
DOC_TYPES = {"str": "str {}: str", "dict[str, Any]": "dict {}: dict", "str | None": "str {}: Optional[str]"}


def test_namespace_order_and_initial_bindings(h):
    import logging
    import typing
    names = [n for n in vars(h) if not n.startswith("__")]
    assert names == ["asyncio", "Optional", "get_logger", "logger", "_manager", "_package_manager",
                     "_handle_workbook_packages_install", *CALLABLES]
    assert names[7] == "init_handlers"
    assert h.asyncio is asyncio and h.Optional is typing.Optional
    from morvane_master.logging_config import get_logger
    assert h.get_logger is get_logger
    assert isinstance(h.logger, logging.Logger) and h.logger.name == NAME


def test_docstrings_and_builtin_function_objects(h):
    import inspect
    for name in HANDLERS:
        params = ", ".join(DOC_TYPES[annotation].format(param) for param, annotation in CALLABLES[name])
        signature_line, empty, description, *args_block = getattr(h, name).__doc__.split("\n")
        assert (signature_line, empty) == (f"{name}({params})", "") and description
        if args_block:  # the workers': an Args block, a line per parameter
            assert args_block[:2] == ["", "Args:"]
            assert [line.split(":")[0] for line in args_block[2:]] == [f"    {p}" for p, _ in CALLABLES[name]]
    for name in CALLABLES:
        f = getattr(h, name)
        assert isinstance(f, types.BuiltinFunctionType) and f.__module__ == NAME and f.__name__ == name
        assert not inspect.iscoroutinefunction(f)


def test_signatures_give_the_parameters_as_the_calls_take_them(h):
    import inspect
    assert set(CALLABLES) == {n for n in vars(h) if n.startswith("handle_")} | {"init_handlers"}
    for name, params in ((name, [p for p, _ in params]) for name, params in CALLABLES.items()):
        f = getattr(h, name)
        sig = inspect.signature(f)
        assert list(sig.parameters) == params, name
        assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}, name
        assert f.__text_signature__ == "($module, " + ", ".join(params) + ")"
        # what the signature says is what the call accepts: every parameter by keyword
        args = {p: ({} if p == "message" else None if p == "version" else "x") for p in params}
        result = f(**args)
        if name != "init_handlers":
            result.close()
    h.init_handlers(None, None, None)


R = "handle_package_install_request"
COUNT = "{}() takes exactly {} positional arguments ({} given)"


@pytest.mark.parametrize("name, args, kwargs, text", [
    (R, ("c",), {"message": {}}, None),
    (R, (), {"client_id": "c", "message": {}}, None),
    (R, (), {"message": {}, "client_id": "c"}, None),
    (R, (), {"client_id": "c"}, COUNT.format(R, 2, 1)),
    (R, (), {"message": {}}, COUNT.format(R, 2, 0)),
    (R, ("c", {}, 3), {}, COUNT.format(R, 2, 3)),
    (R, ("c",), {}, COUNT.format(R, 2, 1)),
    (R, (), {}, COUNT.format(R, 2, 0)),
    (R, ("c", {}, 1), {"x": 1}, COUNT.format(R, 2, 3)),
    (R, ("c",), {"other": {}}, f"{R}() got an unexpected keyword argument 'other'"),
    (R, ("c",), {"client_id": "d"}, f"{R}() got multiple values for keyword argument 'client_id'"),
    ("handle_get_workbook_packages", (None, {}), {},
     "Argument 'client_id' has incorrect type (expected str, got NoneType)"),
    ("handle_get_workbook_packages", ("c", []), {},
     "Argument 'message' has incorrect type (expected dict, got list)"),
    ("handle_get_package_extras", ("c", "p", None, "r"), {}, None),
    ("handle_get_package_extras", ("c", "p", 3, "r"), {},
     "Argument 'version' has incorrect type (expected str, got int)"),
    ("handle_get_package_extras", ("c", "p", "1.0", None), {},
     "Argument 'request_id' has incorrect type (expected str, got NoneType)"),
    ("handle_package_install", ("c", "w"), {"package_spec": b"x"},
     "Argument 'package_spec' has incorrect type (expected str, got bytes)"),
    ("handle_get_package_info", (1, 2), {"request_id": 3},
     "Argument 'ide_client_id' has incorrect type (expected str, got int)"),
    ("init_handlers", (None, None), {}, COUNT.format("init_handlers", 3, 2)),
])
def test_argument_checking(h, name, args, kwargs, text):
    f = getattr(h, name)
    if text is None:
        f(*args, **kwargs).close()
        return
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("args, param, expected, got", [
    ((type("S", (str,), {})("c"), {}), "client_id", "str", "S"),
    (("c", type("D", (dict,), {})()), "message", "dict", "D"),
])
def test_subclasses_are_refused_with_a_note(h, args, param, expected, got):
    with pytest.raises(TypeError) as info:
        h.handle_get_workbook_packages(*args)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert len(info.value.__notes__) == 1 and "subclass" in info.value.__notes__[0]


def test_init_handlers_binds_in_order_and_refuses_bad_calls(h):
    a, b, c = object(), object(), object()
    assert h.init_handlers(a, package_manager=b, handle_workbook_packages_install_func=c) is None
    assert (h._manager, h._package_manager, h._handle_workbook_packages_install) == (a, b, c)
    with pytest.raises(TypeError):
        h.init_handlers(None, None)
    assert h._manager is a
    h.init_handlers(None, None, None)
    assert (h._manager, h._package_manager, h._handle_workbook_packages_install) == (None, None, None)


def test_warning_path_works_unbound_and_touches_nothing(h, log):
    h.init_handlers(None, None, None)
    assert drive(h.handle_get_workbook_packages("c", {"workbook_id": ""})) is None
    assert drive(h.handle_get_resolved_deps("c", {})) is None
    assert log.records == [("warning", "Received get_workbook_packages without workbook_id"),
                           ("warning", "Received get_resolved_deps without workbook_id")]
    with pytest.raises(AttributeError):
        drive(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))


def test_collaborators_are_looked_up_at_each_use(h, run):
    first, second = Manager(), Manager()
    gate = Gate()
    first.gate = gate

    async def main():
        h.init_handlers(first, None, None)
        task = asyncio.ensure_future(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
        await asyncio.sleep(0)
        h.init_handlers(second, None, None)
        gate.release()
        await task
        await h.handle_get_resolved_deps("c", {"workbook_id": "w"})
    run(main)
    assert [c[1]["type"] for c in first.sends()] == ["workbook_packages_update"]
    assert [c[1]["type"] for c in second.sends()] == ["resolved_deps_response"]


def test_logger_and_globals_fall_back_to_builtins(h, log):
    del h.logger
    import builtins
    builtins.logger = log
    try:
        drive(h.handle_get_resolved_deps("c", {}))
    finally:
        del builtins.logger
    assert log.records == [("warning", "Received get_resolved_deps without workbook_id")]
    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        drive(h.handle_get_resolved_deps("c", {}))


def _delete_then_bind_in_builtins(h, value):
    import builtins
    del h.logger
    builtins.logger = value


@pytest.mark.parametrize("rebind", [
    lambda h, value: setattr(h, "logger", value),
    lambda h, value: vars(h).__setitem__("logger", value),
    lambda h, value: vars(h).update(logger=value),
    _delete_then_bind_in_builtins,
], ids=["setattr", "dict item", "dict update", "deleted, then in builtins"])
def test_a_global_changed_in_any_way_is_used_at_its_next_use(h, rebind):
    import builtins
    first, second = Log([]), Log([])
    h.logger = first
    drive(h.handle_get_resolved_deps("c", {}))  # the module has just read `logger`
    rebind(h, second)
    try:
        drive(h.handle_get_resolved_deps("c", {}))
    finally:
        vars(builtins).pop("logger", None)
    assert len(first.records) == 1 and len(second.records) == 1


def test_reimport_gives_the_same_module_with_its_bindings(h):
    marker = object()
    h.init_handlers(marker, None, None)
    logger = h.logger
    again = reimport()
    assert again is h and again._manager is marker and again.logger is logger


def test_exec_of_another_module_object_is_refused(h):
    lib = ctypes.PyDLL(h.__file__)
    lib.PyInit_handlers.restype = ctypes.c_void_p
    module_def = lib.PyInit_handlers()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    assert exec_def(h, module_def) == 0
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType("handlers"), module_def)
    assert str(info.value) == "Module 'handlers' has already been imported. Re-initialisation is not supported."


def test_second_interpreter_is_refused(h):
    import _interpreters
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import {NAME}
        except ImportError as e:
            raise SystemExit(str(e))
    """)
    iid = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        failure = _interpreters.run_string(iid, code)
    finally:
        _interpreters.destroy(iid)
    assert failure is not None and failure.type.__name__ == "SystemExit"
    assert failure.msg == ("Interpreter change detected - this module can only be loaded into one "
                           "interpreter per process.")


def _in_fresh_interpreter(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_version_mismatch_warns_and_can_fail_the_import():
    code = f"""
        import sys, warnings
        sys.version_info = (3, 13, 0, "final", 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {NAME}
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
        del sys.modules["{NAME}"]
    """
    out = _in_fresh_interpreter(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([f"compile time Python version 3.14 of module '{NAME}' "
                                      "does not match runtime version 3.13"])
    failing = _in_fresh_interpreter(f"""
        import sys, warnings
        sys.version_info = (3, 15, 0, "final", 0)
        warnings.simplefilter("error")
        try:
            import {NAME}
        except RuntimeWarning as e:
            print("refused:", e)
    """)
    assert "refused: compile time Python version 3.14" in failing.stdout, failing.stderr


def test_import_warns_of_the_version_exactly_when_it_is_not_3_14():
    out = _in_fresh_interpreter(f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {NAME}
        print([(w.category.__name__, str(w.message)) for w in caught])
    """)
    v = sys.version_info
    expected = [] if v[:2] == (3, 14) else [
        ("RuntimeWarning", f"compile time Python version 3.14 of module '{NAME}' does not match runtime version "
                           f"{v.major}.{v.minor}")]
    assert out.stdout.strip() == str(expected), out.stderr


@pytest.mark.parametrize("stand_in", ["types.ModuleType(NAME)", "spec_module(NAME)"])
def test_import_fails_without_get_logger_as_from_import_does(stand_in):
    # the module's ImportError and the one of `from ... import get_logger` itself, field for field
    out = _in_fresh_interpreter(f"""
        import importlib.machinery, sys, types
        import morvane_master
        NAME = "morvane_master.logging_config"
        def spec_module(name):
            m = types.ModuleType(name)
            m.__spec__ = importlib.machinery.ModuleSpec(name, None, origin="/somewhere/logging_config.py")
            m.__spec__.has_location = True
            return m
        sys.modules[NAME] = {stand_in}
        def fields(e):
            return (type(e).__name__, str(e), e.name, e.path, e.name_from)
        try:
            from morvane_master.logging_config import get_logger
        except ImportError as e:
            print(fields(e))
        try:
            import {NAME}
        except ImportError as e:
            print(fields(e))
    """)
    python, module = out.stdout.splitlines()
    assert module == python, out.stderr
    assert "cannot import name 'get_logger' from 'morvane_master.logging_config'" in module


# Ways for the import to fail after its exec step has begun, with Python code that takes the
# half-built module from sys.modules meanwhile and makes handler coroutines of what it holds by then.
FAILED_IMPORTS = {
    "atexit.register raises": ("import atexit", "atexit", "register"),  # every callable bound by then
    "get_logger raises": ("import morvane_master.logging_config as target", "target", "get_logger"),  # none yet
}


@pytest.mark.parametrize("how", FAILED_IMPORTS)
def test_a_failed_import_leaves_nothing_that_reads_freed_memory_and_a_later_import_works(how):
    setup, owner, attr = FAILED_IMPORTS[how]
    out = _in_fresh_interpreter(f"""
        import asyncio, gc, sys
        {setup}

        class Manager:
            def __init__(self):
                self.sent = []
                self.workbook_packages, self.workbook_python_paths, self.package_errors = {{"w": []}}, {{}}, {{}}

            async def send_to_ide(self, message):
                self.sent.append(message)

        def outcome(coro):
            try:
                coro.send(None)
            except StopIteration:
                return "returned"
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
            return "suspended"

        kept = []
        real = {owner}.{attr}
        def failing(*args, **kwargs):
            half_built = sys.modules["{NAME}"]
            for _ in range(2):
                if hasattr(half_built, "handle_get_workbook_packages"):
                    kept.append(half_built.handle_get_workbook_packages("c", {{"workbook_id": "w"}}))
            raise RuntimeError("refused on purpose")
        {owner}.{attr} = failing
        try:
            import {NAME}
        except RuntimeError as e:
            print("import:", e)
        {owner}.{attr} = real
        # The failed module goes; with the dicts' free list full, its dict's memory goes back to the
        # allocator, and is written over.
        spare = [{{}} for _ in range(200)]
        del spare
        gc.collect()
        junk = [[i] * 8 for i in range(20000)]
        print("kept, run now:", outcome(kept[0]) if kept else None)
        import {NAME} as h
        m = Manager()
        h.init_handlers(m, None, None)
        print("later import:", outcome(h.handle_get_workbook_packages("c", {{"workbook_id": "w"}})), len(m.sent))
        print("kept, run after it:", outcome(kept[1]) if kept else None, len(m.sent))
    """)
    assert out.returncode == 0, out.stderr
    made = how == "atexit.register raises"
    assert out.stdout.splitlines() == [
        "import: refused on purpose",
        # as an async def of that module would: its own _manager, None then
        "kept, run now: " + ("AttributeError: 'NoneType' object has no attribute 'workbook_packages'" if made
                             else "None"),
        "later import: returned 1",
        # the globals it reads are the module's that the process has now
        "kept, run after it: " + ("returned 2" if made else "None 1"),
    ], out.stderr


def test_a_handler_used_before_init_handlers_says_why_its_collaborator_is_none():
    # in a fresh interpreter: init_handlers must never have been called
    out = _in_fresh_interpreter(f"""
        import asyncio
        import {NAME} as h

        def outcome(coro):
            try:
                asyncio.run(coro)
            except Exception as e:
                return type(e).__name__, str(e), getattr(e, "__notes__", [])

        async def through_python(coro):
            return await coro

        print(outcome(h.handle_get_workbook_packages("c", {{"workbook_id": "w"}})))
        # the query's AttributeError is caught and logged; the answer's leaves the worker
        print(outcome(h.handle_get_package_versions("c", "numpy", "r")))
        print(outcome(through_python(h.handle_get_resolved_deps("c", {{"workbook_id": "w"}}))))

        async def install_all():
            await h.handle_install_workbook_packages("c", {{"workbook_id": "w"}})
        print(outcome(install_all()))
        h.init_handlers(None, None, None)  # bound to None on purpose: no note then
        print(outcome(h.handle_get_workbook_packages("c", {{"workbook_id": "w"}})))
    """)
    lines = out.stdout.splitlines()
    assert lines == [
        str(("AttributeError", "'NoneType' object has no attribute 'workbook_packages'",
             ["_manager is None because init_handlers() has not been called"])),
        str(("AttributeError", "'NoneType' object has no attribute 'send_message'",
             ["_manager is None because init_handlers() has not been called"])),
        str(("AttributeError", "'NoneType' object has no attribute 'workbook_resolved_deps'",
             ["_manager is None because init_handlers() has not been called"])),
        str(("TypeError", "'NoneType' object is not callable",
             ["_handle_workbook_packages_install is None because init_handlers() has not been called"])),
        str(("AttributeError", "'NoneType' object has no attribute 'workbook_packages'", [])),
    ], out.stderr
