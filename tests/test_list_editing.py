"""Adding, removing, updating and reordering the entries of a workbook's package list."""

import json

import pytest

from conftest import Truth, drive, entry

ADD, REMOVE, UPDATE, REORDER = ("handle_add_workbook_package", "handle_remove_workbook_package",
                                "handle_update_workbook_package", "handle_reorder_workbook_packages")


class ReadsRecorded:
    """Wraps a manager so that every attribute read is recorded in `calls`."""

    def __init__(self, manager, calls):
        object.__setattr__(self, "_m", manager)
        object.__setattr__(self, "_calls", calls)

    def __getattr__(self, name):
        self._calls.append(("read", name))
        return getattr(self._m, name)


# ---- add

@pytest.mark.parametrize("extras_field, expected", [
    ({}, []),
    ({"extras": None}, None),
    ({"extras": ["socks"]}, ["socks"]),
])
def test_add_creates_the_list_appends_and_sends_it(h, manager, log, run, extras_field, expected):
    message = {"workbook_id": "w", "package_name": "a", "version": "1.0", **extras_field}

    async def main():
        assert await h.handle_add_workbook_package("client", message) is None
    run(main)
    [stored] = manager.workbook_packages["w"]
    assert list(stored) == ["name", "version", "extras", "status"]
    assert stored == {"name": "a", "version": "1.0", "extras": expected, "status": "pending"}
    if "extras" in message:
        assert stored["extras"] is message["extras"]
    [(kind, sent)] = manager.sends()
    assert kind == "send_to_ide"
    assert list(sent) == ["type", "workbook_id", "packages"]
    assert sent["type"] == "workbook_packages_update" and sent["workbook_id"] == "w"
    assert sent["packages"] is manager.workbook_packages["w"]
    assert log.records == [("info", "Added package a==1.0 to workbook w")]


def test_add_of_a_listed_name_appends_a_second_entry_to_the_same_list(h, manager):
    listed = [entry("a")]
    manager.workbook_packages["w"] = listed
    drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "2"}))
    drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": "b", "version": "3"}))
    assert manager.workbook_packages["w"] is listed
    assert [(e["name"], e["version"]) for e in listed] == [("a", "1"), ("a", "2"), ("b", "3")]
    # an absent "extras" gives each entry a list of its own
    assert listed[1]["extras"] == [] and listed[1]["extras"] is not listed[2]["extras"]
    assert all(m["packages"] is listed for _, m in manager.sends())


@pytest.mark.malformed_input  # an int workbook id, number versions
def test_log_texts_use_the_str_form_of_values(h, manager, log):
    drive(h.handle_add_workbook_package("c", {"workbook_id": 7, "package_name": "a", "version": 2.5}))
    drive(h.handle_update_workbook_package("c", {"workbook_id": 7, "package_name": "a", "version": 3}))
    drive(h.handle_remove_workbook_package("c", {"workbook_id": 7, "package_name": "a"}))
    drive(h.handle_reorder_workbook_packages("c", {"workbook_id": 7, "package_names": ["a"]}))
    assert [text for _, text in log.records] == [
        "Added package a==2.5 to workbook 7",
        "Updated package a==3 in workbook 7",
        "Removed package a from workbook 7",
        "Reordered packages for workbook 7",
    ]


class Shown(str):
    def __format__(self, spec):
        return "<" + str(self) + ">"


@pytest.mark.parametrize("alphabet", ["abcdefghij", "àéîõü", "āčęğī", "😀😃😄😆😉"], ids=["ascii", "latin-1", "ucs2", "ucs4"])
def test_log_texts_join_pieces_of_every_length_and_width(h, manager, log, alphabet):
    expected = []
    for length in (0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40):
        name = "".join(alphabet[i % len(alphabet)] for i in range(length)) or "n"
        version = "v" * length
        workbook = Shown(name[::-1]) if length % 2 else "w" * length or "w"
        drive(h.handle_add_workbook_package("c", {"workbook_id": workbook, "package_name": name,
                                                  "version": version or "1"}))
        expected.append(f"Added package {name}=={version or '1'} to workbook {workbook}")
    assert [text for _, text in log.records] == expected


