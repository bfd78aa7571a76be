"""./run bench --wire [--requests N] [--runs N] [--quick] [--no-callgrind] [--no-areas] [--readme]

What the module buys a master at the wire. The example master (examples/master.py --serve) runs
with the module as its handlers, and again with the plain-Python reference in their place; one
IDE client sends it requests over its websocket, a fixed mix in turn (add, status, update,
listing, reorder, paths, versions, remove), each when the answer to the one before has arrived,
and checks every answer against its own model of the workbook. Both implementations must send
the IDE the very same bytes.

  instructions per request  the master under callgrind, counting the requests only (exact)
  requests per second       the master on its own, runs alternating between the two (noisy),
                            with its minor page faults per request beside it
  where the time goes       callgrind again, with the interpreter's perf trampolines on so that
                            every Python function has a symbol; each instruction goes to the area
                            (handlers, asyncio, websockets, JSON, ...) of the innermost function
                            of a known area on its stack

Only what the example keeps stable is relied on: master.py with --serve, --port, --workbook and --workdir,
the address line it prints (http://127.0.0.1:PORT/?token=...), the /ide endpoint, and that it
imports the handlers module by its name, so that the reference runs in its place when it is put
into sys.modules under that name first.
"""

import argparse
import asyncio
import atexit
import json
import os
import re
import runpy
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
from harness import MOD, REF  # noqa: E402

THIS = Path(__file__).resolve()
EXAMPLES = harness.ROOT / "examples"
MASTER = EXAMPLES / "master.py"
WORKBOOK = "wire-bench"
ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_\-]+)")
COUNTING, COUNTED = b"c", b"d"  # what the master writes to the pipe of its counting's toggles
MIX = ("add", "status", "update", "listing", "reorder", "paths", "versions", "remove")
BASE = [f"base-{i}" for i in range(10)]  # the list every run starts its requests from
PATHS = (["/opt/wire/lib", "/home/wire/tools"], ["/opt/wire/lib", "/srv/wire/extra", "/home/wire/tools"])
QUERIED = "demo-palette"  # a project of the example's wheelhouse
# The masters' heap, pinned: with glibc's defaults, a master whose layout frees enough at the heap's top
# has it trimmed and faulted back in, about 3 page faults per request, and serves 5-15% fewer requests
# per second. A fixed mmap threshold (it no longer adapts) and a trim threshold no run reaches keep the
# heap's pages once touched.
HEAP = {"MALLOC_TRIM_THRESHOLD_": str(256 << 20), "MALLOC_MMAP_THRESHOLD_": str(16 << 20),
        "MALLOC_TOP_PAD_": str(16 << 20)}


# ---- the master, in a process of its own

def master_child(impl):
    """Runs the example master as its own script would run, with the handlers of `impl`."""
    sys.path.insert(0, str(EXAMPLES))
    if impl == REF:
        reference = harness.load_reference(harness.PACKAGE + ".handlers")
        setattr(sys.modules[harness.PACKAGE], "handlers", reference)
    if os.environ.get("WIRE_COUNTING"):
        # toggled by signals, answered on a pipe of its own: a line printed from a signal handler
        # could land inside a line of the transcript
        fakes, answer = harness.load_fakes(), int(os.environ["WIRE_COUNTING"])

        def start(*_):
            os.write(answer, COUNTING)
            fakes.counting(True)

        def stop(*_):
            fakes.counting(False, impl)
            os.write(answer, COUNTED)
        signal.signal(signal.SIGUSR1, start)
        signal.signal(signal.SIGUSR2, stop)
        no_keepalive()
    # The master's own modules (its harness among them) must not resolve to the bench's namesakes.
    bench_dir = str(Path(__file__).resolve().parent)
    sys.path[:] = [p for p in sys.path if p != bench_dir]
    for name in [n for n, m in sys.modules.items() if str(getattr(m, "__file__", "") or "").startswith(bench_dir)]:
        del sys.modules[name]
    # a workdir of its own: a workdir is one master's, and the runs of both sides go in parallel
    harness.BUILD.mkdir(parents=True, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="wire-master-", dir=harness.BUILD)
    atexit.register(shutil.rmtree, workdir, True)
    sys.argv = [str(MASTER), "--serve", "--port", "0", "--workbook", WORKBOOK, "--workdir", workdir]
    runpy.run_path(str(MASTER), run_name="__main__")


