"""A small master that wires the handlers module into an asyncio process, on a real wire.

    master.py                 play the scripted IDE session (session.jsonl beside this file)
    master.py FILE            play IDE messages from FILE, one JSON object a line
    master.py -               read IDE messages from standard input
    master.py --serve         serve the IDE's package panel as a web page, until interrupted

The master listens on 127.0.0.1 (server.py): the IDE, each workbook's kernel and each workbook's
add-in connect to it with websockets. The demo also plays the workbooks' host: opening a workbook
starts the workbook's add-in (addin.py, in this process), and the master then starts the
workbook's kernel (kernel.py, a process of its own). When playing, a workbook is opened when a
message first names it; the scripted IDE sends each message over its websocket and waits until
the master has done everything the message started (background workers, installs, pushes and
the peers' answers to them) before it sends the next. Lines starting with "#" are printed as
headings; blank lines are skipped.
"""

import argparse
import asyncio
import contextvars
import copy
import importlib.metadata
import itertools
import json
import logging
import os
import shutil
import signal
import sys
import time
from pathlib import Path

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

import connections
import pip_manager
import server
import wheelhouse
from addin import Addin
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

# Set while an IDE message is handled. Every task started meanwhile (the handlers' workers, the
# workbook install, the pushes) starts with a copy of the context, so it carries the mark too.
handling: contextvars.ContextVar = contextvars.ContextVar("handling", default=None)

IMPORT_CHECK = "import demo_greeter as g; print(g.greet(), f'(demo-greeter {g.__version__})')"


def requirement_of(entry) -> str:
    """The pip requirement for a package entry: name[extras]==version. Checked by the PackageManager."""
    text = str(entry.get("name"))
    extras = entry.get("extras")
    if extras:
        text += "[" + ",".join(map(str, extras)) + "]"
    if entry.get("version"):
        text += f"=={entry['version']}"
    return text


def demo_folder(path: Path, empty: bool) -> Path:
    """A folder of the demo's own; emptied only when asked and only if this demo made it."""
    if empty and (path / ".demo").exists():
        shutil.rmtree(path)
    path.mkdir(parents=True, exist_ok=True)
    (path / ".demo").touch()
    return path


def interpreter_flags() -> list:
    """This interpreter's -X dev and -W options, so that a kernel runs as strictly as its master."""
    return (["-X", "dev"] if sys.flags.dev_mode else []) + [f"-W{option}" for option in sys.warnoptions]


