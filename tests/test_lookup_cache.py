"""Whether the module reads its collaborators through its lookup caches, and that the switch holds.

The caches change nothing the handlers do (the whole suite runs once more with them off), so which
way the module reads is told by the module's library itself, outside its namespace, in the layer's
words (py::lookup::mode_name).
"""

import ctypes
import os
import sys

import morvane_master.business_layer.packages.handlers as handlers_module
from conftest import figure_lines

FIGURE = []


def cache_mode():
    function = ctypes.CDLL(handlers_module.__file__).morvane_lookup_cache_mode
    function.restype = ctypes.c_char_p
    return function().decode()


def test_the_switch_and_the_layout_check_decide_the_mode():
    mode = cache_mode()
    if os.environ.get("MORVANE_LOOKUP_CACHE") == "0":
        assert mode == "off: not wanted"
    elif sys.version_info[:2] == (3, 14):
        assert mode == "on"  # on the interpreter it is built for, the layout must be the one it expects
    else:
        assert mode in ("on", "off: the start-up check of the interpreter's object layout failed")
    FIGURE.append(mode)


@figure_lines
def summary_lines():
    if FIGURE:
        yield f"[lookup] caches {FIGURE[0]}"
