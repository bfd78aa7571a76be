"""Package status updates and a workbook's Python paths."""

import asyncio
import gc
import sys
import types

import pytest

import morvane_master.business_layer as business_layer
import morvane_master.business_layer.bl_master as bl_master
from conftest import AddinConnection, Gate, ReadOrder, Truth, drive, entry

BL_MASTER = "morvane_master.business_layer.bl_master"
FULL_FORM = ["type", "workbook_id", "packages", "python_paths", "package_errors"]


# ---- status

def test_status_changes_the_first_entry_of_the_name_and_sends_the_full_form(h, manager, log, run):
    a1, a2 = entry("a"), entry("a")
    listed = [entry("b"), a1, a2]
    paths, errors = ["/p"], {"a": "broken"}
    manager.workbook_packages["w"] = listed
    manager.workbook_python_paths["w"] = paths
    manager.package_errors["w"] = errors

    async def main():
        assert await h.handle_update_package_status(
            "c", {"workbook_id": "w", "package_name": "a", "status": "installed"}) is None
    run(main)
    assert a1["status"] == "installed" and a2["status"] == "pending" and listed[0]["status"] == "pending"
    assert manager.workbook_packages["w"] is listed and listed[1] is a1
    [(kind, sent)] = manager.sends()
    assert kind == "send_to_ide" and list(sent) == FULL_FORM
    assert sent["type"] == "workbook_packages_update" and sent["workbook_id"] == "w"
    assert sent["packages"] is listed and sent["python_paths"] is paths and sent["package_errors"] is errors
    assert log.records == [("info", "Updated status for package a to installed in workbook w")]


def test_status_without_a_match_or_stored_paths_still_sends_defaults_and_logs(h, manager, log):
    listed = [entry("a", status="pending")]
    manager.workbook_packages["w"] = listed
    drive(h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "A", "status": 3}))
    assert listed == [entry("a", status="pending")]
    [(_, sent)] = manager.sends()
    assert sent == {"type": "workbook_packages_update", "workbook_id": "w", "packages": listed,
                    "python_paths": [], "package_errors": {}}
    assert manager.workbook_python_paths == {} and manager.package_errors == {}
    assert log.records == [("info", "Updated status for package A to 3 in workbook w")]


@pytest.mark.parametrize("message", [
    {"package_name": "a", "status": "ok"},
    {"workbook_id": "w", "status": "ok"},
    {"workbook_id": "w", "package_name": "a"},
    {"workbook_id": "w", "package_name": "a", "status": ""},
    {"workbook_id": 0, "package_name": "a", "status": "ok"},
])
def test_status_refusal_only_warns(h, log, calls, message):
    drive(h.handle_update_package_status("c", message))  # unbound: the manager is never touched
    assert calls == [("log", "warning", "Received update_package_status without required parameters")]


def test_status_truth_tests_stop_at_the_first_falsy_field(h, log, calls):
    message = {"workbook_id": Truth("w", True, calls), "package_name": Truth("p", False, calls),
               "status": Truth("s", True, calls)}
    drive(h.handle_update_package_status("c", message))
    assert [c for c in calls if c[0] == "bool"] == [("bool", "w"), ("bool", "p")]


def test_status_for_a_workbook_without_a_list_is_silent(h, manager, log):
    drive(h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "a", "status": "ok"}))
    assert manager.sends() == [] and log.records == []
    assert manager.workbook_packages == {} and manager.workbook_python_paths == {}


def test_status_reads_the_maps_in_order_after_the_change(h, manager, calls):
    manager.workbook_packages = ReadOrder("workbook_packages", calls, {"w": [entry("a")]})
    manager.workbook_python_paths = ReadOrder("workbook_python_paths", calls)
    manager.package_errors = ReadOrder("package_errors", calls)
    drive(h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "a", "status": "ok"}))
    assert [c[:2] for c in calls] == [("item", "workbook_packages"), ("item", "workbook_packages"),
                                      ("get", "workbook_python_paths"), ("get", "package_errors"),
                                      ("send_to_ide", calls[-1][1])]
    assert calls[-1][1]["packages"][0]["status"] == "ok"


@pytest.mark.parametrize("listed, setup, error, changed", [
    ([{"version": "1"}, entry("a")], None, KeyError, False),
    pytest.param([entry("a"), {"version": "1"}], "fail_send", ConnectionError, True,
                 marks=pytest.mark.malformed_input),  # an entry without a name
])
def test_status_failures_propagate(h, manager, log, listed, setup, error, changed):
    manager.workbook_packages["w"] = listed
    if setup:
        manager.fail_send = ConnectionError("gone")
    with pytest.raises(error):
        drive(h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "a", "status": "ok"}))
    assert any(e.get("status") == "ok" for e in listed) is changed
    assert log.records == []
    assert len(manager.sends()) == (1 if setup else 0)