def no_keepalive():
    """The example's websockets without keepalive pings. Under callgrind the master runs some fifty
    times slower; its add-in, a websocket client in the same process, then got a pong later than its
    ping timeout now and then, and the workbook closed in the middle of the run."""
    import functools
    import websockets.asyncio.client as client
    import websockets.asyncio.server as server

    def quiet(make):
        @functools.wraps(make)
        def made(*args, **kwargs):
            kwargs.setdefault("ping_interval", None)
            return make(*args, **kwargs)
        return made
    client.connect, server.serve = quiet(client.connect), quiet(server.serve)


class Master:
    """A master process: started, its address read from what it prints, stopped with SIGINT."""

    def __init__(self, impl, callgrind=None, perf=False):
        self.impl = impl
        cmd = [sys.executable, *(["-X", "perf"] if perf else []), str(THIS), "--master-child", impl]
        env = {**os.environ, **HEAP, "PYTHONHASHSEED": "0"}
        if callgrind:
            cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                   f"--callgrind-out-file={callgrind}/cg.%p", *(["--separate-callers=40"] if perf else []), *cmd]
        answers, answer = os.pipe()
        if callgrind:
            env["WIRE_COUNTING"] = str(answer)
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1, pass_fds=(answer,))
        os.close(answer)
        self.tail = deque(maxlen=40)
        self.address = None
        self.seen = {COUNTING: threading.Event(), COUNTED: threading.Event()}
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._answers, args=(answers,), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:  # the transcript: read on, so that the pipe never fills
            self.tail.append(line.rstrip())
            if self.address is None and (m := ADDRESS.search(line)):
                self.address = (int(m.group(1)), m.group(2))
                self.ready.set()
        self.ready.set()

    def _answers(self, fd):
        with os.fdopen(fd, "rb", buffering=0) as answers:
            while byte := answers.read(1):
                self.seen[byte].set()

    def wait(self, what, timeout):
        event = self.ready if what == "address" else self.seen[what]
        if not event.wait(timeout) or (what == "address" and self.address is None):
            self.fail(f"the master did not answer {what!r}")

    def notify(self, signum, then):
        self.proc.send_signal(signum)
        self.wait(then, 600)

    def stop(self, timeout):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def fail(self, why):
        self.stop(30)
        self.stderr.seek(0)
        err = self.stderr.read().decode(errors="replace")[-3000:]
        sys.exit(f"wire: {why} ({self.impl})\n--- its last lines:\n" + "\n".join(self.tail) + f"\n--- stderr:\n{err}")


# ---- the IDE client

class Workbook:
    """The client's model of the workbook's list and paths: what every answer must show."""

    def __init__(self):
        self.entries, self.paths = [], []

    def named(self, name):
        return next((e for e in self.entries if e["name"] == name), None)


def request(kind, i, wb: Workbook):
    """The message of one request, the answer the IDE must get, and the model changed to match."""
    name = f"wire-{i % 7}"
    short = ("type", "workbook_id", "packages")
    if kind == "add":
        wb.entries.append({"name": name, "version": "1.0.0", "extras": ["fast"], "status": "pending"})
        message = {"type": "add_workbook_package", "workbook_id": WORKBOOK, "package_name": name,
                   "version": "1.0.0", "extras": ["fast"]}
        return message, update(short, wb)
    if kind == "status":
        wb.named(name)["status"] = "installed"
        message = {"type": "update_package_status", "workbook_id": WORKBOOK, "package_name": name,
                   "status": "installed"}
        return message, update(("type", "workbook_id", "packages", "python_paths", "package_errors"), wb)
    if kind == "update":
        wb.named(name).update(version="1.1.0", extras=[], status="pending_update")
        message = {"type": "update_workbook_package", "workbook_id": WORKBOOK, "package_name": name,
                   "version": "1.1.0", "extras": []}
        return message, update(short, wb)
    if kind == "listing":
        return ({"type": "get_workbook_packages", "workbook_id": WORKBOOK},
                update(("type", "workbook_id", "packages", "package_errors", "python_paths"), wb))
    if kind == "reorder":
        wb.entries.reverse()
        names = [e["name"] for e in wb.entries]
        return {"type": "reorder_workbook_packages", "workbook_id": WORKBOOK, "package_names": names}, \
            update(short, wb)
    if kind == "paths":
        wb.paths = list(PATHS[i % 2])
        message = {"type": "update_python_paths", "workbook_id": WORKBOOK, "python_paths": wb.paths}
        return message, update(("type", "workbook_id", "packages", "python_paths", "package_errors"), wb)
    if kind == "versions":
        request_id = f"wire-{i}"
        message = {"type": "get_package_versions_request", "package_name": QUERIED, "request_id": request_id}
        return message, versions_answer(request_id)
    if kind == "remove":
        wb.entries = [e for e in wb.entries if e["name"] != name]
        return {"type": "remove_workbook_package", "workbook_id": WORKBOOK, "package_name": name}, \
            update(short, wb)
    raise ValueError(kind)


