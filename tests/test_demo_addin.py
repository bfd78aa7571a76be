"""The workbook's add-in: what it keeps in the workbook's file, and what a restarted master gets back."""

import asyncio
import json

import pytest

from demo_support import WB, add, addin, bindings, ide_of, of_type, running, wheels, workdir  # noqa: F401

WORKBOOK_LIMIT = 256 * 1024


def test_a_restarted_master_gets_the_list_and_the_installed_record_back(wheels, tmp_path):
    async def first():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                await send(add("demo-palette", "0.2.0"))
                await send({"type": "install_workbook_packages", "workbook_id": WB})
                await send(add("demo-greeter", "1.0.0"))  # after the install: kept, with no paths update
            return r.master.manager.workbook_installed_packages[WB]

    async def second():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                listed = await send({"type": "get_workbook_packages", "workbook_id": WB})
                record = await send({"type": "get_install_record", "workbook_id": WB})
                await send({"type": "restore_workbook_packages", "workbook_id": WB})
                restored = await send({"type": "get_workbook_packages", "workbook_id": WB})
                deps = await send({"type": "get_resolved_deps", "workbook_id": WB})
            return listed, record, restored, deps

    installed = asyncio.run(first())
    assert [e["name"] for e in installed] == ["demo-palette"]
    listed, [record], restored, [deps] = asyncio.run(second())
    assert [e["name"] for e in listed[0]["packages"]] == ["demo-palette", "demo-greeter"]
    assert record["packages"] == installed
    assert restored[0]["packages"] == installed and deps["deps"] == ["demo-palette==0.2.0"]


