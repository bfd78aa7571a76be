"""Shared fakes and drivers for the handler tests.

The fakes record every call in one ordered list (`calls`), so a test can assert what was read,
sent and logged, and in which order.
"""

import asyncio
import importlib
import sys
import weakref

import pytest

import morvane_master.business_layer.packages.handlers as handlers_module
import protocol_schema

try:
    import uvloop
except ImportError:  # the debug interpreter has no uvloop build
    uvloop = None


# ---- drivers: every way a master may run a handler's coroutine

def _py_task_factory(loop, coro, **kwargs):
    return asyncio.tasks._PyTask(coro, loop=loop, **kwargs)


DRIVERS = ["c_task", "py_task"] + (["uvloop"] if uvloop else [])


def run_with(driver, main):
    """Run the coroutine function `main` to completion on a fresh loop of the given kind."""
    if driver == "uvloop":
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
        if driver == "py_task":
            loop.set_task_factory(_py_task_factory)
    try:
        return loop.run_until_complete(loop.create_task(main()))
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        asyncio.set_event_loop(None)


@pytest.fixture(params=DRIVERS)
def run(request):
    """`run(main)` drives the coroutine function `main` under C Task, pure-Python Task and uvloop."""
    return lambda main: run_with(request.param, main)


def drive(coro):
    """Drive a coroutine by hand to its end (it must not suspend on anything that needs a loop)."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# ---- every message sent to a recording fake, checked against the protocol's schema
#
# A JSON-shaped message (what a JSON encoder would send as it is) must fit the schema, keys in the
# documented order. Anything else (a hostile object, a subclass, a tuple a test fed in) is only
# counted. The module forwards what it is given, so a test that feeds JSON-shaped values no
# well-formed IDE or master would (an int workbook id, versions of None) says so with the marker
# malformed_input: its refused messages are counted, and it must have at least one.

SCHEMA = {"fit": 0, "did_not_fit": 0, "refused_on_purpose": 0, "not_json_shaped": 0, "marked_tests": 0}
_checked = {"malformed_input": False, "problems": [], "refused": 0}  # the running test's


def check_sent(message):
    """Never raises: a problem fails the test when it ends, not the send."""
    if not protocol_schema.json_shaped(message):
        SCHEMA["not_json_shaped"] += 1
        return
    try:
        protocol_schema.check_sent(message)
    except protocol_schema.MessageError as e:
        if _checked["malformed_input"]:
            SCHEMA["refused_on_purpose"] += 1
            _checked["refused"] += 1
        else:
            SCHEMA["did_not_fit"] += 1
            _checked["problems"].append(str(e))
        return
    SCHEMA["fit"] += 1


def pytest_configure(config):
    config.addinivalue_line("markers", "malformed_input: the test feeds values that no well-formed IDE or "
                                       "master sends, so the module's messages may not fit the protocol's schema")


@pytest.fixture(autouse=True)
def sent_messages_fit_the_schema(request):
    marked = request.node.get_closest_marker("malformed_input") is not None
    _checked.update(malformed_input=marked, problems=[], refused=0)
    yield
    problems, refused = _checked["problems"], _checked["refused"]
    _checked.update(malformed_input=False, problems=[], refused=0)
    if problems:
        pytest.fail(f"{len(problems)} sent message(s) do not fit the protocol's schema (a test that feeds "
                    f"malformed values on purpose is marked malformed_input):\n" + "\n".join(problems[:3]),
                    pytrace=False)
    if marked:
        SCHEMA["marked_tests"] += 1
        if not refused:
            pytest.fail("marked malformed_input, but every message it sent fits the protocol's schema: "
                        "drop the marker", pytrace=False)


# ---- figure lines: a test module that measures something registers a function giving its
# "[kind] ..." lines (none when its tests did not run); they are printed at the end of the run,
# where tools/test.sh collects them, so that no test exists only to print a figure.

FIGURE_LINES = []


def figure_lines(lines):
    FIGURE_LINES.append(lines)
    return lines


def pytest_terminal_summary(terminalreporter):
    for lines in FIGURE_LINES:
        for line in lines():
            terminalreporter.write_line(line)
    s = SCHEMA
    if any(s.values()):
        checked = s["fit"] + s["did_not_fit"] + s["refused_on_purpose"]
        bad = f"{s['did_not_fit']} DID NOT FIT, " if s["did_not_fit"] else ""
        terminalreporter.write_line(
            f"[schema] {checked} sent messages checked against the protocol's schema: {bad}{s['fit']} fit, "
            f"{s['refused_on_purpose']} refused as meant (in the {s['marked_tests']} tests marked malformed_input); "
            f"{s['not_json_shaped']} not JSON-shaped, not checked")


def chain(exc):
    """An exception and up to three of its contexts, as (type name, text): what two sides compare."""
    out = []
    while exc is not None and len(out) < 4:
        out.append((type(exc).__name__, str(exc)))
        exc = exc.__context__
    return out


# ---- fakes

def entry(name, *, version="1", status="pending", extras=None):
    """A stored entry of a workbook's list, its keys in the order the add handler writes them."""
    return {"name": name, "version": version, "extras": [] if extras is None else extras, "status": status}


