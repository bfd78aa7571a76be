"""The demo's driver: it plays the workbooks' host and a scripted IDE against the example master.

- run(): makes the master (broker.py) in the demo's folders, then plays the session, or serves
  the panel until interrupted.

- The host (Host): opening a workbook tells the master (open_workbook) and starts the workbook's
  add-in (addin.py), a websocket client in this process that keeps the workbook's file; the master
  then starts the workbook's kernel. A workbook the host cannot open is one line in the
  transcript, and the session goes on.
- The scripted IDE (play): sends each message over its websocket to /ide and waits until the
  master is done with it before it sends the next, so that the transcript reads in order.
- Done means (Sync): the tasks the message started have ended, and each kernel and add-in has
  handled what it was sent. The scripted IDE follows each message with {"type": "sync"}, a
  request the harness registers with the master's dispatcher; its answer waits for those tasks,
  then for each peer's answer to a request of its own (a connection keeps the order of messages,
  so the peer's answers to the earlier ones have arrived by then): the add-in echoes a
  {"type": "sync"}, a kernel runs an empty `execute`. Then it sends {"type": "synced"}. None of
  these is in the transcript.
"""

import asyncio
import itertools
import json
import signal
import sys
import time
from pathlib import Path

from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

import dispatcher
import strict_json
import wheelhouse
from addin import Addin, UnreadableFile
from broker import Master
from workdir import InUse, Workdir

SESSION = Path(__file__).resolve().parent / "session.jsonl"

IMPORT_CHECK = "import demo_greeter as g; print(g.greet(), f'(demo-greeter {g.__version__})')"
PLUMBING = ("sync", "synced")


class Sync:
    def __init__(self, master):
        self.master = master
        self._ids = itertools.count(1)
        self._waiting: dict = {}  # request id -> the future its answer sets
        master.dispatcher.register("sync", self.ide_sync)
        master.peer_handlers["sync"] = master.peer_handlers["execute_result"] = self.peer_answered
        master.transcript.leave_out = self.plumbing

    def plumbing(self, message) -> bool:
        request_id = message.get("request_id")
        return message.get("type") in PLUMBING or isinstance(request_id, str) and request_id in self._waiting

    async def ide_sync(self, client_id, message):
        await self.settle()
        await self.master.manager.send_message("ide", client_id, {"type": "synced"})

    async def settle(self):
        """Wait until the work of the IDE's messages is done and every peer has handled what it was sent."""
        while busy := dispatcher.working_tasks():
            await asyncio.wait(busy)
        manager = self.master.manager
        await asyncio.gather(*(self.sync(peer) for peer in [*manager.kernels.values(), *manager.addins.values()]))

    async def sync(self, peer):
        """Until the peer has answered a request sent after everything else it was sent."""
        request_id = f"sync-{next(self._ids)}"
        answered = self._waiting[request_id] = asyncio.get_running_loop().create_future()
        request = ({"type": "execute", "code": "", "request_id": request_id} if peer.label.startswith("kernel")
                   else {"type": "sync", "request_id": request_id})
        try:
            if await peer.send_json(request):
                gone = asyncio.ensure_future(peer.websocket.wait_closed())
                await asyncio.wait([answered, gone], return_when=asyncio.FIRST_COMPLETED)
                gone.cancel()
        finally:
            self._waiting.pop(request_id, None)

    async def peer_answered(self, kind, workbook_id, message):
        answered = self._waiting.get(message.get("request_id"))
        if answered and not answered.done():
            answered.set_result(None)


