"""Reference-leak hunting on the debug interpreter, the way the interpreter's own test suite does it.

`measure(path)` runs `path` for warm-up rounds, then for measured rounds, and returns the growth of
the total reference count and of the allocated memory blocks in each measured round.
"""

import gc
import sys
import warnings

WARMUP = 3
ROUNDS = 5
PER_ROUND = 20

available = hasattr(sys, "gettotalrefcount")


def _snapshot():
    # the type attribute cache holds references to the names it has seen; empty it, as the
    # interpreter's own hunt does, or its filling up reads as growth
    sys._clear_internal_caches()
    gc.collect()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def measure(path, per_round=PER_ROUND, warmup=WARMUP):
    refs, blocks = [], []
    saved_hook = sys.unraisablehook
    # the default hook's report and any plugin's collecting of reports would be counted too
    sys.unraisablehook = lambda unraisable: None
    gc.collect()
    gc.freeze()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(warmup + ROUNDS):
            before = _snapshot()
            for _ in range(per_round):
                path()
            after = _snapshot()
            if i >= warmup:
                refs.append(after[0] - before[0])
                blocks.append(after[1] - before[1])
    gc.unfreeze()
    sys.unraisablehook = saved_hook
    return refs, blocks


def leaks(deltas, tolerance=0):
    """Growth in every measured round is a leak; a single blip is the collector's noise.

    `tolerance` is for paths through the import system, whose own caches settle slowly: a leak of
    ours there would still grow by at least one object per call, `per_round` per round.
    """
    return all(d > tolerance for d in deltas)
