"""The measurements: wall time, instruction counts (callgrind), memory, cost against list size.

A point to measure is a case of cases.py in one table, or a point of the list-size series, named
by a case id that a child process can be given: "case|TABLE|NAME" or "size|HANDLER|SIZE".
"""

import gc
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import tracemalloc
from pathlib import Path

import harness
from cases import BY_NAME, Case, one, request
from harness import C, CLIENT, EMPTY, IMPLS, MOD, REF, WORKBOOK

RUN = Path(__file__).resolve().parent / "run.py"

SCALING_HANDLERS = ("update", "status", "remove", "reorder")
SCALING_SIZES = (10, 30, 100, 300, 1_000, 3_000, 10_000, 30_000, 100_000)
QUICK_SCALING_SIZES = (10, 100, 1_000, 10_000, 100_000)


# ---- what a case id names

def scaling_case(name, size):
    """One point of the list-size series (on the C stand-ins): update and status of the last entry,
    remove of a name that is not listed, reorder with all names reversed."""
    target = f"package-{size - 1}"
    if name == "update":
        steps = one("handle_update_workbook_package", CLIENT,
                    request(workbook_id=WORKBOOK, package_name=target, version="2.0.0", extras=[]))
    elif name == "status":
        steps = one("handle_update_package_status", CLIENT,
                    request(workbook_id=WORKBOOK, package_name=target, status="installed"))
    elif name == "remove":
        steps = one("handle_remove_workbook_package", CLIENT,
                    request(workbook_id=WORKBOOK, package_name="not-listed"))
    else:
        names = [harness.fresh(f"package-{i}") for i in reversed(range(size))]
        steps = one("handle_reorder_workbook_packages", CLIENT,
                    {"workbook_id": harness.fresh(WORKBOOK), "package_names": names})
    entries = harness.make_entries(size)

    def state(world):
        world.reset(0)
        world.manager.workbook_packages[WORKBOOK] = list(entries)
    return Case(f"{name} @{size}", steps, "", {C: None}, state=state)


def resolve(case_id):
    """(table, case) of a case id."""
    what, a, b = case_id.split("|")
    if what == "case":
        return a, BY_NAME[b]
    return C, scaling_case(a, int(b))


# ---- wall time

def measure_blocks(run_block, rounds, repeat=3):
    """run_block(impl) -> ns per iteration. Rounds alternate the order of the implementations; in a
    round each implementation runs `repeat` blocks back to back and the fastest counts, which keeps
    out the blocks that another process on this machine interrupted."""
    samples = {impl: [] for impl in IMPLS}
    for r in range(rounds):
        order = IMPLS[r % 3:] + IMPLS[:r % 3]
        for impl in order:
            gc.collect()
            gc.disable()
            try:
                samples[impl].append(min(run_block(impl) for _ in range(repeat)))
            finally:
                gc.enable()
    return samples


def summarise(samples):
    """Medians and spread of the totals and of the per-round net costs and ratios."""
    net = {impl: [t - e for t, e in zip(samples[impl], samples[EMPTY])] for impl in (MOD, REF)}
    # A round in which a net cost came out at or below zero measured only the machine's noise
    # (the case costs less than the spread of the driver loop): it has no ratio.
    ratios = [r / m for r, m in zip(net[REF], net[MOD]) if r > 0 and m > 0]
    return {
        "total": {impl: statistics.median(samples[impl]) for impl in IMPLS},
        "net": {impl: statistics.median(net[impl]) for impl in (MOD, REF)},
        "ratio": statistics.median(ratios) if ratios else math.nan,
        "ratio_range": (min(ratios), max(ratios)) if ratios else (math.nan, math.nan),
        "rounds": len(ratios),
        "noise_rounds": len(net[MOD]) - len(ratios),
    }


