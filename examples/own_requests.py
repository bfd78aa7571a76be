"""The example master's own IDE requests, besides the handlers' (the dispatcher reports what they raise).

    get_install_record              the record of a workbook's last install (what Restore restores)
    get_package_names_request       the add dialog's suggestions: the index's names that contain what was typed
    update_workbook_package_entry   change one row of the list, addressed by its position
    remove_workbook_package_entry   remove one row of the list, addressed by its position

The handlers address entries by name (update changes the first of that name, remove drops every
one); a list may hold a name twice (another IDE client added it, or a stored file holds it), and
the two _entry requests act on one row of such a list. A stored list may also hold values that are
no package entries at all (7, null, a text), which the handlers cannot walk past: the remove takes
such a row by its position and the value the IDE saw there ("entry" in place of "package_name").
"""

from entries import same_value



class OwnRequests:
    def __init__(self, manager, package_manager):
        self.manager = manager
        self.package_manager = package_manager

    def register(self, dispatcher):
        for message_type, function in [("get_install_record", self.get_install_record),
                                       ("get_package_names_request", self.get_package_names),
                                       ("update_workbook_package_entry", self.update_entry),
                                       ("remove_workbook_package_entry", self.remove_entry)]:
            dispatcher.register(message_type, function)

    async def get_install_record(self, client_id, message):
        if not message.get("workbook_id"):
            raise ValueError("get_install_record needs a workbook_id")
        await self.manager.send_message("ide", client_id, self.manager.install_record(message["workbook_id"]))

    async def get_package_names(self, client_id, message):
        names = await self.package_manager.find_names(message.get("query"))
        await self.manager.send_message("ide", client_id, {"type": "get_package_names_response",
                                                           "query": message.get("query"), "names": names,
                                                           "request_id": message.get("request_id")})

    def _entry_at(self, message, any_value=False):
        """The entry a request addresses by position, checked against what the IDE saw there: the
        entry's name, or (any_value) the whole value, when the request gives it as "entry"."""
        workbook_id, index, name = message.get("workbook_id"), message.get("index"), message.get("package_name")
        packages = self.manager.workbook_packages.get(workbook_id) if isinstance(workbook_id, str) else None
        if not isinstance(packages, list):
            raise LookupError(f"workbook {workbook_id!r} has no package list")
        if type(index) is not int or not 0 <= index < len(packages):
            raise LookupError(f"the list of {workbook_id} has no entry {index!r}")
        entry = packages[index]
        if any_value and "entry" in message:
            if not same_value(entry, message["entry"]):
                raise LookupError(f"entry {index} of {workbook_id} is not {message['entry']!r:.200} any more: "
                                  f"the list has changed")
        elif not isinstance(entry, dict) or entry.get("name") != name:
            raise LookupError(f"entry {index} of {workbook_id} is not {name!r} any more: the list has changed")
        return workbook_id, index, entry

    async def _list_changed(self, workbook_id):
        await self.manager.send_to_ide({"type": "workbook_packages_update", "workbook_id": workbook_id,
                                        "packages": self.manager.workbook_packages[workbook_id]})
        await self.manager.save_list(workbook_id)

    async def update_entry(self, client_id, message):
        workbook_id, _, entry = self._entry_at(message)
        if not message.get("version"):
            raise ValueError("update_workbook_package_entry needs a version")
        entry.update(version=message["version"], extras=message.get("extras", []), status="pending_update")
        await self._list_changed(workbook_id)

    async def remove_entry(self, client_id, message):
        workbook_id, index, _ = self._entry_at(message, any_value=True)
        packages = self.manager.workbook_packages[workbook_id]
        # by position: a 7 or a null may be in the list more than once, and be the same object
        self.manager.workbook_packages[workbook_id] = packages[:index] + packages[index + 1:]
        await self._list_changed(workbook_id)
