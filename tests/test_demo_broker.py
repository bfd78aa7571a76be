"""The example master's admission of peers: kernels and add-ins only where the host opened a workbook."""

import asyncio
import json

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from demo_support import WB, bindings, harness, ide_of, running, status_of, wheels  # noqa: F401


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


# ---- hostile frames on the IDE's endpoint: each is answered with request_failed, and the connection stays

DEEP = "[" * 100_000 + "]" * 100_000
# (the frame as sent, the request_failed's "request", what its "error" says)
FRAMES = [
    ("this is not json", None, "not a JSON message: Expecting value"),
    ("", None, "not a JSON message: Expecting value"),
    ('{"type": "add_workbook_package", "workbook_id": "wb", "package_name": "x", "version": NaN}', None,
     "not a JSON message: NaN is not JSON"),
    ('{"type": "get_workbook_packages", "workbook_id": Infinity}', None, "not a JSON message: Infinity is not JSON"),
    ('{"type": "get_workbook_packages", "workbook_id": -Infinity}', None, "not a JSON message: -Infinity is not JSON"),
    ("[1, 2]", None, "not a JSON message: a message must be a JSON object"),
    ('"text"', None, "not a JSON message: a message must be a JSON object"),
    ("null", None, "not a JSON message: a message must be a JSON object"),
    (b"\x80 not utf-8", None, "not a JSON message: "),
    ('{"type": "get_workbook_packages", "n": 1' + "0" * 5000 + "}", None, "not a JSON message: Exceeds the limit"),
    ('{"type": ["a", "list"]}', ["a", "list"], "no such request"),
    ("{}", None, "no such request"),
    ('{"type": "get_workbook_packages", "workbook_id": {"a": 1}}', "get_workbook_packages",
     "TypeError: cannot use 'dict' as a dict key"),
    # numbers beyond a float's range, which Python reads as inf and would write back as Infinity
    ('{"type": "add_workbook_package", "workbook_id": "wb", "package_name": "x", "version": 1e999}', None,
     "not a JSON message: the number 1e999 is beyond a float's range"),
    ('{"type": "update_python_paths", "workbook_id": "wb", "python_paths": [-2E+400]}', None,
     "not a JSON message: the number -2E+400 is beyond a float's range"),
    # nested too deeply for the decoder's recursion; or deep enough for the add-in's encoder to fail on
    # writing it into the workbook's file (2,000 levels)
    (DEEP, None, "not a JSON message: nested more than 32 levels deep"),
    ('{"type": "add_workbook_package", "workbook_id": "wb", "package_name": "a", "version": "1", "extras": '
     + "[" * 2000 + "]" * 2000 + "}", None, "not a JSON message: nested more than 32 levels deep"),
    # a lone surrogate is no text: it cannot be printed, nor written to a workbook's file as UTF-8
    ('{"type": "add_workbook_package", "workbook_id": "wb", "package_name": "\\ud800", "version": "1"}', None,
     "not a JSON message: a text holds a lone surrogate (\\ud800)"),
    ('{"type": "\\udfff"}', None, "not a JSON message: a text holds a lone surrogate (\\udfff)"),
    ('{"type": "get_workbook_packages", "workbook_id": "wb", "\\ud800": 1}', None,
     "not a JSON message: a text holds a lone surrogate (\\ud800)"),
]


@pytest.mark.parametrize("frame, request_type, error", FRAMES, ids=lambda v: repr(v)[:40] if isinstance(v, (str, bytes)) else None)
def test_a_hostile_frame_is_answered_and_the_connection_stays(wheels, tmp_path, frame, request_type, error):
    after = {"type": "get_package_names_request", "query": "pal", "request_id": "after"}

    async def main():
        async with running(wheels, tmp_path) as r:
            async with connect(r.master.listener.url("/ide"), max_size=None) as ide:
                await harness.exchange(ide)
                got = await harness.exchange(ide, frame)
                then = await harness.exchange(ide, json.dumps(after))
            return got, then, r.lines, r.master.manager.workbook_packages

    got, then, lines, packages = asyncio.run(main())
    [failed] = got
    assert (failed["type"], failed["request"]) == ("request_failed", request_type)
    assert failed["error"].startswith(error), failed["error"]
    assert then == [{"type": "get_package_names_response", "query": "pal", "names": ["demo-palette"],
                     "request_id": "after"}]
    assert packages == {}
    assert all(line.isprintable() for line in lines)


def test_a_message_over_1_mib_closes_its_senders_connection_and_no_other(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            async with connect(r.master.listener.url("/ide"), max_size=None) as big, ide_of(r.master) as send:
                await harness.exchange(big)
                await big.send(json.dumps({"type": "get_workbook_packages", "workbook_id": "x" * 2**20}))
                with pytest.raises(ConnectionClosed) as closed:
                    await big.recv()
                return closed.value.rcvd.code, await send({"type": "get_package_names_request", "query": "gree"})

    code, answer = asyncio.run(main())
    assert code == 1009 and answer[0]["names"] == ["demo-greeter"]