def test_add_uses_the_stored_list_s_own_append(h, manager):
    class Packages(list):
        def append(self, item):
            manager.calls.append(("append", item["name"]))
            super().append(item)

    manager.workbook_packages["w"] = Packages()
    drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "1"}))
    assert manager.calls[0] == ("append", "a")
    assert len(manager.workbook_packages["w"]) == 1


# ---- refusals

REFUSALS = [
    (ADD, "add_workbook_package", {"package_name": "a", "version": "1"}),
    (ADD, "add_workbook_package", {"workbook_id": "", "package_name": "a", "version": "1"}),
    (ADD, "add_workbook_package", {"workbook_id": "w", "package_name": None, "version": "1"}),
    (ADD, "add_workbook_package", {"workbook_id": "w", "package_name": "a"}),
    (ADD, "add_workbook_package", {"workbook_id": "w", "package_name": "a", "version": ""}),
    (ADD, "add_workbook_package", {"workbook_id": "w", "package_name": "a", "version": 0}),
    (REMOVE, "remove_workbook_package", {"package_name": "a"}),
    (REMOVE, "remove_workbook_package", {"workbook_id": 0, "package_name": "a"}),
    (REMOVE, "remove_workbook_package", {"workbook_id": "w", "package_name": ""}),
    (UPDATE, "update_workbook_package", {"workbook_id": "w", "version": "2"}),
    (UPDATE, "update_workbook_package", {"workbook_id": "w", "package_name": "a", "version": False}),
    (UPDATE, "update_workbook_package", {"workbook_id": [], "package_name": "a", "version": "2"}),
    (REORDER, "reorder_workbook_packages", {"workbook_id": "w"}),
    (REORDER, "reorder_workbook_packages", {"workbook_id": "w", "package_names": []}),
    (REORDER, "reorder_workbook_packages", {"workbook_id": "w", "package_names": None}),
    (REORDER, "reorder_workbook_packages", {"workbook_id": None, "package_names": ["a"]}),
]


@pytest.mark.parametrize("handler, request_name, message", REFUSALS)
def test_a_missing_field_only_warns_and_needs_no_manager(h, log, calls, handler, request_name, message):
    # unbound: the refusal must not touch _manager
    drive(getattr(h, handler)("c", message))
    assert log.records == [("warning", f"Received {request_name} without required parameters")]
    assert calls == [("log", "warning", log.records[0][1])]


@pytest.mark.parametrize("handler, fields, tested", [
    (ADD, [("workbook_id", True), ("package_name", False), ("version", True)], ["workbook_id", "package_name"]),
    (ADD, [("workbook_id", False), ("package_name", True), ("version", True)], ["workbook_id"]),
    (UPDATE, [("workbook_id", True), ("package_name", True), ("version", False)],
     ["workbook_id", "package_name", "version"]),
    (REMOVE, [("workbook_id", True), ("package_name", False)], ["workbook_id", "package_name"]),
    (REORDER, [("workbook_id", True), ("package_names", False)], ["workbook_id", "package_names"]),
])
def test_truth_tests_stop_at_the_first_falsy_field(h, log, calls, handler, fields, tested):
    message = {key: Truth(key, value, calls) for key, value in fields}
    drive(getattr(h, handler)("c", message))
    assert [c[1] for c in calls if c[0] == "bool"] == tested
    assert len(log.records) == 1 and log.records[0][0] == "warning"


@pytest.mark.parametrize("handler, message", [
    (REMOVE, {"workbook_id": "w", "package_name": "a"}),
    (UPDATE, {"workbook_id": "w", "package_name": "a", "version": "2"}),
    (REORDER, {"workbook_id": "w", "package_names": ["a"]}),
])
def test_workbook_without_a_list_is_left_alone_silently(h, manager, log, handler, message):
    manager.workbook_packages["other"] = [entry("a")]
    drive(getattr(h, handler)("c", message))
    assert manager.sends() == [] and log.records == []
    assert list(manager.workbook_packages) == ["other"]


