"""The example master's listener: one port on 127.0.0.1 for the panel page and the peers' websockets.

    /?token=T                        the IDE's package panel (panel/index.html)
    /panel.css, /panel.js            the page's style and script
    /ide?token=T[&client_id=C]       an IDE client (the panel, or the scripted IDE of ./run demo)
    /kernel?token=T&workbook_id=W    a workbook's kernel
    /addin?token=T&workbook_id=W     a workbook's add-in

The token is random for each run. The page and every websocket need it: without it the answer is
401. A browser sends an Origin header with every websocket it opens; it must be the page's own
origin, http://127.0.0.1:PORT or http://localhost:PORT (the page works under either loopback
name), or the answer is 403, so that another page open in the same browser cannot drive the
master even if it learnt the token. Programs (the kernel, the add-in, the scripted IDE) send no
Origin. The style and the script are the same for everyone and hold nothing, so they need no
token. Then the endpoint of the path admits the peer or refuses it. A request is checked before
its connection is registered: a refused one changes nothing.

The master hands the listener its endpoint table: path -> Endpoint (who is admitted, and the loop
that serves an admitted peer). The route is decided once, when the request comes in, and kept
with the connection until its handshake is done.

Plain HTTP and websockets share the port: the websocket server's process_request hook sees every
request first, answers the page's requests itself and lets only accepted websocket requests
through to the handshake.
"""

import asyncio
import dataclasses
import hmac
import http
import secrets
import urllib.parse
import weakref
from pathlib import Path
from typing import Awaitable, Callable

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

from connections import close_within
from strict_json import MESSAGE_LIMIT

PANEL = Path(__file__).resolve().parent / "panel"
FILES = {"/": ("index.html", "text/html"), "/panel.css": ("panel.css", "text/css"),
         "/panel.js": ("panel.js", "text/javascript")}
# The page may load its own script and style and open websockets to its own origin, nothing else.
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
               "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


def _respond(connection, status, text, content_type="text/plain"):
    response = connection.respond(status, text)
    del response.headers["Content-Type"]
    response.headers["Content-Type"] = f"{content_type}; charset=utf-8"
    response.headers["Cache-Control"] = "no-store"
    response.headers["X-Content-Type-Options"] = "nosniff"
    return response


@dataclasses.dataclass(frozen=True)
class Refused:
    status: int
    reason: str


@dataclasses.dataclass(frozen=True)
class Endpoint:
    """One kind of peer: `admit(query)` says who it is (the key it registers under: a client id, a
    workbook id) or why it is Refused; `serve(key, websocket)` registers it, serves it until the
    connection closes, and unregisters it."""
    admit: Callable[[dict], "str | Refused"]
    serve: Callable[[str, object], Awaitable[None]]


class Listener:
    def __init__(self, endpoints: dict, note=print, port=0):
        self.endpoints = endpoints  # path -> Endpoint
        self.note = note  # the transcript's note: a refused request is one line
        self.port = port
        self.token = secrets.token_urlsafe(16)
        self.origins = ()  # the page's own origin under each loopback name, once the port is known
        self.server = None
        self._routes = weakref.WeakKeyDictionary()  # connection -> (endpoint, key), from admission to handshake

    async def start(self):
        self.server = await serve(self.connection, "127.0.0.1", self.port, process_request=self.check,
                                  max_size=MESSAGE_LIMIT)
        self.port = self.server.sockets[0].getsockname()[1]
        self.origins = (f"http://127.0.0.1:{self.port}", f"http://localhost:{self.port}")

    async def close(self):
        """Close every connection (code 1001, going away), then wait for their handlers to end. A peer
        that reads nothing cannot take the close (it waits behind what the peer has not read): its
        connection is cut after a grace."""
        if self.server is not None:
            self.server.close(close_connections=False)  # no more: a handshake under way is answered 503
            await asyncio.gather(*(close_within(connection) for connection in list(self.server.connections)))
            await self.server.wait_closed()

    def url(self, path="/", **params) -> str:
        query = urllib.parse.urlencode({"token": self.token, **params})
        return f"{'http' if path == '/' else 'ws'}://127.0.0.1:{self.port}{path}?{query}"

    # ---- every request, before any handshake

    def check(self, connection, request):
        url = urllib.parse.urlsplit(request.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path in ("/panel.css", "/panel.js"):
            return self.file(connection, url.path)
        endpoint = self.endpoints.get(url.path)
        if url.path != "/" and endpoint is None:
            return _respond(connection, http.HTTPStatus.NOT_FOUND, "Not found.\n")
        if not hmac.compare_digest(query.get("token", "").encode(), self.token.encode()):
            return self.refuse(connection, url.path, http.HTTPStatus.UNAUTHORIZED,
                               "the token printed at the master's start is missing or wrong")
        if url.path == "/":
            return self.file(connection, url.path)
        origins = request.headers.get_all("Origin")
        if origins and (len(origins) != 1 or origins[0] not in self.origins):
            return self.refuse(connection, url.path, http.HTTPStatus.FORBIDDEN,
                               f"Origin {', '.join(origins)} is not the page's own ({' or '.join(self.origins)})")
        key = endpoint.admit(query)
        if isinstance(key, Refused):
            return self.refuse(connection, url.path, key.status, key.reason)
        self._routes[connection] = (endpoint, key)
        return None  # on to the websocket handshake

    def refuse(self, connection, path, status, reason):
        status = http.HTTPStatus(status)
        self.note(f"master: refused {path}: {status.value} {status.phrase}, {reason}")
        return _respond(connection, status, f"{status.value} {status.phrase}: {reason}.\n")

    def file(self, connection, path):
        name, content_type = FILES[path]
        response = _respond(connection, http.HTTPStatus.OK, (PANEL / name).read_text(), content_type)
        if path == "/":
            response.headers["Content-Security-Policy"] = PAGE_POLICY
            response.headers["Referrer-Policy"] = "no-referrer"  # the address holds the token
        return response

    # ---- an accepted websocket

    async def connection(self, websocket):
        endpoint, key = self._routes.pop(websocket)
        try:
            await endpoint.serve(key, websocket)
        except ConnectionClosed:  # gone in the middle of an answer: nothing more to do for it
            pass
