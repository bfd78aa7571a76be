#!/bin/sh
# The whole test run: build, then the suite. Arguments go to pytest (and skip the extra stages).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python3.14 tools/build.py --quiet release
if [ $# -gt 0 ]; then
    exec tools/pyrun release -m pytest -p no:cacheprovider "$@"
fi
tools/pyrun release -m pytest -p no:cacheprovider -q tests
echo "[test] the handler tests again under asyncio debug mode, every warning an error"
PYTHONASYNCIODEBUG=1 tools/pyrun release -m pytest -p no:cacheprovider -q -W error \
    --ignore=tests/test_packaging.py --ignore=tests/test_demo.py tests
