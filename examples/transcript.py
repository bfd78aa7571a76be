"""The example master's transcript: one line for each message between the peers, and its notes.

Nearly everything in a line can come from the IDE or a peer (a package name, a workbook id, pip's
output, a header), so every line is made safe to print: control characters are written as escapes
(a newline in a name cannot start a forged line, a terminal escape moves no cursor), each value is
cut after VALUE_LIMIT characters, each note in its middle and each line after LINE_LIMIT, with a
marker saying how much was left out. Only the transcript is cut: what is sent to a peer is never changed.
"""

import json
import logging

from entries import describe

VALUE_LIMIT = 300
NOTE_LIMIT = 600  # a note is the master's sentence with values in it: its start and its end are kept
LINE_LIMIT = 4000

# C0 and C1 controls, DEL, the Unicode line and paragraph separators and the bidirectional
# overrides and isolates (which reorder what a terminal shows).
_ESCAPES = {c: f"\\x{c:02x}" for c in [*range(0x20), *range(0x7F, 0xA0)]}
_ESCAPES |= {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}
_ESCAPES |= {c: f"\\u{c:04x}" for c in [0x2028, 0x2029, *range(0x202A, 0x202F), *range(0x2066, 0x206A)]}


def printable(text: str) -> str:
    """The text on one line, with its control characters as escapes (\\n, \\x1b, \\u202e)."""
    return text.translate(_ESCAPES)


def clip(text: str, limit: int, tail: int = 0) -> str:
    """The text cut to `limit` characters with a marker, keeping its last `tail` characters too."""
    if len(text) <= limit:
        return text
    end = text[len(text) - tail:] if tail else ""
    return f"{text[:limit - tail]}…[{len(text) - limit:,} more characters]{'…' if end else ''}{end}"


def value_text(value) -> str:
    return clip(json.dumps(value, ensure_ascii=False, default=repr), VALUE_LIMIT)


def _value(key, value) -> str:
    if key == "packages" and isinstance(value, list):
        return "[" + ", ".join(clip(describe(entry), VALUE_LIMIT) for entry in value) + "]"
    return value_text(value)


def render(message) -> str:
    """One readable line for a message: its type, then key=value in the message's own order."""
    if not isinstance(message, dict):
        return value_text(message)
    kind = message.get("type")
    if kind == "pip_output":
        return f"pip_output {clip(str(message.get('output_type')), 40)}: {clip(str(message.get('content')), VALUE_LIMIT)}"
    if kind == "execute_result":
        output = clip(str(message.get("output", "")).rstrip(), VALUE_LIMIT)
        return f"execute_result: {output}{clip(str(message.get('error', '')), VALUE_LIMIT)}"
    parts = [clip(str(kind if "type" in message else "(no type)"), 60)]
    parts += [f"{clip(str(k), 60)}={_value(k, v)}" for k, v in message.items() if k != "type"]
    return " ".join(parts)


class Transcript:
    """Prints each message between the peers as `from -> to  message`, and notes."""

    def __init__(self, write=print):
        self.write = write
        self.leave_out = lambda message: False  # a driver's own messages, say

    def message(self, source, dest, message):
        if isinstance(message, dict) and self.leave_out(message):
            return
        self.line(f"{source} -> {dest}", render(message))

    def note(self, text):
        self.line("", clip(text, NOTE_LIMIT, tail=200))

    def line(self, left, text):
        self.write(clip(printable(f"  {clip(left, 60):<34} {text}"), LINE_LIMIT))


class LogHandler(logging.Handler):
    """The handlers module's log lines, into the transcript (and made safe like every other line)."""

    def __init__(self, transcript):
        super().__init__()
        self.transcript = transcript

    def emit(self, record):
        try:
            self.transcript.line("(module log)", f"{record.levelname} {clip(record.getMessage(), NOTE_LIMIT, tail=200)}")
        except Exception:
            self.handleError(record)
