"""The example master's ConnectionManager: the peers connected over websockets, and the state maps.

Each peer is one websocket: an IDE client (by client id), and per workbook its kernel and its
add-in. A message is encoded to JSON at the send, before anything can suspend: the handlers hand
over the live lists of the state maps, which a later edit changes.

A send never waits for a peer: each connection writes its messages in order from a queue of its
own, so that a client that reads slowly delays no one else. What waits to be written to one
connection is bounded (OUTGOING_LIMIT): a peer that lets more pile up (it reads nothing, say) is
disconnected with close code 1008 and a line in the transcript.

A send never raises for a peer that is gone. To a peer that is not connected, or whose connection
closes before its messages are written, the message is dropped and the transcript says so. Kernels are the one
exception: the install folders a workbook's kernel is told about are kept, and a kernel that
connects (a new kernel process, or the first one, late) gets them all, with the workbook's Python
paths, before anything else.

The add-in keeps the workbook's list, its Python paths and the record of its last install in the
workbook's file; the master sends it each of them when they change, and takes them back when the
add-in connects to a master that has none of its own.

What one workbook may hold is bounded (WORKBOOK_LIMIT): its list and Python paths, as the add-in's
save carries them, take at most 256 KiB of JSON, so that a save, and the add-in's hand-back of the
list, the paths and the installed record (about twice that) in one message, stay within the
MESSAGE_LIMIT both ends keep to. A change that would take a workbook past it is refused before it
is applied (size_refusal, asked by the dispatcher).
"""

import asyncio
import collections
import contextvars

from websockets.exceptions import ConnectionClosed
from websockets.protocol import State

from strict_json import decode, encode

OUTGOING_LIMIT = 4 * 2**20  # bytes waiting to be written to one connection
CLOSE_GRACE = 5  # seconds a peer has to take a close before its connection is cut

WORKBOOK_LIMIT = 256 * 1024
# The requests that bring something into a workbook's list or paths; what they may add, beyond the
# values they bring (the entry's other keys, a status), is at most this much.
GROWING = {"add_workbook_package", "update_workbook_package", "update_workbook_package_entry",
           "update_package_status", "update_python_paths"}
_KEYS = len(', {"name": , "version": , "extras": , "status": "pending_update"}')


async def close_within(websocket, code=1001, reason=""):
    """Close a connection; one whose peer does not take the close within CLOSE_GRACE (it reads
    nothing, and the close waits behind what it has not read) is cut off."""
    try:
        async with asyncio.timeout(CLOSE_GRACE):
            await websocket.close(code, reason)
    except TimeoutError:
        websocket.transport.abort()


class Peer:
    """One connected peer: its websocket, its name in the transcript ("kernel budget-2027"), and the
    messages waiting to be written to it."""

    def __init__(self, websocket, label, transcript):
        self.websocket = websocket
        self.label = label
        self.transcript = transcript
        self.waiting = 0  # bytes queued and not yet written
        self._queue = collections.deque()
        self._wake = asyncio.Event()
        self._ended = False  # its connection is over: served to the end, or cut off
        # a context of its own: the writer is no work of the request that first sent to the peer
        self._writer = asyncio.get_running_loop().create_task(self._write(), context=contextvars.Context())
        self._closing = None

    async def send_json(self, message) -> bool:
        """Queue one message; False when the peer is gone (the message is dropped, nothing raises)."""
        data = encode(message)
        self.transcript.message("master", self.label, message)
        if self._ended or self.websocket.state is not State.OPEN:
            if not self._closing:  # one cut off for reading too slowly was said to be, once
                self.transcript.note(f"master: {self.label} is gone; message dropped")
            return False
        if self.waiting + len(data) > OUTGOING_LIMIT:
            self._cut_off(self.waiting + len(data))
            return False
        self._queue.append(data)
        self.waiting += len(data)
        self._wake.set()
        return True

    async def _write(self):
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._queue and not self._ended:
                data = self._queue[0]
                try:
                    await self.websocket.send(data)
                except ConnectionClosed:
                    self._dropped(len(self._queue))
                    return
                if self._queue and self._queue[0] is data:
                    self._queue.popleft()
                    self.waiting -= len(data)
            if self._ended:
                if self._queue:
                    self._dropped(len(self._queue))
                return

    def _dropped(self, count):
        self._queue.clear()
        self.waiting = 0
        self.transcript.note(f"master: {self.label} is gone; " + ("message" if count == 1 else f"{count} messages")
                             + " dropped")

    def _cut_off(self, waiting):
        self._ended = True
        self._queue.clear()
        self.waiting = 0
        self._wake.set()
        self.transcript.note(f"master: {self.label} reads too slowly: {waiting:,} bytes would wait to be sent, more "
                             f"than {OUTGOING_LIMIT:,} ({OUTGOING_LIMIT // 2**20} MiB); disconnected (1008)")
        self._closing = asyncio.get_running_loop().create_task(
            close_within(self.websocket, 1008, "too slow: reads less than it is sent"), context=contextvars.Context())

    def ended(self):
        """Its connection is over (the endpoint's serving loop ended): the writer stops."""
        self._ended = True
        self._wake.set()

    def received(self, data):
        """Decode a message from the peer and print it; None (and a note) for one that is not a JSON object."""
        try:
            message = decode(data)
        except ValueError as e:
            self.transcript.note(f"master: not a JSON message from {self.label} ({e}): {data!r}")
            return None
        self.transcript.message(self.label, "master", message)
        return message


