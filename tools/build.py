"""Build the extension for one variant: release (default), debug (debug interpreter) or asan.

release and debug put the module into the package tree (their file names differ by ABI tag);
asan gets a tree of its own under build/asan/site, since its file name is the release one.
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_DIR = Path("morvane_master/business_layer/packages")

VARIANTS = {
    "release": {"python": "python3.14", "options": []},
    "debug": {"python": "python3.14d", "options": ["-DMORVANE_DEBUG_INTERPRETER=ON", "-DCMAKE_BUILD_TYPE=Debug"]},
    "asan": {"python": "python3.14", "options": ["-DMORVANE_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]},
    # the next interpreter, to see that the module builds, warns and fails safe there
    "py315": {"python": "python3.15", "options": ["-DMORVANE_PYTHON_VERSION=3.15"]},
}


def site_dir(variant: str) -> Path:
    return ROOT / "build" / "asan" / "site" if variant == "asan" else ROOT / "python"


def mirror_python_tree(dest: Path) -> None:
    """Link the package's Python files into a separate tree (for the asan build)."""
    src = ROOT / "python"
    for path in src.rglob("*"):
        if "__pycache__" in path.parts or path.suffix == ".so":
            continue
        target = dest / path.relative_to(src)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        elif not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            target.symlink_to(path)


def build(variant: str, quiet: bool) -> None:
    spec = VARIANTS[variant]
    python = shutil.which(spec["python"])
    if not python:
        sys.exit(f"[run] error: {spec['python']} not found")
    build_dir = ROOT / "build" / variant
    out_dir = site_dir(variant) / PACKAGE_DIR
    if variant == "asan":
        mirror_python_tree(site_dir(variant))
    out = subprocess.DEVNULL if quiet else None
    if not (build_dir / "build.ninja").exists():
        cmd = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
               f"-DPython_EXECUTABLE={python}", f"-DMORVANE_OUTPUT_DIR={out_dir}", *spec["options"]]
        if subprocess.run(cmd, stdout=out).returncode:
            sys.exit(f"[run] error: configuring the {variant} build failed")
    jobs = os.environ.get("MORVANE_BUILD_JOBS") or str(os.cpu_count() or 2)
    result = subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode:
        sys.stdout.write(result.stdout)
        sys.exit(f"[run] error: the {variant} build failed")
    if not quiet:
        sys.stdout.write(result.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("variants", nargs="*", default=["release"], choices=sorted(VARIANTS))
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    for variant in args.variants or ["release"]:
        build(variant, args.quiet)


if __name__ == "__main__":
    main()
