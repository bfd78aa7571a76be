"""What the example master's tests share: its modules on the path, the wheelhouse, a master running
in this process with the demo's host and sync, and an IDE client on its socket."""

import contextlib
import json
import os
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import addin  # noqa: E402
import broker  # noqa: E402
import connections  # noqa: E402
import harness  # noqa: E402
import master  # noqa: E402
import pip_manager  # noqa: E402
import server  # noqa: E402
import transcript  # noqa: E402
import wheelhouse  # noqa: E402
import workdir  # noqa: E402
from morvane_master.business_layer.packages import handlers  # noqa: E402

WB = "budget-2027"

@pytest.fixture(autouse=True)
def bindings():
    """A master binds the module to its collaborators; put the test run's bindings back after."""
    saved = dict(vars(handlers))
    yield
    vars(handlers).update(saved)


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheelhouse")
    wheelhouse.build(folder)
    return folder


@pytest.fixture
def pm(wheels, tmp_path):
    return pip_manager.PackageManager(wheels, tmp_path / "site")


async def collect(stream):
    return [item async for item in stream]



# ---- a master in this process, and an IDE client on its socket

@contextlib.asynccontextmanager
async def running(wheels, folder, fresh=True, port=0):
    """A master as ./run demo makes it, with the demo's host and sync; .lines is its transcript."""
    lines = []

    def write(line):
        line.encode()  # as print() to a UTF-8 terminal or pipe: a lone surrogate cannot be written
        lines.append(line)

    site = workdir.demo_folder(folder / "site", empty=fresh)
    store = workdir.demo_folder(folder / "workbooks", empty=fresh)
    m = broker.Master(wheels, site, write, port=port)
    await m.start()
    sync = harness.Sync(m)
    host = harness.Host(m, store, sync)
    try:
        yield SimpleNamespace(master=m, host=host, sync=sync, lines=lines, store=store)
    finally:
        await m.stop()
        await host.close()


@contextlib.asynccontextmanager
async def ide_of(m, **params):
    async with connect(m.listener.url("/ide", **params), max_size=None) as ide:
        await harness.exchange(ide)  # the greeting
        # a message, or a text sent as the frame it is
        yield lambda message: harness.exchange(ide, message if isinstance(message, str) else json.dumps(message))


def add(name, version, **fields):
    return {"type": "add_workbook_package", "workbook_id": WB, "package_name": name, "version": version, **fields}


def of_type(received, kind):
    return [m for m in received if m["type"] == kind]


async def status_of(url, origin=None, headers=None):
    """101 when the websocket opens, else the HTTP status of the refusal."""
    try:
        async with connect(url, origin=origin, additional_headers=headers):
            return 101
    except InvalidStatus as e:
        return e.response.status_code



def run_master(*args, stdin=None, timeout=120, env=None):
    """master.py in a process of its own, as a master developer runs it: asyncio debug mode, -X dev, -W error."""
    env = dict(os.environ, PYTHONASYNCIODEBUG="1", **(env or {}))
    return subprocess.run([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"), *args],
                          input=stdin, capture_output=True, text=True, env=env, timeout=timeout)