class Log:
    """Stands in for the module logger; records (level, text)."""

    def __init__(self, calls):
        self.calls = calls
        self.records = []

    def _record(self, level, text):
        self.records.append((level, text))
        self.calls.append(("log", level, text))

    def info(self, text):
        self._record("info", text)

    def warning(self, text):
        self._record("warning", text)

    def error(self, text):
        self._record("error", text)


class Gate:
    """An awaitable that stays pending until released (or failed) from outside."""

    def __init__(self):
        self.future = None

    def _fut(self):
        if self.future is None:
            self.future = asyncio.get_running_loop().create_future()
        return self.future

    def __await__(self):
        return self._fut().__await__()

    def release(self, value=None):
        self._fut().set_result(value)

    def fail(self, exc):
        self._fut().set_exception(exc)


async def _done(value=None):
    return value


async def _raise(exc):
    raise exc


class AddinConnection:
    def __init__(self, calls, fail=None):
        self.calls = calls
        self.fail = fail

    def send_json(self, message):
        check_sent(message)
        self.calls.append(("addin", message))
        return _raise(self.fail) if self.fail else _done()


class Manager:
    """A recording ConnectionManager with the five state maps."""

    def __init__(self, calls=None):
        self.calls = [] if calls is None else calls
        self.workbook_packages = {}
        self.workbook_python_paths = {}
        self.package_errors = {}
        self.workbook_installed_packages = {}
        self.workbook_resolved_deps = {}
        self.addins = {}
        self.fail_send = None      # exception raised by the awaitable of the next sends
        self.gate = None           # a Gate every send waits on

    def _result(self):
        if self.fail_send is not None:
            return _raise(self.fail_send)
        if self.gate is not None:
            return self.gate
        return _done()

    def send_to_ide(self, message):
        check_sent(message)
        self.calls.append(("send_to_ide", message))
        return self._result()

    def send_message(self, kind, target, message):
        check_sent(message)
        self.calls.append(("send_message", kind, target, message))
        return self._result()

    def get_connection(self, kind, workbook_id):
        self.calls.append(("get_connection", kind, workbook_id))
        return self.addins.get(workbook_id)

    def _push_packages_and_python_paths(self, workbook_id):
        self.calls.append(("push", workbook_id))

    def sends(self):
        return [c for c in self.calls if c[0] in ("send_to_ide", "send_message", "addin")]


class Truth:
    """A field value whose truth test is recorded."""

    def __init__(self, label, value, calls):
        self.label, self.value, self.calls = label, value, calls

    def __bool__(self):
        self.calls.append(("bool", self.label))
        return self.value


class ReadOrder(dict):
    """A state map that records its reads: ("get", name, key, default) and ("item", name, key)."""

    def __init__(self, name, calls, *args):
        super().__init__(*args)
        self.name, self.calls = name, calls

    def get(self, key, default=None):
        self.calls.append(("get", self.name, key, default))
        return super().get(key, default)

    def __getitem__(self, key):
        self.calls.append(("item", self.name, key))
        return super().__getitem__(key)


class StreamIter:
    """Produces `items` one by one, suspending before each; a Gate among them is awaited for the
    item, an exception among them is raised there."""

    def __init__(self, calls, items):
        self.calls = calls
        self.items = iter(items)

    async def __anext__(self):
        await asyncio.sleep(0)
        try:
            item = next(self.items)
        except StopIteration:
            self.calls.append(("end",))
            raise StopAsyncIteration from None
        if isinstance(item, Gate):
            item = await item
        self.calls.append(("read", item))
        if isinstance(item, BaseException):
            raise item
        return item

    async def aclose(self):
        self.calls.append(("aclose",))


class Stream:
    """An install stream over `items` (a StreamIter each time it is iterated)."""

    def __init__(self, calls, items):
        self.calls = calls
        self.items = items

    def __aiter__(self):
        it = StreamIter(self.calls, self.items)
        self.iterator = weakref.ref(it)
        return it


