"""The example master's listener: the token, the Origin, the page and its files."""

import asyncio
import http.client

import pytest

from demo_support import bindings, running, status_of, wheels  # noqa: F401


def page_status(port, path, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


# (endpoint, query besides the token, token?, Origin: None, "own", "own, own" or a text, expected status)
ORIGINS = [
    ("/ide", {}, False, None, 401),
    ("/ide", {}, "wrong", None, 401),
    ("/ide", {}, "ünïcode", None, 401),
    ("/ide", {}, True, "http://elsewhere.example", 403),
    ("/ide", {}, True, "null", 403),
    ("/ide", {}, True, "http://127.0.0.1:1", 403),
    ("/ide", {}, True, "http://localhost.:{port}", 403),
    ("/ide", {}, True, "https://localhost:{port}", 403),
    ("/ide", {}, True, "own, own", 403),
    ("/ide", {}, True, "own", 101),
    ("/ide", {}, True, "http://localhost:{port}", 101),  # the page under the other loopback name
    ("/ide", {}, True, None, 101),
    ("/kernel", {"workbook_id": "wb"}, False, None, 401),
    ("/kernel", {}, True, None, 400),
    ("/addin", {"workbook_id": "wb"}, True, "http://elsewhere.example", 403),
    ("/addin", {"workbook_id": "wb"}, False, "own", 401),
    ("/elsewhere", {}, True, None, 404),
]


@pytest.mark.parametrize("path, query, token, origin, expected", ORIGINS)
def test_websockets_need_the_token_and_the_pages_own_origin(wheels, tmp_path, path, query, token, origin, expected):
    async def main():
        async with running(wheels, tmp_path) as r:
            listener = r.master.listener
            url = listener.url(path, **query)
            if token is not True:
                url = url.replace(f"token={listener.token}", "" if token is False else f"token={token}")
            own = listener.origins[0]
            if origin == "own, own":
                status = await status_of(url, headers=[("Origin", own), ("Origin", own)])
            else:
                status = await status_of(url, own if origin == "own" else origin and origin.format(port=listener.port))
            m = r.master
            return status, (m.manager.ides, m.manager.kernels, m.manager.addins, m.kernels.processes), r.lines

    status, registered, lines = asyncio.run(main())
    assert status == expected
    if expected != 101:
        assert registered == ({}, {}, {}, {})  # refused before anything was registered or started
        if expected != 404:
            assert any(f"master: refused {path}: {expected} " in line for line in lines)


def test_the_page_needs_the_token_its_script_and_style_do_not(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            port, token = r.master.listener.port, r.master.listener.token
            return await asyncio.to_thread(lambda: [page_status(port, p) for p in (
                "/", "/?token=nope", f"/?token={token}", "/panel.js", "/panel.css", "/index.html")]
                + [page_status(port, f"/?token={token}", host="localhost")])

    results = asyncio.run(main())
    assert [status for status, _, _ in results] == [401, 401, 200, 200, 200, 404, 200]
    _, headers, body = results[2]
    assert headers["Content-Type"] == "text/html; charset=utf-8" and b"panel.js" in body
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert headers["Referrer-Policy"] == "no-referrer"
