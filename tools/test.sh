#!/bin/bash
# The whole test run: the suite on the release build, again on the debug interpreter (with the
# reference-leak hunt) and under AddressSanitizer/UBSan. Arguments go to pytest on the release
# build only, for a quick run.
set -u -o pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PYTHONHASHSEED=0
if [ $# -gt 0 ]; then
    python3.14 tools/build.py --quiet release || exit 1
    exec tools/pyrun release -m pytest -p no:cacheprovider "$@"
fi
# On a host toolchain the debug interpreter or the sanitizer runtime may be missing: say so and go on.
variants=release
if command -v python3.14d >/dev/null 2>&1; then variants="$variants debug"; else
    echo "[test] no python3.14d here: the debug-interpreter stage (reference leaks) is skipped"; fi
if command -v python3.15 >/dev/null 2>&1; then variants="$variants py315"; else
    echo "[test] no python3.15 here: the next-interpreter stage is skipped"; fi
asan_lib=$(g++ -print-file-name=libasan.so 2>/dev/null)
if [ -e "$asan_lib" ]; then variants="$variants asan"; else
    echo "[test] no AddressSanitizer runtime here: the sanitizer stage is skipped"; fi
python3.14 tools/build.py --quiet $variants || exit 1

failed=()
figures=()   # "[leaks] ..." and the like, each stage's tests print one line per kind
t_all=$SECONDS
stage() {  # name variant
    local name=$1 variant=$2; shift 2
    echo "== $name"
    local t0=$SECONDS log
    log=$(mktemp)
    if tools/pyrun "$variant" -m pytest -p no:cacheprovider -q "$@" tests | tee "$log"; then
        echo "== $name: passed in $((SECONDS - t0)) s"
    else
        echo "== $name: FAILED"
        failed+=("$name")
    fi
    local line
    local label=$variant${PYTHONASYNCIODEBUG:+ (asyncio debug)}${MORVANE_LOOKUP_CACHE:+ (caches off)}
    while IFS= read -r line; do figures+=("$label"$'\t'"$line"); done < <(grep -o '^\[[a-z]*\] .*' "$log")
    rm -f "$log"
}
stage "release build" release
handler_tests_only=(--ignore=tests/test_packaging.py --ignore-glob=tests/test_demo*.py --ignore=tests/test_panel.py)
# The handler tests again under asyncio debug mode, with every warning an error.
PYTHONASYNCIODEBUG=1 stage "release build, asyncio debug mode" release -W error "${handler_tests_only[@]}"
# And with the lookup caches off: the plain reads must behave the same.
MORVANE_LOOKUP_CACHE=0 stage "release build, lookup caches off" release "${handler_tests_only[@]}"
case " $variants " in *" debug "*) stage "debug interpreter (reference leaks)" debug ;; esac
case " $variants " in *" asan "*) stage "AddressSanitizer + UndefinedBehaviorSanitizer" asan ;; esac
# The next interpreter: the module builds there and imports with its version warning, which is all it
# may warn of; its lookup caches are on only if the layout check held there (the [lookup] line says).
case " $variants " in *" py315 "*) stage "Python 3.15" py315 \
    -W "ignore:compile time Python version 3.14 of module:RuntimeWarning" "${handler_tests_only[@]}" ;; esac

echo "== summary"
# one line per figure, with the stages that printed it (tools/summary.py)
[ ${#figures[@]} -gt 0 ] && printf '%s\n' "${figures[@]}" | python3.14 tools/summary.py
echo "  all stages in $((SECONDS - t_all)) s"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed stages: ${failed[*]}"
    exit 1
fi
echo "all stages passed"
