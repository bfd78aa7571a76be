"""Every fixed text the module produces, in one table: error texts, log lines, the warnings for
missing fields and the fixed strings of the answers.

Each row is written from the documented wording, never from the module's output. A row either
provokes the text here (the case and the exact expected result; where a text gives a width, with a
name longer than it), or names the existing test that pins it, which must exist and hold the exact
text. A provoked row whose last field is True runs against the module and against the plain-Python
reference (reference_handlers.py) that the fault and hostile tests compare the module with; the
others are the module's alone (the argument checks, and the `async for` texts, which the
reference's plain `async for` words as the interpreter does).
"""

import ast
import asyncio
from pathlib import Path

import pytest

import test_faults
from conftest import AddinConnection, Log, Manager, PackageManager, run_with, stream_of

TESTS = Path(__file__).parent
LONG = "N" * 250    # a name longer than any width a text gives
MEDIUM = "M" * 150  # within width 200: shows whole
Long = type(LONG, (), {})      # no __aiter__ either
Medium = type(MEDIUM, (), {})


def without_anext(name):
    """A stream whose __aiter__ hands over an object of class `name` without __anext__."""
    iterator = type(name, (), {})
    return type("Stream", (), {"__aiter__": lambda self: iterator()})()


# ---- the fakes of a row

class World:
    """One implementation bound to fresh fakes; `transcript()` is what it sent and logged, in order."""

    def __init__(self, impl):
        self.impl = impl
        self.calls = []
        self.manager = Manager(self.calls)
        self.pm = PackageManager()
        impl.logger = Log(self.calls)
        impl.init_handlers(self.manager, self.pm, self.install_all)

    async def _installing(self, workbook_id):
        pass

    def install_all(self, workbook_id):
        return self._installing(workbook_id)

    def transcript(self):
        out = []
        for c in self.calls:
            if c[0] == "log":
                out.append(c[1:])
            elif c[0] == "send_to_ide":
                out.append(("ide", list(c[1].items())))
            elif c[0] == "send_message":
                out.append((c[1], c[2], list(c[3].items())))
            elif c[0] == "addin":
                out.append(("addin", list(c[1].items())))
        return out


QUERIES = {"versions": "get_available_versions", "extras": "get_package_extras", "info": "get_package_info"}


def awaited(call, answers=None, listed=False, addin=False):
    """Runs the coroutine of `call(impl)` and the tasks it starts on fakes prepared as asked (the
    package manager's answers, a workbook "wb-1" listing ENTRY, its add-in connected); gives the
    transcript."""
    def provoke(w):
        for key, value in (answers or {}).items():
            if key == "stream":
                w.pm.stream = stream_of(value) if type(value) is list else value
            else:
                w.pm.answers[QUERIES[key]] = value
        if listed:
            w.manager.workbook_packages["wb-1"] = [dict(ENTRY)]
        if addin:
            w.manager.addins["wb-1"] = AddinConnection(w.calls)

        async def main():
            await call(w.impl)
            for _ in range(5):  # the started workers' steps
                await asyncio.sleep(0)
        run_with("c_task", main)
        return w.transcript()
    return provoke


def raised(call):
    """The type and the text of the exception that `call(impl)` raises."""
    def provoke(w):
        with pytest.raises(Exception) as info:
            call(w.impl)
        return type(info.value).__name__, str(info.value)
    return provoke


def request(handler, message):
    return lambda impl: getattr(impl, handler)("ide-1", message)


def worker(handler, *args):
    return lambda impl: getattr(impl, handler)("ide-1", *args)


def install(stream):
    return awaited(worker("handle_package_install", "wb-1", "numpy"), answers={"stream": stream})


def pip(output_type, content):
    return ("ide", "ide-1", [("type", "pip_output"), ("workbook_id", "wb-1"), ("output_type", output_type),
                             ("content", content)])


def install_failure(text):
    return [("error", f"Error during package installation: {text}"), pip("error", f"Installation error: {text}")]


def update(*pairs):
    return ("ide", [("type", "workbook_packages_update"), ("workbook_id", "wb-1"), *pairs])


def answer(*pairs):
    return ("ide", "ide-1", list(pairs))


