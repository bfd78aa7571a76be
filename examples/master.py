"""The example master of ./run demo: a master (broker.py) with the demo's driver (harness.py).

    master.py                 play the scripted IDE session (session.jsonl beside this file)
    master.py FILE            play IDE messages from FILE, one JSON object a line
    master.py -               read IDE messages from standard input
    master.py --serve         serve the IDE's package panel as a web page, until interrupted

The master listens on 127.0.0.1: the IDE, each workbook's kernel and each workbook's add-in
connect to it with websockets. The demo plays the workbooks' host and, when playing, the IDE:
a workbook is opened when a message first names it, and each message waits until the master has
done everything it started before the next is sent. Lines starting with "#" are printed as
headings; blank lines are skipped.
"""

import argparse
import asyncio
import os
import shutil
import sys
import time
from pathlib import Path

from websockets.asyncio.client import connect

import harness
import wheelhouse
from broker import Master

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SESSION = HERE / "session.jsonl"


def demo_folder(path: Path, empty: bool) -> Path:
    """A folder of the demo's own; emptied only when asked and only if this demo made it."""
    if empty and (path / ".demo").exists():
        shutil.rmtree(path)
    path.mkdir(parents=True, exist_ok=True)
    (path / ".demo").touch()
    return path


async def run(args, lines=None, write=print):
    """Play `lines` (an async iterable; the session when None), or serve the panel. Returns the
    master and what the scripted IDE received."""
    started = time.monotonic()
    workdir = args.workdir.resolve()
    fresh = not args.serve  # playing starts afresh; serving keeps the workbooks' files and folders
    site = demo_folder(workdir / "site", empty=fresh)
    store = demo_folder(workdir / "workbooks", empty=fresh)
    wheelhouse.build(workdir / "wheelhouse")
    master = Master(workdir / "wheelhouse", site, write, port=args.port)
    try:
        await master.start()
    except OSError as e:  # the port is taken, say
        raise SystemExit(f"master: cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}") from None
    sync = harness.Sync(master)
    host = harness.Host(master, store, sync)
    received = []
    try:
        write(f"master listening on 127.0.0.1:{master.listener.port}: "
              f"the IDE connects at /ide, kernels at /kernel, add-ins at /addin")
        if args.serve:
            await harness.serve_panel(master, host, args.workbook, write)
            return master, received
        if lines is None:
            lines = harness.listed(SESSION.read_text().splitlines())
        async with connect(master.listener.url("/ide", client_id=args.client_id), max_size=None) as ide:
            received = await harness.play(host, ide, lines, write)
            write("\n# Done.")
            if args.messages is None:
                await harness.kernel_import_check(master, sync)
            await master.stop()  # closes the IDE's connection too
    finally:
        await master.stop()
        await host.close()
    write(f"  {len(master.manager.workbook_packages)} workbook(s), "
          f"{master.package_manager.pip_runs} pip run(s), {time.monotonic() - started:.1f} s")
    return master, received


def read_messages(source):
    """The lines of a messages file; a missing or unreadable file ends the demo with one line."""
    path = Path(source)
    # ./run runs the demo in its toolchain root, where only the checkout is mounted (at /src): a path
    # into the checkout as the host names it is the same file there
    checkout = os.environ.get("MORVANE_HOST_CHECKOUT")
    if checkout and path.is_absolute() and path.is_relative_to(checkout) and not path.exists():
        path = ROOT / path.relative_to(checkout)
    try:
        return path.read_text().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        reason = (e.strerror or str(e)) if isinstance(e, OSError) else "not a text file"
        where = f" ({path.resolve()})" if not path.is_absolute() else ""
        hint = ""
        if Path("/.morvane-ready").is_file() and not path.resolve().is_relative_to(ROOT):
            hint = (f"; the demo runs in the toolchain root, where only the checkout is visible (at {ROOT}): "
                    f"use a file inside the checkout, or pipe it in: ./run demo - < FILE")
        raise SystemExit(f"master: cannot read {source}{where}: {reason}{hint}") from None


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("messages", nargs="?", help="a file of IDE messages as JSON lines, or - for standard input")
    parser.add_argument("--serve", action="store_true",
                        help="serve the IDE's package panel on 127.0.0.1 until interrupted")
    parser.add_argument("--workbook", action="append",
                        help="with --serve: a workbook to open (repeatable; default: budget-2027)")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: any free one)")
    parser.add_argument("--workdir", type=Path, default=ROOT / "build" / "demo",
                        help="where the wheelhouse, the install folders and the workbook files go "
                             "(default: build/demo; playing empties the last two first, serving keeps them)")
    parser.add_argument("--client-id", default="ide-1", help="the IDE client id the messages come from")
    args = parser.parse_args(argv)
    if args.serve and args.messages:
        parser.error("--serve plays no messages")
    args.workbook = args.workbook or ["budget-2027"]
    return args


def main(argv=None):
    args = parse_args(argv)
    lines = None
    if args.messages == "-":
        lines = harness.stdin_lines()
    elif args.messages:
        lines = harness.listed(read_messages(args.messages))
    sys.stdout.reconfigure(line_buffering=True)  # the panel's address must show at once, also in a pipe
    try:
        asyncio.run(run(args, lines))
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