class Master:
    ENDPOINTS = ("/ide", "/kernel", "/addin")

    def __init__(self, workdir: Path, write=print, port=0, fresh=True):
        self.write = write
        self.transcript = connections.Transcript(write)
        site = demo_folder(workdir / "site", empty=fresh)
        self.store = demo_folder(workdir / "workbooks", empty=fresh)  # the add-ins' workbook files
        wheels = workdir / "wheelhouse"
        wheelhouse.build(wheels)
        self.manager = connections.ConnectionManager(self.transcript)
        self.package_manager = pip_manager.PackageManager(wheels, site)
        self.listener = server.Listener(self, port)
        self.kernel_processes = {}  # workbook id -> its kernel's process
        self.kernel_ready = {}      # workbook id -> set once its kernel is connected and caught up
        self.addin_tasks = {}       # workbook id -> the task running its add-in (the demo's host)
        self.ide_numbers = itertools.count(1)
        self.stopping = False
        handlers.init_handlers(self.manager, self.package_manager, self.install_workbook_packages)

    async def start(self):
        await self.listener.start()

    async def stop(self):
        """Stop what is still running, close every connection, and wait for the kernels to end."""
        if self.stopping:
            return
        self.stopping = True
        me = asyncio.current_task()
        work = [t for t in asyncio.all_tasks() if t is not me and t.get_context().get(handling)]
        for task in work:
            task.cancel()
        await asyncio.gather(*work, return_exceptions=True)
        await self.listener.close()
        for workbook_id, task in self.addin_tasks.items():
            try:
                await task
            except Exception as e:
                self.transcript.note(f"master: the add-in of {workbook_id} failed: {type(e).__name__}: {e}")
        for workbook_id, process in self.kernel_processes.items():
            try:
                async with asyncio.timeout(10):
                    await process.wait()
            except TimeoutError:
                process.kill()
                await process.wait()
            if process.returncode:
                self.transcript.note(f"master: the kernel of {workbook_id} ended with status {process.returncode}")

    # ---- the IDE's messages

    async def dispatch(self, client_id, message):
        """Run the handler of one IDE message; in a task of its own, so that `handling` marks only it."""
        self.transcript.message(f"IDE {client_id}", "master", message)
        kind = message.get("type") if isinstance(message, dict) else None
        name = REQUESTS.get(kind) if isinstance(kind, str) else None
        if name is None:
            self.transcript.note(f"master: no handler for message type {kind!r}")
            return
        handling.set(name)
        pip_manager.current_workbook.set(message.get("workbook_id"))
        try:
            await getattr(handlers, name)(client_id, message)
        except Exception as e:  # a handler catches nothing; the master reports and carries on
            self.transcript.note(f"master: {name} raised {type(e).__name__}: {e}")

    async def settle(self):
        """Wait until the work the IDE's messages started is done and every kernel and add-in has
        handled what it was sent (demo plumbing: the scripted IDE's {"type": "sync"})."""
        me = asyncio.current_task()
        while busy := [t for t in asyncio.all_tasks() if t is not me and t.get_context().get(handling)]:
            await asyncio.wait(busy)
        peers = [*self.manager.kernels.values(), *self.manager.addins.values()]
        await asyncio.gather(*(peer.sync() for peer in peers))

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

    # ---- peers: the listener checked the token and the Origin, then asks here

    def admission(self, path, query):
        """Why a websocket to `path` is refused, as (HTTP status, reason); None to accept it."""
        if path == "/ide":
            if query.get("client_id") in self.manager.ides:
                return 409, f"IDE {query['client_id']} is already connected"
            return None
        workbook_id = query.get("workbook_id")
        if not workbook_id:
            return 400, "workbook_id is missing"
        peers = self.manager.kernels if path == "/kernel" else self.manager.addins
        if workbook_id in peers:
            return 409, f"{path[1:]} of {workbook_id} is already connected"
        return None

    async def serve_peer(self, path, query, websocket):
        """One accepted websocket, until it closes."""
        try:
            if path == "/ide":
                client_id = query.get("client_id")
                while not client_id or client_id in self.manager.ides:
                    client_id = f"ide-{next(self.ide_numbers)}"
                await self.serve_ide(client_id, websocket)
            elif path == "/kernel":
                await self.serve_kernel(query["workbook_id"], websocket)
            else:
                await self.serve_addin(query["workbook_id"], websocket)
        except ConnectionClosed:  # gone in the middle of an answer: nothing more to do for it
            pass

    async def serve_ide(self, client_id, websocket):
        peer = self.manager.ides[client_id] = connections.Peer(websocket, f"IDE {client_id}", self.transcript)
        self.transcript.note(f"master: IDE {client_id} connected")
        try:
            await peer.send_json(self.manager.workbooks_message())
            async for data in websocket:
                try:
                    message = json.loads(data)
                except ValueError as e:
                    self.transcript.note(f"master: not a JSON message ({e}): {data!r}")
                    continue
                if isinstance(message, dict) and message.get("type") == "sync":
                    await self.settle()
                    await peer.send_json({"type": "synced"})
                    continue
                await asyncio.create_task(self.dispatch(client_id, message))  # its own context: see settle
        finally:
            del self.manager.ides[client_id]
            if not self.stopping:
                self.transcript.note(f"master: IDE {client_id} left")

    async def serve_kernel(self, workbook_id, websocket):
        peer = connections.Peer(websocket, f"kernel {workbook_id}", self.transcript)
        await self.manager.kernel_connected(workbook_id, peer)
        self.kernel_ready.setdefault(workbook_id, asyncio.Event()).set()
        try:
            async for data in websocket:
                peer.received(data)
        finally:
            del self.manager.kernels[workbook_id]
            self.kernel_ready[workbook_id].clear()
            peer.closed()

    async def serve_addin(self, workbook_id, websocket):
        peer = self.manager.addins[workbook_id] = connections.Peer(websocket, f"add-in {workbook_id}",
                                                                   self.transcript)
        try:
            async for data in websocket:
                message = peer.received(data)
                if message and message.get("type") == "workbook_opened":
                    self.welcome(workbook_id, message)
                    await self.manager.announce_workbooks()
                    await self.start_kernel(workbook_id)
        finally:
            del self.manager.addins[workbook_id]
            peer.closed()
            if not self.stopping:
                await self.manager.announce_workbooks()

    def welcome(self, workbook_id, stored):
        """A workbook's add-in connected: take back the list it stored (see adopt), and the install
        folder of an earlier run, so that the workbook's kernel gets it too."""
        self.manager.adopt(workbook_id, stored)
        folder = str(self.package_manager.target_dir(workbook_id))
        folders = self.manager.install_folders.setdefault(workbook_id, [])
        if Path(folder).is_dir() and folder not in folders:
            folders.append(folder)

    async def start_kernel(self, workbook_id):
        running = self.kernel_processes.get(workbook_id)
        if running and running.returncode is None:
            return
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # its sys.path: what it is sent
        process = await asyncio.create_subprocess_exec(
            sys.executable, *interpreter_flags(), str(HERE / "kernel.py"), stdin=asyncio.subprocess.PIPE, env=env)
        self.kernel_processes[workbook_id] = process
        process.stdin.write(self.listener.url("/kernel", workbook_id=workbook_id).encode() + b"\n")
        process.stdin.close()
        await process.stdin.wait_closed()
        self.transcript.note(f"master: started the kernel of {workbook_id} (process {process.pid})")

    # ---- the workbooks' host, as the demo plays it

    async def open_workbook(self, workbook_id, timeout=60):
        """Open a workbook: its add-in connects, then the master starts its kernel. Returns once the
        kernel is connected and every peer has handled what it was sent."""
        self.transcript.note(f"host: opens workbook {workbook_id}")
        ready = self.kernel_ready.setdefault(workbook_id, asyncio.Event())
        url = self.listener.url("/addin", workbook_id=workbook_id)
        addin = self.addin_tasks[workbook_id] = asyncio.create_task(Addin(self.store, workbook_id).run(url))
        waiter = asyncio.create_task(ready.wait())
        await asyncio.wait([waiter, addin], timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        if not ready.is_set():
            if addin.done():
                addin.result()  # the add-in's own failure, if it failed
            raise RuntimeError(f"the kernel of {workbook_id} did not connect")
        await self.settle()


# ---- playing IDE messages

async def stdin_lines():
    while line := await asyncio.to_thread(sys.stdin.readline):
        yield line


async def exchange(ide, data=None) -> list:
    """Send one message (text) on the IDE websocket `ide`, then a sync; what arrived until synced."""
    if data is not None:
        await ide.send(data)
    await ide.send(json.dumps({"type": "sync"}))
    received = []
    async for reply in ide:
        message = json.loads(reply)
        if message.get("type") == "synced":
            break
        received.append(message)
    return received


async def play(master: Master, ide, lines) -> list:
    """The scripted IDE on its websocket `ide`: opens each workbook a message names first, sends the
    message, waits until the master is done with it. Returns everything the IDE received."""
    received = await exchange(ide)  # the master's greeting first
    async for raw in lines:
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            master.write(f"\n{line}")
            continue
        workbook_id = _workbook_named(line)
        if isinstance(workbook_id, str) and workbook_id and workbook_id not in master.addin_tasks:
            await master.open_workbook(workbook_id)
        received += await exchange(ide, line)
    return received


def _workbook_named(line):
    try:
        message = json.loads(line)
    except ValueError:
        return None
    return message.get("workbook_id") if isinstance(message, dict) else None


async def _listed(lines):
    for line in lines:
        yield line


async def kernel_import_check(master: Master):
    """What each kernel now imports from the paths it was sent."""
    for kernel in list(master.manager.kernels.values()):
        await kernel.send_json({"type": "execute", "code": IMPORT_CHECK})
    await master.settle()


async def serve_panel(master: Master, workbook_ids):
    for workbook_id in workbook_ids:
        await master.open_workbook(workbook_id)
    master.write(f"\nThe package panel: {master.listener.url('/')}")
    master.write("The page and every connection need that token. Ctrl-C stops the master.\n")
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopped.set)
    try:
        await stopped.wait()
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
    master.write("\nmaster: stopping")


