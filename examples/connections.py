"""The example master's ConnectionManager and the fake peers it talks to.

Every message goes over a pretend wire: it is encoded to JSON when it is sent (so later changes
to the live state lists cannot reach a message already sent) and decoded by the peer, which
prints what it received.
"""

import asyncio
import json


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


def wire(message):
    return json.loads(json.dumps(message))


class FakeIDE:
    def __init__(self, client_id, transcript):
        self.client_id = client_id
        self.transcript = transcript
        self.received = []

    async def receive(self, data):
        message = wire(data)
        self.received.append(message)
        self.transcript.message("master", f"IDE {self.client_id}", message)


class FakeKernel:
    """A workbook's kernel: keeps the extra sys.path entries it is told about."""

    def __init__(self, workbook_id, transcript):
        self.workbook_id = workbook_id
        self.transcript = transcript
        self.received = []
        self.sys_path_extra = []

    async def receive(self, data):
        message = wire(data)
        self.received.append(message)
        self.transcript.message("master", f"kernel {self.workbook_id}", message)
        if message.get("type") == "add_path" and message.get("path") not in self.sys_path_extra:
            self.sys_path_extra.append(message.get("path"))
        elif message.get("type") == "set_python_paths":
            old = message.get("old_paths") or []
            kept = [p for p in self.sys_path_extra if p not in old]
            self.sys_path_extra = kept + [p for p in message.get("new_paths") or [] if p not in kept]
        else:
            return
        self.transcript.note(f"(kernel {self.workbook_id} sys.path extras: {self.sys_path_extra})")


class FakeAddin:
    """A workbook's add-in connection: stores what it is sent, as the workbook would."""

    def __init__(self, workbook_id, transcript):
        self.workbook_id = workbook_id
        self.transcript = transcript
        self.received = []
        self.saved = None

    async def send_json(self, data):
        message = wire(data)
        self.received.append(message)
        self.transcript.message("master", f"add-in {self.workbook_id}", message)
        if message.get("type") == "save_workbook_packages":
            self.saved = message


class ConnectionManager:
    """In memory: the connected peers and the five per-workbook state maps."""

    def __init__(self, transcript):
        self.transcript = transcript
        self.workbook_packages = {}
        self.workbook_python_paths = {}
        self.package_errors = {}
        self.workbook_installed_packages = {}
        self.workbook_resolved_deps = {}
        self.ides = {}
        self.kernels = {}
        self.addins = {}
        self._pushes = set()

    # ---- peers

    def connect_ide(self, client_id):
        return self.ides.setdefault(client_id, FakeIDE(client_id, self.transcript))

    def open_workbook(self, workbook_id):
        """A workbook opened in the spreadsheet: its kernel and add-in connect."""
        self.kernels.setdefault(workbook_id, FakeKernel(workbook_id, self.transcript))
        self.addins.setdefault(workbook_id, FakeAddin(workbook_id, self.transcript))

    def close_addin(self, workbook_id):
        self.addins.pop(workbook_id, None)

    # ---- what the handlers use

    async def send_to_ide(self, message):
        for ide in list(self.ides.values()):
            await ide.receive(message)

    async def send_message(self, kind, target, message):
        peers = {"ide": self.ides, "kernel": self.kernels}.get(kind, {})
        try:
            peer = peers[target]
        except (KeyError, TypeError):
            raise ConnectionError(f"no {kind} connected for {target!r}") from None
        await peer.receive(message)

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
