"""The workbook's add-in: what it keeps in the workbook's file, and what a restarted master gets back."""

import asyncio
import json

import pytest

from demo_support import WB, add, addin, bindings, harness, ide_of, running, wheels  # noqa: F401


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
    store = harness.demo_folder(tmp_path / "workbooks", empty=False)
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
