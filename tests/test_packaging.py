"""What a master developer installs and type-checks against: the stubs and the wheel."""

import ast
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
    # stubtest cannot see the parameters of built-in functions without a text signature; the
    # signature lines of their docstrings can.
    tree = ast.parse(STUB.read_text())
    stub = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = runtime_signatures()
    assert len(runtime) == 19
    assert set(stub) - {"get_logger"} == set(runtime)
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


    async def install_workbook(workbook_id: str) -> None: ...


    async def dispatch(client_id: str, message: dict[str, Any]) -> None:
        await handlers.handle_add_workbook_package(client_id, message)
        task = asyncio.create_task(handlers.handle_get_package_extras(client_id, "p", None, "r"))
        await task


    handlers.init_handlers(Manager(), Packages(), install_workbook)
    handlers.init_handlers(None, None, None)
    handlers.logger.info("text")
"""

MASTER_WRONG = """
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
"""


@pytest.mark.parametrize("source", [MASTER_OK, MASTER_WRONG], ids=["valid master", "wrong uses"])
def test_a_master_type_checks_against_the_stubs(tmp_path, source):
    source = textwrap.dedent(source)
    path = tmp_path / "master.py"
    path.write_text(source)
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                  str(ROOT / "build" / "mypy-cache"), str(path)], cwd=tmp_path)
    flagged = sorted({(int(m.group(1)), m.group(2))
                      for m in re.finditer(r"master\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M)})
    expected = sorted((n, code) for n, line in enumerate(source.splitlines(), 1) if "# E: " in line
                      for code in line.split("# E: ")[1].split())
    assert (result.returncode, flagged) == (1 if expected else 0, expected), result.stdout + result.stderr


# ---- the wheel

EXPECTED_WHEEL_FILES = {
    "morvane_master/__init__.py",
    "morvane_master/logging_config.py",
    "morvane_master/business_layer/__init__.py",
    "morvane_master/business_layer/bl_master.py",
    "morvane_master/business_layer/packages/__init__.py",
    "morvane_master/business_layer/packages/handlers.pyi",
    "morvane_master/business_layer/packages/py.typed",
}

SMOKE = """
import asyncio, sys, sysconfig
import morvane_master.business_layer.packages.handlers as h
assert h.__file__.startswith(sysconfig.get_paths()["platlib"]), h.__file__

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
    extensions = {n for n in names if n.endswith(".so")}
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
    assert smoke.stdout.strip() == (
        "{'type': 'workbook_packages_update', 'workbook_id': 'wb', 'packages': [{'name': 'a', 'version': '1', "
        "'extras': [], 'status': 'pending'}], 'package_errors': {}, 'python_paths': []}")