# ---- paths

@pytest.fixture
def normalize(monkeypatch, calls):
    """The sibling module's normaliser, replaced by one that records its argument and returns a new list."""
    def fake(paths):
        calls.append(("normalize", paths))
        return [p for p in (paths or []) if p]

    monkeypatch.setattr(bl_master, "normalize_python_paths", fake)
    return fake


def test_paths_go_to_kernel_addin_and_ide_in_order(h, manager, log, calls, normalize, run):
    listed, errors = [entry("a")], {"a": "x"}
    manager.workbook_packages["w"] = listed
    manager.package_errors["w"] = errors
    manager.addins["w"] = AddinConnection(calls)
    sent_paths = ["/a", "", "/b"]

    async def main():
        assert await h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": sent_paths}) is None
    run(main)
    new = manager.workbook_python_paths["w"]
    assert new == ["/a", "/b"]
    kernel, connection, addin, ide = [c for c in calls if c[0] != "log" and c[0] != "normalize"]
    assert kernel[:3] == ("send_message", "kernel", "w")
    assert list(kernel[3]) == ["type", "old_paths", "new_paths"] and kernel[3]["type"] == "set_python_paths"
    assert kernel[3]["old_paths"] == [] and kernel[3]["new_paths"] is new
    assert connection == ("get_connection", "addin", "w")
    assert addin[0] == "addin" and list(addin[1]) == ["type", "packages", "python_paths"]
    assert addin[1]["type"] == "save_workbook_packages"
    assert addin[1]["packages"] is listed and addin[1]["python_paths"] is new
    assert ide[0] == "send_to_ide" and list(ide[1]) == FULL_FORM
    assert ide[1]["workbook_id"] == "w" and ide[1]["packages"] is listed
    assert ide[1]["python_paths"] is new and ide[1]["package_errors"] is errors
    assert calls[0] == ("normalize", sent_paths) and calls[0][1] is sent_paths
    assert [c for c in calls if c[0] != "normalize"] == [
        kernel, ("log", "info", "Sent 2 python paths to kernel for workbook w"),
        connection, addin, ("log", "info", "Sent python paths to addin for storage: 2 paths"),
        ide, ("log", "info", "Updated python paths for workbook w: 2 paths"),
    ]


@pytest.mark.parametrize("old, new, kernel_told", [
    (None, [], False),   # first update, nothing either side
    ([], [], False),
    (["/old"], [], True),
    (None, ["/x"], True),
])
def test_the_kernel_is_told_only_when_old_or_new_paths_exist(h, manager, log, calls, normalize, old, new,
                                                             kernel_told):
    if old is not None:
        manager.workbook_python_paths["w"] = old
    manager.addins["w"] = AddinConnection(calls)
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": new}))
    kernel = [c for c in calls if c[0] == "send_message"]
    kernel_logs = [t for _, t in log.records if "to kernel" in t]
    if kernel_told:
        [(_, _, _, message)] = kernel
        assert message["old_paths"] == (old or []) and message["new_paths"] == new
        assert kernel_logs == [f"Sent {len(new)} python paths to kernel for workbook w"]
        if old:
            assert message["old_paths"] is old
    else:
        assert kernel == [] and kernel_logs == []
    assert [c[0] for c in calls if c[0] in ("addin", "send_to_ide")] == ["addin", "send_to_ide"]
    assert [c for c in calls if c[0] == "addin"][0][1]["python_paths"] == new
    assert log.records[-1] == ("info", f"Updated python paths for workbook w: {len(new)} paths")


class _Sends:
    """An add-in whose send_json is given in one of the forms an attribute can take."""
    sent = []

    @staticmethod
    def record(message):
        _Sends.sent.append(message)
        return asyncio.sleep(0)


class _OnInstance(_Sends):
    def __init__(self):
        self.send_json = self.record


class _StaticOnClass(_Sends):
    send_json = staticmethod(_Sends.record)


class _Property(_Sends):
    @property
    def send_json(self):
        return self.record


class _Slots(_Sends):
    __slots__ = ("send_json",)

    def __init__(self):
        self.send_json = self.record


@pytest.mark.parametrize("addin", [_OnInstance, _StaticOnClass, _Property, _Slots])
def test_the_addin_s_send_json_is_read_as_python_reads_it(h, manager, normalize, addin):
    _Sends.sent.clear()
    manager.addins["w"] = addin()
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))
    [message] = _Sends.sent
    assert message["type"] == "save_workbook_packages" and message["python_paths"] == ["/a"]


