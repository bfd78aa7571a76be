"""The cases, one entry each: a case is added here and nowhere else (the README's table of cases is
written from these entries by `./run bench --readme`).

A case names the steps of one iteration (handler and arguments; most cases have one), what it
measures, and the tables it is in with its target in each (the required net speed-up over plain
Python; None for figures only). The tables are the collaborator sets of harness.py.
"""

import asyncio
from dataclasses import dataclass
from typing import Callable, Optional

import harness
from harness import ASYNC, C, CLIENT, LIST_SIZE, MOD, PY, REF, WORKBOOK, fresh

# each table's heading, and its column in the README's table of cases
TABLES = {
    PY: "Python collaborators, as a master's (the main table)",
    C: "C stand-ins: the module's own cost",
    ASYNC: "`async def` sends (figures only)",
}
SHORT = {PY: "Python collaborators", C: "C stand-ins", ASYNC: "`async def` sends"}


def reset(world):
    world.reset()


def decoded(world):
    world.reset(decoded=True)


@dataclass
class Case:
    name: str
    steps: tuple                 # ((handler, arguments), ...): one iteration calls each in turn
    what: str                    # what one iteration measures, for the README
    tables: dict                 # collaborator set -> target (None: figures only)
    kind: str = "direct"         # direct | awaited | loop (see harness.make_driver)
    loop: str = "asyncio"        # for kind loop: asyncio's own loop, or uvloop
    per: str = "call"            # the unit of one iteration
    state: Callable = reset      # world -> None: the state each block starts from

    @property
    def arities(self):
        return [len(args) for _, args in self.steps]

    def target(self, table) -> Optional[float]:
        return self.tables.get(table)


def request(**fields):
    return {k: (fresh(v) if isinstance(v, str) else v) for k, v in fields.items()}


def one(handler, *args):
    return ((handler, args),)


LAST = f"package-{LIST_SIZE - 1}"
LISTING = one("handle_get_workbook_packages", CLIENT, request(workbook_id=WORKBOOK))
ADD = ("handle_add_workbook_package",
       (CLIENT, request(workbook_id=WORKBOOK, package_name="requests", version="2.32.3", extras=["socks"])))
REMOVE_ADDED = ("handle_remove_workbook_package", (CLIENT, request(workbook_id=WORKBOOK, package_name="requests")))
STATUS = ("handle_update_package_status",
          (CLIENT, request(workbook_id=WORKBOOK, package_name=LAST, status="installed")))
UPDATE = ("handle_update_workbook_package",
          (CLIENT, request(workbook_id=WORKBOOK, package_name=LAST, version="2.0.0", extras=[])))

