"""The C-API layer's coroutine against the interpreter's own, trace for trace.

Each case drives a coroutine of the layer whose body a script gives (tests/layer.py: await this,
raise that, finish) and an `async def` playing the same script through one sequence of
send/throw/close calls, over one kind of awaited object, and compares everything observable:
results, exceptions (type, text, context), the coroutine attributes, what the awaited object saw and
the warnings raised. No handler is in the way; the handlers' own coroutines are the same type, and
their tests keep testing handlers.
"""

import asyncio
import collections.abc
import gc
import inspect
import re
import sys
import types
import warnings
import weakref

import pytest

from conftest import Gate, drive
from layer import ext, scripted


# ---- awaited objects of every kind; each records what happens to it in `ev`

class GenAwait:
    """__await__ is a generator: has send, throw and close."""

    def __init__(self, ev, swallow=False, close_raises=False):
        self.ev, self.swallow, self.close_raises = ev, swallow, close_raises

    def __await__(self):
        try:
            for i in range(2):
                try:
                    got = yield f"y{i}"
                    self.ev.append(("got", got))
                except ValueError as e:
                    self.ev.append(("caught", str(e)))
                    if not self.swallow:
                        raise
                    yield "again"
        except GeneratorExit:
            self.ev.append("exit")
            if self.close_raises:
                self.close_raises = False
                raise KeyError("close failed")
            raise
        finally:
            self.ev.append("finally")
        return "result"


class PlainIter:
    """An iterator with only __next__: no send, throw or close."""

    def __init__(self, ev):
        self.ev, self.n = ev, 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        self.ev.append(("next", self.n))
        if self.n > 2:
            raise StopIteration("plain-result")
        return f"p{self.n}"


class ThrowStops(PlainIter):
    """throw() ends the await with a value."""

    def throw(self, *args):
        self.ev.append(("throw", len(args)))
        raise StopIteration("from-throw")

    def close(self):
        self.ev.append("close")


class Immediate:
    def __init__(self, ev):
        self.ev = ev

    def __await__(self):
        self.ev.append("await")
        return iter(())


class BadAwait:
    def __init__(self, ev):
        pass

    def __await__(self):
        return 5


@types.coroutine
def _yield_once(ev):
    got = yield "native-yield"
    ev.append(("native-got", got))
    return "native-result"


def native(ev):
    async def inner():
        return await _yield_once(ev)
    return inner()


async def _raise_value(exc):
    raise exc


class Watched:
    """A future in `ev`: equal to another by what each future shows when the traces are compared."""

    def __init__(self, future):
        self.future = future

    def shown(self):
        f = self.future
        return f._state, f._log_traceback, f._asyncio_future_blocking

    def __eq__(self, other):
        return self.shown() == other.shown()

    __hash__ = None


class Futures:
    """asyncio's own futures (an await of a done one ends at its first step; a pending one yields
    itself, as to a task), on one loop that never runs, closed with the module."""

    loop = None

    @classmethod
    def make(cls, ev, settle, kind=asyncio.Future):
        if cls.loop is None:
            cls.loop = asyncio.new_event_loop()
        future = kind(loop=cls.loop)
        settle(future)
        ev.append(Watched(future))
        return future


def teardown_module():
    if Futures.loop is not None:
        Futures.loop.close()


class SubFuture(asyncio.Future):
    pass


def uninitialised_future(ev):
    return asyncio.Future.__new__(asyncio.Future)


async def _agen(items):
    for item in items:
        yield item


AWAITABLES = {
    "generator": GenAwait,
    "swallowing": lambda ev: GenAwait(ev, swallow=True),
    "close-raises": lambda ev: GenAwait(ev, close_raises=True),
    "plain-iterator": PlainIter,
    "throw-stops": ThrowStops,
    "immediate": Immediate,
    "native": native,
    "bad-await": BadAwait,
    "not-awaitable": lambda ev: 42,
    "done-future": lambda ev: Futures.make(ev, lambda f: f.set_result("future-result")),
    "failed-future": lambda ev: Futures.make(ev, lambda f: f.set_exception(KeyError("future-failed"))),
    "cancelled-future": lambda ev: Futures.make(ev, lambda f: f.cancel("called off")),
    "pending-future": lambda ev: Futures.make(ev, lambda f: None),
    "done-future-subclass": lambda ev: Futures.make(ev, lambda f: f.set_result("sub-result"), SubFuture),
    "uninitialised-future": uninitialised_future,
}

