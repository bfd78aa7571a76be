"""The example master: the handlers module wired into an asyncio process, on a real wire.

What a master needs, one module each:

    server.py             the listener on 127.0.0.1: the page, the token, the Origin
    connections.py        the ConnectionManager: the peers, the five state maps, the sends
    pip_manager.py        the PackageManager: this interpreter's pip, offline, from a local wheelhouse
    dispatcher.py         each IDE message to its handler; a failure reported to the IDE client
    workbook_install.py   the workbook-install function handed to init_handlers
    kernels.py            one kernel process per open workbook
    own_requests.py       the master's own IDE requests, besides the handlers'

and here the Master that puts them together. Its endpoint table says, for each path, whom it
admits (the add-in of a workbook the host opened, the kernel the master started for it, one of
each) and how it serves that peer's connection; the listener takes the table. The Master stops
cleanly. The host opens and closes workbooks through open_workbook() and close_workbook(); the
demo plays the host and the IDE from outside (harness.py).
"""

import asyncio
import itertools
import logging
from pathlib import Path

import dispatcher
import server
from connections import ConnectionManager, Peer, decode
from kernels import Kernels
from morvane_master.business_layer.packages import handlers
from own_requests import OwnRequests
from pip_manager import PackageManager
from server import Endpoint, Refused
from transcript import LogHandler, Transcript
from workbook_install import WorkbookInstall


class Master:
    def __init__(self, wheelhouse: Path, site: Path, write=print, port=0):
        self.transcript = Transcript(write)
        self.manager = ConnectionManager(self.transcript)
        self.package_manager = PackageManager(wheelhouse, site)
        self.endpoints = {"/ide": Endpoint(self.admit_ide, self.serve_ide),
                          "/kernel": Endpoint(self.admit_kernel, self.serve_kernel),
                          "/addin": Endpoint(self.admit_addin, self.serve_addin)}
        self.listener = server.Listener(self.endpoints, self.transcript.note, port)
        self.dispatcher = dispatcher.Dispatcher(handlers, self.manager, self.transcript)
        self.install = WorkbookInstall(self.manager, self.package_manager, self.transcript)
        self.kernels = Kernels(self.transcript, lambda workbook_id: self.listener.url("/kernel",
                                                                                      workbook_id=workbook_id))
        self.opened = set()  # the workbooks the host has open
        self.peer_handlers = {"workbook_opened": self.workbook_opened}  # a peer's message "type" -> reaction
        OwnRequests(self.manager, self.package_manager).register(self.dispatcher)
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

    # ---- the endpoints: the listener checked the token and the Origin, then asks admit_*(query)
    # for the key the peer registers under (or why it is refused), then serve_*(key, websocket)

    def admit_ide(self, query):
        client_id = query.get("client_id")
        if client_id in self.manager.ides:
            return Refused(409, f"IDE {client_id} is already connected")
        return client_id or self._new_client_id()

    def _new_client_id(self):
        while (client_id := f"ide-{next(self.ide_numbers)}") in self.manager.ides:
            pass
        return client_id

    def admit_addin(self, query):
        workbook_id = query.get("workbook_id")
        if not workbook_id:
            return Refused(400, "workbook_id is missing")
        if workbook_id in self.manager.addins:
            return Refused(409, f"the add-in of {workbook_id} is already connected")
        if workbook_id not in self.opened:
            return Refused(403, f"the host has not opened workbook {workbook_id}")
        return workbook_id

    def admit_kernel(self, query):
        workbook_id = query.get("workbook_id")
        if not workbook_id:
            return Refused(400, "workbook_id is missing")
        if workbook_id in self.manager.kernels:
            return Refused(409, f"the kernel of {workbook_id} is already connected")
        if not self.kernels.expects(workbook_id):
            return Refused(403, f"the master started no kernel for {workbook_id}")
        return workbook_id

    async def serve_ide(self, client_id, websocket):
        if client_id in self.manager.ides:  # another connection took the id since this one was admitted
            client_id = self._new_client_id()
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
            peer.ended()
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
            peer.ended()
            self.manager.kernels.pop(workbook_id, None)
            self.kernels.disconnected(workbook_id)

    async def serve_addin(self, workbook_id, websocket):
        peer = self.manager.addins[workbook_id] = Peer(websocket, f"add-in {workbook_id}", self.transcript)
        try:
            async for data in websocket:
                await self.peer_message("addin", workbook_id, peer.received(data))
        finally:
            peer.ended()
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
