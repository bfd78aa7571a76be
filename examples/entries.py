"""The package entries of a workbook's list, {"name", "version", "extras", "status"}, as the master reads them.

The handlers store what the IDE sent, unchecked, so any value of an entry may be of any JSON type
(an add with "extras": 5 is stored as it came). `requirement` is the one place that turns an entry
into pip's `name[extra,...]==version`, and refuses an entry that has no such form; `describe` shows
such an entry as it is instead of failing on it.
"""

import json


def _kind(value) -> str:
    return "null" if value is None else type(value).__name__


def requirement(entry) -> str:
    """The pip requirement of a package entry; ValueError saying why when it has none."""
    if not isinstance(entry, dict):
        raise ValueError(f"not a package entry (a {_kind(entry)})")
    name, version, extras = entry.get("name"), entry.get("version"), entry.get("extras")
    if not isinstance(name, str) or not name:
        raise ValueError(f"the name must be a text, not {_kind(name)}")
    if extras is None:
        extras = []
    if not isinstance(extras, list) or not all(isinstance(extra, str) for extra in extras):
        raise ValueError(f"extras must be a list of names, not {_kind(extras)}"
                         + (" holding other values" if isinstance(extras, list) else ""))
    if version is not None and not isinstance(version, str):
        raise ValueError(f"the version must be a text, not {_kind(version)}")
    return name + (f"[{','.join(extras)}]" if extras else "") + (f"=={version}" if version else "")


def not_entries(packages) -> list:
    """The positions of the values in a list that are no package entries (a dict with a "name"): the
    handlers that walk a list read each entry's "name", and fail on these."""
    return [i for i, entry in enumerate(packages) if not (isinstance(entry, dict) and "name" in entry)]


def same_value(a, b) -> bool:
    """Whether two JSON values are the same (Python's == takes 1, 1.0 and true for one)."""
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def describe(entry) -> str:
    """An entry for a log line: its requirement and status, or the entry as it is (JSON) when it has no requirement."""
    try:
        text = requirement(entry)
    except ValueError:
        return json.dumps(entry, ensure_ascii=False, default=repr)
    return f"{text} ({entry.get('status')})"


def error_key(entry) -> str:
    """The key of an entry's error in package_errors: its name, or the entry as JSON when the name is no text."""
    name = entry.get("name") if isinstance(entry, dict) else None
    return name if isinstance(name, str) else json.dumps(entry if name is None else name, default=repr)
