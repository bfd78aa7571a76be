"""./run bench [--quick] [--only NAME ...] [--no-callgrind] [--no-memory] [--no-scaling] [--readme]

The extension module against the plain-Python reference (tests/reference_handlers.py, shared with
the tests) on the same C fakes (bench/fakes.c). Every figure is net: the cost of the same driver
loop driving an empty plain-Python coroutine is taken off, since it is the same for both and hides
the difference.
Results go to bench/results/ (last-run.md, last-run.json, scaling.png where matplotlib exists);
--readme also writes the table into bench/README.md.
"""

import argparse
import asyncio
import gc
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
from harness import EMPTY, IMPLS, MOD, REF  # noqa: E402

SCALING_HANDLERS = ("update", "status", "remove", "reorder")
SCALING_SIZES = (10, 30, 100, 300, 1_000, 3_000, 10_000, 30_000, 100_000)
QUICK_SCALING_SIZES = (10, 100, 1_000, 10_000, 100_000)
LINEAR_K = 1.1  # the largest growth exponent that counts as linear
# name: (handler, arguments); each suspends at its first await
MEMORY_WORKERS = {
    "versions worker": ("handle_get_package_versions", (harness.CLIENT, "numpy", "req-1")),
    "extras worker": ("handle_get_package_extras", (harness.CLIENT, "numpy", None, "req-2")),
    "info worker": ("handle_get_package_info", (harness.CLIENT, "numpy", "req-3")),
    "install worker": ("handle_package_install", (harness.CLIENT, harness.WORKBOOK, "numpy==2.2.0")),
    "listing": ("handle_get_workbook_packages", (harness.CLIENT, {"workbook_id": harness.WORKBOOK})),
}
MEMORY_COUNT = 100_000
TASKS = "versions task in flight"  # the memory of a started worker's whole task, not only its coroutine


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
        "net_range": {impl: (min(net[impl]), max(net[impl])) for impl in (MOD, REF)},
        "ratio": statistics.median(ratios) if ratios else math.nan,
        "ratio_range": (min(ratios), max(ratios)) if ratios else (math.nan, math.nan),
        "rounds": len(ratios),
        "noise_rounds": len(net[MOD]) - len(ratios),
    }


def time_case(world, case, rounds, block_ns, loops, tick):
    loop = loops.get(case.loop) if case.kind == "loop" else None
    if case.kind == "loop" and loop is None:
        loop = loops[case.loop] = harness.new_loop(case.loop)
    fs = {impl: world.handler(impl, case.handler, case.nargs) for impl in IMPLS}
    drivers = {impl: harness.make_driver(case.kind, case.nargs, f"{case.name}/{impl}", loop, tick)
               for impl in IMPLS}

    def block(impl, n):
        case.state()
        return drivers[impl](fs[impl], *case.args, n) / n

    for impl in IMPLS:  # warm-up: specialisation, free lists, caches
        block(impl, 200)
    per_call = max(block(MOD, 200), block(REF, 200))
    n = max(10, int(block_ns / max(per_call, 1.0)))
    samples = measure_blocks(lambda impl: block(impl, n), rounds)
    result = summarise(samples)
    result["iterations"] = n
    return result


# ---- callgrind

def callgrind_available():
    return shutil.which("valgrind") is not None


def callgrind_child(what, n):
    """Runs inside valgrind: the three implementations of one case ("case:INDEX") or of one point of
    the list-size series ("size:HANDLER:SIZE"), one dump each."""
    world = harness.World()
    tick = world.fakes.YieldOnce()
    loop = None
    if what.startswith("case:"):
        case = harness.cases(world)[int(what[5:])]
        kind, handler, args, state = case.kind, case.handler, case.args, case.state
        if kind == "loop":
            loop = harness.new_loop(case.loop)
    else:
        _, name, size = what.split(":")
        kind, (handler, args, state) = "direct", scaling_setup(world, name, int(size))
    for impl in IMPLS:
        f = world.handler(impl, handler, len(args))
        drive = harness.make_driver(kind, len(args), f"{what}/{impl}", loop, tick)
        state()
        drive(f, *args, min(n, 300))
        state()
        gc.collect()
        gc.disable()
        world.fakes.region(lambda: drive(f, *args, n), impl)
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


