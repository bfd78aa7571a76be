"""The example master's workbook install: the set into a folder of its own, entries that cannot be installed."""

import asyncio
import json

from websockets.asyncio.client import connect

from demo_support import WB, add, bindings, harness, ide_of, of_type, running, wheels  # noqa: F401


def test_a_malformed_entry_is_shown_as_it_is_and_install_all_installs_the_others(wheels, tmp_path):
    entries = [add("demo-greeter", "1.1.0", extras=5), add("odd", "1.0", extras="abc"),
               add("demo-palette", "0.1.0"), add("demo-listed", "1.0", extras=["a", 7])]

    async def main():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                for entry in entries:
                    await send(entry)
                listed = await send({"type": "get_workbook_packages", "workbook_id": WB})
                paths = await send({"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]})
                installed = await send({"type": "install_workbook_packages", "workbook_id": WB})
            return r.master, listed, paths, installed, r.lines

    m, listed, paths, installed, lines = asyncio.run(main())
    [listing] = listed
    assert [e["extras"] for e in listing["packages"]] == [5, "abc", [], ["a", 7]]
    assert of_type(paths, "workbook_packages_update")  # the full update still goes out
    assert any('{"name": "demo-greeter", "version": "1.1.0", "extras": 5, "status": "pending"}' in line
               for line in lines)
    stored = json.loads(next((tmp_path / "workbooks").glob("*.json")).read_text())
    assert [e["name"] for e in stored["packages"]] == ["demo-greeter", "odd", "demo-palette", "demo-listed"]
    ended = of_type(installed, "workbook_install")[-1]
    assert ended["outcome"] == "partly installed" and ended["installed"] == 1
    assert ended["errors"] == {"demo-greeter": "cannot install this entry: extras must be a list of names, not int",
                               "odd": "cannot install this entry: extras must be a list of names, not str",
                               "demo-listed": "cannot install this entry: extras must be a list of names, "
                                              "not list holding other values"}
    # which entries failed, as they were installed: package_errors is keyed by name, a list may hold one twice
    assert [(f["entry"]["extras"], f["error"]) for f in ended["failed"]] == [
        (entry["extras"], ended["errors"][entry["package_name"]]) for entry in entries if "extras" in entry]
    assert [e["status"] for e in m.manager.workbook_packages[WB]] == ["error", "error", "installed", "error"]
    assert m.manager.package_errors[WB] == ended["errors"]
    assert m.manager.workbook_resolved_deps[WB] == ["demo-palette==0.1.0"]
    assert m.package_manager.pip_runs == 1


def test_install_all_puts_the_set_in_place_and_a_failed_one_keeps_the_last(wheels, tmp_path, monkeypatch):
    update = {"type": "update_workbook_package", "workbook_id": WB, "package_name": "demo-greeter"}
    install_all = {"type": "install_workbook_packages", "workbook_id": WB}
    resolved = {"type": "get_resolved_deps", "workbook_id": WB}

    async def main():
        async with running(wheels, tmp_path) as r:
            m, runs = r.master, []
            async with ide_of(m) as send:
                await send(add("demo-greeter", "1.1.0", extras=["color"]))
                await send(add("demo-palette", "0.1.0"))  # after the greeter's demo-palette 0.2.0
                for step in [[], [{**update, "version": "1.0.0"},
                                  {"type": "remove_workbook_package", "workbook_id": WB,
                                   "package_name": "demo-palette"}],
                             [{**update, "version": "7.0"}]]:
                    for message in step:
                        await send(message)
                    got = await send(install_all)
                    runs.append((of_type(got, "workbook_install")[-1], (await send(resolved))[0]["deps"],
                                 [e["version"] for e in m.manager.workbook_installed_packages[WB]]))

                def broken(workbook_id):
                    raise OSError("disk full")
                monkeypatch.setattr(m.package_manager, "staging_dir", broken)
                got = await send(install_all)
                runs.append((of_type(got, "workbook_install")[-1], None, None))
                got = await send({**install_all, "workbook_id": ["no", "key"]})  # the handler passes it on
                runs.append((of_type(got, "workbook_install"), None, None))
            return runs, r.lines, m.package_manager.target_dir(WB)

    runs, lines, folder = asyncio.run(main())
    (first, deps1, record1), (second, deps2, record2), (third, deps3, record3), (fourth, _, _), (fifth, _, _) = runs
    assert first["outcome"] == "installed" and deps1 == ["demo-greeter==1.1.0", "demo-palette==0.1.0"]
    assert record1 == ["1.1.0", "0.1.0"]
    # the folder holds the set: demo-palette, no longer listed, is gone
    assert second["outcome"] == "installed" and deps2 == ["demo-greeter==1.0.0"] and record2 == ["1.0.0"]
    # nothing could be installed: the last install's folder and record stay
    assert third["outcome"] == "failed" and third["installed"] == 0
    assert third["errors"] == {"demo-greeter": "pip exited with status 1 installing demo-greeter==7.0: "
                                               "No matching distribution found for demo-greeter==7.0"}
    assert deps3 == ["demo-greeter==1.0.0"] and record3 == ["1.0.0"] and (folder / "demo_greeter").is_dir()
    assert fourth == {"type": "workbook_install", "workbook_id": WB, "state": "ended", "outcome": "failed",
                      "installed": 0, "errors": {}, "error": "OSError: disk full"}
    assert fifth == [{"type": "workbook_install", "workbook_id": ["no", "key"], "state": "ended", "outcome": "failed",
                      "installed": 0, "errors": {}, "error": "TypeError: cannot use 'list' as a dict key "
                                                            "(unhashable type: 'list')"}]
    assert sorted(p.name for p in folder.parent.iterdir()) == [".demo", folder.name]  # no staging folder left


def test_an_edit_during_the_install_keeps_its_status_and_the_record_says_what_was_installed(wheels, tmp_path):
    """demo-greeter 1.0.0 is being installed when the IDE changes it to 1.1.0: the record (what
    Restore brings back) holds 1.0.0, as the folder does, and the list keeps the edit, pending."""
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            assert await r.host.open(WB)
            gate, install_into = asyncio.Event(), m.package_manager.install_into

            async def held(package_spec, target):  # the greeter's pip waits until the edit is in
                if package_spec.startswith("demo-greeter"):
                    await gate.wait()
                async for item in install_into(package_spec, target):
                    yield item

            m.package_manager.install_into = held
            async with ide_of(m) as send, connect(m.listener.url("/ide"), max_size=None) as other:
                await harness.exchange(other)
                await send(add("demo-palette", "0.1.0"))
                await send(add("demo-greeter", "1.0.0"))
                await other.send(json.dumps({"type": "install_workbook_packages", "workbook_id": WB}))
                async for data in other:
                    message = json.loads(data)
                    if message["type"] == "workbook_install" and message.get("name") == "demo-greeter":
                        break
                # no sync before the gate opens: a sync waits for the install
                await other.send(json.dumps({"type": "update_workbook_package", "workbook_id": WB,
                                             "package_name": "demo-greeter", "version": "1.1.0"}))
                async for data in other:
                    edited = json.loads(data)
                    if edited["type"] == "workbook_packages_update":
                        break
                gate.set()
                ended = [m for m in await harness.exchange(other) if m["type"] == "workbook_install"]
                state = m.manager
                after = [dict(e) for e in state.workbook_packages[WB]]
                restored = await send({"type": "restore_workbook_packages", "workbook_id": WB})
            return (edited, ended, after, state.workbook_installed_packages[WB], state.workbook_resolved_deps[WB],
                    restored, json.loads(next(r.store.glob("*.json")).read_text()))

    edited, ended, after, record, deps, restored, stored = asyncio.run(main())
    assert [(e["version"], e["status"]) for e in edited["packages"]] == [("0.1.0", "installed"),
                                                                         ("1.1.0", "pending_update")]
    assert ended[-1]["outcome"] == "installed" and ended[-1]["installed"] == 2
    assert [(e["name"], e["version"], e["status"]) for e in after] == [
        ("demo-palette", "0.1.0", "installed"), ("demo-greeter", "1.1.0", "pending_update")]
    assert [(e["name"], e["version"], e["status"]) for e in record] == [
        ("demo-palette", "0.1.0", "installed"), ("demo-greeter", "1.0.0", "installed")]
    assert deps == ["demo-greeter==1.0.0", "demo-palette==0.1.0"] and stored["installed_packages"] == record
    assert [(e["name"], e["version"]) for e in of_type(restored, "workbook_packages_update")[-1]["packages"]] == [
        ("demo-palette", "0.1.0"), ("demo-greeter", "1.0.0")]
