"""What a master developer installs and type-checks against: the stubs and the wheel."""

import ast
import json
import os
import re
import subprocess
import sys
import textwrap
import types
import zipfile
from pathlib import Path

import pytest

import morvane_master.business_layer.packages.handlers as handlers
from conftest import figure_lines
from layer import ext

# The stubs and the wheel are the same whatever the build variant: check them once, on the release build.
pytestmark = pytest.mark.skipif(hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="packaging is checked on the release build")

NAME = "morvane_master.business_layer.packages.handlers"
ROOT = Path(__file__).resolve().parent.parent
STUB = Path(handlers.__file__).with_name("handlers.pyi")


def clean_env(**extra):
    """The environment without the test run's PYTHONPATH, so nothing leaks in from the checkout."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(extra)
    return env


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


# ---- stubs

def test_stubtest_passes():
    result = run([sys.executable, "-m", "mypy.stubtest", NAME])
    assert result.returncode == 0, result.stdout + result.stderr
    FIGURES["stubtest"] = True


# Types as the docstrings' signature lines write them, and as the stub writes them.
DOC_TO_STUB = {"str": "str", "dict": "dict[str, Any]", "Optional[str]": "str | None"}


def runtime_signatures():
    """name -> [(parameter, annotation or None)], read from each callable's signature line."""
    sigs = {}
    for name, obj in vars(handlers).items():
        if isinstance(obj, types.BuiltinFunctionType) and obj.__module__ == NAME:
            line = obj.__doc__.split("\n", 1)[0]
            match = re.fullmatch(rf"{name}\((.*)\)", line)
            params = []
            for part in match.group(1).split(", "):
                typed = re.fullmatch(r"\S+ (\w+): (.+)", part)
                params.append((typed.group(1), typed.group(2)) if typed else (part, None))
            sigs[name] = params
    return sigs


def test_stub_signatures_match_the_runtime_callables():
    # stubtest compares the parameters with the callables' text signatures, which carry no types; the
    # types are in the docstrings' signature lines, and stubtest checks neither returns nor order.
    tree = ast.parse(STUB.read_text())
    stub = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = runtime_signatures()
    assert list(runtime) == [name for name in stub if name != "get_logger"]  # the same, in the same order
    for name, params in runtime.items():
        fn = stub[name].args
        assert not (fn.posonlyargs or fn.kwonlyargs or fn.vararg or fn.kwarg or fn.defaults), name
        assert [a.arg for a in fn.args] == [p for p, _ in params], name
        for arg, (_, doc_type) in zip(fn.args, params):
            if doc_type is not None:
                assert ast.unparse(arg.annotation) == DOC_TO_STUB[doc_type], (name, arg.arg)
        expected = "None" if name == "init_handlers" else "Coroutine[Any, Any, None]"
        assert ast.unparse(stub[name].returns) == expected, name


MASTER_OK = """
    import asyncio
    import logging
    from collections.abc import AsyncIterator
    from typing import Any

    from morvane_master.business_layer.packages import handlers


    class Addin:
        async def send_json(self, data: Any) -> None: ...


    class Manager:
        def __init__(self) -> None:
            self.workbook_packages: dict[str, list[dict[str, Any]]] = {}
            self.workbook_python_paths: dict[str, list[str]] = {}
            self.package_errors: dict[str, dict[str, str]] = {}
            self.workbook_installed_packages: dict[str, list[dict[str, Any]]] = {}
            self.workbook_resolved_deps: dict[str, list[str]] = {}

        async def send_to_ide(self, message: dict[str, Any]) -> None: ...
        async def send_message(self, kind: str, target: str, message: dict[str, Any]) -> None: ...
        def get_connection(self, kind: str, workbook_id: str) -> Addin | None: return None
        def _push_packages_and_python_paths(self, workbook_id: str) -> None: ...


    class Packages:
        async def get_available_versions(self, name: str) -> list[str]: return []
        async def get_package_extras(self, name: str, version: str | None) -> list[str]: return []
        async def get_package_info(self, name: str) -> dict[str, str]: return {}
        async def install_package(self, package_spec: str) -> AsyncIterator[tuple[str, str]]:
            yield ("success", package_spec)


    class PrintLog:
        def info(self, text: str) -> None: print(text)
        def warning(self, text: str) -> None: print(text)
        def error(self, text: str) -> None: print(text)


    async def install_workbook(workbook_id: str) -> None: ...


    async def dispatch(client_id: str, message: dict[str, Any]) -> None:
        await handlers.handle_add_workbook_package(client_id, message)
        task = asyncio.create_task(handlers.handle_get_package_extras(client_id, "p", None, "r"))
        await task


    handlers.init_handlers(Manager(), Packages(), install_workbook)
    handlers.init_handlers(None, None, None)
    handlers.logger.info("text")
    handlers.logger = PrintLog()
    handlers.logger = logging.getLogger("master")
"""

