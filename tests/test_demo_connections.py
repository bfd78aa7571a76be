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
