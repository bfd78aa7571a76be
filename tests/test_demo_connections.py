"""The example master's ConnectionManager: what a kernel that connects late gets, sends to peers that are gone."""

import asyncio
import json
import re

from demo_support import WB, add, bindings, harness, ide_of, running, wheels  # noqa: F401


def test_a_kernel_that_connects_late_gets_what_it_missed(wheels, tmp_path):
    """An install and Python paths while no kernel is connected; then the kernel process starts."""
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            async with ide_of(m) as send:
                for message in [add("demo-greeter", "1.0.0"), {"type": "install_workbook_packages", "workbook_id": WB},
                                {"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]}]:
                    await send(message)
                assert WB not in m.manager.kernels
                await m.kernels.start(WB)
                await asyncio.wait_for(m.kernels.wait_connected(WB), 60)
                await m.manager.kernels[WB].send_json({"type": "execute", "code": harness.IMPORT_CHECK})
                await r.sync.settle()
            return str(m.package_manager.target_dir(WB)), r.lines

    folder, lines = asyncio.run(main())
    assert any(f"no kernel '{WB}' connected; add_path dropped (kept for when it connects)" in l for l in lines)
    reports = [line for line in lines if re.match(rf"  kernel {WB} -> master +sys_path ", line)]
    assert reports[-1].endswith(f"extras={json.dumps([folder, 'lib'])}"), lines
    assert any(re.search(r"execute_result: Hello, workbook! \(demo-greeter 1\.0\.0\)", line) for line in lines), lines


def test_a_send_to_a_peer_that_is_gone_is_dropped(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            results = [await m.manager.send_to_ide({"type": "nobody"}),
                       await m.manager.send_message("ide", "never-connected", {"type": "later"}),
                       await m.manager.send_message("kernel", WB, {"type": "set_python_paths"})]
            async with ide_of(m, client_id="left"):
                peer = m.manager.ides["left"]
            await peer.websocket.wait_closed()
            return results + [await peer.send_json({"type": "late"})], r.lines

    results, lines = asyncio.run(main())
    assert results == [None, None, None, False]
    notes = [line.strip() for line in lines if "dropped" in line]
    assert notes == ["master: no IDE connected; nobody dropped",
                     "master: no ide 'never-connected' connected; later dropped",
                     f"master: no kernel '{WB}' connected; set_python_paths dropped",
                     "master: IDE left is gone; message dropped"]


def test_no_send_writes_a_number_json_has_not(wheels, tmp_path):
    """Whatever the master's own code put into the state (here inf), what goes out is JSON or nothing:
    the request fails, and the add-in's file keeps the last list."""
    async def main():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                await send(add("demo-palette", "0.2.0"))
                file = next(r.store.glob("*.json"))
                kept = file.read_text()
                r.master.manager.workbook_packages[WB][0]["version"] = float("inf")
                got = [await send({"type": "get_workbook_packages", "workbook_id": WB}),
                       await send({"type": "update_package_status", "workbook_id": WB, "package_name": "demo-palette",
                                   "status": "installed"})]
            return got, kept, file.read_text()

    got, kept, after = asyncio.run(main())
    assert [[(m["type"], m.get("request"), m.get("error")) for m in answers] for answers in got] == [
        [("request_failed", request, "ValueError: Out of range float values are not JSON compliant: inf")]
        for request in ("get_workbook_packages", "update_package_status")]
    assert after == kept and json.loads(kept)["packages"][0]["version"] == "0.2.0"