class Drive:
    """A case ready to run in one world: drive(impl, n) -> ns per iteration, the state reset first."""

    def __init__(self, world, case, loop=None, tick=None):
        self.world, self.case = world, case
        self.args = {impl: harness.flat_steps([world.handler(impl, h, len(a)) for h, a in case.steps], case.steps)
                     for impl in IMPLS}
        self.drivers = {impl: harness.make_driver(case.kind, case.arities, f"{case.name}/{impl}", loop, tick)
                        for impl in IMPLS}

    def __call__(self, impl, n):
        self.case.state(self.world)
        return self.drivers[impl](*self.args[impl], n) / n


def time_case(world, case, rounds, block_ns, loops, tick, warm=200, least=10, most=None):
    """Net ns per iteration and the ratio, from blocks of about block_ns."""
    loop = None
    if case.kind == "loop":
        loop = loops.get(case.loop) or loops.setdefault(case.loop, harness.new_loop(case.loop))
    drive = Drive(world, case, loop, tick)
    for impl in IMPLS:  # warm-up: specialisation, free lists, caches
        drive(impl, warm)
    per_call = max(drive(MOD, warm), drive(REF, warm))
    n = max(least, int(block_ns / max(per_call, 1.0)))
    if most:
        n = min(n, most)
    result = summarise(measure_blocks(lambda impl: drive(impl, n), rounds))
    result["iterations"] = n
    return result


# ---- callgrind

def callgrind_available(fakes):
    return shutil.which("valgrind") is not None and fakes.have_callgrind


def callgrind_child(case_id, n):
    """Runs inside valgrind: the three implementations of one point, one dump each, of n iterations
    each after a warm-up."""
    table, case = resolve(case_id)
    world = harness.World(table)
    loop = harness.new_loop(case.loop) if case.kind == "loop" else None
    drive = Drive(world, case, loop, world.fakes.YieldOnce())
    for impl in IMPLS:
        drive(impl, min(n, 300))
        case.state(world)
        gc.collect()
        gc.disable()
        world.fakes.region(lambda: drive.drivers[impl](*drive.args[impl], n), impl)
        gc.enable()
    if loop:
        loop.close()


def read_dumps(folder):
    """{label: (instructions, dump file)} of the dumps in folder."""
    counts = {}
    for path in Path(folder).glob("cg.*"):
        text = path.read_text(errors="replace")
        label = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if label and total:
            counts[label.group(1)] = (int(total.group(1)), path)
    return counts


def run_callgrind_child(folder, case_id, n):
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
           f"--callgrind-out-file={folder}/cg.%p", sys.executable, str(RUN), "--callgrind-child", case_id, str(n)]
    # a fixed hash seed, so that dict layouts and with them the counts repeat from run to run
    return subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})


def callgrind_counts(case_id, n):
    """Net instructions per iteration of the module and the reference, or the error."""
    with tempfile.TemporaryDirectory(dir=harness.BUILD) as folder:
        proc = run_callgrind_child(folder, case_id, n)
        counts = read_dumps(folder)
    if proc.returncode or set(counts) != set(IMPLS):
        return {"error": (proc.stderr or "no dumps")[-2000:]}
    per = {impl: counts[impl][0] / n for impl in IMPLS}
    net = {impl: per[impl] - per[EMPTY] for impl in (MOD, REF)}
    return {"total": per, "net": net, "ratio": net[REF] / net[MOD] if net[MOD] > 0 else math.inf,
            "iterations": n}


def callgrind_iterations(case, quick):
    if case.per == "stream":
        return 5 if quick else 20
    if case.kind == "loop":
        return 300 if quick else 1000
    return 500 if quick else 2000


def case_spec(table, case):
    return f"case|{table}|{case.name}"


