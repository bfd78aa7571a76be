"""The example master's kernel supervision: one kernel process (kernel.py) per open workbook.

The master starts a workbook's kernel once the workbook's add-in has said the workbook is open,
and only for a workbook the host opened, so that no token holder can start processes. It ends
the kernel when the add-in is gone and when the master stops: it closes the kernel's connection
(the kernel then ends by itself), and kills it after 10 s. A kernel runs in a process group of its
own, so that a Ctrl-C at the terminal reaches the master only, which then stops its kernels
itself. A kernel reads the master's address (with the token) from its standard input: the token
is on no command line.
"""

import asyncio
import os
import sys
from pathlib import Path

KERNEL = Path(__file__).resolve().parent / "kernel.py"
GRACE = 10  # seconds a kernel has to end once its connection is closed


def interpreter_flags() -> list:
    """This interpreter's -X dev and -W options, so that a kernel runs as strictly as its master."""
    return (["-X", "dev"] if sys.flags.dev_mode else []) + [f"-W{option}" for option in sys.warnoptions]


class Kernels:
    def __init__(self, transcript, address):
        self.transcript = transcript
        self.address = address  # workbook id -> the URL the kernel connects to
        self.processes: dict = {}    # workbook id -> its kernel's process, while it runs
        self.connections: dict = {}  # workbook id -> its kernel's websocket, while connected
        self._ready: dict = {}       # workbook id -> set while its kernel is connected
        self._watchers: dict = {}    # workbook id -> the task that waits for the process to end
        self._stopping: set = set()  # workbook ids whose kernel the master is ending
        self._greeted: set = set()   # the processes that have connected (and so end when closed)

    def running(self, workbook_id) -> bool:
        process = self.processes.get(workbook_id)
        return process is not None and process.returncode is None

    def expects(self, workbook_id) -> bool:
        """Whether a kernel connection for the workbook is one the master is waiting for."""
        return self.running(workbook_id) and workbook_id not in self.connections

    async def start(self, workbook_id):
        if self.running(workbook_id):
            return
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # its sys.path: what it is sent
        process = await asyncio.create_subprocess_exec(
            sys.executable, *interpreter_flags(), str(KERNEL), stdin=asyncio.subprocess.PIPE, env=env,
            process_group=0)
        self.processes[workbook_id] = process
        self._watchers[workbook_id] = asyncio.create_task(self._watch(workbook_id, process))
        process.stdin.write(self.address(workbook_id).encode() + b"\n")
        process.stdin.close()
        await process.stdin.wait_closed()
        self.transcript.note(f"master: started the kernel of {workbook_id} (process {process.pid})")

    async def _watch(self, workbook_id, process):
        status = await process.wait()
        if self.processes.get(workbook_id) is process:
            del self.processes[workbook_id]
        self._greeted.discard(process)
        if status and workbook_id not in self._stopping:
            self.transcript.note(f"master: the kernel of {workbook_id} ended with status {status}")

    def connected(self, workbook_id, websocket):
        self.connections[workbook_id] = websocket
        self._greeted.add(self.processes.get(workbook_id))
        self._ready.setdefault(workbook_id, asyncio.Event()).set()

    def disconnected(self, workbook_id):
        self.connections.pop(workbook_id, None)
        if workbook_id in self._ready:
            self._ready[workbook_id].clear()

    async def wait_connected(self, workbook_id):
        await self._ready.setdefault(workbook_id, asyncio.Event()).wait()

    async def stop(self, workbook_id):
        """End a workbook's kernel: close its connection and let it end, or stop it if it never connected."""
        process, watcher = self.processes.get(workbook_id), self._watchers.get(workbook_id)
        if process is None or watcher is None:
            return
        if workbook_id in self._stopping:  # already being ended
            await asyncio.shield(watcher)
            return
        self._stopping.add(workbook_id)
        connection = self.connections.get(workbook_id)
        if connection is not None:
            await connection.close()
        elif process.returncode is None and process not in self._greeted:
            process.terminate()  # started but not connected yet: it has nothing to finish
        try:
            async with asyncio.timeout(GRACE):
                await asyncio.shield(watcher)
        except TimeoutError:
            process.kill()
            await watcher
        finally:
            self._stopping.discard(workbook_id)
        self.transcript.note(f"master: the kernel of {workbook_id} has ended"
                             + (f" (status {process.returncode})" if process.returncode else ""))

    async def stop_all(self):
        await asyncio.gather(*(self.stop(workbook_id) for workbook_id in list(self.processes)))
        await asyncio.gather(*self._watchers.values(), return_exceptions=True)
