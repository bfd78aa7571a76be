"""The example master's dispatcher: each IDE message to the handler of its "type".

The package-management family goes to the handlers module (REQUESTS); the master's own requests
are registered by the master. A handler catches nothing: the dispatcher reports its exception to
the IDE client that asked (a "request_failed" message) and the master carries on. Each message is
handled with two context variables set, so that every task the handler starts carries them: the
workbook (the PackageManager's install folder) and the mark that the task works for an IDE
message (what a stopping master cancels).
"""

import asyncio
import contextvars

import pip_manager
from entries import not_entries

# IDE message "type" -> handler. The handlers never read "type": choosing is the dispatcher's job.
REQUESTS = {
    "package_install_request": "handle_package_install_request",
    "get_package_versions_request": "handle_get_package_versions_request",
    "get_package_extras_request": "handle_get_package_extras_request",
    "get_package_info_request": "handle_get_package_info_request",
    "add_workbook_package": "handle_add_workbook_package",
    "remove_workbook_package": "handle_remove_workbook_package",
    "update_workbook_package": "handle_update_workbook_package",
    "restore_workbook_packages": "handle_restore_workbook_packages",
    "update_package_status": "handle_update_package_status",
    "update_python_paths": "handle_update_python_paths",
    "reorder_workbook_packages": "handle_reorder_workbook_packages",
    "install_workbook_packages": "handle_install_workbook_packages",
    "get_workbook_packages": "handle_get_workbook_packages",
    "get_resolved_deps": "handle_get_resolved_deps",
}

# Requests after which the workbook's list may have changed (the handler sent the IDE its list):
# the master then has the add-in keep it (the handlers tell the add-in only of a paths update).
CHANGES_LIST = {"add_workbook_package", "remove_workbook_package", "update_workbook_package",
                "reorder_workbook_packages", "update_package_status"}

# The handlers' requests that walk the workbook's list reading each entry's "name".
WALKS_LIST = {"remove_workbook_package", "update_workbook_package", "update_package_status",
              "reorder_workbook_packages"}

# Set while an IDE message is handled, and so in every task started meanwhile.
serving: contextvars.ContextVar = contextvars.ContextVar("serving", default=None)


def working_tasks() -> list:
    """The tasks still running for IDE messages (the handlers' workers, workbook installs, pushes)."""
    me = asyncio.current_task()
    return [t for t in asyncio.all_tasks() if t is not me and t.get_context().get(serving)]


class Dispatcher:
    def __init__(self, handlers, manager, transcript):
        self.handlers = handlers
        self.manager = manager
        self.transcript = transcript
        self.own: dict = {}  # the master's own requests: "type" -> async function(client_id, message)

    def register(self, message_type, function):
        self.own[message_type] = function

    async def dispatch(self, client_id, message):
        """Serve one IDE message; run in a task of its own, so that the context variables mark only it."""
        self.transcript.message(f"IDE {client_id}", "master", message)
        kind = message.get("type") if isinstance(message, dict) else None
        if isinstance(kind, str) and kind in REQUESTS:
            call = getattr(self.handlers, REQUESTS[kind])
        elif isinstance(kind, str) and kind in self.own:
            call = self.own[kind]
        else:
            self.transcript.note(f"master: no handler for message type {kind!r}")
            await self.fail(client_id, message, "no such request")
            return
        serving.set(kind)
        workbook_id = message.get("workbook_id")
        pip_manager.current_workbook.set(workbook_id)
        try:
            if problem := self.manager.size_refusal(kind, message) or self.junk_refusal(kind, workbook_id):
                raise ValueError(problem)  # refused before anything changes
            self.manager.took_update(workbook_id)  # what was sent before is not this request's doing
            await call(client_id, message)
            if kind in CHANGES_LIST and self.manager.took_update(workbook_id):
                await self.manager.save_list(workbook_id)
        except Exception as e:  # a handler catches nothing; the master reports and carries on
            self.transcript.note(f"master: {kind} raised {type(e).__name__}: {e}")
            await self.fail(client_id, message, f"{type(e).__name__}: {e}")

    def junk_refusal(self, kind, workbook_id):
        """A list that holds what is no package entry (a stored file may): the handlers that walk it
        would fail on the first one with a TypeError; say what it holds, and what to do."""
        packages = self.manager.workbook_packages.get(workbook_id) if kind in WALKS_LIST and isinstance(
            workbook_id, str) else None
        if isinstance(packages, list) and (at := not_entries(packages)):
            return (f"the list of {workbook_id} holds values that are no package entries "
                    f"(at index {', '.join(map(str, at))}): remove them first")
        return None

    async def fail(self, client_id, message, error):
        """Tell the client that asked that its request failed, and why."""
        answer = {"type": "request_failed", "request": message.get("type") if isinstance(message, dict) else None}
        for key in ("workbook_id", "request_id"):
            if isinstance(message, dict) and key in message:
                answer[key] = message[key]
        answer["error"] = error
        await self.manager.send_message("ide", client_id, answer)
