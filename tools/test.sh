#!/bin/bash
# The whole test run: the suite on the release build, again on the debug interpreter (with the
# reference-leak hunt) and under AddressSanitizer/UBSan. Arguments go to pytest on the release
# build only, for a quick run.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PYTHONHASHSEED=0
if [ $# -gt 0 ]; then
    python3.14 tools/build.py --quiet release || exit 1
    exec tools/pyrun release -m pytest -p no:cacheprovider "$@"
fi
python3.14 tools/build.py --quiet release debug asan || exit 1

failed=()
stage() {  # name variant
    local name=$1 variant=$2; shift 2
    echo "== $name"
    local t0=$SECONDS
    if tools/pyrun "$variant" -m pytest -p no:cacheprovider -q "$@" tests; then
        echo "== $name: passed in $((SECONDS - t0)) s"
    else
        echo "== $name: FAILED"
        failed+=("$name")
    fi
}
stage "release build" release
# The handler tests again under asyncio debug mode, with every warning an error.
PYTHONASYNCIODEBUG=1 stage "release build, asyncio debug mode" release -W error \
    --ignore=tests/test_packaging.py --ignore=tests/test_demo.py
stage "debug interpreter (reference leaks)" debug
stage "AddressSanitizer + UndefinedBehaviorSanitizer" asan

if [ ${#failed[@]} -gt 0 ]; then
    echo "failed stages: ${failed[*]}"
    exit 1
fi
echo "all stages passed"