class Fresh:
    """An exception made anew at each play: one instance thrown again would grow its traceback."""

    def __init__(self, cls, *args):
        self.cls, self.args = cls, args

    def make(self):
        return self.cls(*self.args)


SCRIPTS = {
    "to-end": ["send", "send", "send"],
    "values": ["send", ("send", "v1"), ("send", "v2")],
    "reuse": ["send", "send", "send", "send", ("throw", Fresh(ValueError, "late")), "close"],
    "throw": ["send", ("throw", Fresh(ValueError, "boom")), "send", "send"],
    "throw-class": ["send", ("throw", KeyError), "send"],
    "throw-3": ["send", ("throw", ValueError, "three", None), "send"],
    "throw-3-instance-value": ["send", ("throw", Fresh(ValueError, "i"), "v")],
    "throw-bad-tb": ["send", ("throw", ValueError, "x", 1)],
    "throw-not-exception": ["send", ("throw", 42), "send"],
    "throw-stop": ["send", ("throw", Fresh(StopIteration, "stopped")), "send"],
    "throw-exit": ["send", ("throw", Fresh(GeneratorExit)), "send"],
    "close": ["send", "close", "close", "send"],
    "first-send-value": [("send", 1), "send", "send", "send"],
    "throw-first": [("throw", Fresh(KeyError, "k")), "send", "close"],
    "throw-stop-first": [("throw", Fresh(StopIteration, "s")), "send"],
    "close-first": ["close", "send"],
    "throw-args": ["send", ("throw",), ("throw", 1, 2, 3, 4), "send"],
}


def describe_exc(e):
    ctx = e.__context__
    return (type(e).__name__, str(e), type(ctx).__name__ if ctx else None,
            type(e.__cause__).__name__ if e.__cause__ else None)


def outcome(coro, op, args=()):
    """What one send, throw or close of `coro` gave."""
    try:
        if op == "send":
            return ("yield", seen(coro.send(args[0] if args else None)))
        if op == "throw":
            return ("yield", seen(coro.throw(*args)))
        return ("closed", coro.close())
    except StopIteration as e:
        return ("stop", e.value)
    except BaseException as e:  # noqa: B036 - every outcome is compared
        return ("raise",) + describe_exc(e)


def seen(value):
    return Watched(value) if isinstance(value, asyncio.Future) else value


def play(coro, script):
    trace = []
    for step in script:
        op, *args = (step,) if isinstance(step, str) else step
        args = [a.make() if isinstance(a, Fresh) else a for a in args]
        out = outcome(coro, op, args)
        trace.append((op, out, coro.cr_running, getattr(coro, "cr_suspended", None),
                      coro.cr_await is None, coro.cr_frame is None))
    try:
        coro.close()
    except Exception as e:
        trace.append(("final close",) + describe_exc(e))
    return trace


def ours(awaitable):
    return ext.coroutine([("await", awaitable)])


def reference(awaitable):
    return scripted([("await", awaitable)])


def run_case(make_coro, kind, script):
    ev = []
    unraisable = []
    awaitable = AWAITABLES[kind](ev)
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append((type(u.exc_value).__name__, str(u.exc_value)))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            trace = play(make_coro(awaitable), script)
            if asyncio.iscoroutine(awaitable):
                awaitable.close()  # an inner coroutine that the script never reached
            del awaitable
            gc.collect()
    finally:
        sys.unraisablehook = saved_hook
    return trace, ev, [(w.category.__name__, str(w.message)) for w in caught], unraisable


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("kind", AWAITABLES)
def test_protocol_matches_async_def(kind, script):
    if script == "throw-stop-first" and hasattr(sys, "gettotalrefcount"):
        pytest.skip("the debug interpreter's own coroutines fail an assertion here")
    assert run_case(ours, kind, SCRIPTS[script]) == run_case(reference, kind, SCRIPTS[script])


