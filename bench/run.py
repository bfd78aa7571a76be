"""./run bench [--quick] [--only NAME ...] [--tables SET ...] [--no-wall] [--no-callgrind] [--no-memory]
             [--no-scaling] [--readme]
   ./run bench --profile CASE [--table SET] [--impl module|python|empty]
   ./run bench --wire [--requests N] [--runs N] [--no-callgrind] [--readme]      (see bench/wire.py)

The extension module against the plain-Python reference (tests/reference_handlers.py, shared with
the tests), both bound to the same collaborators: Python classes as a master's (the main table),
the C stand-ins of bench/fakes.c (the module's own cost) and `async def` sends. Every figure is
net: the cost of the same driver loop driving an empty `async def` is taken off, since it is the
same for both and hides the difference.
Results go to bench/results/ (last-run.md, last-run.json, scaling.png where matplotlib exists);
--readme also writes the tables into bench/README.md.
"""

import argparse
import json
import os
import platform
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import measure  # noqa: E402
import report  # noqa: E402
from cases import BY_NAME, CASES, TABLES, check_same_behaviour  # noqa: E402
from harness import EMPTY, IMPLS, MOD, REF  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter blocks (about a minute)")
    parser.add_argument("--rounds", type=int, help="rounds per case (default 9, quick 3)")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="cases whose name contains one of these")
    parser.add_argument("--tables", nargs="+", choices=list(TABLES), default=list(TABLES),
                        help="the collaborator sets to measure with")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-wall", action="store_true", help="instruction counts only, no wall time")
    parser.add_argument("--readme", action="store_true", help="write the tables into bench/README.md")
    parser.add_argument("--profile", metavar="CASE", help="callgrind profile of one case, then stop")
    parser.add_argument("--table", default=harness.PY, choices=list(TABLES), help="the set --profile uses")
    parser.add_argument("--impl", default=MOD, choices=IMPLS, help="whose profile --profile shows")
    parser.add_argument("--top", type=int, default=40, help="rows of --profile")
    parser.add_argument("--callgrind-child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def selection(args):
    """The (table, case) pairs to measure."""
    chosen = [c for c in CASES if not args.only or any(o in c.name for o in args.only)]
    return [(t, c) for t in args.tables for c in chosen if t in c.tables]


def in_other_processes(args, selected, sizes):
    """Instruction counts and memory, each point a process of its own, all at once: {(table, name): r},
    {(handler, size): r}, {worker: r}."""
    use_cg = not args.no_callgrind and measure.callgrind_available(harness.load_fakes())
    if not args.no_callgrind and not use_cg:
        print("bench: valgrind (with its callgrind.h) not found: no instruction counts")
    cg_jobs = [((t, c.name), measure.case_spec(t, c), measure.callgrind_iterations(c, args.quick))
               for t, c in selected] if use_cg else []
    size_jobs = measure.scaling_jobs(sizes) if use_cg and not args.no_scaling else []
    mem_jobs = [] if args.no_memory else measure.memory_jobs()
    if not (cg_jobs or size_jobs or mem_jobs):
        return {}, {}, {}
    print(f"  callgrind ({len(cg_jobs)} cases, {len(size_jobs)} list sizes) and memory ({len(mem_jobs)} runs), "
          "in parallel ...", flush=True)
    t0 = time.perf_counter()
    with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        # the longest first: the big lists of the size series
        sizes_f = [pool.submit(measure.callgrind_counts, case_id, n) for _, case_id, n in reversed(size_jobs)]
        cg_f = [pool.submit(measure.callgrind_counts, case_id, n) for _, case_id, n in cg_jobs]
        mem_f = [pool.submit(measure.memory_job, job) for job in mem_jobs]
        cg = {key: f.result() for (key, _, _), f in zip(cg_jobs, cg_f)}
        points = {key: f.result() for (key, _, _), f in zip(reversed(size_jobs), sizes_f)}
        memory = measure.memory_table(mem_jobs, [f.result() for f in mem_f])
    print(f"  ... done in {time.perf_counter() - t0:.1f} s", flush=True)
    for key, r in [*cg.items(), *points.items()]:
        if "error" in r:
            print(f"bench: callgrind failed for {key}:\n{r['error']}")
    return cg, points, memory


def wall_time(args, selected):
    """{(table, name): result}, each table's cases on a world of its collaborators."""
    rounds = args.rounds or (3 if args.quick else 9)
    block_ns = (5 if args.quick else 12) * 1_000_000
    loops, timing = {}, {}
    for table in args.tables:
        world = harness.World(table)
        tick = world.fakes.YieldOnce()
        for t, case in selected:
            if t != table:
                continue
            t0 = time.perf_counter()
            r = timing[(table, case.name)] = measure.time_case(world, case, rounds, block_ns, loops, tick)
            print(f"  {table:6} {case.name:30} module {report.fmt_ns(r['net'][MOD]):>9} ns  "
                  f"python {report.fmt_ns(r['net'][REF]):>9} ns  {r['ratio']:.2f}×  "
                  f"({time.perf_counter() - t0:.1f} s)", flush=True)
    for loop in loops.values():
        loop.close()
    return timing


def empty_driver_ns():
    drive = harness.make_driver("direct", [2], "empty")
    f = harness.empty_coroutine(2)
    drive(f, "a", "b", 1000)
    return statistics.median(drive(f, "a", "b", 100_000) / 100_000 for _ in range(5))


def full_run(args):
    differ = check_same_behaviour(args.tables)
    if differ:
        sys.exit("bench: the module and the reference differ in: " + ", ".join(f"{c} ({t})" for t, c in differ))
    selected = selection(args)
    sizes = measure.QUICK_SCALING_SIZES if args.quick else measure.SCALING_SIZES
    cg, points, memory = in_other_processes(args, selected, sizes)
    timing = {} if args.no_wall else wall_time(args, selected)
    scaling = {"instructions": measure.scaling_summary(points, sizes) if points else {}, "wall time": {}}
    if not args.no_scaling and not args.no_wall:
        print("  cost against list size ...", flush=True)
        scaling["wall time"] = measure.scaling_wall(sizes, 1 if args.quick else 3,
                                                    (5 if args.quick else 20) * 1_000_000)
    harness.RESULTS.mkdir(exist_ok=True)
    plotted = measure.plot_scaling(scaling, harness.RESULTS / "scaling.png")
    empty_ir = next((r["total"][EMPTY] for (_, name), r in cg.items()
                     if "total" in r and BY_NAME[name].kind == "direct" and BY_NAME[name].arities == [2]),
                    float("nan"))
    meta = {"date": time.strftime("%Y-%m-%d %H:%M"), "machine": f"{platform.machine()} ({os.cpu_count()} cpus)",
            "python": platform.python_version(), "rounds": args.rounds or (3 if args.quick else 9),
            "quick": args.quick, "empty_ns": empty_driver_ns(), "empty_ir": empty_ir}
    table = report.report(meta, args.tables, [c for c in CASES if any(c is s for _, s in selected)], timing, cg, memory, scaling, plotted)
    (harness.RESULTS / "last-run.md").write_text(table)
    (harness.RESULTS / "last-run.json").write_text(json.dumps(
        {"meta": meta, "timing": {"|".join(k): v for k, v in timing.items()},
         "callgrind": {"|".join(k): v for k, v in cg.items()}, "memory": memory, "scaling": scaling},
        indent=1, default=str))
    print()
    print(table)
    if args.readme:
        report.update_readme("<!-- last-run:begin -->", "<!-- last-run:end -->", table)
        report.update_readme("<!-- cases:begin -->", "<!-- cases:end -->", report.cases_table())
        print("bench: tables written into bench/README.md")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--wire" in argv:
        import wire
        return wire.main([a for a in argv if a != "--wire"])
    args = parse_args(argv)
    if args.callgrind_child:
        case_id, n = args.callgrind_child
        return measure.callgrind_child(case_id, int(n))
    if args.memory_child:
        impl, worker, count, mode = args.memory_child
        return measure.memory_child(impl, worker, int(count), mode)
    if args.profile:
        return measure.profile(args.table, args.profile, args.impl, args.top)
    full_run(args)


if __name__ == "__main__":
    main()
