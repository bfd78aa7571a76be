"""The example master's own requests: names for the add dialog, the installed record, one row's edits."""

import asyncio

from demo_support import WB, add, bindings, ide_of, running, wheels  # noqa: F401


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