# Each line marked "# E: codes" must get exactly those errors; "N: word" after them names what the
# notes on that line must mention (the protocol member that does not fit).
MASTER_WRONG = """
    from collections.abc import AsyncIterator
    from typing import Any
    from morvane_master.business_layer.packages import handlers

    async def main(message: dict[str, Any]) -> None:
        await handlers.handle_add_workbook_package(1, message)  # E: arg-type
        result: int = await handlers.handle_get_workbook_packages("c", message)  # E: assignment func-returns-value
        await handlers.handle_get_package_extras("c", "p", 3, "r")  # E: arg-type
        await handlers.handle_get_package_info("c", "p")  # E: call-arg
        handlers.handle_get_package_versions("c", "p", "r")  # E: unused-coroutine
        handlers.init_handlers(object(), None, None)  # E: arg-type
        handlers.init_handlers(None, None, lambda workbook_id: None)  # E: arg-type return-value


    class Maps:
        def __init__(self) -> None:
            self.workbook_packages: dict[str, list[dict[str, Any]]] = {}
            self.workbook_python_paths: dict[str, list[str]] = {}
            self.package_errors: dict[str, dict[str, str]] = {}
            self.workbook_installed_packages: dict[str, list[dict[str, Any]]] = {}
            self.workbook_resolved_deps: dict[str, list[str]] = {}

        async def send_message(self, kind: str, target: str, message: dict[str, Any]) -> None: ...


    class Addin:
        async def send_json(self, data: Any) -> None: ...


    class AsyncPush(Maps):  # its push would be a coroutine that nobody runs
        async def send_to_ide(self, message: dict[str, Any]) -> None: ...
        def get_connection(self, kind: str, workbook_id: str) -> Addin | None: return None
        async def _push_packages_and_python_paths(self, workbook_id: str) -> None: ...


    class SendReturnsNone(Maps):  # the module awaits what send_to_ide returns
        def send_to_ide(self, message: dict[str, Any]) -> None: ...
        def get_connection(self, kind: str, workbook_id: str) -> Addin | None: return None
        def _push_packages_and_python_paths(self, workbook_id: str) -> None: ...


    class AsyncGetConnection(Maps):  # the module truth-tests what get_connection returns, unawaited
        async def send_to_ide(self, message: dict[str, Any]) -> None: ...
        async def get_connection(self, kind: str, workbook_id: str) -> Addin | None: return None
        def _push_packages_and_python_paths(self, workbook_id: str) -> None: ...


    class Queries:
        async def get_available_versions(self, name: str) -> list[str]: return []
        async def get_package_extras(self, name: str, version: str | None) -> list[str]: return []


    class StreamAsCoroutine(Queries):  # `async for` needs an async iterable, not a coroutine
        async def get_package_info(self, name: str) -> dict[str, str]: return {}
        async def install_package(self, package_spec: str) -> list[tuple[str, str]]: return []


    class InfoNotAwaitable(Queries):  # the module awaits what get_package_info returns
        def get_package_info(self, name: str) -> dict[str, str]: return {}
        async def install_package(self, package_spec: str) -> AsyncIterator[tuple[str, str]]:
            yield ("success", package_spec)


    class AsyncLog:  # the module calls the logger's methods and drops what they return
        async def info(self, text: str) -> None: ...
        async def warning(self, text: str) -> None: ...
        async def error(self, text: str) -> None: ...


    def install_now(workbook_id: str) -> None: ...  # its result goes to asyncio.create_task


    handlers.init_handlers(AsyncPush(), None, None)  # E: arg-type N: _push_packages_and_python_paths
    handlers.init_handlers(SendReturnsNone(), None, None)  # E: arg-type N: send_to_ide
    handlers.init_handlers(AsyncGetConnection(), None, None)  # E: arg-type N: get_connection
    handlers.init_handlers(None, StreamAsCoroutine(), None)  # E: arg-type N: install_package
    handlers.init_handlers(None, InfoNotAwaitable(), None)  # E: arg-type N: get_package_info
    handlers.init_handlers(None, None, install_now)  # E: arg-type
    handlers.logger = AsyncLog()  # E: assignment N: info
"""

FIGURES = {}


def expected_findings(source):
    """line -> (error codes, words the notes must mention), from the "# E:" marks."""
    found = {}
    for n, line in enumerate(source.splitlines(), 1):
        if "# E: " in line:
            codes, _, words = line.split("# E: ")[1].partition(" N: ")
            found[n] = (sorted(codes.split()), words.split())
    return found


