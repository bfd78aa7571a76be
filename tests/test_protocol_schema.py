"""The protocol's JSON Schema: every form the module sends fits it, and what does not is reported."""

import asyncio
import copy
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import jsonschema
import pytest

import conftest
import protocol_schema
from conftest import AddinConnection, Manager, PackageManager, run_with
from protocol_schema import MessageError, check_request, check_sent, json_shaped

DOCS = Path(__file__).resolve().parent.parent / "docs" / "protocol.md"
ROOT_VALIDATOR = jsonschema.Draft202012Validator(protocol_schema.SCHEMA)


def ref_validator(name):
    return jsonschema.Draft202012Validator({**protocol_schema.SCHEMA, "$ref": f"#/$defs/{name}"})


SENT_VALIDATOR, REQUEST_VALIDATOR = ref_validator("sent"), ref_validator("request")
ALL_FORMS = sorted(name for t in protocol_schema.SENT_TYPES for name in protocol_schema.forms(t))


# ---- what the module sends, driven through every form

class Snapshots(Manager):
    """Keeps a copy of each message as it was when sent (the module sends the live state lists)."""

    def __init__(self):
        super().__init__()
        self.sent = []

    def send_to_ide(self, message):
        self.sent.append(copy.deepcopy(message))
        return super().send_to_ide(message)

    def send_message(self, kind, target, message):
        self.sent.append(copy.deepcopy(message))
        return super().send_message(kind, target, message)


class Addin(AddinConnection):
    def __init__(self, manager):
        super().__init__(manager.calls)
        self.manager = manager

    def send_json(self, message):
        self.manager.sent.append(copy.deepcopy(message))
        return super().send_json(message)


def session(h):
    """The messages the module sends over a session that reaches every form, each as it was sent."""
    manager, pm = Snapshots(), PackageManager()
    pm.stream = [("stdout", "Collecting demo==1.0"), ("stderr", "a warning"), ("path", "/site/wb"),
                 ("success", "Successfully installed demo==1.0"), ("error", "a later error")]
    h.init_handlers(manager, pm, None)
    manager.addins["wb"] = Addin(manager)

    async def main():
        wb = {"workbook_id": "wb"}
        query = {"package_name": "demo", "request_id": "r1"}
        await h.handle_add_workbook_package("ide", {**wb, "package_name": "demo", "version": "1.0", "extras": ["x"]})
        await h.handle_update_package_status("ide", {**wb, "package_name": "demo", "status": "installed"})
        await h.handle_update_python_paths("ide", {**wb, "python_paths": ["lib"]})
        await h.handle_get_workbook_packages("ide", wb)
        await h.handle_get_resolved_deps("ide", wb)
        for answers in ({}, dict.fromkeys(PackageManager.DEFAULTS, LookupError("index unreachable"))):
            pm.answers = answers
            await h.handle_get_package_versions("ide", "demo", "r1")
            await h.handle_get_package_extras("ide", "demo", None, "r1")
            await h.handle_get_package_info("ide", "demo", "r1")
        pm.answers = {"get_package_info": {"error": "no such project"}}
        await h.handle_get_package_info_request("ide", query)
        await h.handle_package_install_request("ide", {**wb, "package": "demo==1.0"})
        while len(asyncio.all_tasks()) > 1:
            await asyncio.sleep(0)

    run_with("c_task", main)
    return manager.sent


@pytest.fixture
def sent(h):
    return session(h)


def test_the_module_sends_every_form_and_each_fits(sent):
    forms = [check_sent(m) for m in sent]
    assert sorted(set(forms)) == ALL_FORMS
    for message in sent:
        assert ROOT_VALIDATOR.is_valid(message) and SENT_VALIDATOR.is_valid(message), message
        assert not REQUEST_VALIDATOR.is_valid(message)


def mutations(message):
    """(what, wrong message, whether the schema itself can tell): each key dropped, the type changed,
    a key added, the keys reversed."""
    keys = list(message)
    for key in keys:
        yield f"without {key}", {k: v for k, v in message.items() if k != key}, True
    yield "another type", {**message, "type": message["type"] + "s"}, True
    yield "an extra key", {**message, "request": "x"}, True
    yield "keys reversed", dict(reversed(message.items())), False


def outcome(message):
    """The form a message fits, or the report on it."""
    try:
        return check_sent(message)
    except MessageError as e:
        return e