def profile(table, name, impl, top):
    """Where one case's instructions go: callgrind_annotate over the case's dump, kept in
    bench/results/profile/ for a closer look (callgrind_annotate --inclusive=yes FILE)."""
    case = BY_NAME.get(name)
    if case is None or table not in case.tables:
        sys.exit(f"bench: no case named {name!r} in the table {table!r}")
    folder = harness.RESULTS / "profile"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    n = callgrind_iterations(case, False)
    proc = run_callgrind_child(folder, case_spec(table, case), n)
    counts = read_dumps(folder)
    if proc.returncode or impl not in counts:
        sys.exit(f"bench: callgrind failed:\n{proc.stderr[-2000:]}")
    for label, (count, _) in sorted(counts.items()):
        print(f"{label:8} {count / n:12,.0f} Ir per iteration")
    dump = counts[impl][1]
    for inclusive in ("no", "yes"):
        out = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=99", str(dump)],
                             capture_output=True, text=True).stdout
        rows = [line for line in out.splitlines() if re.match(r"^\s*[\d,]+ \(", line)]
        print(f"\n{'inclusive' if inclusive == 'yes' else 'self'} cost, per iteration ({dump}):")
        for line in rows[:top]:
            count, rest = line.strip().split(" ", 1)
            print(f"{int(count.replace(',', '')) / n:10,.0f}  {rest}")


# ---- memory of suspended coroutines and of a task in flight

# name: (handler, arguments); each suspends at its first await
MEMORY_WORKERS = {
    "versions worker": ("handle_get_package_versions", (CLIENT, "numpy", "req-1")),
    "extras worker": ("handle_get_package_extras", (CLIENT, "numpy", None, "req-2")),
    "info worker": ("handle_get_package_info", (CLIENT, "numpy", "req-3")),
    "install worker": ("handle_package_install", (CLIENT, WORKBOOK, "numpy==2.2.0")),
    "listing": ("handle_get_workbook_packages", (CLIENT, {"workbook_id": WORKBOOK})),
}
MEMORY_COUNT = 100_000
TASKS = "versions task in flight"  # the memory of a started worker's whole task, not only its coroutine


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_used(mode, work):
    """Bytes that work() leaves allocated: handed out by the interpreter's allocators (mode
    "traced"), or the growth of resident memory (mode "rss", without tracemalloc's own records)."""
    if mode == "traced":
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        work()
        used = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        return used
    before = resident_bytes()
    work()
    return resident_bytes() - before


def memory_child(impl, worker, count, mode):
    """Runs in a fresh process: `count` coroutines of one kind, each suspended at its first await
    (on the C stand-ins, whose awaitable never completes), or `count` tasks in flight."""
    world = harness.World(C)
    pending = world.fakes.Pending()
    pm, m = world.package_manager, world.manager
    pm.get_available_versions = pm.get_package_extras = pm.get_package_info = world.fakes.returning(pending)
    pm.install_package = world.fakes.stream_of((pending,))
    m.send_to_ide = world.fakes.returning(pending)
    world.reset()
    if worker == TASKS:
        return tasks_memory_child(world, impl, count, mode)
    name, args = MEMORY_WORKERS[worker]
    f = world.handler(impl, name, len(args))
    held = [None] * count

    def fill(n):
        for i in range(n):
            c = f(*args)
            c.send(None)
            held[i] = c

    fill(1000)  # warm-up; these are dropped below
    for i in range(1000):
        held[i].close()
        held[i] = None
    gc.collect()
    gc.disable()
    print(json.dumps({"bytes": memory_used(mode, lambda: fill(count)) / count}))
    for c in held:
        c.close()


def tasks_memory_child(world, impl, count, mode):
    """`count` versions requests on one loop, each worker's task waiting on a future of its own: what
    one task in flight holds (task, coroutine, future, and how the implementation keeps the task)."""
    import asyncio
    loop = asyncio.new_event_loop()
    world.package_manager.get_available_versions = lambda name: loop.create_future()
    f = world.handler(impl, "handle_get_package_versions_request", 2)
    message = {"package_name": "numpy", "request_id": "req-1"}

    async def start(n):
        for _ in range(n):
            await f(CLIENT, message)
        await asyncio.sleep(0)  # every worker runs up to its wait

    loop.run_until_complete(start(1000))  # warm-up: free lists, the loop's own structures
    gc.collect()
    gc.disable()
    used = memory_used(mode, lambda: loop.run_until_complete(start(count)))
    print(json.dumps({"bytes": used / count}), flush=True)
    os._exit(0)  # the pending tasks need no orderly end


