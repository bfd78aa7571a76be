"""Every path of every handler, repeated on the debug interpreter: nothing may grow per round.

Each path builds its own objects in every round (an exception instance raised again in every round
would grow its own traceback and look like a leak of whatever raised it).
"""

import asyncio
import sys

import pytest

import leakcheck
from conftest import Gate, Manager, drive, reimport
from test_coroutine import AWAITABLES, SCRIPTS, play

pytestmark = pytest.mark.skipif(not leakcheck.available, reason="needs the debug interpreter")

import morvane_master.business_layer.packages.handlers as h  # noqa: E402

PATHS = {}
IMPORTING = set()  # paths through the import system: longer warm-up, some tolerance


def path(name, importing=False):
    def register(fn):
        PATHS[name] = fn
        if importing:
            IMPORTING.add(name)
        return fn
    return register


_loop = None


def loop():
    global _loop
    if _loop is None:
        _loop = asyncio.new_event_loop()
    return _loop


def on_loop(main):
    return loop().run_until_complete(main())


def bind(**attrs):
    m = Manager()
    for k, v in attrs.items():
        setattr(m, k, v)
    h.init_handlers(m, None, None)
    return m


class QuietLog:
    def info(self, text):
        pass

    warning = error = info


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


# ---- the module frame and the coroutine

class StrSubclass(str):
    pass


@path("args/count")
def _():
    expect(TypeError, h.handle_get_workbook_packages, "c")
    expect(TypeError, h.handle_get_workbook_packages, client_id="c")


@path("args/keywords")
def _():
    expect(TypeError, h.handle_get_workbook_packages, "c", other={})
    expect(TypeError, h.handle_get_workbook_packages, "c", client_id="d")
    h.handle_get_workbook_packages(message={}, client_id="c").close()


@path("args/types")
def _():
    expect(TypeError, h.handle_get_package_extras, "c", "p", 3, "r")
    expect(TypeError, h.handle_get_workbook_packages, StrSubclass("c"), {})
    h.handle_get_package_extras("c", "p", None, "r").close()


@path("init_handlers")
def _():
    h.init_handlers(object(), object(), object())
    expect(TypeError, h.init_handlers, None)
    h.init_handlers(None, None, None)


@path("never-awaited")
def _():
    h.handle_get_resolved_deps("c", {})


@path("reimport", importing=True)
def _():
    assert reimport() is h


@path("coroutine/protocol")
def _():
    m = bind()
    for kind, make in AWAITABLES.items():
        for script in SCRIPTS.values():
            m.send_to_ide = lambda message, make=make: make([])
            play(h.handle_get_workbook_packages("c", {"workbook_id": "w"}), script)


@path("coroutine/awaited-by-python")
def _():
    bind()

    async def main():
        await h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    on_loop(main)


# ---- listing

@path("listing/success")
def _():
    m = bind()
    m.workbook_packages["w"] = [{"name": "a"}]
    drive(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    drive(h.handle_get_resolved_deps("c", {"workbook_id": "w"}))


@path("listing/warning")
def _():
    drive(h.handle_get_workbook_packages("c", {}))
    drive(h.handle_get_resolved_deps("c", {"workbook_id": ""}))


@path("listing/failures")
def _():
    h.init_handlers(None, None, None)
    expect(AttributeError, drive, h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    bind(fail_send=ConnectionError("gone"))
    expect(ConnectionError, drive, h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    expect(TypeError, drive, h.handle_get_resolved_deps("c", {"workbook_id": ["w"]}))


def suspended(coro):
    """A coroutine suspended at its await of a Gate's future."""
    async def main():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        return task
    return on_loop(main)


@path("listing/cancel-throw-close")
def _():
    bind(gate=Gate())
    task = suspended(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    task.cancel()
    on_loop(lambda: asyncio.wait([task]))
    coro = h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    m = bind(send_to_ide=lambda message: AWAITABLES["generator"]([]))
    coro.send(None)
    expect(ValueError, coro.throw, ValueError("thrown"))
    coro = h.handle_get_workbook_packages("c", {"workbook_id": "w"})
    coro.send(None)
    coro.close()
    del m


@pytest.fixture(scope="module", autouse=True)
def quiet_module():
    saved = dict(vars(h))
    h.logger = QuietLog()
    yield
    for name, value in saved.items():
        setattr(h, name, value)
    if _loop is not None:
        _loop.close()


@pytest.mark.parametrize("name", PATHS)
def test_no_leak(name):
    importing = name in IMPORTING
    refs, blocks = leakcheck.measure(PATHS[name], warmup=15 if importing else leakcheck.WARMUP)
    tolerance = leakcheck.PER_ROUND // 4 if importing else 0
    assert not leakcheck.leaks(refs, tolerance), f"{name}: references grew per round: {refs}"
    assert not leakcheck.leaks(blocks, tolerance), f"{name}: memory blocks grew per round: {blocks}"


def test_summary_line(capsys):
    # The figure the test run reports.
    with capsys.disabled():
        sys.stdout.write(f"\n[leaks] {len(PATHS)} paths leak-checked, "
                         f"{leakcheck.WARMUP}+{leakcheck.ROUNDS} rounds of {leakcheck.PER_ROUND}\n")