def test_a_workbook_file_that_holds_only_the_list_is_read_as_it_is(wheels, tmp_path):
    packages = [{"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "installed"}]
    store = workdir.demo_folder(tmp_path / "workbooks", empty=False)
    addin.Addin(store, WB).file.write_text(json.dumps({"workbook_id": WB, "packages": packages,
                                                       "python_paths": ["lib"]}))

    async def main():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                return (await send({"type": "get_workbook_packages", "workbook_id": WB}),
                        await send({"type": "get_install_record", "workbook_id": WB}))

    [listed], [record] = asyncio.run(main())
    assert (listed["packages"], listed["python_paths"]) == (packages, ["lib"])
    assert record["packages"] == []  # nothing to restore to


def test_the_addin_file_is_whole_or_untouched(tmp_path, monkeypatch):
    store = addin.Addin(tmp_path, WB)
    store.save({"type": "save_workbook_packages", "packages": [{"name": "a"}], "python_paths": ["lib"]})
    store.save({"type": "save_installed_packages", "packages": [{"name": "a"}], "resolved_deps": ["a==1"]})
    before = store.file.read_bytes()

    def broken(data, f, **kwargs):
        f.write('{"workbook_id": ')
        raise OSError("disk full")

    monkeypatch.setattr(addin.json, "dump", broken)
    with pytest.raises(OSError, match="disk full"):
        store.save({"type": "save_workbook_packages", "packages": [], "python_paths": []})
    assert store.file.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [store.file.name]  # no temporary file left
    assert store.stored() == {"packages": [{"name": "a"}], "python_paths": ["lib"],
                              "installed_packages": [{"name": "a"}], "resolved_deps": ["a==1"]}


# ---- numbers that JSON has not

def test_a_number_beyond_a_floats_range_is_refused_and_the_list_survives_a_restart(wheels, tmp_path):
    """1e999 would be stored as inf and go out as Infinity, which no JSON parser reads: the panel would
    drop the update, and the restarted master the add-in's file."""
    frame = json.dumps(add("demo-greeter", "VERSION")).replace('"VERSION"', "1e999")

    async def first():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                await send(add("demo-palette", "0.2.0"))
                return await send(frame)

    async def second():
        async with running(wheels, tmp_path, fresh=False) as r:
            opened = await r.host.open(WB, timeout=10)
            async with ide_of(r.master) as send:
                return opened, await send({"type": "get_workbook_packages", "workbook_id": WB})

    refused = asyncio.run(first())
    assert refused == [{"type": "request_failed", "request": None,
                        "error": "not a JSON message: the number 1e999 is beyond a float's range"}]
    opened, [listed] = asyncio.run(second())
    assert opened and [e["name"] for e in listed["packages"]] == ["demo-palette"]


def test_a_workbook_file_holding_a_number_json_has_not_is_kept_and_the_line_says_where(wheels, tmp_path):
    """A file an older master wrote with Infinity in it: the workbook does not open, at once, with
    a line naming the entry, and nothing overwrites the file."""
    file = addin.Addin(workdir.demo_folder(tmp_path / "workbooks", empty=False), WB).file
    file.write_text('{"workbook_id": "budget-2027", "packages": [\n'
                    '  {"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "installed"},\n'
                    '  {"name": "demo-greeter", "version": Infinity, "extras": [], "status": "pending"}\n'
                    '], "python_paths": ["lib"]}\n')
    before = file.read_bytes()

    async def main():
        async with running(wheels, tmp_path, fresh=False) as r:
            opened = await r.host.open(WB, timeout=10)
            async with ide_of(r.master) as send:
                await send(add("demo-greeter", "1.0.0"))  # the workbook is edited all the same
            return opened, r.lines, dict(r.master.kernels.processes)

    opened, lines, kernels = asyncio.run(main())
    assert not opened and kernels == {}
    assert [line.strip() for line in lines if "cannot open" in line] == [
        f"host: cannot open workbook {WB}: its file {file.name} holds Infinity, which is not JSON, at "
        f"packages[1].version (demo-greeter); the file is kept as it is"]
    assert file.read_bytes() == before


# ---- what one workbook may hold

PATHS_900K = [f"/opt/tools/{i:06}/" + "p" * 80 for i in range(9_500)]


def test_a_change_the_addin_could_not_keep_is_refused_and_nothing_kept_is_lost(wheels, tmp_path):
    """900 KB of Python paths, then a 200 KB name: the add-in's save would pass the 1 MiB a message
    may take, its connection would close, and the workbook with it."""
    async def first():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            kernel = r.master.kernels.processes[WB]
            async with ide_of(r.master) as send:
                await send(add("demo-palette", "0.2.0"))
                await send({"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]})
                got = [await send({"type": "update_python_paths", "workbook_id": WB, "python_paths": PATHS_900K}),
                       await send(add("n" * 200_000, "1.0")),
                       await send({"type": "update_package_status", "workbook_id": WB,
                                   "package_name": "demo-palette", "status": "s" * 100_000})]
            return (got, WB in r.master.manager.addins, r.master.kernels.processes.get(WB) is kernel,
                    json.loads(next(r.store.glob("*.json")).read_text()))

    async def second():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                return await send({"type": "get_workbook_packages", "workbook_id": WB})

    (paths, added, status), open_still, same_kernel, stored = asyncio.run(first())
    assert open_still and same_kernel
    assert [(m["type"], m["request"]) for m in paths + status] == [
        ("request_failed", "update_python_paths"), ("request_failed", "update_package_status")]
    assert paths[0]["error"] == ("ValueError: workbook budget-2027 would hold 969,147 bytes of packages and Python "
                                 "paths; a workbook holds at most 262,144 (256 KiB)")
    assert [e["name"] for e in of_type(added, "workbook_packages_update")[0]["packages"]] == ["demo-palette", "n" * 200_000]
    assert stored["python_paths"] == ["lib"] and [e["status"] for e in stored["packages"]] == ["pending", "pending"]
    [listed] = asyncio.run(second())  # and the add-in hands all of it back to a master that restarts
    assert (listed["packages"], listed["python_paths"]) == (stored["packages"], ["lib"])


def grow(kind, size):
    """A request of `kind` that brings `size` characters into the workbook."""
    big = "x" * size
    return {"paths": {"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib", big]},
            "add": add(big, "1.0"),
            "update": {"type": "update_workbook_package", "workbook_id": WB, "package_name": "demo-palette",
                       "version": big},
            "entry": {"type": "update_workbook_package_entry", "workbook_id": WB, "index": 0,
                      "package_name": "demo-palette", "version": big},
            "status": {"type": "update_package_status", "workbook_id": WB, "package_name": "demo-palette",
                       "status": big}}[kind]


@pytest.mark.parametrize("kind", ["paths", "add", "update", "entry", "status"])
def test_a_workbook_holds_256_kib_and_what_it_holds_comes_back(wheels, tmp_path, kind):
    """Up to the limit a change is kept, and a restarted master gets the list, the paths and the
    installed record back from the add-in in one message; a byte more is refused."""
    async def main():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            m = r.master
            async with ide_of(m) as send:
                await send(add("demo-palette", "0.2.0"))
                room = WORKBOOK_LIMIT - len(json.dumps({"type": "save_workbook_packages", "packages":
                                                        m.manager.workbook_packages[WB], "python_paths": []}))
                over = await send(grow(kind, room))  # what the request brings besides its text takes room too
                kept = await send(grow(kind, room - 200))
                m.manager.workbook_installed_packages[WB] = json.loads(json.dumps(m.manager.workbook_packages[WB]))
                await m.manager.save_install_record(WB)  # a record as big as the list
            before = (m.manager.workbook_packages[WB], m.manager.workbook_python_paths.get(WB, []))
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                listed = await send({"type": "get_workbook_packages", "workbook_id": WB})
                record = await send({"type": "get_install_record", "workbook_id": WB})
        return over, kept, before, listed, record

    over, kept, (packages, paths), [listed], [record] = asyncio.run(main())
    assert [m["type"] for m in over] == ["request_failed"] and "a workbook holds at most 262,144" in over[0]["error"]
    assert not of_type(kept, "request_failed")
    assert (listed["packages"], listed["python_paths"]) == (packages, paths)
    assert record["packages"] == packages
