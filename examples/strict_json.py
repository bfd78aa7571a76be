"""What the example master takes in and sends out: strict JSON.

Python's json module reads and writes more than JSON: the NaN and Infinity literals, 1e999 read as
inf (and written back as Infinity), lone surrogates (\\ud800) in texts, any depth of nesting. A
peer's parser (the panel's JSON.parse, the add-in's file) refuses the first ones; a lone surrogate
cannot be printed or written as UTF-8; a value nested a few thousand levels deep is more than the
add-in's encoder can write, or more than the decoder itself can read. So a message is refused at
the decode when it holds any of these, and no encode writes NaN or Infinity. The protocol's own
messages nest four levels deep at most.
"""

import json
import math
import re

MAX_DEPTH = 32
# The most one message between the master and a peer may take, either way (websockets' own default):
# the listener's limit for what peers send, the add-in's and the kernel's for what the master sends.
MESSAGE_LIMIT = 2**20
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F][0-9a-fA-F]{2}")
_SURROGATE = re.compile("[\ud800-\udfff]")


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"the number {text:.40} is beyond a float's range")
    return value


def _check(value):
    """Refuse a value nested deeper than MAX_DEPTH or holding a lone surrogate (walked without recursion)."""
    stack = [(value, 0)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (dict, list)):
            if depth >= MAX_DEPTH:
                raise ValueError(f"nested more than {MAX_DEPTH} levels deep")
            if isinstance(item, dict):
                stack.extend((key, depth + 1) for key in item)
                item = item.values()
            stack.extend((child, depth + 1) for child in item)
        elif isinstance(item, str) and (bad := _SURROGATE.search(item)):
            raise ValueError(f"a text holds a lone surrogate ({ascii(bad.group())[1:-1]})")


def loads(data):
    """Any JSON value from text (or UTF-8 bytes); ValueError saying why for anything that is not strict JSON."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        try:
            data = bytes(data).decode("utf-8")
        except UnicodeDecodeError as e:
            raise ValueError(f"not UTF-8 text ({e.reason} at byte {e.start})") from None
    try:
        value = json.loads(data, parse_constant=_no_constant, parse_float=_finite)
    except RecursionError:
        raise ValueError(f"nested more than {MAX_DEPTH} levels deep") from None
    # most messages have neither: walk only those that may (a surrogate comes only as an escape)
    if data.count("[") + data.count("{") > MAX_DEPTH or _SURROGATE_ESCAPE.search(data):
        _check(value)
    return value


def decode(data) -> dict:
    """One message from a peer: a JSON object, strict."""
    message = loads(data)
    if not isinstance(message, dict):
        raise ValueError("a message must be a JSON object")
    return message


def encode(message) -> str:
    """The JSON text of a message; ValueError for a number JSON has not (inf, nan), before anything is sent."""
    return json.dumps(message, allow_nan=False)


def not_json_at(text: str):
    """Where a text that Python's json reads holds a number that JSON has not: (path, value), the path
    as keys and indices (["packages", 1, "version"]), the value as Python writes it ("Infinity"); None
    when it holds none, or is not even what Python reads."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    stack = [(value, [])]
    while stack:
        item, path = stack.pop()
        if isinstance(item, float) and not math.isfinite(item):
            return path, json.dumps(item)
        children = item.items() if isinstance(item, dict) else enumerate(item) if isinstance(item, list) else ()
        stack.extend(reversed([(child, [*path, key]) for key, child in children]))
    return None