def run_callgrind_child(folder, what, n):
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
           f"--callgrind-out-file={folder}/cg.%p", sys.executable, __file__,
           "--callgrind-child", what, str(n)]
    # a fixed hash seed, so that dict layouts and with them the counts repeat from run to run
    return subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})


def callgrind_counts(what, n):
    """Net instructions per iteration of the module and the reference, or the error."""
    with tempfile.TemporaryDirectory(dir=harness.BUILD) as folder:
        proc = run_callgrind_child(folder, what, n)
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


def callgrind_jobs(world, selected, quick):
    """(name, what, iterations) for each selected case."""
    all_cases = harness.cases(world)
    jobs = []
    for case in selected:
        index = next(i for i, c in enumerate(all_cases) if c.name == case.name)
        jobs.append((case.name, f"case:{index}", callgrind_iterations(case, quick)))
    return jobs


def profile(world, name, impl, top):
    """Where one case's instructions go: callgrind_annotate over the case's dump, kept in
    bench/results/profile/ for a closer look (callgrind_annotate --inclusive=yes FILE)."""
    all_cases = harness.cases(world)
    index = next((i for i, c in enumerate(all_cases) if c.name == name), None)
    if index is None:
        sys.exit(f"bench: no case named {name!r}")
    folder = harness.RESULTS / "profile"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    n = callgrind_iterations(all_cases[index], False)
    proc = run_callgrind_child(folder, f"case:{index}", n)
    counts = read_dumps(folder)
    if proc.returncode or impl not in counts:
        sys.exit(f"bench: callgrind failed:\n{proc.stderr[-2000:]}")
    for label, (count, _) in sorted(counts.items()):
        print(f"{label:8} {count / n:12,.0f} Ir per iteration")
    dump = counts[impl][1]
    for inclusive in ("no", "yes"):
        out = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", f"--threshold=99",
                              str(dump)], capture_output=True, text=True).stdout
        rows = [l for l in out.splitlines() if re.match(r"^\s*[\d,]+ \(", l)]
        print(f"\n{'inclusive' if inclusive == 'yes' else 'self'} cost, per iteration ({dump}):")
        for line in rows[:top]:
            count, rest = line.strip().split(" ", 1)
            print(f"{int(count.replace(',', '')) / n:10,.0f}  {rest}")


# ---- memory of suspended coroutines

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
    """Runs in a fresh process: `count` coroutines of one kind, each suspended at its first await.
    mode "traced": bytes handed out by the interpreter's allocators (tracemalloc), per coroutine;
    mode "rss": growth of resident memory per coroutine (no tracemalloc, whose own records would
    count)."""
    world = harness.World()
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
            await f(harness.CLIENT, message)
        await asyncio.sleep(0)  # every worker runs up to its wait

    loop.run_until_complete(start(1000))  # warm-up: free lists, the loop's own structures
    gc.collect()
    gc.disable()
    used = memory_used(mode, lambda: loop.run_until_complete(start(count)))
    print(json.dumps({"bytes": used / count}), flush=True)
    os._exit(0)  # the pending tasks need no orderly end


def memory_jobs(count):
    return [(impl, worker, mode) for worker in list(MEMORY_WORKERS) + [TASKS] for impl in (MOD, REF)
            for mode in ("traced", "rss")]


