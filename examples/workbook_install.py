"""The example master's workbook-install function: installs a workbook's whole package set.

The install-all handler calls it with the workbook id and runs what it returns as a task that
nobody awaits, so it reports everything itself, to every IDE client:

    {"type": "workbook_install", "workbook_id": W, "state": "started", "packages": N}
    {"type": "workbook_install", "workbook_id": W, "state": "installing", "index": I, "name": NAME}
    ... pip_output for each line of pip's output ...
    {"type": "workbook_install", "workbook_id": W, "state": "ended", "outcome": O, "installed": K, "errors": {...},
     "failed": [{"entry": E, "error": WHY}, ...]}   (failed: when an entry failed)

The set is installed entry by entry into a folder of its own, which then replaces the workbook's
install folder: afterwards the folder holds what the list installs and nothing else. An entry that
cannot be installed (pip fails, or the entry has no requirement form: "extras": 5) gets the status
"error" and its reason in package_errors, and the others are installed all the same. When no entry
could be installed the old folder and the old record stay. The result is recorded (statuses,
errors, the installed record, the resolved distributions), kept with the workbook by its add-in,
and pushed to the IDE, the add-in and the kernel.

package_errors is keyed by name, and a list may hold a name twice (one entry installed, the
other failed); "failed" says which entry failed, as it was installed, so that the IDE can show the
reason on that row only (the installed record, get_install_record, carries it too).

The list may change while its set installs (another IDE client edits it). Each entry is installed
as it is when its turn comes, and the record holds the entries as they were installed; an entry
edited meanwhile keeps the status its edit gave it ("pending_update"), since the folder does not
hold what it asks for now.
"""

import copy

import pip_manager
from entries import error_key, requirement


def _unchanged(entry, installed) -> bool:
    """Whether the list's entry still asks for what was installed (its status aside)."""
    return ({k: v for k, v in entry.items() if k != "status"}
            == {k: v for k, v in installed.items() if k != "status"})


class WorkbookInstall:
    def __init__(self, manager, package_manager, transcript):
        self.manager = manager
        self.package_manager = package_manager
        self.transcript = transcript

    async def __call__(self, workbook_id):
        """The function handed to init_handlers: `install(workbook_id)` is a coroutine."""
        try:
            await self.report(workbook_id, "started", packages=len(self._list(workbook_id)))
            ended = await self._install(workbook_id)
        except Exception as e:  # a background task: nobody else would see the failure
            self.transcript.note(f"master: installing workbook {workbook_id!r} failed: {type(e).__name__}: {e}")
            ended = {"outcome": "failed", "installed": 0, "errors": {}, "error": f"{type(e).__name__}: {e}"}
        await self.report(workbook_id, "ended", **ended)

    async def report(self, workbook_id, state, **fields):
        await self.manager.send_to_ide({"type": "workbook_install", "workbook_id": workbook_id, "state": state,
                                        **fields})

    def _list(self, workbook_id) -> list:
        packages = self.manager.workbook_packages.get(workbook_id, [])
        return list(packages) if isinstance(packages, list) else []

    def _index(self, workbook_id, entry):
        """Where the entry is in the list now (the IDE may have changed the list meanwhile)."""
        return next((i for i, e in enumerate(self._list(workbook_id)) if e is entry), None)

    async def _install(self, workbook_id) -> dict:
        pip_manager.current_workbook.set(workbook_id)  # this task's own context
        manager, packages = self.manager, self.package_manager
        async with packages.lock(workbook_id):
            entries = self._list(workbook_id)
            staging = packages.staging_dir(workbook_id)
            installed, errors, failed = [], {}, []
            try:
                for entry in entries:
                    # the entry as it is installed: the IDE may change the list's entry meanwhile
                    installing = copy.deepcopy(entry)
                    await self.report(workbook_id, "installing", index=self._index(workbook_id, entry),
                                      name=installing.get("name") if isinstance(installing, dict) else None)
                    problem = await self._install_entry(workbook_id, installing, staging)
                    if isinstance(entry, dict) and _unchanged(entry, installing):  # an edit keeps its status
                        entry["status"] = "error" if problem else "installed"
                    if problem:
                        errors[error_key(installing)] = problem
                        failed.append({"entry": {**installing, "status": "error"} if isinstance(installing, dict)
                                       else installing, "error": problem})
                    else:
                        installed.append({**installing, "status": "installed"})
                if installed or not errors:
                    folder = await packages.put_in_place(workbook_id, staging)
                    staging = None
                    manager.workbook_installed_packages[workbook_id] = installed
                    manager.workbook_resolved_deps[workbook_id] = pip_manager.resolved(folder)
                    await manager.send_message("kernel", workbook_id, {"type": "add_path", "path": str(folder)})
            finally:
                if staging is not None:
                    await packages.discard(staging)
        manager.package_errors[workbook_id] = errors
        manager.install_failures[workbook_id] = failed
        await manager.save_install_record(workbook_id)
        await manager.push(workbook_id)  # awaited, so that the IDE has the list before the end
        outcome = "installed" if not errors else "partly installed" if installed else "failed"
        return {"outcome": outcome, "installed": len(installed), "errors": dict(errors),
                **({"failed": list(failed)} if failed else {})}

    async def _install_entry(self, workbook_id, entry, staging):
        """Install one entry into the staging folder, its pip output to the IDE; the reason it failed, or None."""
        try:
            text = requirement(entry)
        except ValueError as e:
            problem = f"cannot install this entry: {e}"
            await self.manager.send_to_ide({"type": "pip_output", "workbook_id": workbook_id, "output_type": "error",
                                            "content": problem})
            return problem
        ok, problem = False, None
        async for output_type, content in self.package_manager.install_into(text, staging):
            if output_type == "path":
                continue
            ok = ok or output_type == "success"
            if output_type == "error":
                problem = content
            await self.manager.send_to_ide({"type": "pip_output", "workbook_id": workbook_id,
                                            "output_type": output_type, "content": content})
        return None if ok else problem or "pip ended without saying whether it installed"
