"""The two listing handlers."""

import pytest

from conftest import ReadOrder, drive


@pytest.mark.parametrize("message", [{}, {"workbook_id": None}, {"workbook_id": ""}, {"workbook_id": 0}])
@pytest.mark.parametrize("handler, text", [
    ("handle_get_workbook_packages", "Received get_workbook_packages without workbook_id"),
    ("handle_get_resolved_deps", "Received get_resolved_deps without workbook_id"),
])
def test_missing_workbook_id_only_warns(h, manager, log, handler, text, message):
    drive(getattr(h, handler)("c", message))
    assert log.records == [("warning", text)]
    assert manager.sends() == []


@pytest.mark.malformed_input  # entries without versions
def test_listing_sends_the_live_objects_in_its_key_order(h, manager, log, run):
    packages = [{"name": "a"}, {"name": "a", "status": "x"}]
    paths, errors = ["/p"], {"a": "broken"}
    manager.workbook_packages["w"] = packages
    manager.workbook_python_paths["w"] = paths
    manager.package_errors["w"] = errors

    async def main():
        assert await h.handle_get_workbook_packages("client", {"workbook_id": "w"}) is None
    run(main)
    [(kind, message)] = manager.sends()
    assert kind == "send_to_ide"
    assert list(message) == ["type", "workbook_id", "packages", "package_errors", "python_paths"]
    assert message["type"] == "workbook_packages_update" and message["workbook_id"] == "w"
    assert message["packages"] is packages and message["python_paths"] is paths
    assert message["package_errors"] is errors
    assert log.records == []


def test_unknown_workbook_gets_defaults_and_no_key_is_created(h, manager, run):
    async def main():
        await h.handle_get_workbook_packages("c", {"workbook_id": "new"})
        await h.handle_get_resolved_deps("c", {"workbook_id": "new"})
    run(main)
    listing, deps = [m for _, m in manager.sends()]
    assert listing == {"type": "workbook_packages_update", "workbook_id": "new", "packages": [],
                       "package_errors": {}, "python_paths": []}
    assert list(deps) == ["type", "workbook_id", "deps"] and deps["deps"] == []
    for attr in ("workbook_packages", "workbook_python_paths", "package_errors", "workbook_resolved_deps"):
        assert getattr(manager, attr) == {}


def test_resolved_deps_sends_the_live_list(h, manager):
    deps = ["x==1"]
    manager.workbook_resolved_deps["w"] = deps
    drive(h.handle_get_resolved_deps("c", {"workbook_id": "w"}))
    assert manager.sends()[0][1]["deps"] is deps


def test_reads_happen_in_order_before_the_send(h, manager, calls):
    for attr in ("workbook_packages", "workbook_python_paths", "package_errors"):
        setattr(manager, attr, ReadOrder(attr, calls))
    drive(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    assert [c[:2] for c in calls] == [("get", "workbook_packages"), ("get", "workbook_python_paths"),
                                      ("get", "package_errors"), ("send_to_ide", calls[-1][1])]
    assert [c[3] for c in calls[:3]] == [[], [], {}]


@pytest.mark.parametrize("setup, error", [
    (lambda h, m: h.init_handlers(None, None, None), AttributeError),
    (lambda h, m: setattr(m, "fail_send", ConnectionError("gone")), ConnectionError),
    (lambda h, m: setattr(m, "send_to_ide", None), TypeError),
])
def test_failures_propagate_and_nothing_is_logged(h, manager, log, setup, error):
    setup(h, manager)
    with pytest.raises(error):
        drive(h.handle_get_workbook_packages("c", {"workbook_id": "w"}))
    assert log.records == []


def test_unhashable_workbook_id_raises_type_error(h, manager):
    with pytest.raises(TypeError):
        drive(h.handle_get_resolved_deps("c", {"workbook_id": ["w"]}))
