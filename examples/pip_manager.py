"""The example master's PackageManager: the real pip of this interpreter, offline.

Queries are answered from the metadata of the wheels in a local wheelhouse; installs run
`python -m pip install --no-index --find-links <wheelhouse> --target <folder>` as an asyncio
subprocess and stream its output line by line.

Everything that reaches pip from the IDE is untrusted. A requirement reaches pip only when it is
a plain requirement whose name is a project name and that names no file, archive or URL (pip
would open `x-1.0-py3-none-any.whl` or `x===/../../a` as a path); it is passed after `--`, so it
can only ever be a requirement; and pip runs in an empty working directory of its own, so that
no name can meet a file there. A workbook id never becomes a raw path component: the install
folder is named from a strict sanitisation of the id plus a hash of it.
"""

import asyncio
import contextlib
import contextvars
import csv
import email.parser
import hashlib
import importlib.metadata
import json
import os
import re
import shutil
import sys
import tempfile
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

# What pip takes for an archive to open rather than a project to look up.
ARCHIVE_SUFFIXES = (".whl", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz", ".tlz",
                    ".tar.lz", ".tar.lzma")
PROJECT_NAME = re.compile(r"[A-Z0-9](?:[A-Z0-9._-]*[A-Z0-9])?", re.IGNORECASE)


def refusal(package_spec):
    """Why `package_spec` may not go to pip, or None when it is a plain requirement of a project."""
    if not isinstance(package_spec, str):
        return f"refused package specification {package_spec!r}: not a text"
    refused = f"refused package specification {package_spec!r:.200}"
    if package_spec.startswith("-"):
        return f"{refused}: pip options are not accepted"
    try:
        requirement = Requirement(package_spec)
    except InvalidRequirement as e:
        return f"{refused}: {e}"
    if requirement.url:
        return f"{refused}: direct references are not accepted"
    if not PROJECT_NAME.fullmatch(requirement.name):
        return f"{refused}: {requirement.name!r} is not a project name"
    # pip reads what comes before the markers as a path when it holds a separator or ends like an archive
    head = re.sub(r"\[[^\]]*\]$", "", package_spec.split(";", 1)[0].strip())
    if "/" in head or "\\" in head or os.sep in head:
        return f"{refused}: it names a path, not a project"
    if requirement.name.lower().endswith(ARCHIVE_SUFFIXES) or head.lower().endswith(ARCHIVE_SUFFIXES):
        return f"{refused}: it names a file, not a project"
    return None


def workbook_dir_name(workbook_id) -> str:
    """One safe path component for a workbook: [A-Za-z0-9_-] only, and distinct ids never meet."""
    label = re.sub(r"[^A-Za-z0-9_-]+", "_", str(workbook_id)).strip("_")[:32] or "workbook"
    key = json.dumps(workbook_id, sort_keys=True, default=repr)
    return f"{label}-{hashlib.sha256(key.encode()).hexdigest()[:12]}"


def _project_of(dist_info: str) -> str:
    return canonicalize_name(dist_info.removesuffix(".dist-info").rpartition("-")[0])


def _dist_infos(folder: Path) -> set:
    return {p.name for p in folder.glob("*.dist-info") if p.is_dir()} if folder.is_dir() else set()


def _recorded(folder: Path, dist_info: str) -> set:
    try:
        with open(folder / dist_info / "RECORD", newline="") as f:
            return {row[0] for row in csv.reader(f) if row}
    except OSError:
        return set()


def prune_superseded(folder: Path, before: set):
    """Remove what a pip run into `folder` replaced: `pip install --target --upgrade` replaces a
    project's files but leaves the dist-info of the version it replaced, so the folder would list
    both versions. Each project that got a new dist-info in this run keeps only that one; the files
    that only the old one recorded go with it."""
    after = _dist_infos(folder)
    renewed = {_project_of(name) for name in after - before}
    stale = [name for name in after & before if _project_of(name) in renewed]
    if not stale:
        return
    kept = set().union(*(_recorded(folder, name) for name in after - set(stale)))
    root = folder.resolve()
    for name in stale:
        for relative in _recorded(folder, name) - kept:
            path = (folder / relative).resolve()
            if path.is_relative_to(root) and path.is_file() and not path.is_relative_to(root / name):
                path.unlink()
                for parent in path.parents:  # folders the old version alone had
                    if parent == root or any(parent.iterdir()):
                        break
                    parent.rmdir()
        shutil.rmtree(folder / name, ignore_errors=True)


