"""A small master that wires the handlers module into an asyncio process.

    master.py                 play the scripted IDE session (session.jsonl beside this file)
    master.py FILE            play IDE messages from FILE, one JSON object a line
    master.py -               read IDE messages from standard input

Lines starting with "#" are printed as headings; blank lines are skipped. After each message the
fake IDE waits until the master is idle (background workers included) before it sends the next.
"""

import argparse
import asyncio
import copy
import importlib.metadata
import json
import logging
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import connections
import pip_manager
import wheelhouse
from morvane_master.business_layer.packages import handlers

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SESSION = HERE / "session.jsonl"

# IDE message "type" -> handler. The handlers never read "type": choosing is the dispatcher's job.
REQUESTS = {
    "package_install_request": "handle_package_install_request",
    "get_package_versions_request": "handle_get_package_versions_request",
    "get_package_extras_request": "handle_get_package_extras_request",
    "get_package_info_request": "handle_get_package_info_request",
    "add_workbook_package": "handle_add_workbook_package",
    "remove_workbook_package": "handle_remove_workbook_package",
    "update_workbook_package": "handle_update_workbook_package",
    "restore_workbook_packages": "handle_restore_workbook_packages",
    "update_package_status": "handle_update_package_status",
    "update_python_paths": "handle_update_python_paths",
    "reorder_workbook_packages": "handle_reorder_workbook_packages",
    "install_workbook_packages": "handle_install_workbook_packages",
    "get_workbook_packages": "handle_get_workbook_packages",
    "get_resolved_deps": "handle_get_resolved_deps",
}


def requirement_of(entry) -> str:
    """The pip requirement for a package entry: name[extras]==version. Checked by the PackageManager."""
    text = str(entry.get("name"))
    extras = entry.get("extras")
    if extras:
        text += "[" + ",".join(map(str, extras)) + "]"
    if entry.get("version"):
        text += f"=={entry['version']}"
    return text


class Master:
    def __init__(self, workdir: Path, write=print):
        self.write = write
        self.transcript = connections.Transcript(write)
        site = workdir / "site"
        if (site / ".demo-site").exists():  # only ever remove a folder this demo made
            shutil.rmtree(site)
        site.mkdir(parents=True, exist_ok=True)
        (site / ".demo-site").touch()
        wheels = workdir / "wheelhouse"
        wheelhouse.build(wheels)
        self.manager = connections.ConnectionManager(self.transcript)
        self.package_manager = pip_manager.PackageManager(wheels, site)
        handlers.init_handlers(self.manager, self.package_manager, self.install_workbook_packages)

    async def dispatch(self, client_id, message):
        self.manager.connect_ide(client_id)
        self.transcript.message(f"IDE {client_id}", "master", message)
        kind = message.get("type") if isinstance(message, dict) else None
        name = REQUESTS.get(kind) if isinstance(kind, str) else None
        if name is None:
            self.transcript.note(f"master: no handler for message type {kind!r}")
            return
        workbook_id = message.get("workbook_id")
        try:
            self.manager.open_workbook(workbook_id)
        except TypeError:  # not hashable: the handler will refuse it
            pass
        token = pip_manager.current_workbook.set(workbook_id)
        try:
            await getattr(handlers, name)(client_id, message)
        except Exception as e:  # a handler catches nothing; the master reports and carries on
            self.transcript.note(f"master: {name} raised {type(e).__name__}: {e}")
        finally:
            pip_manager.current_workbook.reset(token)

    async def idle(self):
        """Wait until every other task (workers, installs, pushes) has finished."""
        me = asyncio.current_task()
        while others := [t for t in asyncio.all_tasks() if t is not me and not t.done()]:
            await asyncio.wait(others)

    # ---- the workbook-install function handed to init_handlers

    async def install_workbook_packages(self, workbook_id):
        try:
            await self._install_workbook(workbook_id)
        except Exception as e:  # a background task: nobody else would see the failure
            self.transcript.note(f"master: installing workbook {workbook_id!r} failed: {type(e).__name__}: {e}")

    async def _install_workbook(self, workbook_id):
        pip_manager.current_workbook.set(workbook_id)  # this task's own context
        manager = self.manager
        errors = manager.package_errors.setdefault(workbook_id, {})
        installed, path = [], None
        for entry in list(manager.workbook_packages.get(workbook_id, [])):
            ok, problem = False, None
            async for output_type, content in self.package_manager.install_package(requirement_of(entry)):
                if output_type == "path":
                    path = content
                    continue
                ok = ok or output_type == "success"
                if output_type == "error":
                    problem = content
                await manager.send_to_ide({"type": "pip_output", "workbook_id": workbook_id,
                                           "output_type": output_type, "content": content})
            entry["status"] = "installed" if ok else "error"
            if ok:
                errors.pop(entry.get("name"), None)
                installed.append(copy.deepcopy(entry))
            else:
                errors[entry.get("name")] = problem
        manager.workbook_installed_packages[workbook_id] = installed
        if path:
            manager.workbook_resolved_deps[workbook_id] = sorted(
                (f"{d.metadata['Name']}=={d.version}" for d in importlib.metadata.distributions(path=[path])),
                key=str.lower)
            await manager.send_message("kernel", workbook_id, {"type": "add_path", "path": path})
        manager._push_packages_and_python_paths(workbook_id)


async def lines_of(source):
    if source == "-":
        while line := await asyncio.to_thread(sys.stdin.readline):
            yield line
        return
    for line in Path(source).read_text().splitlines():
        yield line


async def play(master: Master, source, client_id):
    async for raw in lines_of(source):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            master.write(f"\n{line}")
            continue
        try:
            message = json.loads(line)
        except ValueError as e:
            master.transcript.note(f"master: not a JSON line ({e}): {line}")
            continue
        await master.dispatch(client_id, message)
        await master.idle()


def kernel_import_check(master: Master):
    """What a kernel would now import from its paths: run a fresh interpreter on them."""
    for workbook_id, kernel in master.manager.kernels.items():
        paths = [p for p in kernel.sys_path_extra if Path(p).is_dir()]
        if not paths:
            continue
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
        code = "import demo_greeter as g; print(g.greet(), f'(demo-greeter {g.__version__})')"
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
        answer = (result.stdout or result.stderr).strip().splitlines()[-1:] or ["(no output)"]
        master.write(f"  kernel {workbook_id}: import demo_greeter -> {answer[0]}")


async def run(args, write=print) -> Master:
    started = time.monotonic()
    master = Master(args.workdir.resolve(), write)
    await play(master, args.messages or SESSION, args.client_id)
    await master.idle()
    master.write("\n# Done.")
    if args.messages is None:
        kernel_import_check(master)
    master.write(f"  {len(master.manager.workbook_packages)} workbook(s), "
                 f"{master.package_manager.pip_runs} pip run(s), {time.monotonic() - started:.1f} s")
    return master


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("messages", nargs="?", help="a file of IDE messages as JSON lines, or - for standard input")
    parser.add_argument("--workdir", type=Path, default=ROOT / "build" / "demo",
                        help="where the wheelhouse and the workbooks' install folders go (default: build/demo)")
    parser.add_argument("--client-id", default="ide-1", help="the IDE client id the messages come from")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    log = logging.StreamHandler(sys.stdout)
    log.setFormatter(logging.Formatter(f"  {'(module log)':<34} %(levelname)s %(message)s"))
    logging.getLogger(handlers.__name__).addHandler(log)
    logging.getLogger(handlers.__name__).setLevel(logging.INFO)
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