def memory_job(job, count):
    impl, worker, mode = job
    proc = subprocess.run([sys.executable, __file__, "--memory-child", impl, worker, str(count), mode],
                          capture_output=True, text=True)
    if proc.returncode:
        return {"error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def memory_table(jobs, results):
    out = {}
    for (impl, worker, mode), r in zip(jobs, results):
        out.setdefault(worker, {}).setdefault(impl, {})[mode] = r.get("bytes", r.get("error"))
    return out


# ---- cost against list size

def scaling_setup(world, name, size):
    """(handler, arguments, state) of one point of the list-size series: update and status of the
    last entry, remove of a name that is not listed, reorder with all names reversed."""
    wb = harness.fresh(harness.WORKBOOK)
    target = harness.fresh(f"package-{size - 1}")
    if name == "update":
        handler, message = "handle_update_workbook_package", {"workbook_id": wb, "package_name": target,
                                                              "version": "2.0.0", "extras": []}
    elif name == "status":
        handler, message = "handle_update_package_status", {"workbook_id": wb, "package_name": target,
                                                            "status": "installed"}
    elif name == "remove":
        handler, message = "handle_remove_workbook_package", {"workbook_id": wb, "package_name": "not-listed"}
    else:
        names = [harness.fresh(f"package-{i}") for i in reversed(range(size))]
        handler, message = "handle_reorder_workbook_packages", {"workbook_id": wb, "package_names": names}
    entries = harness.make_entries(size)

    def state():
        world.reset(0)
        world.manager.workbook_packages[harness.WORKBOOK] = list(entries)
    return handler, (harness.CLIENT, message), state


def scaling_jobs(sizes):
    """(name, what, iterations) for each point of the series, about 20 million instructions each."""
    jobs = []
    for name in SCALING_HANDLERS:
        per_entry = 3000 if name == "reorder" else 600  # the reference's, roughly
        for size in sizes:
            n = max(2, min(2000, int(20e6 / (per_entry * size + 10_000))))
            jobs.append(((name, size), f"size:{name}:{size}", n))
    return jobs


def scaling_summary(points, sizes):
    """{handler: rows, exponents} from {(handler, size): {"net": {impl: cost}, "ratio": r}}."""
    out = {}
    for name in SCALING_HANDLERS:
        rows = [{"size": size, **points[(name, size)]} for size in sizes if "net" in points.get((name, size), {})]
        big = [r for r in rows if r["size"] >= 1000]
        out[name] = {
            "rows": rows,
            "exponent": {impl: fit_exponent([(r["size"], r["net"][impl]) for r in big]) for impl in (MOD, REF)},
            "exponent_all": {impl: fit_exponent([(r["size"], r["net"][impl]) for r in rows])
                             for impl in (MOD, REF)},
            # up to the size where the entries (about 500 bytes each) still fit the caches
            "exponent_cached": {impl: fit_exponent([(r["size"], r["net"][impl]) for r in big
                                                    if r["size"] <= 30_000]) for impl in (MOD, REF)},
        }
    return out


def fit_exponent(points):
    """Least-squares slope of log(cost) against log(size)."""
    pts = [(math.log(s), math.log(c)) for s, c in points if c > 0]
    if len(pts) < 2:
        return float("nan")
    mx = statistics.fmean(x for x, _ in pts)
    my = statistics.fmean(y for _, y in pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sxx


def scaling_wall(world, sizes, rounds, budget_ns):
    points = {}
    for name in SCALING_HANDLERS:
        for size in sizes:
            handler, args, state = scaling_setup(world, name, size)
            fs = {impl: world.handler(impl, handler, 2) for impl in IMPLS}
            drivers = {impl: harness.make_driver("direct", 2, f"{name}/{size}/{impl}") for impl in IMPLS}

            def block(impl, n):
                state()
                return drivers[impl](fs[impl], *args, n) / n

            for impl in IMPLS:
                block(impl, 3)
            per_call = max(block(MOD, 3), block(REF, 3))
            n = max(3, min(20_000, int(budget_ns / max(per_call, 1.0))))
            s = summarise(measure_blocks(lambda impl: block(impl, n), rounds))
            points[(name, size)] = {"net": s["net"], "ratio": s["ratio"], "iterations": n}
    return scaling_summary(points, sizes)


def plot_scaling(scaling, path):
    series = [(unit, name, data) for unit, by_name in scaling.items() for name, data in by_name.items()]
    if not series:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    units = [u for u in scaling if scaling[u]]
    fig, axes = plt.subplots(len(units), len(SCALING_HANDLERS), figsize=(4 * len(SCALING_HANDLERS), 3.6 * len(units)),
                             squeeze=False)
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


# ---- report

def fmt_ns(v):
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.1f}"


def fmt_ir(v):
    return f"{v:,.0f}"


def fmt_ratio(r, unit="×"):
    """Rounded down, so that a ratio just short of a target never reads as the target."""
    if not math.isfinite(r):
        return f"{r}{unit}"
    return f"{math.floor(r * 100) / 100:.2f}{unit}"


def report(meta, selected, timing, cg, memory, scaling, plotted):
    lines = []
    lines.append(f"Run of {meta['date']} on {meta['machine']}, Python {meta['python']}, "
                 f"{meta['rounds']} rounds{' (quick)' if meta['quick'] else ''}. "
                 f"Net = total − the same driver loop around an empty `async def` "
                 f"({fmt_ns(meta['empty_ns'])} ns, {fmt_ir(meta['empty_ir'])} Ir per iteration for the direct "
                 f"driver). Ratio = plain Python net ÷ module net; ns are medians over the rounds, "
                 f"ranges are min–max over the rounds. A target is judged on the instruction counts "
                 f"(on wall time where there are none).")
    lines.append("")
    lines.append("| case | module net ns | Python net ns | ratio (range) | module net Ir | Python net Ir "
                 "| ratio Ir | target | |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for case in selected:
        t, c = timing.get(case.name), cg.get(case.name, {})
        has_cg = "net" in c
        cells = [case.name + (" (per stream)" if case.per == "stream" else "")]
        if t:
            lo, hi = t["ratio_range"]
            noise = t.get("noise_rounds", 0)
            left_out = f"; {noise} below noise left out" if noise else ""
            if t["rounds"]:
                shown = f"{fmt_ratio(t['ratio'])} ({fmt_ratio(lo, '')}–{fmt_ratio(hi, '')}{left_out})"
            else:
                shown = "below noise"
            cells += [fmt_ns(t["net"][MOD]), fmt_ns(t["net"][REF]), shown]
        else:
            cells += ["–", "–", "–"]
        if has_cg:
            cells += [fmt_ir(c["net"][MOD]), fmt_ir(c["net"][REF]), fmt_ratio(c["ratio"])]
        else:
            cells += ["–", "–", "–"]
        if case.target:  # judged on the instruction counts where there are any: they repeat exactly
            ok = c["ratio"] >= case.target if has_cg else bool(t) and t["ratio"] >= case.target
            cells += [f"≥{case.target:g}×", "met" if ok else "**missed**"]
        else:
            cells += ["–", ""]
        lines.append("| " + " | ".join(cells) + " |")
    if memory:
        lines.append("")
        lines.append(f"Memory held by one suspended coroutine ({MEMORY_COUNT:,} of them alive, each at its "
                     "first await; traced = bytes the interpreter's allocators handed out per coroutine, "
                     "RSS = growth of resident memory per coroutine):")
        lines.append("")
        lines.append("| coroutine | module traced B | Python traced B | module RSS B | Python RSS B | target | |")
        lines.append("|---|---:|---:|---:|---:|---|---|")
        for worker, r in memory.items():
            if worker == TASKS:
                continue
            cells = [r[impl][mode] for impl in (MOD, REF) for mode in ("traced", "rss")]
            if not all(isinstance(c, float) for c in cells):
                lines.append(f"| {worker} | error | | | | | |")
                continue
            mt, mr, pt, pr = cells
            ok = mt <= pt and mr <= pr
            lines.append(f"| {worker} | {mt:.0f} | {pt:.0f} | {mr:.0f} | {pr:.0f} | ≤ Python | "
                         f"{'met' if ok else '**missed**'} |")
    if TASKS in memory:
        r = memory[TASKS]
        cells = [r[impl][mode] for impl in (MOD, REF) for mode in ("traced", "rss")]
        lines.append("")
        lines.append(f"Memory held by one started worker's task in flight ({MEMORY_COUNT:,} versions requests on "
                     "one loop, each worker waiting on a future of its own: the task, its coroutine, the future "
                     "and what holds the task):")
        lines.append("")
        lines.append("| | module traced B | Python traced B | module RSS B | Python RSS B |")
        lines.append("|---|---:|---:|---:|---:|")
        if all(isinstance(c, float) for c in cells):
            mt, mr, pt, pr = cells
            lines.append(f"| task in flight | {mt:.0f} | {pt:.0f} | {mr:.0f} | {pr:.0f} |")
        else:
            lines.append("| task in flight | error | | | |")
    for unit, series in scaling.items():
        if not series:
            continue
        fmt, what = (fmt_ir, "instructions (callgrind)") if unit == "instructions" else (fmt_ns, "ns (wall time)")
        sizes = [r["size"] for r in next(iter(series.values()))["rows"]]
        lines.append("")
        lines.append(f"Cost against list size, net {what} per call; each cell: module (speed-up over plain "
                     "Python). k = growth exponent, the least-squares slope of log cost over log size from "
                     "1,000 entries up (k(all): over every size); k = 1 is linear.")
        lines.append("")
        instr = unit == "instructions"
        lines.append("| handler | " + " | ".join(f"{s:,}" for s in sizes) +
                     " | k module | k Python | k(all) module |" +
                     (" target | |" if instr else " k module ≤30,000 | k Python ≤30,000 |"))
        lines.append("|---|" + "---:|" * (len(sizes) + 3) + ("---|---|" if instr else "---:|---:|"))
        for name, data in series.items():
            cells = [f"{fmt(r['net'][MOD])} ({r['ratio']:.1f}×)" for r in data["rows"]]
            k = data["exponent"][MOD]
            row = (f"| {name} | " + " | ".join(cells) + f" | {k:.2f} | {data['exponent'][REF]:.2f} | "
                   f"{data['exponent_all'][MOD]:.2f} |")
            if instr:
                row += f" k ≤ {LINEAR_K} | {'met' if k <= LINEAR_K else '**missed**'} |"
            else:
                cached = data.get("exponent_cached", {})
                row += f" {cached.get(MOD, math.nan):.2f} | {cached.get(REF, math.nan):.2f} |"
            lines.append(row)
    if any(scaling.values()):
        lines.append("")
        lines.append("Plot: bench/results/scaling.png." if plotted else "(No plot: matplotlib is not installed.)")
    return "\n".join(lines) + "\n"


def update_readme(table):
    path = harness.BENCH / "README.md"
    text = path.read_text()
    begin, end = "<!-- last-run:begin -->", "<!-- last-run:end -->"
    if begin not in text or end not in text:
        sys.exit("bench: README.md has no last-run markers")
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    path.write_text(f"{head}{begin}\n{table}{end}{tail}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter blocks (about a minute)")
    parser.add_argument("--rounds", type=int, help="rounds per case (default 9, quick 3)")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="cases whose name contains one of these")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-wall", action="store_true", help="instruction counts only, no wall time")
    parser.add_argument("--readme", action="store_true", help="write the table into bench/README.md")
    parser.add_argument("--profile", metavar="CASE", help="callgrind profile of one case, then stop")
    parser.add_argument("--impl", default=MOD, choices=IMPLS, help="whose profile --profile shows")
    parser.add_argument("--top", type=int, default=40, help="rows of --profile")
    parser.add_argument("--callgrind-child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.callgrind_child:
        what, n = args.callgrind_child
        callgrind_child(what, int(n))
        return
    if args.memory_child:
        impl, worker, count, mode = args.memory_child
        memory_child(impl, worker, int(count), mode)
        return

    if args.profile:
        profile(harness.World(), args.profile, args.impl, args.top)
        return

    rounds = args.rounds or (3 if args.quick else 9)
    block_ns = (5 if args.quick else 12) * 1_000_000
    world = harness.World()
    differ = harness.check_same_behaviour(world)
    if differ:
        sys.exit(f"bench: the module and the reference differ in: {', '.join(differ)}")
    selected = [c for c in harness.cases(world) if harness.available(world, c)]
    if args.only:
        selected = [c for c in selected if any(o in c.name for o in args.only)]
    skipped = [c.name for c in harness.cases(world) if c.name not in {s.name for s in selected}]
    if skipped:
        print(f"bench: left out: {', '.join(skipped)}")

    # First the measurements in other processes, all at once; then wall time, on a quiet machine.
    use_cg = not args.no_callgrind and callgrind_available() and world.fakes.have_callgrind
    if not args.no_callgrind and not use_cg:
        print("bench: valgrind (with its callgrind.h) not found: no instruction counts")
    sizes = QUICK_SCALING_SIZES if args.quick else SCALING_SIZES
    cg_jobs = callgrind_jobs(world, selected, args.quick) if use_cg else []
    size_jobs = scaling_jobs(sizes) if use_cg and not args.no_scaling else []
    mem_jobs = [] if args.no_memory else memory_jobs(MEMORY_COUNT)
    if cg_jobs or size_jobs or mem_jobs:
        print(f"  callgrind ({len(cg_jobs)} cases, {len(size_jobs)} list sizes) and memory ({len(mem_jobs)} "
              "runs), in parallel ...", flush=True)
    t0 = time.perf_counter()
    with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        # the longest first: the big lists of the size series
        size_futures = [pool.submit(callgrind_counts, what, n) for _, what, n in reversed(size_jobs)]
        cg_futures = [pool.submit(callgrind_counts, what, n) for _, what, n in cg_jobs]
        mem_futures = [pool.submit(memory_job, job, MEMORY_COUNT) for job in mem_jobs]
        cg_results = {name: f.result() for (name, _, _), f in zip(cg_jobs, cg_futures)}
        size_points = {key: f.result() for (key, _, _), f in zip(reversed(size_jobs), size_futures)}
        memory = memory_table(mem_jobs, [f.result() for f in mem_futures]) if mem_jobs else {}
    if cg_jobs or size_jobs or mem_jobs:
        print(f"  ... done in {time.perf_counter() - t0:.1f} s", flush=True)
    for name, r in [*cg_results.items(), *size_points.items()]:
        if "error" in r:
            print(f"bench: callgrind failed for {name}:\n{r['error']}")
    scaling_ir = scaling_summary(size_points, sizes) if size_jobs else {}

    loops = {}
    tick = world.fakes.YieldOnce()
    timing = {}
    for case in [] if args.no_wall else selected:
        t0 = time.perf_counter()
        r = time_case(world, case, rounds, block_ns, loops, tick)
        r.update(target=case.target, per=case.per, what=case.what)
        timing[case.name] = r
        print(f"  {case.name:32} module {fmt_ns(r['net'][MOD]):>9} ns  python {fmt_ns(r['net'][REF]):>9} ns  "
              f"{r['ratio']:.2f}×  ({time.perf_counter() - t0:.1f} s)", flush=True)
    empty = harness.make_driver("direct", 2, "empty")
    f = harness.empty_coroutine(2)
    empty(f, "a", "b", 1000)
    empty_ns = statistics.median(empty(f, "a", "b", 100_000) / 100_000 for _ in range(5))

    scaling_ns = {}
    if not args.no_scaling and not args.no_wall:
        print("  cost against list size ...", flush=True)
        scaling_ns = scaling_wall(world, sizes, 1 if args.quick else 3, (5 if args.quick else 20) * 1_000_000)
    for loop in loops.values():
        loop.close()
    scaling = {"instructions": scaling_ir, "wall time": scaling_ns}
    harness.RESULTS.mkdir(exist_ok=True)
    plotted = plot_scaling(scaling, harness.RESULTS / "scaling.png")

    empty_ir = next((cg_results[c.name]["total"][EMPTY] for c in selected
                     if c.kind == "direct" and c.per == "call" and "total" in cg_results.get(c.name, {})),
                    float("nan"))
    meta = {"date": time.strftime("%Y-%m-%d %H:%M"), "machine": f"{platform.machine()} ({os.cpu_count()} cpus)",
            "python": platform.python_version(), "rounds": rounds, "quick": args.quick,
            "empty_ns": empty_ns, "empty_ir": empty_ir}
    table = report(meta, selected, timing, cg_results, memory, scaling, plotted)
    harness.RESULTS.mkdir(exist_ok=True)
    (harness.RESULTS / "last-run.md").write_text(table)
    (harness.RESULTS / "last-run.json").write_text(json.dumps(
        {"meta": meta, "timing": timing, "callgrind": cg_results, "memory": memory, "scaling": scaling},
        indent=1, default=str))
    print()
    print(table)
    if args.readme:
        update_readme(table)
        print("bench: table written into bench/README.md")


if __name__ == "__main__":
    main()