def body_outcome(make, script):
    """What driving a coroutine of `script` to its end gives: the results, or the exception (type,
    text, context and cause) with the results up to it."""
    results = []

    def shown():
        return [describe_exc(r) if isinstance(r, BaseException) else r for r in results]
    try:
        drive(make(script, results))
    except BaseException as e:  # noqa: B036 - every outcome is compared
        return shown(), describe_exc(e), e.__context__ is e.__cause__
    return shown(), None


async def _value(v):
    return v


def _fail_with(exc):
    async def fail(e):
        raise exc
    return fail


def _stop_iteration():
    raise StopIteration("escaped")


def _raise_later(exc):
    def raising(e):
        raise exc
    return raising


BODIES = {  # each made anew for each play: a coroutine is awaited once
    "finishes": lambda: [("await", Immediate([])), ("call", lambda: "called"), ("return",),
                         ("call", lambda: "not reached")],
    "raises": lambda: [("call", lambda: 1), ("raise", KeyError("k")), ("call", lambda: 2)],
    "stop iteration leaves": lambda: [("call", _stop_iteration)],
    "except, then await": lambda: [("except", _raise_value(ValueError("v")), _value)],
    "except, then raise": lambda: [("except", _raise_value(ValueError("v")), _fail_with(KeyError("handling")))],
    "except lets BaseException by": lambda: [("except", _raise_value(KeyboardInterrupt()), None), ("call", lambda: 2)],
    "raised while handling": lambda: [("except", _raise_value(ValueError("v")), _raise_later(LookupError("after")))],
    "async for": lambda: [("async for", _agen([1, 2, 3])), ("call", lambda: "after")],
}


@pytest.mark.parametrize("body", BODIES)
def test_scripted_bodies_match_async_def(body):
    # A StopIteration leaving a body becomes RuntimeError with it as cause and context (PEP 479);
    # `except Exception` catches what it should, and the handled exception is the context of what
    # is raised while it is handled.
    got = body_outcome(ext.coroutine, BODIES[body]())
    assert got == body_outcome(scripted, BODIES[body]())
    if body == "stop iteration leaves":
        assert got[1][:2] == ("RuntimeError", "coroutine raised StopIteration") and got[2]


def test_running_coroutine_refuses_reentry():
    box = {}
    coro = box["coro"] = ext.coroutine([("call", lambda: box["coro"].send(None))])
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        drive(coro)


def test_attributes_and_names():
    coro = ext.coroutine([("await", Immediate([]))])
    assert coro.__name__ == coro.__qualname__ == "scripted"
    assert coro.cr_code.co_name == "scripted"
    assert coro.cr_code.co_filename == "src/py/testing/layer_testing.cpp"
    assert coro.cr_running is False and coro.cr_await is None
    assert coro.cr_frame is not None and coro.cr_frame.f_code is coro.cr_code
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro) and not inspect.iscoroutine(coro)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    aw = coro.__await__()
    assert iter(aw) is aw and hasattr(aw, "__next__")
    with pytest.raises(TypeError):
        iter(coro)
    ref = weakref.ref(coro)
    assert ref() is coro
    coro.close()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert "scripted" in repr(coro)


