"""Messages checked against the protocol's JSON Schema, protocol.schema.json beside the stub.

    check_sent(message)      a message sent to the IDE, a kernel or an add-in: returns the name of
                             the form it fits ("pip_output", "workbook_packages_update.short", ...)
                             or raises MessageError saying what is wrong, key order included
    check_request(message)   a request from the IDE: returns its type or raises MessageError
    json_shaped(value)       True when only dict (with str keys), list, str, int, float, bool and
                             None are inside: what a JSON encoder would send as it is

The schema cannot check key order; each sent form's "required" lists its keys in the order the
module sends them, and check_sent compares against that. Both checks go by the definitions of the
message's type (a form of it for a sent message), which is what the schema's root does too
(test_protocol_schema compares them), with the references inlined for speed.

    from protocol_schema import check_sent
    check_sent({"type": "add_path", "path": "/site/wb"})   # -> "add_path"
"""

import json
import math
from importlib import resources

import jsonschema

PACKAGE = "morvane_master.business_layer.packages"


class MessageError(AssertionError):
    """A message the schema (or the documented key order) refuses."""


def load_schema():
    return json.loads((resources.files(PACKAGE) / "protocol.schema.json").read_text(encoding="utf-8"))


SCHEMA = load_schema()
jsonschema.Draft202012Validator.check_schema(SCHEMA)
DEFS = SCHEMA["$defs"]


def _inlined(node):
    # the schema has no recursion: a definition with its references replaced by what they name
    # validates the same, several times faster
    if isinstance(node, dict):
        if "$ref" in node:
            return _inlined(DEFS[node["$ref"].removeprefix("#/$defs/")])
        return {k: _inlined(v) for k, v in node.items()}
    if isinstance(node, list):
        return [_inlined(v) for v in node]
    return node


def _validator(name):
    return jsonschema.Draft202012Validator(_inlined(DEFS[name]))


SENT_TYPES = tuple(DEFS["sent"]["properties"]["type"]["enum"])
REQUEST_TYPES = tuple(DEFS["request"]["properties"]["type"]["enum"])


def forms(message_type):
    """The names of the forms a sent message type comes in, each a definition of its own."""
    definition = DEFS[message_type]
    if "anyOf" in definition:
        return [branch["$ref"].removeprefix("#/$defs/") for branch in definition["anyOf"]]
    return [message_type]


_FORM_VALIDATORS = {name: _validator(name) for t in SENT_TYPES for name in forms(t)}
_REQUEST_VALIDATORS = {t: _validator(t) for t in REQUEST_TYPES}


def _where(error):
    path = "".join(f"[{p!r}]" for p in error.absolute_path)
    return f"at {path}: " if path else ""


def _explain(message, names):
    parts = []
    for name in names:
        first = jsonschema.exceptions.best_match(_FORM_VALIDATORS[name].iter_errors(message))
        parts.append(f"{name}: {_where(first)}{first.message}")
    return "; ".join(parts)


def _type_of(message, known, what):
    if type(message) is not dict:
        raise MessageError(f"not a message: {type(message).__name__} {message!r:.200}")
    kind = message.get("type")
    if kind not in known:
        raise MessageError(f"not a {what} type: {kind!r} in {message!r:.300}")
    return kind


def check_sent(message):
    kind = _type_of(message, SENT_TYPES, "sent message")
    names = forms(kind)
    fitting = [n for n in names if _FORM_VALIDATORS[n].is_valid(message)]
    if not fitting:
        raise MessageError(f"{kind} refused by the schema: {_explain(message, names)}; message {message!r:.500}")
    keys = list(message)
    for name in fitting:
        if keys == DEFS[name]["required"]:
            return name
    expected = " or ".join(str(DEFS[n]["required"]) for n in fitting)
    raise MessageError(f"{kind}: keys in the order {keys}, the module sends {expected}")


def check_request(message):
    kind = _type_of(message, REQUEST_TYPES, "request")
    errors = list(_REQUEST_VALIDATORS[kind].iter_errors(message))
    if errors:
        first = jsonschema.exceptions.best_match(errors)
        raise MessageError(f"{kind} refused by the schema: {_where(first)}{first.message}")
    return kind


_SCALARS = (str, int, bool, type(None))


def json_shaped(value, limit=100):
    """Exact built-in JSON types only, no cycle, no float that JSON cannot hold. Reads no
    attribute and calls no Python code of the value's, so a hostile value stays untouched."""
    ancestors = set()

    def shaped(v, depth):
        t = type(v)
        if t in _SCALARS:
            return True
        if t is float:
            return math.isfinite(v)
        if t is not list and t is not dict or depth >= limit or id(v) in ancestors:
            return False
        ancestors.add(id(v))
        try:
            if t is list:
                return all(shaped(item, depth + 1) for item in v)
            return all(type(k) is str and shaped(item, depth + 1) for k, item in v.items())
        finally:
            ancestors.discard(id(v))

    return shaped(value, 0)