@pytest.mark.parametrize("source", [MASTER_OK, MASTER_WRONG], ids=["valid master", "wrong uses"])
def test_a_master_outside_the_checkout_type_checks_against_the_stubs(tmp_path, source):
    # as a master developer would: MYPYPATH names the package's folder, nothing else is on the path
    source = textwrap.dedent(source)
    path = tmp_path / "master.py"
    path.write_text(source)
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                  str(ROOT / "build" / "mypy-cache"), str(path)], cwd=tmp_path,
                 env=clean_env(MYPYPATH=str(ROOT / "python")))
    errors, notes = {}, {}
    for m in re.finditer(r"^master\.py:(\d+): (error|note): (.*)$", result.stdout, re.M):
        line, kind, text = int(m.group(1)), m.group(2), m.group(3)
        if kind == "error":
            errors.setdefault(line, []).append(re.search(r"\[([\w-]+)\]$", text).group(1))
        else:
            notes.setdefault(line, []).append(text)
    expected = expected_findings(source)
    assert {n: sorted(codes) for n, codes in errors.items()} == {n: codes for n, (codes, _) in expected.items()}, \
        result.stdout + result.stderr
    for n, (_, words) in expected.items():
        for word in words:
            mentioned = any(re.search(rf"\b{re.escape(word)}\b", note) for note in notes.get(n, []))
            assert mentioned, (n, word, result.stdout)
    assert result.returncode == (1 if expected else 0), result.stdout + result.stderr
    FIGURES["mistakes" if expected else "valid"] = len(expected)


# ---- the wheel

EXPECTED_WHEEL_FILES = {
    "morvane_master/__init__.py",
    "morvane_master/logging_config.py",
    "morvane_master/business_layer/__init__.py",
    "morvane_master/business_layer/bl_master.py",
    "morvane_master/business_layer/packages/__init__.py",
    "morvane_master/business_layer/packages/handlers.pyi",
    "morvane_master/business_layer/packages/py.typed",
    "morvane_master/business_layer/packages/protocol.schema.json",
}

SMOKE = """
import asyncio, json, sys, sysconfig
from importlib import resources
import morvane_master.business_layer.packages.handlers as h
assert h.__file__.startswith(sysconfig.get_paths()["platlib"]), h.__file__
schema = resources.files("morvane_master.business_layer.packages") / "protocol.schema.json"
print(json.loads(schema.read_text(encoding="utf-8"))["$id"])

class Manager:
    workbook_packages = {"wb": [{"name": "a", "version": "1", "extras": [], "status": "pending"}]}
    workbook_python_paths = {}
    package_errors = {}
    async def send_to_ide(self, message):
        print(message)

h.init_handlers(Manager(), None, None)
asyncio.run(h.handle_get_workbook_packages("ide", {"workbook_id": "wb"}))
"""


def test_wheel_builds_installs_into_a_fresh_venv_and_runs_a_handler(tmp_path):
    wheels = tmp_path / "wheels"
    # -C build-dir: a build folder that survives the test, so a rerun builds incrementally
    build = run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
                 "--disable-pip-version-check", "-w", str(wheels), "-C", "build-dir=build/wheel", str(ROOT)],
                cwd=ROOT, env=clean_env())
    assert build.returncode == 0, build.stdout + build.stderr
    [wheel] = wheels.glob("*.whl")
    assert re.fullmatch(r"morvane_master_handlers-[^-]+-cp314-cp314-[^-]+\.whl", wheel.name)

    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        schema = zf.read("morvane_master/business_layer/packages/protocol.schema.json")
    assert schema == STUB.with_name("protocol.schema.json").read_bytes()
    extensions = {n for n in names if n.endswith(".so")}
    assert not [n for n in names if ext.__name__ in n]  # the layer's test extension stays out
    assert [re.sub(r"\.cpython-314-[^.]+\.so$", ".so", n) for n in extensions] == [
        "morvane_master/business_layer/packages/handlers.so"]
    assert {n for n in names if ".dist-info/" not in n} - extensions == EXPECTED_WHEEL_FILES

    venv = tmp_path / "venv"
    assert run([sys.executable, "-m", "venv", "--without-pip", str(venv)]).returncode == 0
    python = venv / "bin" / "python"
    install = run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--no-deps",
                   "--disable-pip-version-check", str(wheel)], env=clean_env())
    assert install.returncode == 0, install.stdout + install.stderr

    smoke = run([str(python), "-I", "-c", SMOKE], cwd=tmp_path, env=clean_env())
    assert smoke.returncode == 0, smoke.stdout + smoke.stderr
    assert smoke.stdout.splitlines() == [
        json.loads(schema)["$id"],
        "{'type': 'workbook_packages_update', 'workbook_id': 'wb', 'packages': [{'name': 'a', 'version': '1', "
        "'extras': [], 'status': 'pending'}], 'package_errors': {}, 'python_paths': []}"]
    FIGURES["wheel"] = wheel.name


@figure_lines
def summary_lines():
    # what the test run reports of the stub and wheel checks, for those that passed
    if {"stubtest", "valid", "mistakes"} <= FIGURES.keys():
        yield (f"[stub] mypy.stubtest finds the stub true to the module; a master outside the checkout "
               f"type-checks against it with mypy --strict (MYPYPATH), and {FIGURES['mistakes']} deliberate "
               f"mistakes are each reported")
    if "wheel" in FIGURES:
        yield (f"[wheel] {FIGURES['wheel']} holds the extension, the stubs, the protocol's schema and the "
               f"stand-in modules; installed into a fresh venv, it runs a handler and gives the schema")
