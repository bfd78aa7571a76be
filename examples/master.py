"""The example master's command line (./run demo): a master (broker.py) with the demo's driver (harness.py).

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
import sys
from pathlib import Path

import harness

ROOT = Path(__file__).resolve().parent.parent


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
    parser.add_argument("--port", type=int,
                        help="the port to listen on (default: any free one; served, the one the workdir's master "
                             "listened on last, if it is free)")
    parser.add_argument("--workdir", type=Path,
                        help="where the wheelhouse, the install folders and the workbook files go, one master's "
                             "at a time (default: build/demo-play when playing, which empties the last two first; "
                             "build/demo when serving, which keeps them)")
    parser.add_argument("--client-id", default="ide-1", help="the IDE client id the messages come from")
    args = parser.parse_args(argv)
    if args.serve and args.messages:
        parser.error("--serve plays no messages")
    args.workbook = args.workbook or ["budget-2027"]
    if args.workdir is None:
        args.workdir = ROOT / "build" / ("demo" if args.serve else "demo-play")
    given = args.workdir.resolve()
    args.workdir_shown = str(given.relative_to(ROOT)) if given.is_relative_to(ROOT) else str(args.workdir)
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
        asyncio.run(harness.run(args, lines))
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