ENTRY = {"name": "numpy", "version": "2.1", "extras": [], "status": "pending"}
PATHS = ["/lib/a", "/lib/b", "/lib/c"]
VERSIONS = ("type", "get_package_versions_response"), ("package_name", "numpy")
EXTRAS = ("type", "get_package_extras_response"), ("package_name", "numpy")
INFO = ("type", "get_package_info_response"), ("package_name", "numpy")
R = ("request_id", "r-1")


# ---- the rows provoked here: (id, provoke, expected, against the reference too)

PROVOKED = [
    # the calling contract
    ("count-positional", raised(lambda h: h.init_handlers(None, None)),
     ("TypeError", "init_handlers() takes exactly 3 positional arguments (2 given)"), False),
    ("count-keyword-missing", raised(lambda h: h.handle_package_install_request(client_id="ide-1")),
     ("TypeError", "handle_package_install_request() takes exactly 2 positional arguments (1 given)"), False),
    ("count-keyword-first-missing", raised(lambda h: h.handle_package_install_request(message={})),
     ("TypeError", "handle_package_install_request() takes exactly 2 positional arguments (0 given)"), False),
    ("count-too-many", raised(lambda h: h.handle_package_install_request("ide-1", {}, 3)),
     ("TypeError", "handle_package_install_request() takes exactly 2 positional arguments (3 given)"), False),
    ("unexpected-keyword-long", raised(lambda h: h.handle_get_workbook_packages("ide-1", {}, **{LONG: 1})),
     ("TypeError", f"handle_get_workbook_packages() got an unexpected keyword argument '{LONG}'"), False),
    ("incorrect-type-long", raised(lambda h: h.handle_get_workbook_packages(Long(), {})),
     ("TypeError", f"Argument 'client_id' has incorrect type (expected str, got {LONG[:200]})"), False),
    ("incorrect-type-medium", raised(lambda h: h.handle_get_package_versions("ide-1", "numpy", Medium())),
     ("TypeError", f"Argument 'request_id' has incorrect type (expected str, got {MEDIUM})"), False),

    # workbook state and listing
    ("listing-form", awaited(request("handle_get_workbook_packages", {"workbook_id": "wb-1"})),
     [update(("packages", []), ("package_errors", {}), ("python_paths", []))], True),
    ("resolved-deps", awaited(request("handle_get_resolved_deps", {"workbook_id": "wb-1"})),
     [("ide", [("type", "resolved_deps_response"), ("workbook_id", "wb-1"), ("deps", [])])], True),

    # package queries
    ("versions-answer", awaited(worker("handle_get_package_versions", "numpy", "r-1"),
                                answers={"versions": ["1.0", "2.1"]}),
     [answer(*VERSIONS, ("versions", ["1.0", "2.1"]), R)], True),
    ("versions-failure", awaited(worker("handle_get_package_versions", "numpy", "r-1"),
                                 answers={"versions": ValueError("no index")}),
     [("error", "Error querying package versions for numpy: no index"),
      answer(*VERSIONS, ("versions", []), ("error", "no index"), R)], True),
    ("extras-answer", awaited(worker("handle_get_package_extras", "numpy", None, "r-1"),
                              answers={"extras": ["fast"], "info": {"latest_version": "2.1"}}),
     [answer(*EXTRAS, ("version", "2.1"), ("extras", ["fast"]), R)], True),
    ("extras-latest-not-a-text", awaited(worker("handle_get_package_extras", "numpy", "", "r-1"),
                                         answers={"extras": ["fast"], "info": {"latest_version": Long()}}),
     [("error", f"Error querying package extras for numpy: Expected str, got {LONG}"),
      answer(*EXTRAS, ("version", ""), ("extras", []), ("error", f"Expected str, got {LONG}"), R)], True),
    ("info-answer", awaited(worker("handle_get_package_info", "numpy", "r-1"), answers={"info": {"summary": "Arrays"}}),
     [answer(*INFO, R, ("name", "numpy"), ("latest_version", ""), ("summary", "Arrays"))], True),
    ("info-reported-error", awaited(worker("handle_get_package_info", "numpy", "r-1"),
                                    answers={"info": {"error": "not found"}}),
     [answer(*INFO, R, ("error", "not found"))], True),
    ("info-failure", awaited(worker("handle_get_package_info", "numpy", "r-1"),
                             answers={"info": LookupError("index down")}),
     [("error", "Error querying package info for numpy: index down"), answer(*INFO, ("error", "index down"), R)], True),

    # single install
    ("install-stream", install([("stdout", "Collecting numpy"), ("path", "/site/wb-1"), ("success", "Installed"),
                                ("error", "pip failed")]),
     [pip("stdout", "Collecting numpy"), pip("success", "Installed"),
      ("kernel", "wb-1", [("type", "add_path"), ("path", "/site/wb-1")]), pip("error", "pip failed")], True),
    ("install-failure", install(OSError("no pip")), install_failure("no pip"), True),
    ("unpack-three", install([("stdout", "a", "b")]), install_failure("too many values to unpack (expected 2)"), True),
    ("no-aiter-long", install(Long()),
     install_failure(f"'async for' requires an object with __aiter__ method, got {LONG[:200]}"), False),
    ("no-aiter-medium", install(Medium()),
     install_failure(f"'async for' requires an object with __aiter__ method, got {MEDIUM}"), False),
    ("no-anext-long", install(without_anext(LONG)),
     install_failure(f"'async for' requires an object with __anext__ method, got {LONG[:200]}"), False),
    ("no-anext-medium", install(without_anext(MEDIUM)),
     install_failure(f"'async for' requires an object with __anext__ method, got {MEDIUM}"), False),

    # package set install
    ("install-all-started", awaited(request("handle_install_workbook_packages", {"workbook_id": 7})),
     [("info", "Starting package installation for workbook 7")], True),

    # list editing
    ("add", awaited(request("handle_add_workbook_package",
                            {"workbook_id": "wb-1", "package_name": "numpy", "version": "2.1"})),
     [update(("packages", [ENTRY])), ("info", "Added package numpy==2.1 to workbook wb-1")], True),
    ("update", awaited(request("handle_update_workbook_package", {
        "workbook_id": "wb-1", "package_name": "numpy", "version": "2.2", "extras": ["fast"]}), listed=True),
     [update(("packages", [{"name": "numpy", "version": "2.2", "extras": ["fast"], "status": "pending_update"}])),
      ("info", "Updated package numpy==2.2 in workbook wb-1")], True),
    *[(f"{name}-warning", awaited(request(f"handle_{name}", {})), [("warning", text)], True) for name, text in [
        ("add_workbook_package", "Received add_workbook_package without required parameters"),
        ("remove_workbook_package", "Received remove_workbook_package without required parameters"),
        ("update_workbook_package", "Received update_workbook_package without required parameters"),
        ("reorder_workbook_packages", "Received reorder_workbook_packages without required parameters"),
    ]],

    # status and paths
    ("status", awaited(request("handle_update_package_status",
                               {"workbook_id": "wb-1", "package_name": "numpy", "status": "installed"}), listed=True),
     [update(("packages", [{**ENTRY, "status": "installed"}]), ("python_paths", []), ("package_errors", {})),
      ("info", "Updated status for package numpy to installed in workbook wb-1")], True),
    ("paths-addin-not-connected", awaited(request("handle_update_python_paths",
                                                  {"workbook_id": "wb-1", "python_paths": PATHS})),
     [("kernel", "wb-1", [("type", "set_python_paths"), ("old_paths", []), ("new_paths", PATHS)]),
      ("info", "Sent 3 python paths to kernel for workbook wb-1"),
      ("warning", "Cannot save python paths: addin not connected for wb-1"),
      update(("packages", []), ("python_paths", PATHS), ("package_errors", {})),
      ("info", "Updated python paths for workbook wb-1: 3 paths")], True),
    ("paths-to-addin", awaited(request("handle_update_python_paths",
                                       {"workbook_id": "wb-1", "python_paths": ["/lib/a"]}), listed=True, addin=True),
     [("kernel", "wb-1", [("type", "set_python_paths"), ("old_paths", []), ("new_paths", ["/lib/a"])]),
      ("info", "Sent 1 python paths to kernel for workbook wb-1"),
      ("addin", [("type", "save_workbook_packages"), ("packages", [ENTRY]), ("python_paths", ["/lib/a"])]),
      ("info", "Sent python paths to addin for storage: 1 paths"),
      update(("packages", [ENTRY]), ("python_paths", ["/lib/a"]), ("package_errors", {})),
      ("info", "Updated python paths for workbook wb-1: 1 paths")], True),
]