def test_a_wrong_message_is_reported(sent):
    seen = set()
    for message in sent:
        form = check_sent(message)
        if form in seen:
            continue
        seen.add(form)
        for what, wrong, schema_tells in mutations(message):
            got = outcome(wrong)
            # refused, or taken for another form (a failure answer without its "error" is a success)
            assert got != form, (form, what)
            if what == "keys reversed":
                assert f"keys in the order {list(wrong)}, the module sends " in str(got), form
                assert str(list(message)) in str(got), form
            # JSON Schema alone cannot check the order: that is why the helper compares it
            assert ROOT_VALIDATOR.is_valid(wrong) is (not schema_tells or isinstance(got, str)), (form, what)
    assert len(seen) == len(ALL_FORMS)


@pytest.mark.parametrize("wrong, expected", [
    ({"type": "pip_output", "workbook_id": "wb", "output_type": "path", "content": "/site"},
     "'path' is not one of ['stdout', 'stderr', 'success', 'error']"),
    ({"type": "get_package_versions_response", "package_name": "p", "versions": ["1"], "error": "x",
      "request_id": "r"}, "['1'] is expected to be empty"),
    ({"type": "workbook_packages_update", "workbook_id": "wb", "packages": [{"name": "a", "version": "1"}]},
     "at ['packages'][0]: 'extras' is a required property"),
    ({"type": "add_path", "path": ""}, "at ['path']: '' should be non-empty"),
    ({"type": "resolved_deps_response", "workbook_id": 7, "deps": []}, "at ['workbook_id']: 7 is not of type"),
    ({"type": "pip_outputs"}, "not a sent message type: 'pip_outputs'"),
    (["type", "pip_output"], "not a message: list"),
])
def test_the_report_says_what_is_wrong(wrong, expected):
    with pytest.raises(MessageError) as info:
        check_sent(wrong)
    assert expected in str(info.value)


# ---- requests

REQUESTS = [
    {"type": "get_workbook_packages", "workbook_id": "wb"},
    {"type": "get_resolved_deps", "workbook_id": "wb"},
    {"type": "get_package_versions_request", "package_name": "demo", "request_id": "1"},
    {"type": "get_package_extras_request", "package_name": "demo", "version": None, "request_id": "2"},
    {"type": "get_package_info_request", "package_name": "demo", "request_id": "3"},
    {"type": "package_install_request", "workbook_id": "wb", "package": "demo[color]==1.0"},
    {"type": "install_workbook_packages", "workbook_id": "wb"},
    {"type": "restore_workbook_packages", "workbook_id": "wb"},
    {"type": "add_workbook_package", "workbook_id": "wb", "package_name": "demo", "version": "1.0", "extras": []},
    {"type": "remove_workbook_package", "workbook_id": "wb", "package_name": "demo"},
    {"type": "update_workbook_package", "workbook_id": "wb", "package_name": "demo", "version": "1.1"},
    {"type": "reorder_workbook_packages", "workbook_id": "wb", "package_names": ["b", "a"]},
    {"type": "update_package_status", "workbook_id": "wb", "package_name": "demo", "status": "installed"},
    {"type": "update_python_paths", "workbook_id": "wb", "python_paths": ["lib"]},
]


def test_every_request_type_has_a_well_formed_example_that_fits():
    assert sorted(m["type"] for m in REQUESTS) == sorted(protocol_schema.REQUEST_TYPES)
    for message in REQUESTS:
        assert check_request(message) == message["type"]
        assert ROOT_VALIDATOR.is_valid(message) and REQUEST_VALIDATOR.is_valid(message)
        assert not SENT_VALIDATOR.is_valid(message)
        # read by key: any order, and keys of the IDE's own
        assert check_request({**dict(reversed(message.items())), "sent_at": 1})


@pytest.mark.parametrize("wrong, expected", [
    # what the module refuses with a warning, or silently
    ({"type": "add_workbook_package", "workbook_id": "wb", "package_name": "demo"}, "'version' is a required"),
    ({"type": "update_package_status", "workbook_id": "wb", "package_name": "", "status": "x"}, "non-empty"),
    ({"type": "reorder_workbook_packages", "workbook_id": "wb", "package_names": []}, "should be non-empty"),
    ({"type": "package_install_request", "workbook_id": "wb"}, "'package' is a required property"),
    ({"type": "get_package_info_request", "package_name": "demo", "request_id": 0}, "0 is not of type 'string'"),
    # what the module refuses with a TypeError
    ({"type": "get_package_extras_request", "package_name": "demo", "version": 3, "request_id": "1"},
     "3 is not of type 'string', 'null'"),
    ({"type": "get_workbook_packages"}, "'workbook_id' is a required property"),
    ({"type": "workbook_packages_update", "workbook_id": "wb", "packages": []}, "not a request type"),
])
def test_a_malformed_request_is_reported(wrong, expected):
    with pytest.raises(MessageError) as info:
        check_request(wrong)
    assert expected in str(info.value)
    assert not REQUEST_VALIDATOR.is_valid(wrong)


