"""The example master's own requests: names for the add dialog, the installed record, one row's edits."""

import asyncio
import json

from demo_support import WB, add, addin, bindings, ide_of, of_type, running, wheels, workdir  # noqa: F401


def test_the_masters_own_requests_answer_or_say_why_not(wheels, tmp_path):
    """Names for the add dialog, the installed record, and edits of one row of a list holding a name twice."""
    entry = {"type": "update_workbook_package_entry", "workbook_id": WB}
    remove = {"type": "remove_workbook_package_entry", "workbook_id": WB}

    async def main():
        async with running(wheels, tmp_path) as r:
            async with ide_of(r.master) as send:
                names = await send({"type": "get_package_names_request", "query": "gree", "request_id": "n1"})
                record = await send({"type": "get_install_record", "workbook_id": WB})
                for version in ("1.0.0", "0.2.0", "1.1.0"):
                    await send(add("demo-palette" if version == "0.2.0" else "demo-greeter", version))
                changed = await send({**entry, "index": 2, "package_name": "demo-greeter", "version": "1.0.0",
                                      "extras": ["color"]})
                removed = await send({**remove, "index": 2, "package_name": "demo-greeter"})
                stale = await send({**remove, "index": 0, "package_name": "demo-palette"})
                beyond = await send({**entry, "index": 5, "package_name": "demo-greeter", "version": "1"})
                no_version = await send({**entry, "index": 0, "package_name": "demo-greeter"})
                nothing = await send({"type": "no_such_request"})
            return names, record, changed, removed, stale + beyond + no_version + nothing

    names, record, changed, removed, failed = asyncio.run(main())
    assert names == [{"type": "get_package_names_response", "query": "gree", "names": ["demo-greeter"],
                      "request_id": "n1"}]
    assert record == [{"type": "install_record", "workbook_id": WB, "packages": [], "resolved_deps": []}]
    [changed], [removed] = changed, removed
    assert [(e["version"], e["extras"], e["status"]) for e in changed["packages"]] == [
        ("1.0.0", [], "pending"), ("0.2.0", [], "pending"), ("1.0.0", ["color"], "pending_update")]
    assert [e["name"] for e in removed["packages"]] == ["demo-greeter", "demo-palette"]
    assert [(f["request"], f["error"]) for f in failed] == [
        ("remove_workbook_package_entry",
         f"LookupError: entry 0 of {WB} is not 'demo-palette' any more: the list has changed"),
        ("update_workbook_package_entry", f"LookupError: the list of {WB} has no entry 5"),
        ("update_workbook_package_entry", "ValueError: update_workbook_package_entry needs a version"),
        ("no_such_request", "no such request")]


def test_whatever_a_stored_list_holds_can_be_removed_row_by_row(wheels, tmp_path):
    """A workbook file whose list holds values that are no package entries: the handlers cannot walk
    such a list (and say so); each of those rows is removed by its position, then the list is whole."""
    entry = {"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "installed"}
    twin = {**entry, "version": "0.1.0"}
    store = workdir.demo_folder(tmp_path / "workbooks", empty=False)
    addin.Addin(store, WB).file.write_text(json.dumps({"workbook_id": WB, "python_paths": [],
                                                       "packages": [entry, 7, "demo-greeter==1.0.0", None, None, twin]}))
    remove = {"type": "remove_workbook_package_entry", "workbook_id": WB}

    async def main():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                walked = await send({"type": "reorder_workbook_packages", "workbook_id": WB,
                                     "package_names": ["demo-palette"]})
                stale = await send({**remove, "index": 1, "entry": 8})
                removed = [await send({**remove, "index": 1, "entry": value})
                           for value in (7, "demo-greeter==1.0.0", None, None)]
                by_name = await send({"type": "remove_workbook_package", "workbook_id": WB, "package_name": "demo-palette"})
            return walked, stale, removed, by_name, json.loads(next(r.store.glob("*.json")).read_text())

    walked, stale, removed, by_name, stored = asyncio.run(main())
    assert [(m["type"], m["error"]) for m in walked] == [
        ("request_failed", f"ValueError: the list of {WB} holds values that are no package entries "
                           "(at index 1, 2, 3, 4): remove them first")]
    assert [m["error"] for m in stale] == [f"LookupError: entry 1 of {WB} is not 8 any more: the list has changed"]
    assert [of_type(got, "workbook_packages_update")[0]["packages"] for got in removed] == [
        [entry, "demo-greeter==1.0.0", None, None, twin], [entry, None, None, twin], [entry, None, twin],
        [entry, twin]]
    assert of_type(by_name, "workbook_packages_update")[0]["packages"] == [] and stored["packages"] == []
