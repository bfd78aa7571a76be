"""The example master's admission of peers: kernels and add-ins only where the host opened a workbook."""

import asyncio

from demo_support import WB, bindings, running, status_of, wheels  # noqa: F401


def test_kernels_start_only_for_workbooks_the_host_opened_and_end_with_their_addin(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            refused = [await status_of(m.listener.url("/addin", workbook_id="NEW")),
                       await status_of(m.listener.url("/kernel", workbook_id=WB))]
            nothing_started = dict(m.kernels.processes)
            assert await r.host.open(WB)
            process = m.kernels.processes[WB]
            doubled = [await status_of(m.listener.url("/addin", workbook_id=WB)),
                       await status_of(m.listener.url("/kernel", workbook_id=WB))]
            await m.manager.addins[WB].websocket.close()  # the workbook's add-in is gone
            await asyncio.wait_for(process.wait(), 30)
            while m.kernels.processes or WB in m.manager.addins:
                await asyncio.sleep(0.05)
            after = await status_of(m.listener.url("/addin", workbook_id=WB))
            return refused, nothing_started, doubled, process.returncode, after, r.lines

    refused, nothing_started, doubled, status, after, lines = asyncio.run(main())
    assert refused == [403, 403] and nothing_started == {}
    assert doubled == [409, 409]
    assert status == 0 and after == 403
    notes = [line.strip() for line in lines if line.strip().startswith("master: refused")]
    assert notes == ["master: refused /addin: 403 Forbidden, the host has not opened workbook NEW",
                     f"master: refused /kernel: 403 Forbidden, the master started no kernel for {WB}",
                     f"master: refused /addin: 409 Conflict, the add-in of {WB} is already connected",
                     f"master: refused /kernel: 409 Conflict, the kernel of {WB} is already connected",
                     f"master: refused /addin: 403 Forbidden, the host has not opened workbook {WB}"]
    assert f"master: the add-in of {WB} left; the workbook is closed" in [line.strip() for line in lines]
