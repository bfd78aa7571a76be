"""The scripted session (./run demo), played once: what the IDE received, what the peers answered."""

import asyncio
import json
import re
from types import SimpleNamespace

import pytest

import protocol_schema
from demo_support import WB, connections, handlers, harness, master, of_type


SENT = []  # every message of the protocol's sent types that went out over the session's sockets


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    saved = dict(vars(handlers))
    lines = []
    workdir = tmp_path_factory.mktemp("demo")
    send_json = connections.Peer.send_json

    async def recording(peer, message):
        if message.get("type") in protocol_schema.SENT_TYPES:
            SENT.append((peer.label, json.loads(json.dumps(message))))  # as it went over the wire
        return await send_json(peer, message)

    connections.Peer.send_json = recording
    try:
        m, received = asyncio.run(harness.run(master.parse_args(["--workdir", str(workdir)]), write=lines.append))
    finally:
        connections.Peer.send_json = send_json
    yield SimpleNamespace(master=m, received=received, lines=lines, workdir=workdir)
    vars(handlers).update(saved)


def test_scripted_session_sends_only_what_the_protocol_s_schema_describes(session):
    assert len(SENT) > 30 and {label.split()[0] for label, _ in SENT} >= {"IDE", "kernel", "add-in"}
    for label, message in SENT:
        protocol_schema.check_sent(message)


def answers(received, kind):
    return {a["request_id"]: a for a in of_type(received, kind)}


def test_scripted_session_answers_queries_from_the_wheels(session):
    versions = answers(session.received, "get_package_versions_response")
    assert versions["q1"] == {"type": "get_package_versions_response", "package_name": "demo-greeter",
                              "versions": ["1.1.0", "1.0.0"], "request_id": "q1"}
    assert versions["q6"]["versions"] == [] and "no-such-package" in versions["q6"]["error"]
    extras = answers(session.received, "get_package_extras_response")
    assert [(extras[q]["version"], extras[q]["extras"]) for q in ("q2", "q3")] == [("1.1.0", ["color"]),
                                                                                     ("1.0.0", [])]
    info = answers(session.received, "get_package_info_response")
    assert info["q4"]["latest_version"] == "0.2.0" and "error" in info["q5"]


def test_scripted_session_installs_for_real_and_keeps_untrusted_input_inert(session):
    m, lines = session.master, session.lines
    pip_out = of_type(session.received, "pip_output")
    assert {a["workbook_id"] for a in pip_out} == {WB}
    refused = [a["content"] for a in pip_out if a["output_type"] == "error"]
    assert [r.rsplit(": ", 1)[-1] for r in refused] == [
        "pip options are not accepted", "direct references are not accepted", "it names a file, not a project"]
    # one single install and one pip run per entry of the workbook install; none for the refused ones
    assert m.package_manager.pip_runs == 3
    [failed] = of_type(session.received, "request_failed")
    assert failed == {"type": "request_failed", "request": "update_python_paths", "workbook_id": WB,
                      "error": "TypeError: python_paths must be a list of paths, not str"}
    target = str(m.package_manager.target_dir(WB))
    assert [line.split()[-1] for line in lines if re.match(rf"  master -> kernel {WB} +add_path ", line)] == [
        f"path={json.dumps(target)}"] * 2
    # the kernel process applied the paths to its own sys.path, and imports the package from there
    reports = [line for line in lines if re.match(rf"  kernel {WB} -> master +sys_path ", line)]
    assert reports[-1].endswith(f"extras={json.dumps([target, 'lib', 'scripts'])}"), reports
    assert any(re.search(r"execute_result: .*Hello, workbook!.*\(demo-greeter 1\.1\.0\)", line) for line in lines)


def test_scripted_session_reports_the_workbook_install_and_restores_what_it_installed(session):
    m, received = session.master, session.received
    installs = of_type(received, "workbook_install")
    assert [(i["state"], i.get("index"), i.get("name")) for i in installs] == [
        ("started", None, None), ("installing", 0, "demo-palette"), ("installing", 1, "demo-greeter"),
        ("ended", None, None)]
    assert installs[0]["packages"] == 2
    assert installs[-1] == {"type": "workbook_install", "workbook_id": WB, "state": "ended",
                            "outcome": "installed", "installed": 2, "errors": {}}
    # the whole list reached the IDE before the end of the install did
    ended = received.index(installs[-1])
    assert of_type(received[:ended], "workbook_packages_update")[-1]["package_errors"] == {}
    state = m.manager
    installed = state.workbook_installed_packages[WB]
    assert [(e["name"], e["version"], e["status"]) for e in installed] == [
        ("demo-palette", "0.2.0", "installed"), ("demo-greeter", "1.1.0", "installed")]
    assert state.workbook_packages[WB] == installed and state.workbook_packages[WB] is not installed
    assert state.workbook_resolved_deps[WB] == ["demo-greeter==1.1.0", "demo-palette==0.2.0"]
    [stored] = (session.workdir / "workbooks").glob("*.json")
    assert json.loads(stored.read_text()) == {"workbook_id": WB, "packages": installed,
                                              "python_paths": ["lib", "scripts"], "installed_packages": installed,
                                              "resolved_deps": ["demo-greeter==1.1.0", "demo-palette==0.2.0"]}


def test_scripted_session_leaves_no_peer_behind(session):
    m = session.master
    assert not (m.manager.ides or m.manager.kernels or m.manager.addins or m.kernels.processes)
    assert f"master: the kernel of {WB} has ended" in [line.strip() for line in session.lines]