@pytest.mark.parametrize("handler, message, reads", [
    (ADD, {"workbook_id": "new", "package_name": "a", "version": "1"},
     ["workbook_packages", "workbook_packages", "workbook_packages", "send_to_ide", "workbook_packages"]),
    (ADD, {"workbook_id": "w", "package_name": "a", "version": "1"},
     ["workbook_packages", "workbook_packages", "send_to_ide", "workbook_packages"]),
    (REMOVE, {"workbook_id": "w", "package_name": "a"},
     ["workbook_packages", "workbook_packages", "workbook_packages", "send_to_ide", "workbook_packages"]),
    (UPDATE, {"workbook_id": "w", "package_name": "a", "version": "2"},
     ["workbook_packages", "workbook_packages", "send_to_ide", "workbook_packages"]),
    (REORDER, {"workbook_id": "w", "package_names": ["a"]},
     ["workbook_packages", "workbook_packages", "workbook_packages", "send_to_ide", "workbook_packages"]),
])
def test_the_manager_is_read_afresh_at_each_use(h, manager, calls, handler, message, reads):
    manager.workbook_packages["w"] = [entry("a")]
    h.init_handlers(ReadsRecorded(manager, calls), None, None)
    drive(getattr(h, handler)("c", message))
    # the send is fetched before the message is built, which reads the list once more
    assert [c[1] for c in calls if c[0] == "read"] == reads
    assert calls[-1][0] == "send_to_ide"


# ---- remove

def test_remove_drops_every_entry_of_the_name_into_a_new_list(h, manager, log, run):
    a1, b, a2, c = entry("a"), entry("b"), entry("a", version="2"), entry("c")
    old = [a1, b, a2, c]
    manager.workbook_packages["w"] = old

    async def main():
        await h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": "a"})
    run(main)
    new = manager.workbook_packages["w"]
    assert new is not old and old == [a1, b, a2, c]
    assert len(new) == 2 and new[0] is b and new[1] is c
    [(_, sent)] = manager.sends()
    assert list(sent) == ["type", "workbook_id", "packages"] and sent["packages"] is new
    assert log.records == [("info", "Removed package a from workbook w")]


def test_remove_of_an_unlisted_name_still_replaces_sends_and_logs(h, manager, log):
    old = [entry("a")]
    manager.workbook_packages["w"] = old
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": "A"}))
    new = manager.workbook_packages["w"]
    assert new == old and new is not old and new[0] is old[0]
    assert manager.sends()[0][1]["packages"] is new
    assert log.records == [("info", "Removed package A from workbook w")]


def test_remove_of_the_last_entry_leaves_an_empty_list(h, manager):
    manager.workbook_packages["w"] = [entry("a")]
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": "a"}))
    assert manager.workbook_packages == {"w": []}


def test_a_comparison_that_empties_the_list_ends_the_walk_safely(h, manager):
    stored = []

    class Clearing(str):
        def __ne__(self, other):
            stored.clear()  # drops the list's references while its entry is being compared
            return True

        __hash__ = str.__hash__

    first = entry(Clearing("x"))
    stored.extend([first, entry("a"), entry("b")])
    manager.workbook_packages["w"] = stored
    del first
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": "a"}))
    [kept] = manager.workbook_packages["w"]
    assert type(kept["name"]) is Clearing and kept["status"] == "pending"