# ---- the module's docstrings (module only: the reference's are its own)

def doc(name=None):
    return lambda w: (getattr(w.impl, name) if name else w.impl).__doc__


TO_RESPONSE = "    ide_client_id: The IDE client ID to send response to.\n"
REQUEST_DOCS = {
    "handle_package_install_request": "Handle package installation request from IDE.",
    "handle_get_package_versions_request": "Handle package versions query from IDE.",
    "handle_get_package_extras_request": "Handle package extras query from IDE.",
    "handle_get_package_info_request": "Handle package info query from IDE.",
    "handle_add_workbook_package": "Handle add package to workbook's list request from IDE.",
    "handle_remove_workbook_package": "Handle remove package from workbook's list request from IDE.",
    "handle_update_workbook_package": "Handle update package in workbook's list request from IDE.",
    "handle_restore_workbook_packages": "Handle restore packages request from IDE.",
    "handle_update_package_status": "Handle update package status request from IDE.",
    "handle_update_python_paths": "Handle update python paths request from IDE.",
    "handle_reorder_workbook_packages": "Handle reorder packages request from IDE.",
    "handle_install_workbook_packages": "Handle install all packages request from IDE.",
    "handle_get_workbook_packages": "Handle get workbook packages request from IDE.",
    "handle_get_resolved_deps": "Handle get resolved dependencies request from IDE.",
}