def iterator_protocol(make_coro):
    """What Python code can tell of a coroutine as an iterator: before it is awaited, while an
    `async def` awaits it, and through an explicit __await__() in a generator."""
    facts = []
    ev = []
    coro = make_coro(GenAwait(ev))
    facts += [hasattr(coro, "__next__"), hasattr(coro, "__iter__"), isinstance(coro, collections.abc.Iterator),
              str(inspect.signature(coro.__await__))]
    with pytest.raises(TypeError) as info:
        next(coro)
    facts.append(re.sub(r"^'[^']*'", "'T'", str(info.value)))

    async def outer():
        return await coro
    awaiting = outer()
    facts += [awaiting.send(None), awaiting.cr_await is coro, coro.cr_await is not None]
    facts += [awaiting.send("a"), play_to_end(awaiting, "b")]
    # once the await is over: no iterator again, and an await of it again is refused
    facts.append(refused(next, coro))
    facts.append(refused(outer().send, None))
    facts.append(refused(next, coro))
    # an await that a throw ends
    thrown = make_coro(GenAwait(ev))

    async def outer_thrown():
        return await thrown
    awaiting = outer_thrown()
    facts += [awaiting.send(None), refused(awaiting.throw, KeyError("k")), refused(next, thrown)]

    legacy_coro = make_coro(GenAwait(ev))

    def legacy():
        aw = legacy_coro.__await__()
        facts.append(iter(aw) is aw)
        return (yield from aw)
    gen = legacy()
    facts += [next(gen), gen.send("c"), play_to_end(gen, "d")]
    return facts, ev


def refused(f, *args):
    """The exception type and text of `f(*args)`, a type's name in the text as T."""
    try:
        f(*args)
    except Exception as e:  # noqa: BLE001 - the exception is what is looked at
        return type(e).__name__, re.sub(r"^'[^']*'", "'T'", str(e))
    return "not refused"


def play_to_end(gen, value):
    try:
        gen.send(value)
    except StopIteration as e:
        return ("stop", e.value)
    return "no stop"


def test_iterator_protocol_matches_async_def():
    assert iterator_protocol(ours) == iterator_protocol(reference)


def test_never_awaited_warning_names_the_coroutine():
    coro = ext.coroutine([])
    with pytest.warns(RuntimeWarning, match="^coroutine 'scripted' was never awaited$"):
        del coro
        gc.collect()


def test_finalizer_closes_a_suspended_coroutine():
    ev = []
    coro = ext.coroutine([("await call", lambda: GenAwait(ev))])
    assert coro.send(None) == "y0"
    del coro
    gc.collect()
    assert ev == ["exit", "finally"]


def test_abandoned_suspended_task_cycle_is_collected():
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    gate = Gate()
    refs = {}

    async def start():
        task = asyncio.ensure_future(ext.coroutine([("await", gate)]))
        await asyncio.sleep(0)
        refs["coro"] = weakref.ref(task.get_coro())
        refs["future"] = weakref.ref(gate.future)
    try:
        loop.run_until_complete(start())
        gate = None
        gc.collect()
        assert refs["coro"]() is None and refs["future"]() is None
        assert reports == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


# ---- under every driver a master may use

def test_awaited_by_tasks_and_by_python_code(run):
    gate = Gate()
    results = []

    async def main():
        task = asyncio.ensure_future(ext.coroutine([("await", gate)], results))
        await asyncio.sleep(0)
        seen = task.get_coro().cr_await is not None
        gate.release("released")
        assert await task is None

        async def python_caller():
            return await ext.coroutine([("await", _value("by python"))], results)
        assert await python_caller() is None
        assert await ext.coroutine([("await", _value("awaited"))], results) is None
        return seen

    assert run(main) is True
    assert results == ["released", "by python", "awaited"]


def test_cancellation_at_the_await(run):
    gate = Gate()

    async def main():
        coro = ext.coroutine([("await", gate)])
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert coro.cr_frame is None and gate.future.cancelled()

    run(main)


def test_exception_from_the_awaited_object_reaches_the_caller(run):
    gone = ConnectionError("gone")

    async def main():
        with pytest.raises(ConnectionError) as info:
            await asyncio.ensure_future(ext.coroutine([("await", _raise_value(gone))]))
        assert info.value is gone

    run(main)


def test_handled_exception_of_the_driver_is_seen_inside():
    # A coroutine started inside an except block sees that exception as the handled one.
    results = []
    try:
        raise KeyError("outer")
    except KeyError as outer:
        drive(ext.coroutine([("call", sys.exception)], results))
        assert results == [outer]


