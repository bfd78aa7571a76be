"""Loads the plain-Python reference (reference_handlers.py) as a module of the package, by default
beside the handlers, so that its relative imports resolve as they would in the real package. The
tests and the benchmark load it through here."""

import importlib
import importlib.util
import sys
from pathlib import Path

PACKAGE = "morvane_master.business_layer.packages"


def load_reference(name=PACKAGE + ".reference_handlers"):
    if name not in sys.modules:
        importlib.import_module(PACKAGE)
        spec = importlib.util.spec_from_file_location(name, Path(__file__).with_name("reference_handlers.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]