async def stream_of(items):
    """An install stream as an async generator: the items, nothing recorded."""
    for item in items:
        yield item


class _Unrecorded:
    def append(self, call):
        pass


class PackageManager:
    """A PackageManager that records its calls in `calls` (given one).

    A query answers with `answers[method]`, or the default below: a value, an exception to raise,
    an awaitable handed back as it is, or a callable that makes the answer from the call's
    arguments; with `gate` set, a value or an exception comes once the gate is released.
    install_package answers with `stream`: a list of items (a Stream, kept as `last_stream`), an
    exception that the call raises, or an async iterable handed back as it is."""

    DEFAULTS = {"get_available_versions": ["2.0", "1.0"], "get_package_extras": ["fast"],
                "get_package_info": {"name": "demo", "latest_version": "2.0", "summary": "A package."}}

    def __init__(self, calls=None, **answers):
        self.calls = _Unrecorded() if calls is None else calls
        self.answers = answers
        self.stream = [("stdout", "Collecting demo"), ("path", "/site/wb"), ("success", "done")]
        self.gate = None

    def _answer(self, method, *args):
        self.calls.append((method, *args))
        answer = self.answers.get(method, self.DEFAULTS[method])
        if callable(answer) and not isinstance(answer, type):
            answer = answer(*args)
        if hasattr(answer, "__await__"):
            return answer
        return self._answering(answer)

    async def _answering(self, answer):
        if self.gate is not None:
            await self.gate
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def get_available_versions(self, package_name):
        return self._answer("get_available_versions", package_name)

    def get_package_extras(self, package_name, version):
        return self._answer("get_package_extras", package_name, version)

    def get_package_info(self, package_name):
        return self._answer("get_package_info", package_name)

    def install_package(self, package_spec):
        self.calls.append(("install_package", package_spec))
        if isinstance(self.stream, BaseException):
            raise self.stream
        if type(self.stream) is list:
            self.last_stream = Stream(self.calls, self.stream)
            return self.last_stream
        return self.stream


@pytest.fixture
def h():
    """The module, with its bindings put back after the test."""
    saved = {name: getattr(handlers_module, name) for name in vars(handlers_module)}
    yield handlers_module
    for name in list(vars(handlers_module)):
        if name not in saved:
            delattr(handlers_module, name)
    for name, value in saved.items():
        setattr(handlers_module, name, value)


@pytest.fixture
def calls():
    return []


@pytest.fixture
def manager(h, calls):
    m = Manager(calls)
    h.init_handlers(m, None, None)
    return m


@pytest.fixture
def log(h, calls):
    recorder = Log(calls)
    h.logger = recorder
    return recorder


def stub_callables():
    """name -> [(parameter, annotation)] of each callable the stub (handlers.pyi) declares, in its
    order: the namespace's, as a master type-checks against it."""
    import ast
    from pathlib import Path
    stub = Path(handlers_module.__file__).with_name("handlers.pyi")
    return {node.name: [(a.arg, ast.unparse(a.annotation)) for a in node.args.args]
            for node in ast.parse(stub.read_text()).body
            if isinstance(node, ast.FunctionDef) and node.name != "get_logger"}


def reimport():
    """Import the module again after dropping it from sys.modules."""
    sys.modules.pop("morvane_master.business_layer.packages.handlers", None)
    return importlib.import_module("morvane_master.business_layer.packages.handlers")


# ---- background tasks



class Tasks:
    """Stands in for the module's `asyncio` binding; its create_task keeps weak references to the
    tasks it starts (asyncio.all_tasks misses pure-Python tasks)."""

    def __init__(self, calls):
        self.calls = calls
        self.refs = []
        self.record_args = True  # off where nothing else may hold the coroutine

    def create_task(self, *args, **kwargs):
        self.calls.append(("create_task", args if self.record_args else len(args), kwargs))
        task = asyncio.create_task(*args, **kwargs)
        self.refs.append(weakref.ref(task))
        return task

    def live(self):
        return [t for t in (r() for r in self.refs) if t is not None and not t.done()]

    async def settle(self):
        """Wait until every task started through here is done."""
        pending = self.live()
        if pending:
            _, pending = await asyncio.wait(pending, timeout=5)
        assert not pending


@pytest.fixture
def tasks(h, calls):
    """Binds the module's `asyncio` to a Tasks recorder."""
    t = Tasks(calls)
    h.asyncio = t
    return t
