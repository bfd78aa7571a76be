"""A workbook's add-in: the host's side of the master's /addin endpoint.

It keeps the workbook's package list and Python paths in the workbook's JSON file, and the record
of the workbook's last install (what Restore restores, and the distributions it resolved): each
save_workbook_packages and save_installed_packages from the master changes its own keys of the
file, which is written to a temporary file beside it, then renamed over it, so the file is always
either the old one or the new one, never half of either. When it connects (the workbook is opened
again, or the master restarted) it hands all of it back. A file written before the record was kept
holds only the list and the paths, and is read as it is.
"""

import asyncio
import json
import os
import tempfile
from pathlib import Path

from websockets.asyncio.client import connect

from pip_manager import workbook_dir_name


class Addin:
    KEPT = ("packages", "python_paths", "installed_packages", "resolved_deps")

    def __init__(self, store: Path, workbook_id):
        self.workbook_id = workbook_id
        self.file = store / f"{workbook_dir_name(workbook_id)}.json"

    def stored(self) -> dict:
        try:
            data = json.loads(self.file.read_text())
        except FileNotFoundError:
            return {}
        return {key: data[key] for key in self.KEPT if key in data}

    def save(self, message):
        """Keep what a save_workbook_packages or save_installed_packages message carries; the rest stays."""
        if message.get("type") == "save_installed_packages":
            changed = {"installed_packages": message.get("packages"), "resolved_deps": message.get("resolved_deps")}
        else:
            changed = {"packages": message.get("packages"), "python_paths": message.get("python_paths")}
        data = {"workbook_id": self.workbook_id, **self.stored(), **changed}
        self.file.parent.mkdir(parents=True, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=self.file.parent, prefix=self.file.name + ".", suffix=".tmp")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump(data, f, indent=2)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.file)
        except BaseException:
            os.unlink(temporary)
            raise
        return data

    async def run(self, url):
        """Connect, hand back what is stored, then store what the master sends until it closes."""
        async with connect(url) as master:
            stored = await asyncio.to_thread(self.stored)
            await master.send(json.dumps({"type": "workbook_opened", **stored}))
            async for data in master:
                message = json.loads(data)
                if message.get("type") in ("save_workbook_packages", "save_installed_packages"):
                    saved = await asyncio.to_thread(self.save, message)
                    reply = {"type": "workbook_saved", "file": self.file.name,
                             **{key: len(saved[key]) for key in self.KEPT if isinstance(saved.get(key), list)}}
                elif message.get("type") == "sync":  # the demo's harness: answered in turn
                    reply = message
                else:
                    continue
                await master.send(json.dumps(reply))