# ---- delegates that re-enter the coroutine awaiting them
#
# Each is made afresh for its await and held by the awaiting coroutine alone, so that letting go of
# it runs its __del__ inside the coroutine's step, as it would in a master. What the re-entrant call
# got is recorded; the module's coroutine and an `async def` must agree on everything.

def reenter(ev, where, owner, how):
    ev.append((where, how, outcome(owner, how, (KeyError("re-entered"),) if how == "throw" else ())))


class Reentrant(PlainIter):
    """Yields twice, then returns; `send` as a method too. `owner` is the coroutine awaiting it."""

    def __init__(self, ev, how):
        super().__init__(ev)
        self.how, self.owner = how, None

    def send(self, value):
        return self.__next__()


class DelReenters(Reentrant):
    def __del__(self):
        if self.owner is not None:
            reenter(self.ev, "__del__", self.owner, self.how)


class CloseFails(DelReenters):
    def close(self):
        raise KeyError("close failed")


class ThrowRaises(DelReenters):
    def throw(self, *args):
        raise args[0] if len(args) == 1 else args[1]


class CloseLookupReenters(Reentrant):
    @property
    def close(self):
        reenter(self.ev, "close lookup", self.owner, self.how)
        return lambda: None


REENTRANT = {
    "__del__": DelReenters,
    "failing close + __del__": CloseFails,
    "raising throw + __del__": ThrowRaises,
    "close lookup": CloseLookupReenters,
}

REENTRANT_SCRIPTS = {
    "to-end": ["send", "send", "send", "send"],
    "throw": ["send", ("throw", Fresh(ValueError, "boom")), "send"],
    "close": ["send", "close", "send"],
    "throw-exit": ["send", ("throw", Fresh(GeneratorExit)), "send"],
}


def run_reentrant(make_coro, kind, how, script):
    ev = []
    owner = []

    def make():
        delegate = REENTRANT[kind](ev, how)
        delegate.owner = owner[0]
        return delegate
    coro = make_coro([("await call", make)])
    owner.append(coro)
    trace = play(coro, script)
    owner.clear()
    del coro
    gc.collect()
    return trace, ev


@pytest.mark.parametrize("script", REENTRANT_SCRIPTS)
@pytest.mark.parametrize("how", ["send", "throw", "close"])
@pytest.mark.parametrize("kind", REENTRANT)
def test_reentrant_delegate_matches_async_def(kind, how, script):
    got = run_reentrant(ext.coroutine, kind, how, REENTRANT_SCRIPTS[script])
    assert got == run_reentrant(scripted, kind, how, REENTRANT_SCRIPTS[script])
    assert got[1], "the delegate never re-entered"


def test_a_warning_hook_that_resumes_the_coroutine_matches_async_def():
    # The deprecated three-argument throw warns before anything else; the hook resumes the coroutine.
    def run(make_coro):
        ev = []
        coro = make_coro()
        coro.send(None)

        def hook(*args, **kwargs):
            reenter(ev, "warning", coro, "send")
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = hook
            trace = play(coro, [("throw", ValueError, "three", None), "send"])
        return trace, ev

    assert run(lambda: ours(GenAwait([]))) == run(lambda: reference(GenAwait([])))


class ThrowLookupReenters(Reentrant):
    @property
    def throw(self):
        reenter(self.ev, "throw lookup", self.owner, self.how)
        return lambda *args: self.ev.append("throw called") or "thrown"


@pytest.mark.parametrize("how", ["send", "throw", "close"])
def test_reentry_while_the_throw_method_is_looked_up_is_refused(how):
    # The interpreter's own coroutines let a send through here and then throw into whatever the
    # frame holds by then (after a close, a finished one); this coroutine is running from the moment
    # it looks for the delegate's throw, so the re-entrant call is refused and the throw goes on.
    ev = []
    delegate = ThrowLookupReenters(ev, how)
    coro = delegate.owner = ext.coroutine([("await", delegate)])
    assert coro.send(None) == "p1"
    assert coro.throw(ValueError("x")) == "thrown"
    assert ev == [("next", 1),
                  ("throw lookup", how, ("raise", "ValueError", "coroutine already executing", None, None)),
                  "throw called"]
    assert coro.cr_running is False and coro.cr_await is delegate
    coro.close()