CASES = [
    Case("warning only", one("handle_get_workbook_packages", CLIENT, {}),
         "`handle_get_workbook_packages` without a workbook id: one dict read, one warning; the coroutine "
         "machinery's own cost", {PY: 6.0, C: 1.5}),
    Case("listing", LISTING, "`handle_get_workbook_packages`: three map reads, the five-key update, one send",
         {PY: 2.0, C: 2.0, ASYNC: None}),
    Case("awaited listing", LISTING,
         "the listing as a master dispatches it, `await handler(...)` in an `async def` (the interpreter's "
         "generic `await`), net of awaiting an empty `async def` the same way", {PY: 1.9, C: 2.0, ASYNC: None},
         kind="awaited"),
    Case("resolved deps", one("handle_get_resolved_deps", CLIENT, request(workbook_id=WORKBOOK)),
         "`handle_get_resolved_deps`: one map read, the three-key answer, one send", {PY: None, C: 2.0}),
    Case("add", (ADD,), "`handle_add_workbook_package`: an entry appended (the list grows by one per call), "
         "short update, send, info line", {C: 2.0}),
    Case("remove", one("handle_remove_workbook_package", CLIENT,
                       request(workbook_id=WORKBOOK, package_name="not-listed")),
         "`handle_remove_workbook_package` of a name that is not listed: the 20 entries compared and copied "
         "into the new list, short update, send, info line", {C: 2.0}),
    Case("update", (UPDATE,), "`handle_update_workbook_package` of the last entry: 20 names compared, three "
         "keys set, short update, send, info line", {C: 2.0}),
    Case("add + remove @20", (ADD, REMOVE_ADDED),
         "an add, then the remove of that name: the list of 20 entries stays at 20; two sends, two info "
         "lines", {PY: 2.15, C: None, ASYNC: None}),
    Case("status + update @20", (STATUS, UPDATE),
         "`handle_update_package_status`, then `handle_update_workbook_package`, of the last of 20 entries: "
         "40 names compared, the full and the short update, two sends, two info lines",
         {PY: 2.4, C: None, ASYNC: None}),
    Case("reorder", one("handle_reorder_workbook_packages", CLIENT,
                        {"workbook_id": fresh(WORKBOOK),
                         "package_names": [fresh(f"package-{i}") for i in reversed(range(LIST_SIZE))]}),
         "`handle_reorder_workbook_packages` with the 20 names reversed: name map, new list, short update, "
         "send, info line", {PY: 3.3, C: 2.0, ASYNC: None}),
    Case("status", (STATUS,), "`handle_update_package_status` of the last entry: 20 names compared, status "
         "set, full update, send, info line", {C: 2.0}),
    Case("status (decoded entries)", (STATUS,),
         "as status, on entries that come from a JSON decoder, whose keys are not the interned strs: every "
         "name is read with a hash lookup (the cost where entries are not made by this module or by Python "
         "literals)", {C: None}, state=decoded),
    Case("paths", one("handle_update_python_paths", CLIENT,
                      {"workbook_id": fresh(WORKBOOK),
                       "python_paths": ["/opt/shared/lib", "/home/user/tools", "/srv/extra"]}),
         "`handle_update_python_paths` with three paths and an add-in connected: the import, the project's "
         "normaliser (Python), kernel, add-in and IDE sends, four log lines", {PY: 1.95, C: 1.5, ASYNC: None}),
    Case("restore", one("handle_restore_workbook_packages", CLIENT, request(workbook_id=WORKBOOK)),
         "`handle_restore_workbook_packages`: the 20 recorded entries copied into the workbook's list, the "
         "push call", {PY: None, C: None}),
    Case("install stream", one("handle_package_install", CLIENT, fresh(WORKBOOK), "numpy==2.2.0"),
         "`handle_package_install` over a stream of 1,000 items (994 stdout, 4 stderr, path, success): 999 "
         "`pip_output` sends and one `add_path`; one iteration is one whole stream",
         {PY: 1.3, C: 1.2, ASYNC: None}, per="stream"),
    Case("versions worker", one("handle_get_package_versions", CLIENT, fresh("numpy"), fresh("req-1")),
         "the query worker alone, driven directly: one query awaited, the four-key answer sent",
         {PY: None, C: None}),
    Case("extras worker", one("handle_get_package_extras", CLIENT, fresh("numpy"), None, fresh("req-2")),
         "the extras worker alone, without a version: extras and info awaited, the five-key answer sent",
         {PY: None, C: None}),
    Case("info worker", one("handle_get_package_info", CLIENT, fresh("numpy"), fresh("req-3")),
         "the info worker alone: info awaited, its three fields read, the six-key answer sent",
         {PY: None, C: None}),
    Case("versions round trip", one("handle_get_package_versions_request", CLIENT,
                                    request(package_name="numpy", request_id="req-1")),
         "versions request on a running loop: the request schedules the worker with `asyncio.create_task`, "
         "the loop runs it, the worker queries and answers", {PY: 1.5, C: 1.5, ASYNC: None}, kind="loop"),
    Case("extras round trip", one("handle_get_package_extras_request", CLIENT,
                                  request(package_name="numpy", request_id="req-2")),
         "extras request without a version on a running loop: the worker queries extras, then info, and "
         "answers", {PY: None, C: 1.5}, kind="loop"),
    Case("info round trip", one("handle_get_package_info_request", CLIENT,
                                request(package_name="numpy", request_id="req-3")),
         "info request on a running loop: the worker queries info and answers with its three fields",
         {PY: None, C: 1.5}, kind="loop"),
]
if harness.has_uvloop():
    # the same round trips on uvloop, whose own scheduling costs less, so that the module's part
    # weighs more and the same saving buys a smaller ratio
    CASES += [Case(c.name + " (uvloop)", c.steps, c.what + ", on uvloop",
                   {t: (1.4 if t == C else None) for t in c.tables if t != ASYNC}, kind="loop", loop="uvloop")
              for c in CASES if c.kind == "loop"]

BY_NAME = {c.name: c for c in CASES}


def in_table(table):
    return [c for c in CASES if table in c.tables]


# ---- the two implementations agree

class _Recorder:
    def __init__(self, log, kind, result):
        self.log, self.kind, self.result = log, kind, result

    def __call__(self, *args):
        self.log.append((self.kind, args))
        return self.result


def run_once(world, impl, case):
    """One iteration of the case, on a loop where it needs one."""
    fs = [world.handler(impl, handler, len(args)) for handler, args in case.steps]
    if case.kind == "loop":
        async def main():
            for f, (_, args) in zip(fs, case.steps):
                await f(*args)
                for _ in range(3):
                    await asyncio.sleep(0)
        asyncio.run(main())
        return
    for f, (_, args) in zip(fs, case.steps):
        c = f(*args)
        try:
            c.send(None)
        except StopIteration:
            pass


def behaviour(collaborators, impl, case):
    """What one iteration sends, logs and leaves in the workbook state, with sends and logger
    recording (on classes of their own, so the measured collaborators keep their layout)."""
    world = harness.World(collaborators, own_classes=True)
    log = []
    m = world.manager
    addin = m.get_connection("addin", WORKBOOK)
    addin.send_json = _Recorder(log, "send_json", world.done)
    m.send_to_ide = _Recorder(log, "send_to_ide", world.done)
    m.send_message = _Recorder(log, "send_message", world.done)
    m.get_connection = _Recorder(log, "get_connection", addin)
    for level in ("info", "warning", "error"):
        setattr(world.logger, level, _Recorder(log, level, None))
    case.state(world)
    run_once(world, impl, case)
    return repr((log, world.state()))


def check_same_behaviour(tables):
    """(table, case) pairs where the two implementations differ in what they send, log or leave."""
    return [(t, c.name) for t in tables for c in in_table(t) if behaviour(t, MOD, c) != behaviour(t, REF, c)]