async def run(args, lines=None, write=print) -> Master:
    """Play `lines` (an async iterable; the session when None), or serve the panel."""
    started = time.monotonic()
    master = Master(args.workdir.resolve(), write, port=args.port, fresh=not args.serve)
    try:
        await master.start()
    except OSError as e:  # the port is taken, say
        raise SystemExit(f"master: cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}") from None
    try:
        write(f"master listening on 127.0.0.1:{master.listener.port}: "
              f"the IDE connects at /ide, kernels at /kernel, add-ins at /addin")
        if args.serve:
            await serve_panel(master, args.workbook)
            return master
        if lines is None:
            lines = _listed(SESSION.read_text().splitlines())
        async with connect(master.listener.url("/ide", client_id=args.client_id)) as ide:
            master.played = await play(master, ide, lines)  # what the scripted IDE received
            master.write("\n# Done.")
            if args.messages is None:
                await kernel_import_check(master)
            await master.stop()  # closes the IDE's connection too
    finally:
        await master.stop()
    master.write(f"  {len(master.manager.workbook_packages)} workbook(s), "
                 f"{master.package_manager.pip_runs} pip run(s), {time.monotonic() - started:.1f} s")
    return master


def read_messages(source):
    """The lines of a messages file; a missing or unreadable file ends the demo with one line."""
    path = Path(source)
    try:
        return path.read_text().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        reason = (e.strerror or str(e)) if isinstance(e, OSError) else "not a text file"
        where = f" ({path.resolve()})" if not path.is_absolute() else ""
        hint = ""
        # ./run runs the demo in its toolchain root, where only the checkout is mounted (at /src)
        if Path("/.morvane-ready").is_file() and not path.resolve().is_relative_to(ROOT):
            hint = (f"; the demo runs in the toolchain root, where only the checkout is visible (at {ROOT}): "
                    f"use a file inside the checkout, or pipe it in: ./run demo - < FILE")
        raise SystemExit(f"master: cannot read {source}{where}: {reason}{hint}") from None


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("messages", nargs="?", help="a file of IDE messages as JSON lines, or - for standard input")
    parser.add_argument("--serve", action="store_true",
                        help="serve the IDE's package panel on 127.0.0.1 until interrupted")
    parser.add_argument("--workbook", action="append",
                        help="with --serve: a workbook to open (repeatable; default: budget-2027)")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: any free one)")
    parser.add_argument("--workdir", type=Path, default=ROOT / "build" / "demo",
                        help="where the wheelhouse, the install folders and the workbook files go "
                             "(default: build/demo; playing empties the last two first, serving keeps them)")
    parser.add_argument("--client-id", default="ide-1", help="the IDE client id the messages come from")
    args = parser.parse_args(argv)
    if args.serve and args.messages:
        parser.error("--serve plays no messages")
    args.workbook = args.workbook or ["budget-2027"]
    return args


def main(argv=None):
    args = parse_args(argv)
    lines = None
    if args.messages == "-":
        lines = stdin_lines()
    elif args.messages:
        lines = _listed(read_messages(args.messages))
    sys.stdout.reconfigure(line_buffering=True)  # the panel's address must show at once, also in a pipe
    log = logging.StreamHandler(sys.stdout)
    log.setFormatter(logging.Formatter(f"  {'(module log)':<34} %(levelname)s %(message)s"))
    logging.getLogger(handlers.__name__).addHandler(log)
    logging.getLogger(handlers.__name__).setLevel(logging.INFO)
    try:
        asyncio.run(run(args, lines))
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