def test_abandoned_coroutine_in_a_cycle_with_a_delegate_that_resumes_it_is_collected():
    # No explicit call at all: the collector finds the suspended coroutine and the object it awaits,
    # whose __del__ resumes the coroutine.
    ev = []
    coro = ext.coroutine([("await call", lambda: DelReenters(ev, "send"))])
    coro.send(None)
    coro.cr_await.owner = coro
    ref = weakref.ref(coro)
    del coro
    gc.collect()
    assert ref() is None
    assert ev[-1] == ("__del__", "send", ("raise", "ValueError", "coroutine already executing", None, None))


# ---- awaited twice, and awaited deeply

def test_second_awaiter_is_refused_as_for_a_native_coroutine(run):
    def outcomes(make_shared):
        async def main():
            gate = Gate()
            shared = make_shared(gate)

            async def awaiter():
                return await shared
            first, second = asyncio.ensure_future(awaiter()), asyncio.ensure_future(awaiter())
            await asyncio.sleep(0)
            gate.release()
            return [await asyncio.gather(t, return_exceptions=True) for t in (first, second)]
        return [[describe_exc(r) if isinstance(r, BaseException) else r for r in rs] for rs in run(main)]

    got = outcomes(lambda gate: ext.coroutine([("await", gate)]))
    assert got == outcomes(lambda gate: scripted([("await", gate)])) == [
        [None], [("RuntimeError", "coroutine is being awaited already", None, None)]]


def chain(depth, bottom):
    """`depth` coroutines of the layer, each awaiting the next (no Python frame between)."""
    coros = [ext.coroutine([("await", bottom)])]
    for _ in range(depth - 1):
        coros.append(ext.coroutine([("await", coros[-1])]))
    return coros[::-1]


@types.coroutine
def _suspend_once():
    yield "bottom"


def on_thread(stack_size, fn):
    """fn() on a new thread with the given stack size; its result, or the exception it raised."""
    import threading
    result = []

    def target():
        try:
            result.append(fn())
        except BaseException as e:  # noqa: B036 - handed to the caller
            result.append(e)
    old = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    return result[0]


def test_a_deep_chain_resumed_on_a_small_stack_raises_recursion_error():
    # the recursion guard of a nested resume: a deep chain raises RecursionError, as deep calls do
    chain_ = chain(10_000, _suspend_once())
    # built where the stack is large enough (the sanitizers' frames are large), resumed where it is not
    assert on_thread(256 * 1024 * 1024, lambda: chain_[0].send(None)) == "bottom"
    assert type(on_thread(512 * 1024, lambda: chain_[0].send(None))) is RecursionError
    assert chain_[0].cr_frame is None  # ended by the RecursionError that came up the chain
    for coro in reversed(chain_):  # the rest, from the deepest up, so that no close recurses
        coro.close()
    assert all(c.cr_frame is None for c in chain_)


def test_a_chain_two_thousand_deep_completes():
    chain_ = chain(2_000, _suspend_once())
    assert chain_[0].send(None) == "bottom"
    with pytest.raises(StopIteration):
        chain_[0].send(None)
    assert all(c.cr_frame is None for c in chain_)


def test_never_awaited_coroutines_alive_at_exit_warn_as_async_def_does():
    import subprocess
    import textwrap
    script = textwrap.dedent("""
        import sys
        import _py_layer_testing as ext
        async def scripted(script, results=None):
            pass
        make = ext.coroutine if sys.argv[1] == "module" else scripted
        kept = [make([]) for _ in range(3)]   # finalized while the interpreter shuts down
    """)

    def stderr(kind):
        done = subprocess.run([sys.executable, "-c", script, kind], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0
        return done.stderr
    ours = stderr("module")
    assert "Error" not in ours and "Exception ignored" not in ours
    assert ours == stderr("async-def")
