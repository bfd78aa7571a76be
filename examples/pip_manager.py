"""The example master's PackageManager: the real pip of this interpreter, offline.

Queries are answered from the metadata of the wheels in a local wheelhouse; installs run
`python -m pip install --no-index --find-links <wheelhouse> --target <workbook dir>` as an asyncio
subprocess and stream its output line by line.

Everything that reaches pip from the IDE is untrusted: a package specification must parse as a
plain requirement (no option, no direct URL), and it is passed after `--`, so it can only ever
be a requirement. A workbook id never becomes a raw path component: the install directory is
named from a strict sanitisation of the id plus a hash of it.
"""

import asyncio
import contextvars
import email.parser
import hashlib
import json
import os
import re
import sys
import zipfile
from pathlib import Path

try:
    from packaging.requirements import InvalidRequirement, Requirement
    from packaging.utils import canonicalize_name
    from packaging.version import InvalidVersion, Version
except ImportError:  # pip carries the same parser, and pip is where the requirement goes
    from pip._vendor.packaging.requirements import InvalidRequirement, Requirement
    from pip._vendor.packaging.utils import canonicalize_name
    from pip._vendor.packaging.version import InvalidVersion, Version

# install_package() receives only the requirement text. The workbook it is for travels in the
# request's context: the dispatcher sets this before it calls a handler, and asyncio copies the
# context into every task that the handler starts.
current_workbook: contextvars.ContextVar = contextvars.ContextVar("current_workbook", default=None)


def refusal(package_spec):
    """Why `package_spec` may not go to pip, or None when it is a plain requirement."""
    if not isinstance(package_spec, str):
        return f"refused package specification {package_spec!r}: not a text"
    if package_spec.startswith("-"):
        return f"refused package specification {package_spec!r}: pip options are not accepted"
    try:
        requirement = Requirement(package_spec)
    except InvalidRequirement as e:
        return f"refused package specification {package_spec!r}: {e}"
    if requirement.url:
        return f"refused package specification {package_spec!r}: direct references are not accepted"
    return None


def workbook_dir_name(workbook_id) -> str:
    """One safe path component for a workbook: [A-Za-z0-9_-] only, and distinct ids never meet."""
    label = re.sub(r"[^A-Za-z0-9_-]+", "_", str(workbook_id)).strip("_")[:32] or "workbook"
    key = json.dumps(workbook_id, sort_keys=True, default=repr)
    return f"{label}-{hashlib.sha256(key.encode()).hexdigest()[:12]}"


class Wheelhouse:
    """The wheels of a folder, by canonical project name, with their parsed METADATA."""

    def __init__(self, folder: Path):
        self.folder = folder

    def projects(self) -> dict:
        found: dict = {}
        for wheel in sorted(self.folder.glob("*.whl")):
            with zipfile.ZipFile(wheel) as zf:
                name = next((n for n in zf.namelist() if n.endswith(".dist-info/METADATA")), None)
                if name is None:
                    continue
                meta = email.parser.Parser().parsestr(zf.read(name).decode())
            try:
                version = Version(meta["Version"])
            except (InvalidVersion, TypeError):
                continue
            found.setdefault(canonicalize_name(meta["Name"]), {})[version] = meta
        return found

    def releases(self, package_name) -> dict:
        releases = self.projects().get(canonicalize_name(package_name))
        if not releases:
            raise LookupError(f"no package named {package_name!r} in the wheelhouse")
        return releases


class PackageManager:
    def __init__(self, wheelhouse: Path, site_root: Path):
        self.wheelhouse = Wheelhouse(wheelhouse)
        self.site_root = site_root
        self.pip_runs = 0

    def target_dir(self, workbook_id) -> Path:
        return self.site_root / workbook_dir_name(workbook_id)

    # ---- queries (read the wheels in a thread: zip files are blocking I/O)

    async def get_available_versions(self, package_name):
        releases = await asyncio.to_thread(self.wheelhouse.releases, package_name)
        return [str(v) for v in sorted(releases, reverse=True)]

    async def get_package_extras(self, package_name, version):
        releases = await asyncio.to_thread(self.wheelhouse.releases, package_name)
        if version:
            try:
                meta = releases.get(Version(version))
            except InvalidVersion:
                meta = None
            if meta is None:
                raise LookupError(f"{package_name} has no version {version}")
        else:
            meta = releases[max(releases)]
        return meta.get_all("Provides-Extra") or []

    async def get_package_info(self, package_name):
        try:
            releases = await asyncio.to_thread(self.wheelhouse.releases, package_name)
        except LookupError as e:
            return {"error": str(e)}
        latest = max(releases)
        meta = releases[latest]
        return {"name": meta["Name"], "latest_version": str(latest), "summary": meta["Summary"] or ""}

    # ---- installation

    def pip_command(self, package_spec, target: Path) -> list:
        return [sys.executable, "-m", "pip", "--isolated", "install", "--no-index",
                "--find-links", str(self.wheelhouse.folder), "--target", str(target), "--upgrade",
                "--no-input", "--disable-pip-version-check", "--no-color", "--progress-bar", "off",
                "--root-user-action", "ignore",
                "--", package_spec]

    async def install_package(self, package_spec):
        """Yield ("stdout"|"stderr", line) while pip runs, then ("path", dir) and ("success", text),
        or ("error", text) when the requirement is refused or pip fails."""
        problem = refusal(package_spec)
        if problem:
            yield ("error", problem)
            return
        target = self.target_dir(current_workbook.get())
        target.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, PYTHONUNBUFFERED="1")  # so that lines arrive as pip writes them
        env.pop("PYTHONPATH", None)
        self.pip_runs += 1
        proc = await asyncio.create_subprocess_exec(
            *self.pip_command(package_spec, target), stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env)
        lines: asyncio.Queue = asyncio.Queue()

        async def pump(stream, output_type):
            async for raw in stream:
                await lines.put((output_type, raw.decode(errors="replace").rstrip("\r\n")))
            await lines.put(None)

        pumps = [asyncio.create_task(pump(proc.stdout, "stdout")), asyncio.create_task(pump(proc.stderr, "stderr"))]
        try:
            open_streams = len(pumps)
            while open_streams:
                item = await lines.get()
                if item is None:
                    open_streams -= 1
                else:
                    yield item
            status = await proc.wait()
        finally:
            # the consumer may stop early (an error, a cancelled task): leave no pip behind
            for task in pumps:
                task.cancel()
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
        if status == 0:
            yield ("path", str(target))
            yield ("success", f"Successfully installed {package_spec}")
        else:
            yield ("error", f"pip exited with status {status} installing {package_spec}")