DOC_ROWS = [
    ("module-doc", doc(), "\nPackage Handlers - Message handlers for package management operations.\n\n"
                          "This module provides:\n"
                          "- Message handlers for IDE package management requests\n"
                          "- Integration with PackageManager for pip operations\n"
                          "- Integration with ConnectionManager for message routing\n", False),
    ("doc-init_handlers", doc("init_handlers"),
     "init_handlers(manager, package_manager, handle_workbook_packages_install_func)\n\n"
     "Initialize handlers with manager and package_manager instances.\n\nArgs:\n"
     "    manager: ConnectionManager instance for routing messages.\n"
     "    package_manager: PackageManager instance for package operations.\n"
     "    handle_workbook_packages_install_func: Function for installing workbook packages.", False),
    *[(f"doc-{name}", doc(name), f"{name}(str client_id: str, dict message: dict)\n\n{line}", False)
      for name, line in REQUEST_DOCS.items()],
    ("doc-handle_package_install", doc("handle_package_install"),
     "handle_package_install(str ide_client_id: str, str workbook_id: str, str package_spec: str)\n\n"
     "Handle package installation and stream output to IDE.\n\nArgs:\n"
     "    ide_client_id: The IDE client ID to send output to.\n"
     "    workbook_id: The workbook ID for the kernel to update sys.path.\n"
     "    package_spec: The package specification to install.", False),
    ("doc-handle_get_package_versions", doc("handle_get_package_versions"),
     "handle_get_package_versions(str ide_client_id: str, str package_name: str, str request_id: str)\n\n"
     "Handle package versions query and send response to IDE.\n\nArgs:\n" + TO_RESPONSE +
     "    package_name: The package name to query.\n"
     "    request_id: The request ID for matching response.", False),
    ("doc-handle_get_package_extras", doc("handle_get_package_extras"),
     "handle_get_package_extras(str ide_client_id: str, str package_name: str, "
     "str version: Optional[str], str request_id: str)\n\n"
     "Handle package extras query and send response to IDE.\n\nArgs:\n" + TO_RESPONSE +
     "    package_name: The package name to query.\n"
     "    version: Optional specific version to query.\n"
     "    request_id: The request ID for matching response.", False),
    ("doc-handle_get_package_info", doc("handle_get_package_info"),
     "handle_get_package_info(str ide_client_id: str, str package_name: str, str request_id: str)\n\n"
     "Handle package info query and send response to IDE.\n\nArgs:\n" + TO_RESPONSE +
     "    package_name: The package name to query.\n"
     "    request_id: The request ID for matching response.", False),
]
PROVOKED += DOC_ROWS


# ---- the rows pinned by an existing test: (file, test, the exact text it must hold)

