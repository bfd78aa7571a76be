"""A workbook's kernel as the example master runs it: a Python process of its own, started by the
master for each workbook, that connects back to the master's /kernel endpoint.

    add_path           an install folder of the workbook's packages: appended to sys.path
    set_python_paths   the workbook's Python paths: old_paths leave sys.path, then new_paths join it
    execute            run a piece of code; the answer carries what it printed

After each change of sys.path it reports the entries it has added, as the master will see them.
It answers each message in the order they came; an answer carries the request_id of the message
it answers, when that had one, so that the master can pair them.
It reads the master's address, which holds the token, from standard input (so the token is on no
command line), and it ends when the master closes the connection or goes away.
"""

import asyncio
import contextlib
import importlib
import io
import sys
import traceback

from websockets.asyncio.client import connect
from websockets.exceptions import WebSocketException

from strict_json import MESSAGE_LIMIT, decode, encode

BASE = list(sys.path)


def apply(message) -> bool:
    """Apply a path message to sys.path; False for any other message."""
    if message.get("type") == "add_path":
        new = [message.get("path")]
    elif message.get("type") == "set_python_paths":
        old = message.get("old_paths") or []
        sys.path[:] = [p for p in sys.path if p in BASE or p not in old]
        new = message.get("new_paths") or []
    else:
        return False
    sys.path.extend(p for p in dict.fromkeys(new) if isinstance(p, str) and p not in sys.path)
    importlib.invalidate_caches()  # a folder may have changed since the import system last looked
    return True


def execute(code, namespace) -> dict:
    output = io.StringIO()
    try:
        with contextlib.redirect_stdout(output):
            exec(compile(code, "<master>", "exec"), namespace)
    except Exception:
        return {"type": "execute_result", "output": output.getvalue(), "error": traceback.format_exc(limit=1)}
    return {"type": "execute_result", "output": output.getvalue()}


async def main(url):
    namespace = {"__name__": "__kernel__"}
    async with connect(url, max_size=MESSAGE_LIMIT) as master:
        async for data in master:
            message = decode(data)
            if apply(message):
                reply = {"type": "sys_path", "extras": [p for p in sys.path if p not in BASE]}
            elif message.get("type") == "execute":
                reply = execute(str(message.get("code")), namespace)
            else:
                continue
            if "request_id" in message:
                reply["request_id"] = message["request_id"]
            await master.send(encode(reply))


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.stdin.readline().strip()))
    except (WebSocketException, OSError) as e:  # refused, or the master went away: nothing left to do
        sys.exit(f"kernel: no connection to the master: {e}")
