"""The example master: the handlers module wired into an asyncio process, on a real wire.

What a master needs, one module each:

    server.py             the listener on 127.0.0.1: the page, the token, the Origin
    connections.py        the ConnectionManager: the peers, the five state maps, the sends
    pip_manager.py        the PackageManager: this interpreter's pip, offline, from a local wheelhouse
    dispatcher.py         each IDE message to its handler; a failure reported to the IDE client
    workbook_install.py   the workbook-install function handed to init_handlers
    kernels.py            one kernel process per open workbook

and here the Master that puts them together. It admits a peer only where one is expected (the
add-in of a workbook the host opened, the kernel the master started for it, one of each), serves
each peer's connection, answers its own requests besides the handlers' and stops cleanly. The
host opens and closes workbooks through open_workbook() and close_workbook(); the demo plays the
host and the IDE from outside (harness.py).
"""

import asyncio
import itertools
import logging
from pathlib import Path

from websockets.exceptions import ConnectionClosed

import dispatcher
import server
from connections import ConnectionManager, Peer, decode
from kernels import Kernels
from morvane_master.business_layer.packages import handlers
from pip_manager import PackageManager
from transcript import LogHandler, Transcript
from workbook_install import WorkbookInstall


class Master:
    ENDPOINTS = ("/ide", "/kernel", "/addin")

    def __init__(self, wheelhouse: Path, site: Path, write=print, port=0):
        self.transcript = Transcript(write)
        self.manager = ConnectionManager(self.transcript)
        self.package_manager = PackageManager(wheelhouse, site)
        self.listener = server.Listener(self, port)
        self.dispatcher = dispatcher.Dispatcher(handlers, self.manager, self.transcript)
        self.install = WorkbookInstall(self.manager, self.package_manager, self.transcript)
        self.kernels = Kernels(self.transcript, lambda workbook_id: self.listener.url("/kernel",
                                                                                      workbook_id=workbook_id))
        self.opened = set()  # the workbooks the host has open
        self.peer_handlers = {"workbook_opened": self.workbook_opened}  # a peer's message "type" -> reaction
        for message_type, function in [("get_install_record", self.get_install_record),
                                       ("get_package_names_request", self.get_package_names),
                                       ("update_workbook_package_entry", self.update_entry),
                                       ("remove_workbook_package_entry", self.remove_entry)]:
            self.dispatcher.register(message_type, function)
        self.log = LogHandler(self.transcript)
        self.ide_numbers = itertools.count(1)
        self.stopping = False
        handlers.init_handlers(self.manager, self.package_manager, self.install)

    async def start(self):
        await self.listener.start()
        logger = logging.getLogger(handlers.__name__)
        logger.addHandler(self.log)
        logger.setLevel(logging.INFO)

    async def stop(self):
        """Cancel the work still running, close every connection, and end the kernels."""
        if self.stopping:
            return
        self.stopping = True
        work = dispatcher.working_tasks()
        for task in work:
            task.cancel()
        await asyncio.gather(*work, return_exceptions=True)
        await self.listener.close()
        await self.kernels.stop_all()
        logging.getLogger(handlers.__name__).removeHandler(self.log)

    # ---- the host

    def open_workbook(self, workbook_id) -> str:
        """The host has opened a workbook: its add-in may connect now, at the address returned."""
        self.opened.add(workbook_id)
        return self.listener.url("/addin", workbook_id=workbook_id)

    def close_workbook(self, workbook_id):
        self.opened.discard(workbook_id)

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
        if path == "/addin":
            if workbook_id in self.manager.addins:
                return 409, f"the add-in of {workbook_id} is already connected"
            if workbook_id not in self.opened:
                return 403, f"the host has not opened workbook {workbook_id}"
        else:
            if workbook_id in self.manager.kernels:
                return 409, f"the kernel of {workbook_id} is already connected"
            if not self.kernels.expects(workbook_id):
                return 403, f"the master started no kernel for {workbook_id}"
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
        peer = self.manager.ides[client_id] = Peer(websocket, f"IDE {client_id}", self.transcript)
        self.transcript.note(f"master: IDE {client_id} connected")
        try:
            await peer.send_json(self.manager.workbooks_message())
            async for data in websocket:
                try:
                    message = decode(data)
                except ValueError as e:
                    self.transcript.note(f"master: not a JSON message ({e}): {data!r}")
                    await self.dispatcher.fail(client_id, None, f"not a JSON message: {e}")
                    continue
                # in order, each in a task of its own (see dispatcher.dispatch)
                await asyncio.create_task(self.dispatcher.dispatch(client_id, message))
        finally:
            del self.manager.ides[client_id]
            if not self.stopping:
                self.transcript.note(f"master: IDE {client_id} left")

    async def serve_kernel(self, workbook_id, websocket):
        peer = Peer(websocket, f"kernel {workbook_id}", self.transcript)
        self.kernels.connected(workbook_id, websocket)
        try:
            await self.manager.kernel_connected(workbook_id, peer)
            async for data in websocket:
                await self.peer_message("kernel", workbook_id, peer.received(data))
        finally:
            self.manager.kernels.pop(workbook_id, None)
            self.kernels.disconnected(workbook_id)

    async def serve_addin(self, workbook_id, websocket):
        peer = self.manager.addins[workbook_id] = Peer(websocket, f"add-in {workbook_id}", self.transcript)
        try:
            async for data in websocket:
                await self.peer_message("addin", workbook_id, peer.received(data))
        finally:
            del self.manager.addins[workbook_id]
            self.close_workbook(workbook_id)  # the add-in is gone with its workbook
            if not self.stopping:
                self.transcript.note(f"master: the add-in of {workbook_id} left; the workbook is closed")
            await self.kernels.stop(workbook_id)
            if not self.stopping:
                await self.manager.announce_workbooks()

    async def peer_message(self, kind, workbook_id, message):
        reaction = self.peer_handlers.get(message.get("type")) if message else None
        if reaction:
            await reaction(kind, workbook_id, message)

    async def workbook_opened(self, kind, workbook_id, stored):
        """The add-in says the workbook is open: take back what it kept (see adopt) and the install
        folder of an earlier run, then start the workbook's kernel."""
        if kind != "addin":
            return
        await self.manager.adopt(workbook_id, stored)
        folder = str(self.package_manager.target_dir(workbook_id))
        folders = self.manager.install_folders.setdefault(workbook_id, [])
        if Path(folder).is_dir() and folder not in folders:
            folders.append(folder)
        await self.manager.announce_workbooks()
        await self.kernels.start(workbook_id)

    # ---- the master's own requests (the dispatcher reports what they raise)

    async def get_install_record(self, client_id, message):
        if not message.get("workbook_id"):
            raise ValueError("get_install_record needs a workbook_id")
        await self.manager.send_message("ide", client_id, self.manager.install_record(message["workbook_id"]))

    async def get_package_names(self, client_id, message):
        """Suggestions for the add dialog: the names in the package index that contain what was typed."""
        names = await self.package_manager.find_names(message.get("query"))
        await self.manager.send_message("ide", client_id, {"type": "get_package_names_response",
                                                           "query": message.get("query"), "names": names,
                                                           "request_id": message.get("request_id")})

    def _entry_at(self, message):
        """The entry a request addresses by position, checked against the name the IDE saw there.

        The handlers address entries by name (update changes the first of that name, remove drops
        every one); a list may hold a name twice (another IDE client added it, or a stored file holds
        it), and these two requests act on one row of such a list."""
        workbook_id, index, name = message.get("workbook_id"), message.get("index"), message.get("package_name")
        packages = self.manager.workbook_packages.get(workbook_id) if isinstance(workbook_id, str) else None
        if not isinstance(packages, list):
            raise LookupError(f"workbook {workbook_id!r} has no package list")
        if type(index) is not int or not 0 <= index < len(packages):
            raise LookupError(f"the list of {workbook_id} has no entry {index!r}")
        entry = packages[index]
        if not isinstance(entry, dict) or entry.get("name") != name:
            raise LookupError(f"entry {index} of {workbook_id} is not {name!r} any more: the list has changed")
        return workbook_id, entry

    async def _list_changed(self, workbook_id):
        await self.manager.send_to_ide({"type": "workbook_packages_update", "workbook_id": workbook_id,
                                        "packages": self.manager.workbook_packages[workbook_id]})
        await self.manager.save_list(workbook_id)

    async def update_entry(self, client_id, message):
        workbook_id, entry = self._entry_at(message)
        if not message.get("version"):
            raise ValueError("update_workbook_package_entry needs a version")
        entry.update(version=message["version"], extras=message.get("extras", []), status="pending_update")
        await self._list_changed(workbook_id)

    async def remove_entry(self, client_id, message):
        workbook_id, entry = self._entry_at(message)
        packages = self.manager.workbook_packages[workbook_id]
        self.manager.workbook_packages[workbook_id] = [e for e in packages if e is not entry]
        await self._list_changed(workbook_id)
