"""The example master's working folder: the wheelhouse, the install folders, the workbooks' files.

One master at a time: a second one on the same folder would replace the first one's workbook
files and install folders under it, and clear its staging folders in the middle of an install.
The master takes the folder with a lock (an flock on `.master.lock`, which the system releases
when the process ends, however it ends) and holds it while it runs. The served master also keeps
the port it listened on there, to listen on it again next time.
"""

import fcntl
import os
import shutil
from pathlib import Path


class InUse(Exception):
    pass


class Workdir:
    def __init__(self, path: Path, shown: str):
        self.path = path.resolve()
        self.shown = shown  # the folder as the user knows it, for the line that says it is in use
        self._lock = None

    def take(self):
        """Hold the folder for this process; InUse (saying by whom) when another master holds it."""
        self.path.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.path / ".master.lock", os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.read(fd, 32).decode(errors="replace").strip()
            os.close(fd)
            raise InUse(f"master: the folder {self.shown} is in use by another master"
                        + (f" (process {holder})" if holder.isdigit() else "")
                        + "; give this one a folder of its own with --workdir DIR") from None
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode())
        self._lock = fd

    def release(self):
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def last_port(self) -> int:
        """The port the served master of this folder listened on last (0: none yet)."""
        try:
            text = (self.path / ".master.port").read_text().strip()
        except OSError:
            return 0
        return int(text) if text.isdigit() and 0 < int(text) < 65536 else 0

    def keep_port(self, port: int):
        (self.path / ".master.port").write_text(f"{port}\n")

    def folder(self, name, empty: bool) -> Path:
        return demo_folder(self.path / name, empty)


def demo_folder(path: Path, empty: bool) -> Path:
    """A folder of the demo's own; emptied only when asked and only if this demo made it."""
    if empty and (path / ".demo").exists():
        shutil.rmtree(path)
    path.mkdir(parents=True, exist_ok=True)
    (path / ".demo").touch()
    return path