def test_an_addin_without_send_json_raises_attribute_error(h, manager, normalize):
    manager.addins["w"] = object()
    with pytest.raises(AttributeError, match="send_json"):
        drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))


@pytest.mark.parametrize("count", [1, 9, 10, 99, 100, 12345])
def test_the_log_lines_count_the_paths_in_decimal(h, manager, log, normalize, count):
    manager.addins["w"] = AddinConnection([])
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": [f"/p{i}" for i in range(count)]}))
    assert [t for _, t in log.records] == [f"Sent {count} python paths to kernel for workbook w",
                                           f"Sent python paths to addin for storage: {count} paths",
                                           f"Updated python paths for workbook w: {count} paths"]


@pytest.mark.malformed_input  # an int workbook id
def test_addin_not_connected_warns_and_the_ide_is_still_updated(h, manager, log, normalize):
    manager.addins["w"] = 0  # any falsy value means not connected
    drive(h.handle_update_python_paths("c", {"workbook_id": 5, "python_paths": ["/a"]}))
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))
    assert [c[0] for c in manager.sends()] == ["send_message", "send_to_ide"] * 2
    assert log.records[1:3] == [("warning", "Cannot save python paths: addin not connected for 5"),
                                ("info", "Updated python paths for workbook 5: 1 paths")]
    assert log.records[4][1] == "Cannot save python paths: addin not connected for w"


def test_paths_for_a_workbook_without_packages_create_no_list(h, manager, calls, normalize):
    manager.addins["w"] = AddinConnection(calls)
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))
    assert manager.workbook_packages == {} and manager.package_errors == {}
    addin = [c for c in calls if c[0] == "addin"][0][1]
    assert addin["packages"] == []
    assert manager.sends()[-1][1]["packages"] == [] and manager.sends()[-1][1]["package_errors"] == {}


@pytest.mark.parametrize("field, given", [({}, []), ({"python_paths": None}, None)])
def test_the_normaliser_gets_the_paths_or_a_new_empty_list(h, manager, calls, normalize, field, given):
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", **field}))
    [(_, argument)] = [c for c in calls if c[0] == "normalize"]
    assert argument == given and type(argument) is type(given)


@pytest.mark.parametrize("message", [{}, {"workbook_id": ""}, {"workbook_id": None, "python_paths": ["/a"]}])
def test_missing_workbook_id_warns_after_the_import(h, log, calls, normalize, message):
    drive(h.handle_update_python_paths("c", message))  # unbound manager: never touched
    assert calls == [("log", "warning", "Received update_python_paths without workbook_id")]


def test_normaliser_is_imported_at_each_call(h, manager, monkeypatch, log):
    monkeypatch.setattr(bl_master, "normalize_python_paths", lambda paths: ["/one"])
    drive(h.handle_update_python_paths("c", {"workbook_id": "w"}))
    monkeypatch.setattr(bl_master, "normalize_python_paths", lambda paths: ["/one", "/two"])
    drive(h.handle_update_python_paths("c", {"workbook_id": "w"}))
    assert manager.workbook_python_paths["w"] == ["/one", "/two"]


def test_normaliser_comes_from_the_imported_module_else_from_a_relative_import(h, manager, monkeypatch):
    stand_in = types.ModuleType(BL_MASTER)
    stand_in.normalize_python_paths = lambda paths: ["/stand-in"]
    monkeypatch.setitem(sys.modules, BL_MASTER, stand_in)
    drive(h.handle_update_python_paths("c", {"workbook_id": "w"}))
    assert manager.workbook_python_paths["w"] == ["/stand-in"]

    monkeypatch.setattr(business_layer, "bl_master", bl_master)  # put back after the fresh import
    monkeypatch.delitem(sys.modules, BL_MASTER)
    drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a", "/a"]}))
    assert manager.workbook_python_paths["w"] == ["/a"]
    assert sys.modules[BL_MASTER] is not stand_in and sys.modules[BL_MASTER].__file__ == bl_master.__file__


class ComputedModule(types.ModuleType):
    @property
    def normalize_python_paths(self):
        self.reads += 1
        return lambda paths: [f"/read-{self.reads}"]


def module_getattr_stand_in():
    module = types.ModuleType(BL_MASTER)
    module.reads = 0

    def __getattr__(name):
        module.reads += 1
        return lambda paths: [f"/read-{module.reads}"]
    module.__getattr__ = __getattr__
    return module


def computed_stand_in():
    module = ComputedModule(BL_MASTER)
    module.reads = 0
    return module