def update(keys, wb: Workbook):
    """A check of a workbook_packages_update with these keys, in this order, showing the model."""
    packages = json.loads(json.dumps(wb.entries))
    paths = list(wb.paths)

    def check(m):
        if m.get("type") != "workbook_packages_update" or list(m) != list(keys):
            return False
        values = {"workbook_id": WORKBOOK, "packages": packages, "python_paths": paths, "package_errors": {}}
        return all(m[k] == values[k] for k in keys if k != "type")
    return check


def versions_answer(request_id):
    def check(m):
        return (m.get("type") == "get_package_versions_response" and m.get("request_id") == request_id
                and m.get("package_name") == QUERIED and isinstance(m.get("versions"), list))
    return check


class Session:
    """One IDE client on the master's /ide endpoint."""

    def __init__(self, ws):
        self.ws = ws

    async def ask(self, message, check, received=None, strict=True):
        """Sends one request and waits for its answer; with `strict`, nothing else may come first."""
        await self.ws.send(json.dumps(message))
        while True:
            text = await asyncio.wait_for(self.ws.recv(), 600)
            if received is not None:
                received.append(text)
            answer = json.loads(text)
            if check(answer):
                return answer
            if strict:
                raise AssertionError(f"to {message['type']} the IDE got {text[:300]}")

    async def start_from_base(self, wb: Workbook):
        """Whatever an earlier run left stored for the workbook, the list becomes BASE and the paths
        the second set; anything that came before (a greeting) is passed over."""
        listed = await self.ask({"type": "get_workbook_packages", "workbook_id": WORKBOOK},
                                lambda m: m.get("type") == "workbook_packages_update", strict=False)
        for name in dict.fromkeys(e.get("name") for e in listed.get("packages", [])):
            await self.ask({"type": "remove_workbook_package", "workbook_id": WORKBOOK, "package_name": name},
                           lambda m: m.get("type") == "workbook_packages_update", strict=False)
        for name in BASE:
            wb.entries.append({"name": name, "version": "2.0.0", "extras": [], "status": "pending"})
            await self.ask({"type": "add_workbook_package", "workbook_id": WORKBOOK, "package_name": name,
                            "version": "2.0.0", "extras": []}, update(("type", "workbook_id", "packages"), wb))
        message, check = request("paths", 1, wb)
        await self.ask(message, check)