def memory_jobs():
    return [(impl, worker, mode) for worker in [*MEMORY_WORKERS, TASKS] for impl in (MOD, REF)
            for mode in ("traced", "rss")]


def memory_job(job):
    impl, worker, mode = job
    proc = subprocess.run([sys.executable, str(RUN), "--memory-child", impl, worker, str(MEMORY_COUNT), mode],
                          capture_output=True, text=True)
    if proc.returncode:
        return {"error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def memory_table(jobs, results):
    """{worker: {impl: {mode: bytes or the error}}}"""
    out = {}
    for (impl, worker, mode), r in zip(jobs, results):
        out.setdefault(worker, {}).setdefault(impl, {})[mode] = r.get("bytes", r.get("error"))
    return out


# ---- cost against list size

def scaling_jobs(sizes):
    """((handler, size), case id, iterations) for each point of the series, about 20 million
    instructions each."""
    jobs = []
    for name in SCALING_HANDLERS:
        per_entry = 3000 if name == "reorder" else 600  # the reference's, roughly
        for size in sizes:
            n = max(2, min(2000, int(20e6 / (per_entry * size + 10_000))))
            jobs.append(((name, size), f"size|{name}|{size}", n))
    return jobs


def fit_exponent(points):
    """Least-squares slope of log(cost) against log(size)."""
    pts = [(math.log(s), math.log(c)) for s, c in points if c > 0]
    if len(pts) < 2:
        return float("nan")
    mx = statistics.fmean(x for x, _ in pts)
    my = statistics.fmean(y for _, y in pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sxx


def scaling_summary(points, sizes):
    """{handler: rows, exponents} from {(handler, size): {"net": {impl: cost}, "ratio": r}}."""
    out = {}
    for name in SCALING_HANDLERS:
        rows = [{"size": size, **points[(name, size)]} for size in sizes if "net" in points.get((name, size), {})]
        big = [r for r in rows if r["size"] >= 1000]

        def k(rows):
            return {impl: fit_exponent([(r["size"], r["net"][impl]) for r in rows]) for impl in (MOD, REF)}
        # k up to the size where the entries (about 500 bytes each) still fit the caches
        out[name] = {"rows": rows, "exponent": k(big), "exponent_all": k(rows),
                     "exponent_cached": k([r for r in big if r["size"] <= 30_000])}
    return out


def scaling_wall(sizes, rounds, budget_ns):
    world = harness.World(C)
    points = {}
    for name in SCALING_HANDLERS:
        for size in sizes:
            s = time_case(world, scaling_case(name, size), rounds, budget_ns, {}, None, warm=3, least=3,
                          most=20_000)
            points[(name, size)] = {"net": s["net"], "ratio": s["ratio"], "iterations": s["iterations"]}
    return scaling_summary(points, sizes)


def plot_scaling(scaling, path):
    units = [u for u in scaling if scaling[u]]
    if not units:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(len(units), len(SCALING_HANDLERS),
                             figsize=(4 * len(SCALING_HANDLERS), 3.6 * len(units)), squeeze=False)
    for row, unit in enumerate(units):
        for ax, (name, data) in zip(axes[row], scaling[unit].items()):
            sizes = [r["size"] for r in data["rows"]]
            for impl, style in ((MOD, "o-"), (REF, "s--")):
                ax.loglog(sizes, [r["net"][impl] for r in data["rows"]], style,
                          label=f"{impl} (k={data['exponent'][impl]:.2f})")
            ax.set_title(f"{name}: {unit}")
            ax.set_xlabel("entries")
            ax.set_ylabel("net instructions per call" if unit == "instructions" else "net ns per call")
            ax.legend(fontsize=8)
            ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True
