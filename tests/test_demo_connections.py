"""The example master's ConnectionManager: what a kernel that connects late gets, sends to peers that are gone."""

import asyncio
import base64
import functools
import json
import os
import re
import socket
from pathlib import Path

from demo_support import WB, add, bindings, harness, ide_of, running, server, wheels  # noqa: F401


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


# ---- a client that reads nothing stalls no one

OUTGOING_LIMIT = 4 * 2**20


async def unread_client(listener, client_id):
    """An IDE client that completes the handshake and then reads nothing: its socket's small receive
    buffer and the reader's own fill up, and the master's writes to it back up."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", listener.port))
    reader, writer = await asyncio.open_connection(sock=sock, limit=2**16)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(f"GET /ide?token={listener.token}&client_id={client_id} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                 f"Sec-WebSocket-Version: 13\r\n\r\n".encode())
    assert (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101 ")
    return reader, writer


async def ended(reader):
    """Whether the master ended the connection: the end of what it wrote, or a reset."""
    try:
        while await reader.read(2**20):
            pass
    except ConnectionResetError:
        pass
    return True


def test_a_client_that_reads_nothing_is_cut_off_at_its_bound_and_the_others_go_on(wheels, tmp_path, monkeypatch):
    """One IDE client never reads; another lists a 200 KB entry again and again, at full speed. At most
    4 MiB wait for the first one, beyond what its socket holds (the system's largest send buffer),
    so it is provably cut off before the other one has sent twice that; then a second one that
    reads nothing, but has less waiting, does not keep the master from stopping. Without keepalive
    pings, whose timeout would end such a connection in the end, as a master may run (the bench's
    wire run does): only the master's own bounds end it."""
    monkeypatch.setattr(server, "serve", functools.partial(server.serve, ping_interval=None))
    socket_buffer = int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    listing = {"type": "get_workbook_packages", "workbook_id": WB}

    async def main():
        # a bound on the whole, the stop included: a master that waits on the stuck client never ends
        async with asyncio.timeout(120), running(wheels, tmp_path) as r:
            m = r.master
            async with ide_of(m) as send:
                size = len(json.dumps((await send(add("n" * 200_000, "1.0")))[0]))
                stuck, held = await unread_client(m.listener, "stuck")  # held: its writer closes it when gone
                waiting = []
                for _ in range((OUTGOING_LIMIT + socket_buffer + 2**20) // size + 1):
                    [answer] = await send(listing)
                    assert len(answer["packages"][0]["name"]) == 200_000
                    if "stuck" in m.manager.ides:
                        waiting.append(m.manager.ides["stuck"].waiting)
                cut_off = await ended(stuck)
                held.close()
                while "stuck" in m.manager.ides:
                    await asyncio.sleep(0.05)
                later = await unread_client(m.listener, "later")
                for _ in range((socket_buffer + 2**19) // size + 1):  # past its socket, not past its bound
                    await send(listing)
                assert "later" in m.manager.ides
            await m.stop()
            later[1].close()
            return waiting, cut_off, r.lines

    waiting, cut_off, lines = asyncio.run(main())
    assert cut_off and max(waiting) <= OUTGOING_LIMIT
    [note] = [line.strip() for line in lines if "reads too slowly" in line]
    assert re.fullmatch(r"master: IDE stuck reads too slowly: [\d,]+ bytes would wait to be sent, more than "
                        r"4,194,304 \(4 MiB\); disconnected \(1008\)", note), note