def minor_faults(pid):
    """Minor page faults of a process so far, all its threads together (None without /proc)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[7])  # the fields after the command's name: minflt is the 8th


async def ide_run(master: Master, n, counting):
    """n requests of the mix after the start; the IDE's bytes, the seconds they took and the master's
    minor page faults meanwhile (None where they cannot be read)."""
    from websockets.asyncio.client import connect
    port, token = master.address
    # no keepalive pings from the client: a master slowed down by callgrind on a busy machine may
    # answer one late, and the client would drop the connection
    async with connect(f"ws://127.0.0.1:{port}/ide?token={token}&client_id=wire-ide", max_size=None,
                       ping_interval=None) as ws:
        session, wb = Session(ws), Workbook()
        await session.start_from_base(wb)
        loop = asyncio.get_running_loop()
        if counting:
            await loop.run_in_executor(None, master.notify, signal.SIGUSR1, COUNTING)
        received = []
        faults0 = minor_faults(master.proc.pid)
        t0 = time.perf_counter()
        for i in range(n):
            message, check = request(MIX[i % len(MIX)], i // len(MIX), wb)
            await session.ask(message, check, received)
        elapsed = time.perf_counter() - t0
        faults1 = minor_faults(master.proc.pid)
        faults = faults1 - faults0 if faults0 is not None and faults1 is not None else None
        if counting:
            await loop.run_in_executor(None, master.notify, signal.SIGUSR2, COUNTED)
    return received, elapsed, faults


def one_run(impl, n, callgrind=None, perf=False, started=None):
    master = Master(impl, callgrind, perf)
    try:
        master.wait("address", 900 if callgrind else 120)
        if started:
            started.set()
        from websockets.exceptions import ConnectionClosed
        try:
            received, elapsed, faults = asyncio.run(ide_run(master, n, counting=callgrind is not None))
        except (AssertionError, OSError, asyncio.TimeoutError, ConnectionClosed) as e:
            master.fail(f"the IDE session failed: {type(e).__name__}: {e} (master's exit status "
                        f"{master.proc.poll()})")
    finally:
        master.stop(600 if callgrind else 60)
    return received, elapsed, faults


# ---- figures

def counted(impl, n, perf=False, started=None):
    """(instructions per request, the dump, the IDE's bytes) of one run under callgrind."""
    import measure
    folder = tempfile.mkdtemp(dir=harness.BUILD, prefix="wire-")
    received, _, _ = one_run(impl, n, callgrind=folder, perf=perf, started=started)
    dumps = measure.read_dumps(folder)
    if impl not in dumps:
        sys.exit(f"wire: no callgrind counts for {impl} in {folder}")
    total, dump = dumps[impl]
    return total / n, dump, received


def in_parallel(jobs):
    """counted(*job) for each job, each in a thread of its own, each master started once the one
    before it is listening (a master writes the example's wheelhouse as it starts)."""
    results, errors, threads = [None] * len(jobs), [], []

    def run(k, job, started):
        try:
            results[k] = counted(*job, started=started)
        except BaseException as e:  # noqa: BLE001 - reported by the caller's thread
            errors.append(e)
            started.set()
    for k, job in enumerate(jobs):
        started = threading.Event()
        threads.append(threading.Thread(target=run, args=(k, job, started)))
        threads[-1].start()
        started.wait(900)
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def rates(n, runs):
    """Requests per second and the master's minor page faults per request of each implementation,
    runs alternating between them."""
    out, faults = {MOD: [], REF: []}, {MOD: [], REF: []}
    received = {}
    for r in range(runs):
        for impl in (MOD, REF) if r % 2 == 0 else (REF, MOD):
            got, elapsed, minflt = one_run(impl, n)
            received[impl] = got
            out[impl].append(n / elapsed)
            if minflt is not None:
                faults[impl].append(minflt / n)
    return out, faults, received


def same_bytes(a, b):
    if a == b:
        return None
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return f"answer {at}: {a[at][:200] if at < len(a) else '(none)'} against {b[at][:200] if at < len(b) else '(none)'}"


# ---- where the time goes

# An area by where a function comes from: the module's C++ (its namespaces) or the reference, the
# example's own files and the libraries the master runs. Matched on "object:file:function" for a
# function, on the name alone for its callers, and on "py::qualname:path" for a Python function
# (the perf map's name for its trampoline); the first area that matches wins.
AREAS = [
    ("handlers", ("reference_handlers.py", "bl_master.py", "handlers.cpython")),
    ("transcript", ("connections.py:Transcript", "connections.py:render", "connections.py:_value",
                    "connections.py:_entry", "py::Transcript.", "py::render:", "py::_entry:", "py::_value:")),
    ("add-in", ("addin.py",)),
    ("package manager (queries)", ("pip_manager.py", "wheelhouse.py", "zipfile", "email/", "packaging/",
                                   "concurrent/futures", "threading.py", "zlib.so:", "inflate")),
    ("logging", ("logging/",)),
    ("JSON", ("json/", "_json.c", "_json.cpython")),
    ("websockets", ("websockets/", "libz.so", "deflate", "socketmodule.c", "_socket.cpython")),
    ("asyncio", ("asyncio/", "_asynciomodule.c", "_asyncio.cpython", "selectors.py", "selectmodule.c",
                 "select.cpython")),
    ("the example's own code", ("master.py", "connections.py", "server.py")),
]
OTHER = "the interpreter between areas"
# Areas that own what runs under them: a JSON encoding for the add-in's file is the add-in's. The
# others get only what runs in them, up to the next area called.
OWNERS = ("transcript", "logging", "add-in", "package manager (queries)")


def area_of(name):
    if name.startswith(("handlers::", "py::")) and ":/" not in name:  # the module's C++
        return "handlers"
    for area, marks in AREAS:
        if any(m in name for m in marks):
            return area
    return None


def perf_symbols(pid):
    """(start, size, name) of the Python functions' trampolines, from the interpreter's perf map."""
    path = Path(f"/tmp/perf-{pid}.map")
    if not path.exists():
        return []
    ranges = []
    for line in path.read_text().splitlines():
        start, size, name = line.split(" ", 2)
        ranges.append((int(start, 16), int(size, 16), name))
    return sorted(ranges)


def areas(dump, pid):
    """Every function context's self cost, given to the area of the innermost function with one
    among it and its callers (callgrind's --separate-callers), or to an owning area above it:
    {area: share of the total}."""
    import bisect
    symbols = perf_symbols(pid)
    starts = [s for s, _, _ in symbols]

    def named(frame):
        if frame.startswith("0x") and symbols:
            addr = int(frame.split()[0], 16)
            k = bisect.bisect_right(starts, addr) - 1
            if k >= 0 and addr < starts[k] + symbols[k][1]:
                return symbols[k][2]
        return frame

    tables = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl", "fn": "fn",
             "cfn": "fn"}
    totals, area, skip, ob, fl = {}, OTHER, False, "", ""
    for line in Path(dump).read_text(errors="replace").splitlines():
        key, eq, value = line.partition("=")
        if eq and key in kinds:
            m = re.match(r"\((\d+)\)(?: (.*))?", value)
            if m:
                table = tables[kinds[key]]
                value = table.setdefault(m.group(1), m.group(2)) if m.group(2) is not None else table.get(m.group(1), "")
            if key == "ob":
                ob = value
            elif key == "fl":
                fl = value
            elif key == "fn":
                frames = value.split("'")
                where = [f"{ob}:{fl}:{frames[0]}", *(named(f) for f in frames[1:])]
                found = [a for a in map(area_of, where) if a]
                area = next((a for a in found if a in OWNERS), found[0] if found else OTHER)
            continue
        if line.startswith("calls="):
            skip = True  # the next cost line is a call's inclusive cost
            continue
        if line[:1].isdigit() or line[:1] in "+-*":
            if skip:
                skip = False
                continue
            parts = line.split()
            if len(parts) >= 2:
                totals[area] = totals.get(area, 0) + int(parts[1])
    total = sum(totals.values())
    return {a: c / total for a, c in sorted(totals.items(), key=lambda kv: -kv[1])}


