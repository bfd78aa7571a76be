"""The example master's ConnectionManager: the peers connected over websockets, and the state maps.

Each peer is one websocket: an IDE client (by client id), and per workbook its kernel and its
add-in. A message is encoded to JSON at the send, before anything can suspend: the handlers hand
over the live lists of the state maps, which a later edit changes.

A send never raises for a peer that is gone. To a peer that is not connected, or whose connection
closes under the send, the message is dropped and the transcript says so. Kernels are the one
exception: the install folders a workbook's kernel is told about are kept, and a kernel that
connects (a new kernel process, or the first one, late) gets them all, with the workbook's Python
paths, before anything else.
"""

import asyncio
import itertools
import json

from websockets.exceptions import ConnectionClosed


def _value(key, value):
    if key == "packages" and isinstance(value, list):
        return "[" + ", ".join(_entry(e) for e in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def _entry(entry):
    if not isinstance(entry, dict):
        return json.dumps(entry, ensure_ascii=False)
    extras = entry.get("extras")
    text = str(entry.get("name"))
    if extras:
        text += "[" + ",".join(map(str, extras)) + "]"
    if entry.get("version"):
        text += f"=={entry['version']}"
    return f"{text} ({entry.get('status')})"


def render(message) -> str:
    """One readable line for a message: its type, then key=value in the message's own order."""
    if not isinstance(message, dict):
        return json.dumps(message, ensure_ascii=False)
    if message.get("type") == "pip_output":
        return f"pip_output {message.get('output_type')}: {message.get('content')}"
    if message.get("type") == "execute_result":
        return f"execute_result: {message.get('output', '').rstrip()}{message.get('error', '')}"
    parts = [str(message.get("type", "(no type)"))]
    parts += [f"{k}={_value(k, v)}" for k, v in message.items() if k != "type"]
    return " ".join(parts)


class Transcript:
    """Prints each message between the peers as `from -> to  message`."""

    def __init__(self, write=print):
        self.write = write

    def message(self, source, dest, message):
        self.write(f"  {source + ' -> ' + dest:<34} {render(message)}")

    def note(self, text):
        self.write(f"  {'':<34} {text}")


_sync_ids = itertools.count(1)


class Peer:
    """One connected peer: its websocket, and its name in the transcript ("kernel budget-2027")."""

    def __init__(self, websocket, label, transcript):
        self.websocket = websocket
        self.label = label
        self.transcript = transcript
        self._syncs = {}

    async def send_json(self, message) -> bool:
        """Send one message; False when the peer is gone (the message is dropped, nothing raises)."""
        data = json.dumps(message)
        if message.get("type") not in ("sync", "synced"):  # demo plumbing, left out of the transcript
            self.transcript.message("master", self.label, message)
        try:
            await self.websocket.send(data)
        except ConnectionClosed:
            self.transcript.note(f"master: {self.label} is gone; message dropped")
            return False
        return True

    def received(self, data):
        """Decode a message from the peer and print it; None for the demo's sync answers."""
        message = json.loads(data)
        if not isinstance(message, dict):
            raise ValueError("a message must be a JSON object")
        if message.get("type") == "sync":
            future = self._syncs.pop(message.get("id"), None)
            if future and not future.done():
                future.set_result(None)
            return None
        self.transcript.message(self.label, "master", message)
        return message

    async def sync(self):
        """Demo plumbing: returns once the peer has handled everything sent to it before.

        The peer echoes {"type": "sync"} in turn with its other messages, and a connection keeps
        the order of messages, so its answers to the earlier ones have been received by then."""
        sync_id = next(_sync_ids)
        future = self._syncs[sync_id] = asyncio.get_running_loop().create_future()
        if await self.send_json({"type": "sync", "id": sync_id}):
            await future
        self._syncs.pop(sync_id, None)

    def closed(self):
        for future in self._syncs.values():
            if not future.done():
                future.set_result(None)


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
        self._pushes = set()

    # ---- what the handlers use

    async def send_to_ide(self, message):
        if not self.ides:
            self.transcript.note(f"master: no IDE connected; {message.get('type')} dropped")
        for ide in list(self.ides.values()):
            await ide.send_json(message)

    async def send_message(self, kind, target, message):
        if kind == "kernel" and message.get("type") == "add_path":
            try:
                folders = self.install_folders.setdefault(target, [])
            except TypeError:  # not hashable: no workbook has such an id
                folders = []
            if message.get("path") not in folders:
                folders.append(message.get("path"))
        peers = {"ide": self.ides, "kernel": self.kernels}.get(kind, {})
        try:
            peer = peers.get(target)
        except TypeError:
            peer = None
        if peer is None:
            kept = " (kept for when it connects)" if kind == "kernel" and message.get("type") == "add_path" else ""
            self.transcript.note(f"master: no {kind} {target!r} connected; {message.get('type')} dropped{kept}")
            return
        await peer.send_json(message)

    def get_connection(self, kind, workbook_id):
        if kind != "addin":
            return None
        try:
            return self.addins.get(workbook_id)
        except TypeError:
            return None

    def _push_packages_and_python_paths(self, workbook_id):
        """Pass a workbook's packages and paths on to the IDE, the add-in and the kernel.

        Called without awaiting it, so it starts the sends as a task and holds that task until it
        is done (the loop keeps only a weak reference)."""
        task = asyncio.get_running_loop().create_task(self._push(workbook_id))
        self._pushes.add(task)
        task.add_done_callback(self._pushes.discard)

    async def _push(self, workbook_id):
        packages = self.workbook_packages.get(workbook_id, [])
        paths = self.workbook_python_paths.get(workbook_id, [])
        await self.send_to_ide({"type": "workbook_packages_update", "workbook_id": workbook_id,
                                "packages": packages, "python_paths": paths,
                                "package_errors": self.package_errors.get(workbook_id, {})})
        addin = self.get_connection("addin", workbook_id)
        if addin:
            await addin.send_json({"type": "save_workbook_packages", "packages": packages, "python_paths": paths})
        if workbook_id in self.kernels:
            await self.send_message("kernel", workbook_id,
                                    {"type": "set_python_paths", "old_paths": paths, "new_paths": paths})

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

    def adopt(self, workbook_id, stored):
        """What a workbook's add-in hands back when it connects: the list and the paths it stored.
        The master takes each of them only when it has none of its own for the workbook (a master
        that starts afresh); while it has one, its own is the newer."""
        packages, paths = stored.get("packages"), stored.get("python_paths")
        if isinstance(packages, list) and workbook_id not in self.workbook_packages:
            self.workbook_packages[workbook_id] = packages
        if isinstance(paths, list) and workbook_id not in self.workbook_python_paths:
            self.workbook_python_paths[workbook_id] = paths

    def workbooks_message(self):
        """Demo plumbing for the panel: which workbooks are open (their add-ins are connected)."""
        return {"type": "workbooks", "workbook_ids": list(self.addins)}

    async def announce_workbooks(self):
        for ide in list(self.ides.values()):
            await ide.send_json(self.workbooks_message())