def resolved(folder: Path) -> list:
    """The distributions installed in a folder, as name==version texts."""
    return sorted((f"{d.metadata['Name']}=={d.version}" for d in importlib.metadata.distributions(path=[str(folder)])),
                  key=str.lower)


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
        self.wheelhouse = Wheelhouse(Path(wheelhouse).resolve())
        self.site_root = Path(site_root).resolve()
        self.pip_runs = 0
        self._locks: dict[str, asyncio.Lock] = {}
        if self.site_root.is_dir():  # what a master that was killed mid-install left
            for leftover in [*self.site_root.glob("*.staging-*"), *self.site_root.glob("*.old-*")]:
                shutil.rmtree(leftover, ignore_errors=True)

    def target_dir(self, workbook_id) -> Path:
        return self.site_root / workbook_dir_name(workbook_id)

    def lock(self, workbook_id) -> asyncio.Lock:
        """Held by every pip run into a workbook's folder and by a workbook install as a whole:
        two pips writing one --target folder at once would mix their files."""
        return self._locks.setdefault(workbook_dir_name(workbook_id), asyncio.Lock())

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

    async def find_names(self, query, limit=20) -> list:
        """The index's project names that contain `query` (compared as pip compares names)."""
        wanted = canonicalize_name(str(query or ""))
        projects = await asyncio.to_thread(self.wheelhouse.projects)
        names = sorted({releases[max(releases)]["Name"] for key, releases in projects.items() if wanted in key})
        return names[:limit]

    # ---- installation

    def pip_command(self, package_spec, target: Path) -> list:
        return [sys.executable, "-m", "pip", "--isolated", "install", "--no-index",
                "--find-links", str(self.wheelhouse.folder), "--target", str(target), "--upgrade",
                "--no-input", "--disable-pip-version-check", "--no-color", "--progress-bar", "off",
                "--root-user-action", "ignore",
                "--", package_spec]

    async def install_package(self, package_spec):
        """The handlers' single install: into the folder of the request's workbook (its context)."""
        workbook_id = current_workbook.get()
        async with self.lock(workbook_id):
            async for item in self.install_into(package_spec, self.target_dir(workbook_id)):
                yield item

    async def install_into(self, package_spec, target: Path):
        """Yield ("stdout"|"stderr", line) while pip runs, then ("path", folder) and ("success", text),
        or ("error", text) when the requirement is refused or pip fails."""
        problem = refusal(package_spec)
        if problem:
            yield ("error", problem)
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        before = _dist_infos(target)
        env = dict(os.environ, PYTHONUNBUFFERED="1")  # so that lines arrive as pip writes them
        env.pop("PYTHONPATH", None)
        self.pip_runs += 1
        reason = None
        with tempfile.TemporaryDirectory(prefix="pip-cwd-") as cwd:
            proc = await asyncio.create_subprocess_exec(
                *self.pip_command(package_spec, target), stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd=cwd,
                process_group=0)  # a Ctrl-C at the terminal is the master's to handle: it kills pip
            lines: asyncio.Queue = asyncio.Queue()

            async def pump(stream, output_type):
                async for raw in stream:
                    await lines.put((output_type, raw.decode(errors="replace").rstrip("\r\n")))
                await lines.put(None)

            pumps = [asyncio.create_task(pump(proc.stdout, "stdout")),
                     asyncio.create_task(pump(proc.stderr, "stderr"))]
            try:
                open_streams = len(pumps)
                while open_streams:
                    item = await lines.get()
                    if item is None:
                        open_streams -= 1
                        continue
                    if item[1].startswith("ERROR: "):
                        reason = item[1].removeprefix("ERROR: ")
                    yield item
                status = await proc.wait()
            finally:
                # the consumer may stop early (an error, a cancelled task): leave no pip behind
                for task in pumps:
                    task.cancel()
                if proc.returncode is None:
                    proc.kill()
                    await proc.wait()
        await asyncio.to_thread(prune_superseded, target, before)
        if status == 0:
            yield ("path", str(target))
            yield ("success", f"Successfully installed {package_spec}")
        else:
            yield ("error", f"pip exited with status {status} installing {package_spec}"
                            + (f": {reason}" if reason else ""))

    # ---- a workbook's whole set, installed into a folder of its own, then put in place

    def staging_dir(self, workbook_id) -> Path:
        self.site_root.mkdir(parents=True, exist_ok=True)
        return Path(tempfile.mkdtemp(dir=self.site_root, prefix=workbook_dir_name(workbook_id) + ".staging-"))

    async def put_in_place(self, workbook_id, staging: Path) -> Path:
        """The staged set becomes the workbook's folder (the same path, so a kernel's sys.path stays right)."""
        target = self.target_dir(workbook_id)

        def swap():
            old = None
            if target.exists():
                old = Path(tempfile.mkdtemp(dir=self.site_root, prefix=target.name + ".old-"))
                os.rename(target, old / "site")
            os.rename(staging, target)
            if old:
                shutil.rmtree(old, ignore_errors=True)

        await asyncio.to_thread(swap)
        return target

    async def discard(self, staging: Path):
        with contextlib.suppress(OSError):
            await asyncio.to_thread(shutil.rmtree, staging)