class Unequal:
    """A name whose != is not its == negated: `__eq__` and `__ne__` give the same answer."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer

    def __ne__(self, other):
        return self.answer

    __hash__ = object.__hash__


@pytest.mark.parametrize("answer, kept", [(True, ["a", "b"]), (False, [])])
def test_remove_keeps_the_entries_whose_name_is_not_equal_by_their_own_not_equal(h, manager, answer, kept):
    manager.workbook_packages["w"] = [entry("a"), entry("b")]
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": Unequal(answer)}))
    assert [e["name"] for e in manager.workbook_packages["w"]] == kept


# ---- update

def test_update_changes_only_the_first_entry_of_the_name_in_place(h, manager, log, run):
    a1, a2 = entry("a", status="installed", extras=["x"]), entry("a", status="installed")
    listed = [entry("A"), a1, a2]
    manager.workbook_packages["w"] = listed
    extras = ["security"]

    async def main():
        await h.handle_update_workbook_package(
            "c", {"workbook_id": "w", "package_name": "a", "version": "2", "extras": extras})
    run(main)
    assert manager.workbook_packages["w"] is listed and listed[1] is a1
    assert a1 == {"name": "a", "version": "2", "extras": extras, "status": "pending_update"}
    assert a1["extras"] is extras
    assert a2 == entry("a", status="installed") and listed[0] == entry("A")
    [(_, sent)] = manager.sends()
    assert list(sent) == ["type", "workbook_id", "packages"] and sent["packages"] is listed
    assert log.records == [("info", "Updated package a==2 in workbook w")]


def test_update_writes_version_extras_status_in_order_and_defaults_extras(h, manager, calls):
    class Entry(dict):
        def __setitem__(self, key, value):
            calls.append(("set", key, value))
            super().__setitem__(key, value)

    target = Entry(name="a", version="1", extras=["x"], status="pending")
    manager.workbook_packages["w"] = [target]
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "2"}))
    assert [c for c in calls if c[0] == "set"] == [("set", "version", "2"), ("set", "extras", []),
                                                   ("set", "status", "pending_update")]
    assert calls.index(("set", "status", "pending_update")) < calls.index(("send_to_ide", manager.sends()[0][1]))


def test_update_without_a_match_changes_nothing_but_sends_and_logs(h, manager, log):
    listed = [entry("a")]
    manager.workbook_packages["w"] = listed
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": "b", "version": "2"}))
    assert listed == [entry("a")]
    assert manager.sends()[0][1]["packages"] is listed
    assert log.records == [("info", "Updated package b==2 in workbook w")]


@pytest.mark.malformed_input  # number names
def test_names_match_by_equality(h, manager):
    listed = [entry(1), entry(1.0)]
    manager.workbook_packages["w"] = listed
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": True, "version": "2"}))
    assert [e["version"] for e in listed] == ["2", "1"]


@pytest.mark.parametrize("length", [1, 3, 4, 5, 7, 8, 9, 12, 16, 17, 33])
@pytest.mark.parametrize("alphabet", ["abcdefghij", "àéîõü", "āčęğī", "😀😃😄😆😉"], ids=["ascii", "latin-1", "ucs2", "ucs4"])
def test_names_that_differ_in_one_character_do_not_match(h, manager, length, alphabet):
    name = "".join(alphabet[i % len(alphabet)] for i in range(length))
    for at in sorted({0, length // 2, length - 1}):
        differing = name[:at] + chr(ord(name[at]) + 1) + name[at + 1:]
        listed = [entry(name)]
        manager.workbook_packages["w"] = listed
        drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": differing, "version": "2"}))
        drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": differing}))
        assert manager.workbook_packages["w"] == [entry(name)]
    same = "".join(list(name))  # equal, not the same object
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": same, "version": "2"}))
    assert manager.workbook_packages["w"][0]["version"] == "2"
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": same}))
    assert manager.workbook_packages["w"] == []


def _name_set_again():
    e = entry("x")
    del e["name"]  # its first entry is a deleted one now, and "name" the last key
    e["name"] = "b"
    return e


def _instance_dict():
    class Values:  # an instance's dict keeps its values apart from its keys
        pass
    v = Values()
    v.name, v.version, v.extras, v.status = "b", "1", [], "pending"
    return vars(v)


class OwnDict(dict):
    pass


@pytest.mark.parametrize("make", [
    lambda: entry("b"),
    lambda: {"version": "1", "name": "b", "extras": [], "status": "pending"},
    _name_set_again,
    _instance_dict,
    lambda: json.loads(json.dumps(entry("b"))),
    lambda: {"".join(["na", "me"]): "b", "version": "1", "extras": [], "status": "s"},  # not the interned key
    lambda: OwnDict(entry("b")),
], ids=["literal", "name not first", "name deleted and set again", "instance dict", "decoded", "built key",
        "dict subclass"])
def test_the_name_search_finds_an_entry_whatever_its_dict_layout(h, manager, make):
    manager.workbook_packages["w"] = stored = [entry("a"), make(), entry("b", version="9"), entry("c")]
    drive(h.handle_update_package_status("c", {"workbook_id": "w", "package_name": "b", "status": "done"}))
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": "b", "version": "2"}))
    assert [(e["status"], e["version"]) for e in stored] == [("pending", "1"), ("pending_update", "2"),
                                                              ("pending", "9"), ("pending", "1")]
    drive(h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": ["c", "b"]}))
    assert [id(e) for e in manager.workbook_packages["w"]] == [id(stored[i]) for i in (3, 1, 2, 0)]
    drive(h.handle_remove_workbook_package("c", {"workbook_id": "w", "package_name": "b"}))
    assert [id(e) for e in manager.workbook_packages["w"]] == [id(stored[i]) for i in (3, 0)]


# ---- failures

@pytest.mark.parametrize("handler, message, listed, error", [
    (REMOVE, {"workbook_id": "w", "package_name": "a"}, [{"name": "a"}, {"version": "1"}], KeyError),
    (UPDATE, {"workbook_id": "w", "package_name": "b", "version": "2"}, [{"name": "a"}, {"version": "1"}], KeyError),
    (REORDER, {"workbook_id": "w", "package_names": ["a"]}, [{"name": "a"}, {"version": "1"}], KeyError),
    (REORDER, {"workbook_id": "w", "package_names": ["a"]}, [{"name": "a"}, {"name": ["b"]}], TypeError),
    (REORDER, {"workbook_id": "w", "package_names": ["a", ["b"]]}, [{"name": "a"}], TypeError),
])
def test_a_bad_entry_or_name_raises_before_anything_changes(h, manager, log, handler, message, listed, error):
    snapshot = [dict(e) for e in listed]
    manager.workbook_packages["w"] = listed
    with pytest.raises(error) as info:
        drive(getattr(h, handler)("c", message))
    if error is KeyError:
        assert info.value.args == ("name",)
    assert manager.workbook_packages["w"] is listed and listed == snapshot
    assert manager.sends() == [] and log.records == []


@pytest.mark.malformed_input  # an entry without a name
def test_update_stops_at_the_match_before_an_entry_without_a_name(h, manager):
    listed = [{"name": "a", "version": "1"}, {"version": "1"}]
    manager.workbook_packages["w"] = listed
    drive(h.handle_update_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "2"}))
    assert listed[0]["status"] == "pending_update"


@pytest.mark.parametrize("handler, message, check", [
    (ADD, {"workbook_id": "new", "package_name": "a", "version": "1"},
     lambda stored, old: [e["name"] for e in stored] == ["a"]),
    (REMOVE, {"workbook_id": "w", "package_name": "b"},
     lambda stored, old: stored is not old and [e["name"] for e in stored] == ["a"]),
    (UPDATE, {"workbook_id": "w", "package_name": "a", "version": "9"},
     lambda stored, old: stored is old and old[0]["version"] == "9"),
    (REORDER, {"workbook_id": "w", "package_names": ["b"]},
     lambda stored, old: stored is not old and [e["name"] for e in stored] == ["b", "a"]),
])
def test_a_failed_send_keeps_the_change_and_logs_nothing(h, manager, log, handler, message, check):
    old = [entry("a"), entry("b")]
    manager.workbook_packages["w"] = old
    manager.fail_send = ConnectionError("gone")
    with pytest.raises(ConnectionError):
        drive(getattr(h, handler)("c", message))
    assert check(manager.workbook_packages[message["workbook_id"]], old)
    assert log.records == []


@pytest.mark.parametrize("handler, message", [
    (ADD, {"workbook_id": ["w"], "package_name": "a", "version": "1"}),
    (REMOVE, {"workbook_id": {"w": 1}, "package_name": "a"}),
    (REORDER, {"workbook_id": ["w"], "package_names": ["a"]}),
])
def test_an_unhashable_workbook_id_raises_type_error(h, manager, handler, message):
    with pytest.raises(TypeError):
        drive(getattr(h, handler)("c", message))
    assert manager.workbook_packages == {} and manager.sends() == []


def test_unbound_manager_raises_attribute_error(h, log):
    with pytest.raises(AttributeError):
        drive(h.handle_add_workbook_package("c", {"workbook_id": "w", "package_name": "a", "version": "1"}))
    assert log.records == []


# ---- reorder: a permutation of the stored entries

@pytest.mark.parametrize("stored, requested, expected", [
    # every name, in a new order
    ("a b c", ["c", "a", "b"], "c a b"),
    # names left out follow, in stored order
    ("a b c d", ["c"], "c a b d"),
    ("a c1 b c2 d", ["b"], "b a c1 c2 d"),
    # names no entry has are skipped; only such names keep the stored order
    ("a b", ["x", "b", "y"], "b a"),
    ("a b", ["x"], "a b"),
    # a name given twice counts once
    ("a b", ["b", "a", "b"], "b a"),
    # entries sharing a name stay together, in stored order, where the name is first given
    ("a1 b a2", ["b", "a"], "b a1 a2"),
    ("a1 b a2", ["a"], "a1 a2 b"),
    # exact names only
    ("a B", ["b", "A", "B"], "B a"),
])
def test_reorder_permutes_without_losing_or_repeating_entries(h, manager, log, stored, requested, expected):
    def name_of(label):
        return label.rstrip("0123456789")

    entries = {label: entry(name_of(label)) for label in stored.split()}
    old = list(entries.values())
    manager.workbook_packages["w"] = old
    drive(h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": requested}))
    new = manager.workbook_packages["w"]
    assert new is not old and old == list(entries.values())
    assert [id(e) for e in new] == [id(entries[label]) for label in expected.split()]
    [(_, sent)] = manager.sends()
    assert list(sent) == ["type", "workbook_id", "packages"] and sent["packages"] is new
    assert log.records == [("info", "Reordered packages for workbook w")]


def test_reorder_main_path_under_every_driver(h, manager, run):
    a, b = entry("a"), entry("b")
    manager.workbook_packages["w"] = [a, b]

    async def main():
        assert await h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": ["b"]}) is None
    run(main)
    assert manager.workbook_packages["w"] == [b, a] and manager.workbook_packages["w"][0] is b


def test_reorder_walks_a_str_of_names_by_character(h, manager):
    a, b = entry("a"), entry("b")
    manager.workbook_packages["w"] = [a, b]
    drive(h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": "ba"}))
    assert manager.workbook_packages["w"][0] is b and manager.workbook_packages["w"][1] is a


def test_reorder_of_a_large_list(h, manager):
    # beyond any inline capacity, and indices beyond the small-int cache
    old = [entry(f"p{i}") for i in range(600)]
    manager.workbook_packages["w"] = old
    requested = [f"p{i}" for i in range(599, -1, -2)]
    drive(h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": requested}))
    new = manager.workbook_packages["w"]
    assert [e["name"] for e in new] == requested + [f"p{i}" for i in range(0, 600, 2)]
    assert sorted(map(id, new)) == sorted(map(id, old))


class TamperingName(str):
    """A name whose comparison finds the reorder's name map and writes `value` into it."""

    def __init__(self, text):
        self.value = None

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        import gc
        for holder in gc.get_referrers(self):
            if type(holder) is dict and holder and all(type(v) is int for v in holder.values()):
                for key in holder:
                    holder[key] = self.value
        return str.__eq__(self, other)


@pytest.mark.parametrize("value", [1_000_000, -1, "x", 2**70, None])
def test_reorder_checks_what_python_code_wrote_into_its_name_map(h, manager, log, value):
    # Two entries of one name make the map compare names; the request's names compare again.
    first, second = TamperingName("a"), TamperingName("a")
    first.value = second.value = value
    stored = [{"name": first}, {"name": second}, {"name": "b"}]
    manager.workbook_packages["w"] = stored
    requested = [TamperingName("b"), TamperingName("a")]
    for name in requested:
        name.value = value
    with pytest.raises(RuntimeError, match="^the name index of a reorder was changed while it ran$"):
        drive(h.handle_reorder_workbook_packages("c", {"workbook_id": "w", "package_names": requested}))
    assert manager.workbook_packages["w"] is stored and manager.sends() == []
