"""What a name scan costs does not grow with the keys an entry once had.

A dict never shrinks: an entry whose leading keys were deleted keeps their dead slots ahead of
"name". Plain Python finds `pkg["name"]` by its hash whatever lies ahead; the module's scan must
cost no more. Counted in instructions under callgrind, which counts the same for the same run on
any machine, so the bound is one of work, not of time: each side's cost of 400 more scans of 50 such
entries, against the reference's.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(
    shutil.which("valgrind") is None or hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs valgrind and the release interpreter")

SCRIPT = textwrap.dedent('''
    import gc
    import sys
    gc.disable()  # a collection would fall in one run and not in the other
    sys.path.insert(0, sys.argv[4])
    which, dead, scans = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if which == "module":
        from morvane_master.business_layer.packages import handlers as h
    else:
        from reference import load_reference
        h = load_reference()

    class Quiet:
        def info(self, text):
            pass
        warning = error = info

    class M:
        def __init__(self):
            self.workbook_packages = {}

        async def send_to_ide(self, message):
            pass

    def entry():
        e = {f"k{i}": i for i in range(dead)}
        e.update(name="x", version="1", extras=[], status="pending")
        for i in range(dead):
            del e[f"k{i}"]  # no insertion follows, so nothing compacts the dead slots away
        return e

    h.logger = Quiet()
    m = M()
    h.init_handlers(m, None, None)
    m.workbook_packages["w"] = [entry() for _ in range(50)]
    message = {"workbook_id": "w", "package_name": "absent", "version": "2"}
    for _ in range(scans):
        coro = h.handle_update_workbook_package("c", message)
        try:
            coro.send(None)
        except StopIteration:
            pass
''')


def instructions(tmp_path, which, dead, scans):
    script = tmp_path / "scan.py"
    script.write_text(SCRIPT)
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
                           str(script), which, str(dead), str(scans), str(Path(__file__).parent)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def test_a_scan_over_entries_with_deleted_leading_keys_costs_what_plain_python_pays(tmp_path):
    # 400 scans past a first one, which pays what is done once; the bound leaves room for what moves
    # a process's count by a few million from one environment to the next (its paths, its variables)
    cost = {which: instructions(tmp_path, which, 5000, 401) - instructions(tmp_path, which, 5000, 1)
            for which in ("module", "reference")}
    assert cost["module"] <= 2 * cost["reference"], cost
