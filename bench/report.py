"""The tables of a run, in Markdown: one per collaborator set, memory, cost against list size; the
table of cases; and their writing into the README between its markers."""

import math
import sys

from cases import CASES, SHORT, TABLES
from harness import BENCH, MOD, REF
from measure import MEMORY_COUNT, TASKS

LINEAR_K = 1.1  # the largest growth exponent that counts as linear


def fmt_ns(v):
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.1f}"


def fmt_ir(v):
    return f"{v:,.0f}"


def fmt_ratio(r, unit="×"):
    """Rounded down, so that a ratio just short of a target never reads as the target."""
    if not math.isfinite(r):
        return f"{r}{unit}"
    return f"{math.floor(r * 100) / 100:.2f}{unit}"


def markdown(head, rows, align=None):
    align = align or ["---"] + ["---:"] * (len(head) - 1)
    return ["| " + " | ".join(head) + " |", "|" + "|".join(align) + "|",
            *("| " + " | ".join(str(c) for c in row) + " |" for row in rows)]


def wall_cells(t):
    if not t:
        return ["–", "–", "–"]
    lo, hi = t["ratio_range"]
    noise = t.get("noise_rounds", 0)
    left_out = f"; {noise} below noise left out" if noise else ""
    shown = f"{fmt_ratio(t['ratio'])} ({fmt_ratio(lo, '')}–{fmt_ratio(hi, '')}{left_out})" if t["rounds"] \
        else "below noise"
    return [fmt_ns(t["net"][MOD]), fmt_ns(t["net"][REF]), shown]


def case_row(table, case, t, c):
    cg = "net" in c
    cells = [case.name + (" (per stream)" if case.per == "stream" else ""), *wall_cells(t)]
    cells += [fmt_ir(c["net"][MOD]), fmt_ir(c["net"][REF]), fmt_ratio(c["ratio"])] if cg else ["–", "–", "–"]
    target = case.target(table)
    if target is None:
        return cells + ["–", ""]
    # judged on the instruction counts where there are any: they repeat exactly
    ok = c["ratio"] >= target if cg else bool(t) and t["ratio"] >= target
    return cells + [f"≥{target:g}×", "met" if ok else "**missed**"]


def case_table(table, selected, timing, cg):
    rows = [case_row(table, case, timing.get((table, case.name)), cg.get((table, case.name), {}))
            for case in selected if table in case.tables]
    if not rows:
        return []
    head = ["case", "module net ns", "Python net ns", "ratio (range)", "module net Ir", "Python net Ir",
            "ratio Ir", "target", ""]
    return ["", f"**{TABLES[table]}**", "", *markdown(head, rows, ["---"] + ["---:"] * 7 + ["---"])]


def memory_tables(memory):
    if not memory:
        return []
    rows, task_row = [], ["task in flight", "error", "", "", ""]
    for worker, r in memory.items():
        cells = [r[impl][mode] for impl in (MOD, REF) for mode in ("traced", "rss")]
        ok = all(isinstance(c, float) for c in cells)
        if worker == TASKS:
            if ok:
                mt, mr, pt, pr = cells
                task_row = ["task in flight", f"{mt:.0f}", f"{pt:.0f}", f"{mr:.0f}", f"{pr:.0f}"]
        elif not ok:
            rows.append([worker, "error", "", "", "", "", ""])
        else:
            mt, mr, pt, pr = cells
            rows.append([worker, f"{mt:.0f}", f"{pt:.0f}", f"{mr:.0f}", f"{pr:.0f}", "≤ Python",
                         "met" if mt <= pt and mr <= pr else "**missed**"])
    head = ["coroutine", "module traced B", "Python traced B", "module RSS B", "Python RSS B", "target", ""]
    lines = ["", f"Memory held by one suspended coroutine ({MEMORY_COUNT:,} of them alive, each at its first "
             "await; traced = bytes the interpreter's allocators handed out per coroutine, RSS = growth of "
             "resident memory per coroutine):", ""]
    lines += markdown(head, rows, ["---", "---:", "---:", "---:", "---:", "---", "---"])
    if TASKS in memory:
        lines += ["", f"Memory held by one started worker's task in flight ({MEMORY_COUNT:,} versions requests "
                  "on one loop, each worker waiting on a future of its own: the task, its coroutine, the future "
                  "and what holds the task):", ""]
        lines += markdown(["", *head[1:5]], [task_row])
    return lines