# ---- the check in the recording fakes

class Hostile:
    def __eq__(self, other):
        raise AssertionError("compared")

    def __hash__(self):
        raise AssertionError("hashed")

    def __bool__(self):
        raise AssertionError("truth-tested")


@pytest.mark.parametrize("value, shaped", [
    ({"a": [1, 2.5, None, True, {"b": "c"}]}, True),
    ({"shared": (shared := ["x"]), "again": shared}, True),
    ((1, 2), False),
    ({1: "int key"}, False),
    ([type("OwnStr", (str,), {})("x")], False),
    ([float("nan")], False),
    ([Hostile()], False),
    ({"deep": [[[[[[[[[[[[]]]]]]]]]]]]}, True),
])
def test_json_shaped(value, shaped):
    assert json_shaped(value) is shaped


def test_a_cycle_is_not_json_shaped():
    loop = []
    loop.append({"again": loop})
    assert not json_shaped(loop)
    assert not json_shaped([[[[]]]], limit=3)


def test_the_fakes_record_a_message_that_does_not_fit(h, manager):
    counts = dict(conftest.SCHEMA)
    # a message sent the wrong way round, and one the module sends for an int workbook id
    manager.send_to_ide({"type": "workbook_packages_update", "packages": [], "workbook_id": "wb"}).close()
    run_with("c_task", lambda: h.handle_get_resolved_deps("c", {"workbook_id": 7}))
    problems = conftest._checked["problems"]
    try:
        assert len(problems) == 2
        assert "keys in the order ['type', 'packages', 'workbook_id']" in problems[0]
        assert "at ['workbook_id']: 7 is not of type 'string'" in problems[1]
    finally:
        # reported, and this test is about the report: not a failure, nor in the run's figure
        problems.clear()
        conftest.SCHEMA.update(counts)
    manager.send_to_ide({"type": "workbook_packages_update", "workbook_id": Hostile(), "packages": []}).close()
    assert problems == []


FAKES_RUN = """
import pytest

def test_unmarked(manager):
    manager.send_to_ide({"type": "add_path"}).close()

@pytest.mark.malformed_input
def test_marked_and_refused(manager):
    manager.send_to_ide({"type": "add_path", "path": 7}).close()

@pytest.mark.malformed_input
def test_marked_needlessly(manager):
    manager.send_to_ide({"type": "add_path", "path": "/site"}).close()

def test_fits(manager):
    manager.send_to_ide({"type": "add_path", "path": "/site"}).close()
"""


def test_a_test_run_fails_a_test_whose_messages_do_not_fit(tmp_path):
    # the same conftest, run on a few tests of its own
    for name in ("conftest.py", "protocol_schema.py"):
        shutil.copy(Path(__file__).with_name(name), tmp_path / name)
    (tmp_path / "test_fakes.py").write_text(textwrap.dedent(FAKES_RUN))
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rA",
                             "test_fakes.py"], cwd=tmp_path, capture_output=True, text=True,
                            env={**os.environ, "COLUMNS": "400"})
    out = result.stdout
    assert result.returncode == 1, out + result.stderr
    assert re.match(r"4 passed, (\d+ warnings?, )?2 errors in ", out.splitlines()[-1]), out
    assert "ERROR test_fakes.py::test_unmarked - Failed: 1 sent message(s) do not fit" in out
    assert "'path' is a required property" in out
    assert "ERROR test_fakes.py::test_marked_needlessly - Failed: marked malformed_input, but every" in out
    assert re.search(r"PASSED test_fakes.py::test_marked_and_refused\b", out)
    assert re.search(r"PASSED test_fakes.py::test_fits\b", out)
    assert re.search(r"^\[schema\] 4 sent messages checked against the protocol's schema: 1 DID NOT FIT, 2 fit, "
                     r"1 refused as meant \(in the 2 tests marked malformed_input\); 0 not JSON-shaped, not checked$",
                     out, re.M)


# ---- the documentation says the same

def test_the_reference_gives_every_form_with_its_keys_in_order():
    text = " ".join(DOCS.read_text(encoding="utf-8").split())
    for name in ALL_FORMS:
        keys = protocol_schema.DEFS[name]["required"]
        assert "Keys, in order: " + ", ".join(f"`{k}`" for k in keys) + "." in text, name
    for name in protocol_schema.REQUEST_TYPES:
        assert f"`{name}`" in text, name
