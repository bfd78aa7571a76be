"""A small local wheelhouse for the demo: two tiny pure-Python projects in a few versions.

The wheels are written with zipfile, so the demo needs nothing beyond the standard library and
pip. Their metadata is real: pip installs from them, and the example PackageManager answers
version, extras and info queries by reading it.
"""

import base64
import hashlib
import os
import zipfile
from pathlib import Path

GREETER_1_0 = '''"""Greets a workbook."""

__version__ = "1.0.0"


def greet(name="workbook"):
    return f"Hello, {name}!"
'''

GREETER_1_1 = '''"""Greets a workbook, in colour when the "color" extra is installed."""

__version__ = "1.1.0"

try:
    from demo_palette import paint
except ImportError:
    def paint(text, colour):
        return text


def greet(name="workbook"):
    return paint(f"Hello, {name}!", "green")
'''

PALETTE = '''"""A few named terminal colours (none when NO_COLOR is set)."""

import os

__version__ = "{version}"

COLOURS = {{"red": 31, "green": 32, "yellow": 33, "blue": 34}}


def paint(text, colour):
    if os.environ.get("NO_COLOR"):
        return text
    return f"\\033[{{COLOURS[colour]}}m{{text}}\\033[0m"
'''

# (project, version, summary, {module file: source}, {extra: [requirements]})
PROJECTS = [
    ("demo-greeter", "1.0.0", "Greets a workbook.", {"demo_greeter/__init__.py": GREETER_1_0}, {}),
    ("demo-greeter", "1.1.0", "Greets a workbook, optionally in colour.",
     {"demo_greeter/__init__.py": GREETER_1_1}, {"color": ["demo-palette>=0.2"]}),
    ("demo-palette", "0.1.0", "A few named terminal colours.",
     {"demo_palette/__init__.py": PALETTE.format(version="0.1.0")}, {}),
    ("demo-palette", "0.2.0", "A few named terminal colours.",
     {"demo_palette/__init__.py": PALETTE.format(version="0.2.0")}, {}),
]

_EPOCH = (1980, 1, 1, 0, 0, 0)  # fixed timestamps: the same bytes on every run


def _metadata(project, version, summary, extras):
    lines = ["Metadata-Version: 2.1", f"Name: {project}", f"Version: {version}", f"Summary: {summary}",
             "Requires-Python: >=3.8"]
    for extra, requirements in extras.items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {req}; extra == "{extra}"' for req in requirements]
    return "\n".join(lines) + "\n"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def write_wheel(dest, project, version, summary, files, extras):
    dist = project.replace("-", "_")
    dist_info = f"{dist}-{version}.dist-info"
    members = {path: source.encode() for path, source in files.items()}
    members[f"{dist_info}/METADATA"] = _metadata(project, version, summary, extras).encode()
    members[f"{dist_info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: morvane-demo\n"
                                     b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = [_record_line(path, data) for path, data in members.items()] + [f"{dist_info}/RECORD,,"]
    members[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel = dest / f"{dist}-{version}-py3-none-any.whl"
    partial = wheel.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for path, data in members.items():
            info = zipfile.ZipInfo(path, _EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    os.replace(partial, wheel)
    return wheel


def build(dest: Path) -> list[Path]:
    """Write the demo wheels into `dest` (created if needed); returns their paths."""
    dest.mkdir(parents=True, exist_ok=True)
    return [write_wheel(dest, *project) for project in PROJECTS]
