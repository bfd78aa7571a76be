"""A workbook's add-in: the host's side of the master's /addin endpoint.

It keeps the workbook's package list and Python paths in the workbook's JSON file, and the record
of the workbook's last install (what Restore restores, and the distributions it resolved): each
save_workbook_packages and save_installed_packages from the master changes its own keys of the
file, which is written to a temporary file beside it, then renamed over it, so the file is always
either the old one or the new one, never half of either. When it connects (the workbook is opened
again, or the master restarted) it hands all of it back. A file written before the record was kept
holds only the list and the paths, and is read as it is.

The file is read as strictly as the master reads a message: one that is not JSON (an older master
wrote `Infinity` into it, say) is kept as it is, and the add-in does not connect, with a reason
that says where the file goes wrong, so that nothing the master sends can overwrite it.
"""

import asyncio
import json
import os
import tempfile
from pathlib import Path

from websockets.asyncio.client import connect

import strict_json
from pip_manager import workbook_dir_name


class UnreadableFile(ValueError):
    """The workbook's file holds what the add-in cannot hand back; it is kept as it is."""


class Addin:
    KEPT = ("packages", "python_paths", "installed_packages", "resolved_deps")

    def __init__(self, store: Path, workbook_id):
        self.workbook_id = workbook_id
        self.file = store / f"{workbook_dir_name(workbook_id)}.json"

    def stored(self) -> dict:
        try:
            data = self.file.read_bytes()
        except FileNotFoundError:
            return {}
        try:
            data = strict_json.decode(data)
        except ValueError as e:
            raise UnreadableFile(f"its file {self.file.name} {self._what_is_wrong(data.decode(errors='replace'), e)}; "
                                 f"the file is kept as it is") from None
        return {key: data[key] for key in self.KEPT if key in data}

    @staticmethod
    def _what_is_wrong(text, error) -> str:
        found = strict_json.not_json_at(text)
        if found is None:
            return f"is not the JSON object the add-in writes ({error})"
        path, value = found
        where = "".join(f"[{key}]" if isinstance(key, int) else f".{key}" for key in path).lstrip(".")
        entry = json.loads(text)
        for key in path[:2]:  # the entry of a list that holds it (packages[1]), for its name
            entry = entry[key]
        name = entry.get("name") if len(path) > 2 and isinstance(entry, dict) else None
        return f"holds {value}, which is not JSON, at {where}" + (f" ({name})" if isinstance(name, str) else "")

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
                json.dump(data, f, indent=2, allow_nan=False)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.file)
        except BaseException:
            os.unlink(temporary)
            raise
        return data

    async def run(self, url):
        """Connect, hand back what is stored, then store what the master sends until it closes."""
        stored = await asyncio.to_thread(self.stored)  # before connecting: a file it cannot read stays as it is
        async with connect(url, max_size=strict_json.MESSAGE_LIMIT) as master:
            await master.send(strict_json.encode({"type": "workbook_opened", **stored}))
            async for data in master:
                message = strict_json.decode(data)
                if message.get("type") in ("save_workbook_packages", "save_installed_packages"):
                    saved = await asyncio.to_thread(self.save, message)
                    reply = {"type": "workbook_saved", "file": self.file.name,
                             **{key: len(saved[key]) for key in self.KEPT if isinstance(saved.get(key), list)}}
                elif message.get("type") == "sync":  # the demo's harness: answered in turn
                    reply = message
                else:
                    continue
                await master.send(strict_json.encode(reply))
