"""The build variants, in one table: building each (`build.py [VARIANT...] [--quiet]`, release by
default) and running its interpreter with the built package importable (`build.py run VARIANT
ARGS...`, which tools/pyrun is).

release and debug put the module into the package tree (their file names differ by ABI tag); asan
gets a tree of its own under build/asan/site, since its file name is the release one. Every variant
also builds the C-API layer's test extension into build/VARIANT/testing, which the run puts on the
path and the wheel never holds.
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
    "asan": {"python": "python3.14", "options": ["-DMORVANE_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             "site": ROOT / "build" / "asan" / "site", "sanitizers": True},
    # the next interpreter, to see that the module builds, warns and fails safe there
    "py315": {"python": "python3.15", "options": ["-DMORVANE_PYTHON_VERSION=3.15"]},
}


def site_dir(variant: str) -> Path:
    return VARIANTS[variant].get("site", ROOT / "python")


def testing_dir(variant: str) -> Path:
    return ROOT / "build" / variant / "testing"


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
    cache = build_dir / "CMakeCache.txt"
    if not (build_dir / "build.ninja").exists() or "MORVANE_TESTING:BOOL=ON" not in cache.read_text():
        cmd = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", f"-DPython_EXECUTABLE={python}",
               f"-DMORVANE_OUTPUT_DIR={out_dir}", "-DMORVANE_TESTING=ON", *spec["options"]]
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


def run(variant: str, args: list[str]) -> None:
    """Replace this process with the variant's interpreter, the built package importable."""
    spec = VARIANTS[variant]
    env = dict(os.environ)
    path = [str(site_dir(variant)), str(testing_dir(variant))]
    env["PYTHONPATH"] = os.pathsep.join(path + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if spec.get("sanitizers"):
        # the sanitizer runtime must come first; libstdc++ with it, or the first C++ throw aborts
        libs = [subprocess.run(["g++", f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libubsan.so", "libstdc++.so")]
        env["LD_PRELOAD"] = " ".join(libs)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:halt_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env["PYTHONMALLOC"] = "malloc"
    python = spec["python"]
    os.execvpe(python, [python, *args], env)


def main() -> None:
    if sys.argv[1:2] == ["run"]:
        if len(sys.argv) < 3 or sys.argv[2] not in VARIANTS:
            sys.exit(f"pyrun: the variant first, one of {', '.join(VARIANTS)}")
        run(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser()
    parser.add_argument("variants", nargs="*", default=["release"], choices=sorted(VARIANTS))
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    for variant in args.variants or ["release"]:
        build(variant, args.quiet)


if __name__ == "__main__":
    main()