class Host:
    """The workbooks' host, as the demo plays it."""

    def __init__(self, master, store, sync):
        self.master = master
        self.store = store  # the workbooks' files
        self.sync = sync
        self.addins: dict = {}  # workbook id -> the task running its add-in

    async def open(self, workbook_id, timeout=60) -> bool:
        """Open a workbook: its add-in connects, then the master starts its kernel. True once the
        kernel is connected and every peer has handled what it was sent."""
        write = self.master.transcript.note
        write(f"host: opens workbook {workbook_id}")
        url = self.master.open_workbook(workbook_id)
        addin = self.addins[workbook_id] = asyncio.create_task(Addin(self.store, workbook_id).run(url))
        ready = asyncio.create_task(self.master.kernels.wait_connected(workbook_id))
        await asyncio.wait([ready, addin], timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        connected = ready.done() and not ready.cancelled()
        ready.cancel()
        if not connected:
            error = addin.exception() if addin.done() else None
            if isinstance(error, InvalidStatus):
                reason = f"the master refused its add-in (HTTP {error.response.status_code})"
            elif isinstance(error, UnreadableFile):
                reason = str(error)
            elif error:
                reason = f"its add-in failed: {type(error).__name__}: {error}"
            else:
                reason = "its add-in ended" if addin.done() else f"its kernel did not connect within {timeout} s"
            write(f"host: cannot open workbook {workbook_id}: {reason}")
            self.master.close_workbook(workbook_id)
            return False
        await self.sync.settle()
        return True

    async def close(self):
        """After the master stopped: every add-in has ended with its connection."""
        for workbook_id, task in self.addins.items():
            try:
                await task
            except Exception as e:
                if not isinstance(e, (InvalidStatus, UnreadableFile)):  # said when it happened
                    self.master.transcript.note(f"host: the add-in of {workbook_id} failed: {type(e).__name__}: {e}")


# ---- the scripted IDE

async def stdin_lines():
    while line := await asyncio.to_thread(sys.stdin.readline):
        yield line


async def listed(lines):
    for line in lines:
        yield line


async def exchange(ide, data=None) -> list:
    """Send one message (text) on the IDE websocket `ide`, then a sync; what arrived until synced."""
    if data is not None:
        await ide.send(data)
    await ide.send(json.dumps({"type": "sync"}))
    received = []
    async for reply in ide:
        message = strict_json.decode(reply)
        if message.get("type") == "synced":
            break
        received.append(message)
    return received


def _workbook_named(line):
    try:
        message = json.loads(line)
    except ValueError:
        return None
    return message.get("workbook_id") if isinstance(message, dict) else None


async def play(host, ide, lines, write) -> list:
    """The scripted IDE on its websocket `ide`: opens each workbook a message names first, sends the
    message, waits until the master is done with it. Returns everything the IDE received."""
    received = await exchange(ide)  # the master's greeting first
    tried = set()
    async for raw in lines:
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            write(f"\n{line}")
            continue
        workbook_id = _workbook_named(line)
        if isinstance(workbook_id, str) and workbook_id and workbook_id not in tried:
            tried.add(workbook_id)
            await host.open(workbook_id)
        received += await exchange(ide, line)
    return received


async def kernel_import_check(master, sync):
    """What each kernel now imports from the paths it was sent."""
    for kernel in list(master.manager.kernels.values()):
        await kernel.send_json({"type": "execute", "code": IMPORT_CHECK})
    await sync.settle()


async def serve_panel(master, host, workbook_ids, write):
    for workbook_id in workbook_ids:
        await host.open(workbook_id)
    # before the address is shown: a Ctrl-C as soon as it is seen stops the master the orderly way
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopped.set)
    try:
        write(f"\nThe package panel: {master.listener.url('/')}")
        write("The page and every connection need that token. Ctrl-C stops the master.\n")
        await stopped.wait()
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
    write("\nmaster: stopping")


# ---- the demo: a master in the demo's folders, a session played or the panel served

async def run(args, lines=None, write=print):
    """Play `lines` (an async iterable; the session when None), or serve the panel. Returns the
    master and what the scripted IDE received."""
    started = time.monotonic()
    folder = Workdir(args.workdir, args.workdir_shown)
    try:
        folder.take()  # before anything in it is touched
    except InUse as e:
        raise SystemExit(str(e)) from None
    try:
        return await _run(args, folder, lines, write, started)
    finally:
        folder.release()


async def _run(args, folder, lines, write, started):
    fresh = not args.serve  # playing starts afresh; serving keeps the workbooks' files and folders
    site = folder.folder("site", empty=fresh)
    store = folder.folder("workbooks", empty=fresh)
    wheelhouse.build(folder.path / "wheelhouse")
    # served, the master listens where it did last, if it can, so that the page finds it there again
    last = folder.last_port() if args.serve and args.port is None else 0
    ports = [args.port] if args.port is not None else [last, 0] if last else [0]
    for port in ports:
        master = Master(folder.path / "wheelhouse", site, write, port=port)
        try:
            await master.start()
            break
        except OSError as e:  # the port is taken, say; the one of the last run only means another
            if port != last:
                raise SystemExit(f"master: cannot listen on 127.0.0.1:{port}: {e.strerror or e}") from None
    if args.serve:
        folder.keep_port(master.listener.port)
    sync = Sync(master)
    host = Host(master, store, sync)
    received = []
    try:
        write(f"master listening on 127.0.0.1:{master.listener.port}: "
              f"the IDE connects at /ide, kernels at /kernel, add-ins at /addin")
        if args.serve:
            await serve_panel(master, host, args.workbook, write)
            return master, received
        if lines is None:
            lines = listed(SESSION.read_text().splitlines())
        async with connect(master.listener.url("/ide", client_id=args.client_id), max_size=None) as ide:
            received = await play(host, ide, lines, write)
            write("\n# Done.")
            if args.messages is None:
                await kernel_import_check(master, sync)
            await master.stop()  # closes the IDE's connection too
    finally:
        await master.stop()
        await host.close()
    write(f"  {len(master.manager.workbook_packages)} workbook(s), "
          f"{master.package_manager.pip_runs} pip run(s), {time.monotonic() - started:.1f} s")
    return master, received