def _get(mapping, key, default=None):
    try:
        return mapping.get(key, default)
    except TypeError:  # not hashable: no workbook has such an id
        return default


class ConnectionManager:
    """The connected peers and the five per-workbook state maps that the handlers use."""

    def __init__(self, transcript):
        self.transcript = transcript
        self.workbook_packages = {}
        self.workbook_python_paths = {}
        self.package_errors = {}
        self.workbook_installed_packages = {}
        self.workbook_resolved_deps = {}
        self.ides: dict[str, Peer] = {}
        self.kernels: dict[str, Peer] = {}
        self.addins: dict[str, Peer] = {}
        self.install_folders: dict[str, list] = {}  # what a kernel gets when it connects
        self.install_failures: dict[str, list] = {}  # the entries the last install could not install, and why
        self._pushes = set()
        self._updated = set()  # workbooks whose list went to the IDE since took_update() last looked

    # ---- what the handlers use

    async def send_to_ide(self, message):
        if message.get("type") == "workbook_packages_update":
            try:
                self._updated.add(message.get("workbook_id"))
            except TypeError:  # not hashable: no workbook has such an id
                pass
        if not self.ides:
            self.transcript.note(f"master: no IDE connected; {message.get('type')} dropped")
        for ide in list(self.ides.values()):
            await ide.send_json(message)

    async def send_message(self, kind, target, message):
        if kind == "kernel" and message.get("type") == "add_path":
            try:
                folders = self.install_folders.setdefault(target, [])
            except TypeError:
                folders = []
            if message.get("path") not in folders:
                folders.append(message.get("path"))
        peer = _get({"ide": self.ides, "kernel": self.kernels}.get(kind, {}), target)
        if peer is None:
            kept = " (kept for when it connects)" if kind == "kernel" and message.get("type") == "add_path" else ""
            self.transcript.note(f"master: no {kind} {target!r} connected; {message.get('type')} dropped{kept}")
            return
        await peer.send_json(message)

    def get_connection(self, kind, workbook_id):
        if kind != "addin":
            return None
        return _get(self.addins, workbook_id)

    def _push_packages_and_python_paths(self, workbook_id):
        """Pass a workbook's packages and paths on to the IDE, the add-in and the kernel.

        Called without awaiting it, so it starts the sends as a task and holds that task until it
        is done (the loop keeps only a weak reference)."""
        task = asyncio.get_running_loop().create_task(self.push(workbook_id))
        self._pushes.add(task)
        task.add_done_callback(self._pushes.discard)

    # ---- the master's own sends

    async def push(self, workbook_id):
        packages = _get(self.workbook_packages, workbook_id, [])
        paths = _get(self.workbook_python_paths, workbook_id, [])
        await self.send_to_ide({"type": "workbook_packages_update", "workbook_id": workbook_id,
                                "packages": packages, "python_paths": paths,
                                "package_errors": _get(self.package_errors, workbook_id, {})})
        await self.save_list(workbook_id)
        if _get(self.kernels, workbook_id):
            await self.send_message("kernel", workbook_id,
                                    {"type": "set_python_paths", "old_paths": paths, "new_paths": paths})

    async def save_list(self, workbook_id):
        """Have the workbook's add-in keep the list and the paths, if it is connected and there is a list."""
        addin = self.get_connection("addin", workbook_id)
        packages = _get(self.workbook_packages, workbook_id)
        if addin and packages is not None:
            await addin.send_json({"type": "save_workbook_packages", "packages": packages,
                                   "python_paths": _get(self.workbook_python_paths, workbook_id, [])})

    def size_refusal(self, kind, message):
        """Why a request would take its workbook past WORKBOOK_LIMIT (counted generously: what it
        brings is added, nothing it replaces taken off, but for the paths, which it replaces), or None."""
        if kind not in GROWING:
            return None
        workbook_id = message.get("workbook_id")
        packages = _get(self.workbook_packages, workbook_id, [])
        paths = message.get("python_paths") if kind == "update_python_paths" else _get(
            self.workbook_python_paths, workbook_id, [])
        size = len(encode({"type": "save_workbook_packages", "packages": packages, "python_paths": paths}))
        if kind != "update_python_paths":
            brought = [message.get(key) for key in ("package_name", "version", "extras", "status")]
            size += _KEYS + sum(len(encode(value)) for value in brought)
        if size <= WORKBOOK_LIMIT:
            return None
        return (f"workbook {workbook_id} would hold {size:,} bytes of packages and Python paths; "
                f"a workbook holds at most {WORKBOOK_LIMIT:,} ({WORKBOOK_LIMIT // 1024} KiB)")

    def took_update(self, workbook_id) -> bool:
        """Whether the workbook's list went to the IDE (an edit sends it, a refused request does not)."""
        try:
            return workbook_id in self._updated and not self._updated.discard(workbook_id)
        except TypeError:
            return False

    def install_record(self, workbook_id) -> dict:
        """The master's own message with the record of the workbook's last install (what Restore restores),
        and the entries that install could not install, when there were any."""
        failed = _get(self.install_failures, workbook_id)
        return {"type": "install_record", "workbook_id": workbook_id,
                "packages": _get(self.workbook_installed_packages, workbook_id, []),
                "resolved_deps": _get(self.workbook_resolved_deps, workbook_id, []),
                **({"failed": failed} if failed else {})}

    async def save_install_record(self, workbook_id):
        """Have the add-in keep the installed record with the workbook, and tell every IDE client of it."""
        if _get(self.workbook_installed_packages, workbook_id) is None:
            return
        record = self.install_record(workbook_id)
        addin = self.get_connection("addin", workbook_id)
        if addin:
            await addin.send_json({"type": "save_installed_packages", "packages": record["packages"],
                                   "resolved_deps": record["resolved_deps"]})
        await self.send_to_ide(record)

    # ---- peers coming and going

    async def kernel_connected(self, workbook_id, peer: Peer):
        """Register a workbook's kernel and send it what it missed: every install folder of the
        workbook so far, then the workbook's Python paths."""
        self.kernels[workbook_id] = peer
        for folder in list(self.install_folders.get(workbook_id, [])):
            await peer.send_json({"type": "add_path", "path": folder})
        paths = self.workbook_python_paths.get(workbook_id)
        if paths:
            await peer.send_json({"type": "set_python_paths", "old_paths": [], "new_paths": paths})

    async def adopt(self, workbook_id, stored):
        """What a workbook's add-in hands back when it connects: the list, the paths and the installed
        record it kept. The master takes each only when it has none of its own for the workbook (a
        master that starts afresh); while it has one, its own is the newer, and the add-in gets it."""
        taken = {}
        for key, attribute in [("packages", "workbook_packages"), ("python_paths", "workbook_python_paths"),
                               ("installed_packages", "workbook_installed_packages"),
                               ("resolved_deps", "workbook_resolved_deps")]:
            state = getattr(self, attribute)
            if workbook_id not in state and isinstance(stored.get(key), list):
                state[workbook_id] = taken[key] = stored[key]
        if "packages" not in taken and stored.get("packages") != self.workbook_packages.get(workbook_id, []):
            await self.save_list(workbook_id)
        if "installed_packages" in taken:
            await self.send_to_ide(self.install_record(workbook_id))
        elif stored.get("installed_packages") != _get(self.workbook_installed_packages, workbook_id):
            await self.save_install_record(workbook_id)

    def workbooks_message(self):
        """The master's own message: which workbooks are open (their add-ins are connected)."""
        return {"type": "workbooks", "workbook_ids": list(self.addins)}

    async def announce_workbooks(self):
        for ide in list(self.ides.values()):
            await ide.send_json(self.workbooks_message())