@pytest.mark.parametrize("make", [module_getattr_stand_in, computed_stand_in])
def test_a_normaliser_that_the_module_computes_is_read_at_each_call(h, manager, monkeypatch, make):
    # what is not in the module's dict is never reused: each import reads it anew
    monkeypatch.setitem(sys.modules, BL_MASTER, make())
    for expected in (["/read-1"], ["/read-2"]):
        drive(h.handle_update_python_paths("c", {"workbook_id": "w"}))
        assert manager.workbook_python_paths["w"] == expected


def python_import_error():
    try:
        exec(f"from {BL_MASTER} import normalize_python_paths", {})
    except ImportError as e:
        return e
    raise AssertionError("the name was importable")


@pytest.mark.parametrize("make_module", [
    lambda monkeypatch: monkeypatch.delattr(bl_master, "normalize_python_paths"),
    lambda monkeypatch: monkeypatch.setitem(sys.modules, BL_MASTER, types.ModuleType(BL_MASTER)),
])
def test_a_missing_normaliser_raises_the_import_error_of_from_import(h, manager, log, monkeypatch, make_module):
    make_module(monkeypatch)
    expected = python_import_error()
    with pytest.raises(ImportError) as info:
        drive(h.handle_update_python_paths("c", {}))  # raised even without a workbook id
    assert str(info.value) == str(expected)
    assert (info.value.name, info.value.path, info.value.name_from) == (expected.name, expected.path,
                                                                        "normalize_python_paths")
    assert log.records == [] and manager.calls == []


@pytest.mark.parametrize("fail_at, sends, logs", [
    ("kernel", ["send_message"], []),
    ("addin", ["send_message", "addin"], ["Sent 1 python paths to kernel for workbook w"]),
    ("ide", ["send_message", "addin", "send_to_ide"],
     ["Sent 1 python paths to kernel for workbook w", "Sent python paths to addin for storage: 1 paths"]),
])
def test_a_failed_send_keeps_the_stored_paths_and_stops(h, manager, log, calls, normalize, fail_at, sends, logs):
    manager.addins["w"] = AddinConnection(calls, fail=ConnectionError("addin") if fail_at == "addin" else None)
    failing = {"kernel": "send_message", "ide": "send_to_ide"}.get(fail_at)
    if failing:
        original = getattr(manager, failing)

        async def fail(*args):
            await original(*args)
            raise ConnectionError(fail_at)
        setattr(manager, failing, fail)
    with pytest.raises(ConnectionError):
        drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))
    assert manager.workbook_python_paths["w"] == ["/a"]
    assert [c[0] for c in calls if c[0] in ("send_message", "addin", "send_to_ide")] == sends
    assert [t for _, t in log.records] == logs


def test_each_message_is_built_when_its_turn_comes(h, manager, log, calls, monkeypatch, run):
    """State changed while the kernel send is suspended shows in the later messages and counts."""
    paths = ["/a"]
    monkeypatch.setattr(bl_master, "normalize_python_paths", lambda given: paths)
    manager.addins["w"] = AddinConnection(calls)
    manager.gate = Gate()

    async def main():
        task = asyncio.ensure_future(h.handle_update_python_paths("c", {"workbook_id": "w"}))
        await asyncio.sleep(0)
        assert [c[0] for c in calls] == ["send_message"]  # suspended in the kernel send
        gc.collect()  # what the handler keeps across the suspension must survive a collection
        paths.append("/b")
        manager.workbook_packages["w"] = later = [entry("a")]
        manager.package_errors["w"] = errors = {"a": "x"}
        manager.gate.release()
        await task
        return later, errors

    later, errors = run(main)
    addin = [c for c in calls if c[0] == "addin"][0][1]
    ide = manager.sends()[-1][1]
    assert addin["packages"] is later and ide["packages"] is later and ide["package_errors"] is errors
    assert ide["python_paths"] is paths and manager.workbook_python_paths["w"] is paths
    assert [c[0] for c in calls if c[0] != "log"] == ["send_message", "get_connection", "addin", "send_to_ide"]
    assert [t for _, t in log.records] == ["Sent 2 python paths to kernel for workbook w",
                                          "Sent python paths to addin for storage: 2 paths",
                                          "Updated python paths for workbook w: 2 paths"]


def test_an_unbound_manager_raises_after_the_normaliser_ran(h, log, calls, normalize):
    with pytest.raises(AttributeError):
        drive(h.handle_update_python_paths("c", {"workbook_id": "w", "python_paths": ["/a"]}))
    assert calls == [("normalize", ["/a"])]