# ---- the report

def report(n, ir, rps, faults, shares):
    lines = [f"Wire run of {time.strftime('%Y-%m-%d %H:%M')}: the example master serving one IDE client over its "
             f"websocket, {n:,} requests of the mix {', '.join(MIX)}, each answer checked; both implementations "
             "sent the IDE the same bytes.", "",
             "| | module | plain Python | module's advantage |", "|---|---:|---:|---:|"]
    if ir:
        lines.append(f"| instructions per request (callgrind) | {ir[MOD]:,.0f} | {ir[REF]:,.0f} | "
                     f"{ir[REF] / ir[MOD]:.3f}× (it saves {1 - ir[MOD] / ir[REF]:.1%} of the master's work) |")
    med = {impl: statistics.median(v) for impl, v in rps.items()}
    spread = {impl: (max(v) - min(v)) / 2 / med[impl] for impl, v in rps.items()}
    lines.append(f"| requests per second, median of {len(rps[MOD])} runs (± half their range) | "
                 f"{med[MOD]:,.0f} (± {spread[MOD]:.0%}) | {med[REF]:,.0f} (± {spread[REF]:.0%}) | "
                 f"{med[MOD] / med[REF]:.2f}× |")
    if all(faults.values()):
        lines.append(f"| the master's minor page faults per request in those runs, median | "
                     f"{statistics.median(faults[MOD]):.2f} | {statistics.median(faults[REF]):.2f} | |")
    if shares:
        every = list(dict.fromkeys([*shares[MOD], *shares[REF]]))
        lines += ["", "Where the master's instructions go, by area (callgrind with the interpreter's perf "
                  "trampolines on, which make every Python call a C call and cost more in all; each "
                  "instruction counts for the innermost function of an area on its stack, or for the "
                  "transcript, the logging, the add-in or the queries when it runs under them):", "",
                  "| area | with the module | with plain Python |", "|---|---:|---:|"]
        lines += [f"| {a} | {shares[MOD].get(a, 0):.1%} | {shares[REF].get(a, 0):.1%} |" for a in every]
    return "\n".join(lines) + "\n"