def scaling_tables(scaling, plotted):
    lines = []
    for unit, series in scaling.items():
        if not series:
            continue
        instr = unit == "instructions"
        fmt, what = (fmt_ir, "instructions (callgrind)") if instr else (fmt_ns, "ns (wall time)")
        sizes = [r["size"] for r in next(iter(series.values()))["rows"]]
        lines += ["", f"Cost against list size, net {what} per call; each cell: module (speed-up over plain "
                  "Python). k = growth exponent, the least-squares slope of log cost over log size from 1,000 "
                  "entries up (k(all): over every size); k = 1 is linear.", ""]
        head = ["handler", *(f"{s:,}" for s in sizes), "k module", "k Python", "k(all) module"]
        head += ["target", ""] if instr else ["k module ≤30,000", "k Python ≤30,000"]
        rows = []
        for name, data in series.items():
            k = data["exponent"][MOD]
            row = [name, *(f"{fmt(r['net'][MOD])} ({r['ratio']:.1f}×)" for r in data["rows"]), f"{k:.2f}",
                   f"{data['exponent'][REF]:.2f}", f"{data['exponent_all'][MOD]:.2f}"]
            if instr:
                row += [f"k ≤ {LINEAR_K}", "met" if k <= LINEAR_K else "**missed**"]
            else:
                cached = data.get("exponent_cached", {})
                row += [f"{cached.get(MOD, math.nan):.2f}", f"{cached.get(REF, math.nan):.2f}"]
            rows.append(row)
        align = ["---"] + ["---:"] * (len(sizes) + 3) + (["---", "---"] if instr else ["---:", "---:"])
        lines += markdown(head, rows, align)
    if any(scaling.values()):
        lines += ["", "Plot: bench/results/scaling.png." if plotted else "(No plot: matplotlib is not installed.)"]
    return lines


def report(meta, tables, selected, timing, cg, memory, scaling, plotted):
    lines = [f"Run of {meta['date']} on {meta['machine']}, Python {meta['python']}, {meta['rounds']} rounds"
             f"{' (quick)' if meta['quick'] else ''}. Net = total − the same driver loop around an empty "
             f"`async def` ({fmt_ns(meta['empty_ns'])} ns, {fmt_ir(meta['empty_ir'])} Ir per iteration for the "
             "direct driver). Ratio = plain Python net ÷ module net; ns are medians over the rounds, ranges are "
             "min–max over the rounds. A target is judged on the instruction counts (on wall time where there "
             "are none)."]
    for table in tables:
        lines += case_table(table, selected, timing, cg)
    lines += memory_tables(memory) + scaling_tables(scaling, plotted)
    return "\n".join(lines) + "\n"


def cases_table():
    """The README's table of cases: what one iteration measures, and the target in each table."""
    rows = []
    for case in CASES:
        targets = [("–" if table not in case.tables else f"≥{case.target(table):g}×" if case.target(table)
                    else "figures") for table in TABLES]
        kind = {"direct": "direct", "awaited": "awaited", "loop": f"on {case.loop}'s loop"}[case.kind]
        rows.append([case.name, kind, case.what, *targets])
    head = ["case", "driven", "what one iteration measures", *(SHORT[t] for t in TABLES)]
    return "\n".join(markdown(head, rows, ["---", "---", "---", "---:", "---:", "---:"])) + "\n"


def update_readme(begin, end, text):
    """Replaces what bench/README.md holds between the markers `begin` and `end` with `text`."""
    path = BENCH / "README.md"
    content = path.read_text()
    if begin not in content or end not in content:
        sys.exit(f"bench: README.md has no {begin} ... {end} markers")
    head, rest = content.split(begin, 1)
    _, tail = rest.split(end, 1)
    path.write_text(f"{head}{begin}\n{text}{end}{tail}")
