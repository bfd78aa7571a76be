"""./run python bench/mechanisms.py [--quick]

What each of the layer's speed mechanisms buys: the main table's instruction counts (callgrind, net)
with every mechanism, then with each left out in turn (MORVANE_WITHOUT, read by the module when it
is imported), one run of bench/run.py each. Prints the table of docs/mechanisms.md and writes it to
bench/results/mechanisms.md.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results"
# as MORVANE_WITHOUT names them (src/py/runtime.hpp), in the order of docs/mechanisms.md
MECHANISMS = ["attrs", "attrs-inline", "attrs-function", "attrs-dict", "imports", "leading-name", "done-future",
              "task-table", "free-lists"]


def counts(without, quick):
    env = dict(os.environ)
    env.pop("MORVANE_WITHOUT", None)
    if without:
        env["MORVANE_WITHOUT"] = without
    command = [sys.executable, str(BENCH / "run.py"), "--no-wall", "--no-memory", "--no-scaling", "--tables", "python"]
    subprocess.run(command + (["--quick"] if quick else []), env=env, check=True, stdout=subprocess.DEVNULL)
    data = json.loads((RESULTS / "last-run.json").read_text())
    return {key.split("|", 1)[1]: row["net"]["module"] for key, row in data["callgrind"].items()
            if key.startswith("python|")}


def main():
    quick = "--quick" in sys.argv[1:]
    base = counts(None, quick)
    without = {m: counts(m, quick) for m in MECHANISMS}
    lines = ["| case | module net Ir | " + " | ".join(f"without {m}" for m in MECHANISMS) + " |",
             "|---|---:|" + "---:|" * len(MECHANISMS)]
    for case, net in base.items():
        cells = [f"{(without[m][case] - net) / net * 100:+.1f}%" for m in MECHANISMS]
        lines.append(f"| {case} | {net:,.0f} | " + " | ".join(cells) + " |")
    best = {m: max((without[m][c] - n) / n * 100 for c, n in base.items()) for m in MECHANISMS}
    lines.append("")
    lines.append("Most bought on one case: " + ", ".join(f"{m} {best[m]:+.1f}%" for m in MECHANISMS))
    text = "\n".join(lines) + "\n"
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "mechanisms.md").write_text(text)
    print(text, end="")


if __name__ == "__main__":
    main()