def callgrind_figures(n, with_areas):
    """Instructions per request and the IDE's bytes of each implementation, and the areas' shares,
    from callgrind runs all at once."""
    jobs = [(MOD, n), (REF, n)]
    if with_areas:
        jobs += [(impl, max(len(MIX) * 25, n // 20), True) for impl in (MOD, REF)]
    print(f"  callgrind: {len(jobs)} runs in parallel ...", flush=True)
    t0 = time.perf_counter()
    results = in_parallel(jobs)
    print(f"  ... done in {time.perf_counter() - t0:.0f} s", flush=True)
    ir = {impl: per for (impl, *_), (per, _, _) in zip(jobs[:2], results[:2])}
    received = {impl: got for (impl, *_), (_, _, got) in zip(jobs[:2], results[:2])}
    shares = {impl: areas(dump, int(Path(dump).name.split(".")[1]))
              for (impl, *_), (_, dump, _) in zip(jobs[2:], results[2:])}
    return ir, shares, received


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, help="requests per run (default 10,000; quick 1,000)")
    parser.add_argument("--runs", type=int, help="runs of each implementation for the rate (default 5; quick 2)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-areas", action="store_true")
    parser.add_argument("--readme", action="store_true", help="write the tables into bench/README.md")
    parser.add_argument("--master-child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.master_child:
        return master_child(args.master_child)
    n = args.requests or (1000 if args.quick else 10_000)
    n -= n % len(MIX)
    harness.load_fakes()  # compiled once, before any master needs it
    use_cg = not args.no_callgrind and measure_available()
    # the rate first, on a machine that the callgrind runs do not share
    rps, faults, received = rates(n, args.runs or (2 if args.quick else 5))
    for impl in (MOD, REF):
        print(f"  {impl:7} {statistics.median(rps[impl]):10,.0f} requests per second "
              f"({', '.join(f'{r:,.0f}' for r in rps[impl])})"
              + (f"; minor page faults per request {', '.join(f'{f:.2f}' for f in faults[impl])}"
                 if faults[impl] else ""), flush=True)
    ir, shares, counted_bytes = callgrind_figures(n, not args.no_areas) if use_cg else ({}, {}, None)
    differ = same_bytes(received[MOD], received[REF]) or (
        same_bytes(counted_bytes[MOD], counted_bytes[REF]) if counted_bytes else None)
    if differ:
        sys.exit(f"wire: the two implementations sent the IDE different bytes: {differ}")
    text = report(n, ir, rps, faults, shares)
    harness.RESULTS.mkdir(exist_ok=True)
    (harness.RESULTS / "wire.md").write_text(text)
    print()
    print(text)
    if args.readme:
        from report import update_readme
        update_readme("<!-- wire:begin -->", "<!-- wire:end -->", text)
        print("bench: the wire table written into bench/README.md")


def measure_available():
    import measure
    return measure.callgrind_available(harness.load_fakes())


if __name__ == "__main__":
    main(sys.argv[1:])