PINNED = [
    ("test_module.py", "test_argument_checking",
     "handle_package_install_request() got multiple values for keyword argument 'client_id'"),
    ("test_module.py", "test_argument_checking",
     "Argument 'client_id' has incorrect type (expected str, got NoneType)"),
    ("test_module.py", "test_argument_checking", "Argument 'message' has incorrect type (expected dict, got list)"),
    ("test_module.py", "test_argument_checking", "Argument 'version' has incorrect type (expected str, got int)"),
    ("test_module.py", "test_logger_and_globals_fall_back_to_builtins", "name 'logger' is not defined"),
    ("test_module.py", "test_second_interpreter_is_refused",
     "Interpreter change detected - this module can only be loaded into one interpreter per process."),
    ("test_module.py", "test_exec_of_another_module_object_is_refused",
     "Module 'handlers' has already been imported. Re-initialisation is not supported."),
    ("test_module.py", "test_version_mismatch_warns_and_can_fail_the_import",
     "compile time Python version 3.14 of module 'morvane_master.business_layer.packages.handlers' "
     "does not match runtime version 3.13"),
    ("test_state.py", "test_missing_workbook_id_only_warns", "Received get_workbook_packages without workbook_id"),
    ("test_state.py", "test_missing_workbook_id_only_warns", "Received get_resolved_deps without workbook_id"),
    *[("test_queries.py", "test_request_without_a_required_field_warns_and_schedules_nothing",
       f"Received get_package_{kind}_request without package_name or request_id")
      for kind in ("versions", "extras", "info")],
    ("test_installation.py", "test_stream_failure_is_reported_once_and_ends_the_reading",
     "need more than 1 value to unpack"),
    ("test_installation.py", "test_stream_failure_is_reported_once_and_ends_the_reading",
     "need more than 0 values to unpack"),
    ("test_installation.py", "test_stream_failure_is_reported_once_and_ends_the_reading",
     "'async for' requires an object with __aiter__ method, got NoAiter"),
    ("test_installation.py", "test_stream_failure_is_reported_once_and_ends_the_reading",
     "'async for' requires an object with __anext__ method, got NoAnextIter"),
    ("test_installation.py", "test_install_all_without_workbook_warns",
     "Received install_workbook_packages without workbook_id"),
    ("test_list_editing.py", "test_remove_drops_every_entry_of_the_name_into_a_new_list",
     "Removed package a from workbook w"),
    ("test_list_editing.py", "test_reorder_permutes_without_losing_or_repeating_entries",
     "Reordered packages for workbook w"),
    ("test_status_and_paths.py", "test_status_refusal_only_warns",
     "Received update_package_status without required parameters"),
    ("test_status_and_paths.py", "test_missing_workbook_id_warns_after_the_import",
     "Received update_python_paths without workbook_id"),
]


# ---- the table

@pytest.fixture
def reference():
    """The plain-Python reference, with its bindings put back after the test."""
    module = test_faults.reference_module
    saved = dict(vars(module))
    yield module
    vars(module).clear()
    vars(module).update(saved)


@pytest.mark.parametrize("impl, provoke, expected", [
    pytest.param(impl, provoke, expected, id=f"{name}-{impl}")
    for name, provoke, expected, both in PROVOKED for impl in ("module", "reference")[:1 + both]])
def test_text(h, reference, impl, provoke, expected):
    assert provoke(World(h if impl == "module" else reference)) == expected


def texts_of(path, test):
    """The str expressions of one test (its decorators and body, and the module-level values it
    names) that can be read without running it: literals (adjacent ones joined), `+` of such, and
    f-strings whose fields name such at module level. None when the file has no such test."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    assigned = {node.targets[0].id: node.value for node in tree.body
                if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)}
    [function] = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == test] or [None]
    if function is None:
        return None

    def text(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return node.value
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
            left, right = text(node.left), text(node.right)
            return None if left is None or right is None else left + right
        if isinstance(node, ast.Name) and node.id in assigned:
            return text(assigned[node.id])
        if isinstance(node, ast.JoinedStr):
            parts = [text(v.value) if isinstance(v, ast.FormattedValue) and v.format_spec is None
                     and v.conversion == -1 else text(v) for v in node.values]
            return None if None in parts else "".join(parts)
        return None

    nodes, seen, todo = [], set(), [function]
    while todo:
        for node in ast.walk(todo.pop()):
            nodes.append(node)
            if isinstance(node, ast.Name) and node.id in assigned and node.id not in seen:
                seen.add(node.id)
                todo.append(assigned[node.id])
    return [t for t in map(text, nodes) if t is not None]


@pytest.mark.parametrize("file, test, expected", [pytest.param(*row, id=f"{row[1]}: {row[2][:40]}")
                                                  for row in PINNED])
def test_text_is_pinned_by(file, test, expected):
    texts = texts_of(TESTS / file, test)
    assert texts is not None, f"{file} has no {test}"
    assert any(expected in t for t in texts), f"{test} does not hold the text"
