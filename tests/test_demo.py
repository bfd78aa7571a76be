"""The example master: its PackageManager's guards and installs, the session it plays over websockets,
whom it admits, its transcript, its workbook install, what it keeps across a restart, and how it stops."""

import asyncio
import contextlib
import csv
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import addin  # noqa: E402
import broker  # noqa: E402
import connections  # noqa: E402
import harness  # noqa: E402
import master  # noqa: E402
import pip_manager  # noqa: E402
import protocol_schema  # noqa: E402
import transcript  # noqa: E402
import wheelhouse  # noqa: E402
from morvane_master.business_layer.packages import handlers  # noqa: E402

WB = "budget-2027"


@pytest.fixture(autouse=True)
def bindings():
    """A master binds the module to its collaborators; put the test run's bindings back after."""
    saved = dict(vars(handlers))
    yield
    vars(handlers).update(saved)


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheelhouse")
    wheelhouse.build(folder)
    return folder


@pytest.fixture
def pm(wheels, tmp_path):
    return pip_manager.PackageManager(wheels, tmp_path / "site")


async def collect(stream):
    return [item async for item in stream]


# ---- what may reach pip

@pytest.mark.parametrize("package_spec", ["demo-greeter", "demo-greeter[color]==1.1.0", "demo-palette>=0.1,<1",
                                          'demo-palette; python_version >= "3"', "zope.interface==7.0"])
def test_plain_requirements_are_accepted(package_spec):
    assert pip_manager.refusal(package_spec) is None


@pytest.mark.parametrize("package_spec, reason", [
    ("-r requirements.txt", "pip options are not accepted"),
    ("--index-url=elsewhere", "pip options are not accepted"),
    ("--find-links=here demo-greeter", "pip options are not accepted"),
    (" -e .", "Expected package name"),
    ("demo-greeter @ file:elsewhere", "direct references are not accepted"),
    ("demo-greeter --pre", "Expected"),
    ("demo-greeter==1.0\n--pre", "Expected"),
    ("demo greeter", "Expected"),
    # pip opens these as files (a wheel outside the wheelhouse installs, an sdist's build backend runs)
    ("x-1.0-py3-none-any.whl", "it names a file, not a project"),
    ("x.zip", "it names a file, not a project"),
    ("x.tar.gz", "it names a file, not a project"),
    ("X.TGZ", "it names a file, not a project"),
    ("x.whl[extra]", "it names a file, not a project"),
    ("x===1.0.zip", "it names a file, not a project"),
    ("x[a]===1.whl ; python_version > '3'", "it names a file, not a project"),
    ("x===/../../tmp/project", "it names a path, not a project"),
    ("x===..\\project", "it names a path, not a project"),
    ("", "Expected package name"),
    (None, "not a text"),
])
def test_anything_else_is_refused_before_pip_runs(pm, package_spec, reason):
    assert reason in pip_manager.refusal(package_spec)
    [(kind, text)] = asyncio.run(collect(pm.install_into(package_spec, pm.target_dir(WB))))
    assert kind == "error" and text.startswith("refused package specification") and reason in text
    assert pm.pip_runs == 0 and not pm.site_root.exists()


def test_pip_runs_in_an_empty_working_directory_of_its_own(pm, wheels, tmp_path, monkeypatch):
    """A name cannot meet a file of the master's working directory: pip does not start there."""
    shutil.copy(next(wheels.glob("demo_palette-0.1.0-*.whl")), tmp_path)
    monkeypatch.chdir(tmp_path)
    seen = []
    spawn = asyncio.create_subprocess_exec

    async def spy(*args, cwd=None, **kwargs):
        seen.append((Path(cwd), sorted(os.listdir(cwd)), args[-2:]))
        return await spawn(*args, cwd=cwd, **kwargs)

    monkeypatch.setattr(asyncio, "create_subprocess_exec", spy)
    items = asyncio.run(collect(pm.install_into("demo-palette==0.2.0", tmp_path / "folder")))
    assert items[-1] == ("success", "Successfully installed demo-palette==0.2.0")
    [(cwd, listing, last)] = seen
    assert listing == [] and cwd != tmp_path and not cwd.exists()  # and gone once pip ended
    assert last == ("--", "demo-palette==0.2.0")  # after "--": a requirement, whatever it looks like


@pytest.mark.parametrize("workbook_id", ["../../etc", "/abs/olute", "a/b", ".", "..", "", "~", 7, None,
                                         "x" * 300, "Grüße.book", "a\x00b", ["a", "list"]])
def test_a_workbook_id_becomes_one_safe_folder_name(pm, workbook_id):
    name = pip_manager.workbook_dir_name(workbook_id)
    assert re.fullmatch(r"[A-Za-z0-9_-]{1,32}-[0-9a-f]{12}", name), name
    assert pm.target_dir(workbook_id).parent == pm.site_root


def test_ids_that_sanitise_alike_get_different_folders():
    ids = ["a/b", "a_b", "a.b", "a b", 7, "7"]
    assert len({pip_manager.workbook_dir_name(i) for i in ids}) == len(ids)


# ---- the PackageManager on real wheels

def test_queries_read_the_wheels_metadata(pm):
    async def main():
        return (await pm.get_available_versions("Demo_Greeter"),
                await pm.get_package_extras("demo-greeter", None),
                await pm.get_package_extras("demo-greeter", "1.0.0"),
                await pm.get_package_info("demo-palette"),
                await pm.get_package_info("no-such-package"),
                [await pm.find_names(query) for query in ("PAL", "demo", "", "zzz")])

    versions, latest_extras, old_extras, info, missing, names = asyncio.run(main())
    assert versions == ["1.1.0", "1.0.0"]
    assert (latest_extras, old_extras) == (["color"], [])
    assert info == {"name": "demo-palette", "latest_version": "0.2.0", "summary": "A few named terminal colours."}
    assert "no-such-package" in missing["error"]
    assert names == [["demo-palette"], ["demo-greeter", "demo-palette"], ["demo-greeter", "demo-palette"], []]
    with pytest.raises(LookupError):
        asyncio.run(pm.get_package_extras("demo-greeter", "9.9"))


def test_install_streams_pip_output_into_the_workbook_folder(pm):
    async def main():
        pip_manager.current_workbook.set(WB)
        return await collect(pm.install_package("demo-greeter[color]==1.1.0"))

    items = asyncio.run(main())
    kinds = [kind for kind, _ in items]
    assert set(kinds[:-2]) <= {"stdout", "stderr"} and kinds[-2:] == ["path", "success"]
    assert ("stdout", "Successfully installed demo-greeter-1.1.0 demo-palette-0.2.0") in items
    target = pm.target_dir(WB)
    assert items[-2] == ("path", str(target))
    assert {p.name for p in target.iterdir()} >= {"demo_greeter", "demo_palette"}


def test_failing_pip_ends_with_an_error_item_that_says_why(pm):
    items = asyncio.run(collect(pm.install_into("demo-greeter==7.0", pm.target_dir(WB))))
    assert items[-1] == ("error", "pip exited with status 1 installing demo-greeter==7.0: "
                                  "No matching distribution found for demo-greeter==7.0")


def test_an_upgrade_leaves_one_version_of_the_project_in_the_folder(pm):
    async def main():
        pip_manager.current_workbook.set(WB)
        for version in ("1.0.0", "1.1.0", "1.0.0"):
            await collect(pm.install_package(f"demo-greeter=={version}"))

    asyncio.run(main())
    folder = pm.target_dir(WB)
    assert pip_manager.resolved(folder) == ["demo-greeter==1.0.0"]
    assert [p.name for p in folder.glob("*.dist-info")] == ["demo_greeter-1.0.0.dist-info"]


def write_dist(folder, dist_info, files):
    (folder / dist_info).mkdir(parents=True)
    for name in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(name)
    with open(folder / dist_info / "RECORD", "w", newline="") as f:
        csv.writer(f).writerows([name, "", ""] for name in [*files, f"{dist_info}/RECORD", "../../outside.txt"])


def test_pruning_removes_the_replaced_version_and_the_files_only_it_had(tmp_path):
    folder = tmp_path / "site"
    write_dist(folder, "p-1.0.dist-info", ["p/__init__.py", "p/old/gone.py", "p_old.py"])
    write_dist(folder, "q-1.0.dist-info", ["q.py"])
    (tmp_path / "outside.txt").write_text("not the folder's")
    before = {"p-1.0.dist-info", "q-1.0.dist-info"}
    write_dist(folder, "p-2.0.dist-info", ["p/__init__.py", "p/new.py"])  # what the pip run installed
    pip_manager.prune_superseded(folder, before)
    left = sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())
    assert left == ["p-2.0.dist-info/RECORD", "p/__init__.py", "p/new.py", "q-1.0.dist-info/RECORD", "q.py"]
    assert (tmp_path / "outside.txt").exists()


# ---- a master in this process, and an IDE client on its socket

@contextlib.asynccontextmanager
async def running(wheels, workdir, fresh=True, port=0):
    """A master as ./run demo makes it, with the demo's host and sync; .lines is its transcript."""
    lines = []
    site = master.demo_folder(workdir / "site", empty=fresh)
    store = master.demo_folder(workdir / "workbooks", empty=fresh)
    m = broker.Master(wheels, site, lines.append, port=port)
    await m.start()
    sync = harness.Sync(m)
    host = harness.Host(m, store, sync)
    try:
        yield SimpleNamespace(master=m, host=host, sync=sync, lines=lines, store=store)
    finally:
        await m.stop()
        await host.close()


@contextlib.asynccontextmanager
async def ide_of(m, **params):
    async with connect(m.listener.url("/ide", **params), max_size=None) as ide:
        await harness.exchange(ide)  # the greeting
        yield lambda message: harness.exchange(ide, json.dumps(message))


def add(name, version, **fields):
    return {"type": "add_workbook_package", "workbook_id": WB, "package_name": name, "version": version, **fields}


def of_type(received, kind):
    return [m for m in received if m["type"] == kind]


async def status_of(url, origin=None, headers=None):
    """101 when the websocket opens, else the HTTP status of the refusal."""
    try:
        async with connect(url, origin=origin, additional_headers=headers):
            return 101
    except InvalidStatus as e:
        return e.response.status_code


# ---- the scripted session, played once: what the IDE received, what the peers answered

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
        m, received = asyncio.run(master.run(master.parse_args(["--workdir", str(workdir)]), write=lines.append))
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


# ---- who may connect

def page_status(port, path, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


# (endpoint, query besides the token, token?, Origin: None, "own", "own, own" or a text, expected status)
ORIGINS = [
    ("/ide", {}, False, None, 401),
    ("/ide", {}, "wrong", None, 401),
    ("/ide", {}, "ünïcode", None, 401),
    ("/ide", {}, True, "http://elsewhere.example", 403),
    ("/ide", {}, True, "null", 403),
    ("/ide", {}, True, "http://127.0.0.1:1", 403),
    ("/ide", {}, True, "http://localhost.:{port}", 403),
    ("/ide", {}, True, "https://localhost:{port}", 403),
    ("/ide", {}, True, "own, own", 403),
    ("/ide", {}, True, "own", 101),
    ("/ide", {}, True, "http://localhost:{port}", 101),  # the page under the other loopback name
    ("/ide", {}, True, None, 101),
    ("/kernel", {"workbook_id": "wb"}, False, None, 401),
    ("/kernel", {}, True, None, 400),
    ("/addin", {"workbook_id": "wb"}, True, "http://elsewhere.example", 403),
    ("/addin", {"workbook_id": "wb"}, False, "own", 401),
    ("/elsewhere", {}, True, None, 404),
]


@pytest.mark.parametrize("path, query, token, origin, expected", ORIGINS)
def test_websockets_need_the_token_and_the_pages_own_origin(wheels, tmp_path, path, query, token, origin, expected):
    async def main():
        async with running(wheels, tmp_path) as r:
            listener = r.master.listener
            url = listener.url(path, **query)
            if token is not True:
                url = url.replace(f"token={listener.token}", "" if token is False else f"token={token}")
            own = listener.origins[0]
            if origin == "own, own":
                status = await status_of(url, headers=[("Origin", own), ("Origin", own)])
            else:
                status = await status_of(url, own if origin == "own" else origin and origin.format(port=listener.port))
            m = r.master
            return status, (m.manager.ides, m.manager.kernels, m.manager.addins, m.kernels.processes), r.lines

    status, registered, lines = asyncio.run(main())
    assert status == expected
    if expected != 101:
        assert registered == ({}, {}, {}, {})  # refused before anything was registered or started
        if expected != 404:
            assert any(f"master: refused {path}: {expected} " in line for line in lines)


def test_the_page_needs_the_token_its_script_and_style_do_not(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            port, token = r.master.listener.port, r.master.listener.token
            return await asyncio.to_thread(lambda: [page_status(port, p) for p in (
                "/", "/?token=nope", f"/?token={token}", "/panel.js", "/panel.css", "/index.html")]
                + [page_status(port, f"/?token={token}", host="localhost")])

    results = asyncio.run(main())
    assert [status for status, _, _ in results] == [401, 401, 200, 200, 200, 404, 200]
    _, headers, body = results[2]
    assert headers["Content-Type"] == "text/html; charset=utf-8" and b"panel.js" in body
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert headers["Referrer-Policy"] == "no-referrer"


def test_kernels_start_only_for_workbooks_the_host_opened_and_end_with_their_addin(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            refused = [await status_of(m.listener.url("/addin", workbook_id="NEW")),
                       await status_of(m.listener.url("/kernel", workbook_id=WB))]
            nothing_started = dict(m.kernels.processes)
            assert await r.host.open(WB)
            process = m.kernels.processes[WB]
            doubled = [await status_of(m.listener.url("/addin", workbook_id=WB)),
                       await status_of(m.listener.url("/kernel", workbook_id=WB))]
            await m.manager.addins[WB].websocket.close()  # the workbook's add-in is gone
            await asyncio.wait_for(process.wait(), 30)
            while m.kernels.processes or WB in m.manager.addins:
                await asyncio.sleep(0.05)
            after = await status_of(m.listener.url("/addin", workbook_id=WB))
            return refused, nothing_started, doubled, process.returncode, after, r.lines

    refused, nothing_started, doubled, status, after, lines = asyncio.run(main())
    assert refused == [403, 403] and nothing_started == {}
    assert doubled == [409, 409]
    assert status == 0 and after == 403
    notes = [line.strip() for line in lines if line.strip().startswith("master: refused")]
    assert notes == ["master: refused /addin: 403 Forbidden, the host has not opened workbook NEW",
                     f"master: refused /kernel: 403 Forbidden, the master started no kernel for {WB}",
                     f"master: refused /addin: 409 Conflict, the add-in of {WB} is already connected",
                     f"master: refused /kernel: 409 Conflict, the kernel of {WB} is already connected",
                     f"master: refused /addin: 403 Forbidden, the host has not opened workbook {WB}"]
    assert f"master: the add-in of {WB} left; the workbook is closed" in [line.strip() for line in lines]


# ---- the transcript, and entries it cannot render

def test_the_transcript_escapes_control_characters_and_cuts_long_values(wheels, tmp_path):
    forged = "demo\n  IDE ide-1 -> master                remove_workbook_package\x1b[2J\u202e\x85"
    long = "x" * 200_000

    async def main():
        async with running(wheels, tmp_path) as r:
            async with ide_of(r.master) as send:
                got = await send(add(forged, "1.0")) + await send(add(long, "1.0"))
                got += await send({"type": "package_install_request", "workbook_id": WB, "package": forged})
            return got, r.lines

    got, lines = asyncio.run(main())
    # what is sent is never cut nor escaped
    assert [e["name"] for e in of_type(got, "workbook_packages_update")[-1]["packages"]] == [forged, long]
    assert of_type(got, "pip_output")[0]["content"].startswith(f"refused package specification {forged!r:.50}")
    assert all(line.isprintable() for line in lines), [line for line in lines if not line.isprintable()]
    assert any("demo\\n  IDE ide-1 -> master" in line and "\\x1b[2J\\u202e\\x85" in line for line in lines)
    assert max(map(len, lines)) <= transcript.LINE_LIMIT + 40
    assert any(f"…[{200_000 - transcript.VALUE_LIMIT + 2:,} more characters]" in line for line in lines)
    assert sum(map(len, lines)) < 50_000


def test_a_malformed_entry_is_shown_as_it_is_and_install_all_installs_the_others(wheels, tmp_path):
    entries = [add("demo-greeter", "1.1.0", extras=5), add("odd", "1.0", extras="abc"),
               add("demo-palette", "0.1.0"), add("demo-listed", "1.0", extras=["a", 7])]

    async def main():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                for entry in entries:
                    await send(entry)
                listed = await send({"type": "get_workbook_packages", "workbook_id": WB})
                paths = await send({"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]})
                installed = await send({"type": "install_workbook_packages", "workbook_id": WB})
            return r.master, listed, paths, installed, r.lines

    m, listed, paths, installed, lines = asyncio.run(main())
    [listing] = listed
    assert [e["extras"] for e in listing["packages"]] == [5, "abc", [], ["a", 7]]
    assert of_type(paths, "workbook_packages_update")  # the full update still goes out
    assert any('{"name": "demo-greeter", "version": "1.1.0", "extras": 5, "status": "pending"}' in line
               for line in lines)
    stored = json.loads(next((tmp_path / "workbooks").glob("*.json")).read_text())
    assert [e["name"] for e in stored["packages"]] == ["demo-greeter", "odd", "demo-palette", "demo-listed"]
    ended = of_type(installed, "workbook_install")[-1]
    assert ended["outcome"] == "partly installed" and ended["installed"] == 1
    assert ended["errors"] == {"demo-greeter": "cannot install this entry: extras must be a list of names, not int",
                               "odd": "cannot install this entry: extras must be a list of names, not str",
                               "demo-listed": "cannot install this entry: extras must be a list of names, "
                                              "not list holding other values"}
    assert [e["status"] for e in m.manager.workbook_packages[WB]] == ["error", "error", "installed", "error"]
    assert m.manager.package_errors[WB] == ended["errors"]
    assert m.manager.workbook_resolved_deps[WB] == ["demo-palette==0.1.0"]
    assert m.package_manager.pip_runs == 1


def test_install_all_puts_the_set_in_place_and_a_failed_one_keeps_the_last(wheels, tmp_path, monkeypatch):
    update = {"type": "update_workbook_package", "workbook_id": WB, "package_name": "demo-greeter"}
    install_all = {"type": "install_workbook_packages", "workbook_id": WB}
    resolved = {"type": "get_resolved_deps", "workbook_id": WB}

    async def main():
        async with running(wheels, tmp_path) as r:
            m, runs = r.master, []
            async with ide_of(m) as send:
                await send(add("demo-greeter", "1.1.0", extras=["color"]))
                await send(add("demo-palette", "0.1.0"))  # after the greeter's demo-palette 0.2.0
                for step in [[], [{**update, "version": "1.0.0"},
                                  {"type": "remove_workbook_package", "workbook_id": WB,
                                   "package_name": "demo-palette"}],
                             [{**update, "version": "7.0"}]]:
                    for message in step:
                        await send(message)
                    got = await send(install_all)
                    runs.append((of_type(got, "workbook_install")[-1], (await send(resolved))[0]["deps"],
                                 [e["version"] for e in m.manager.workbook_installed_packages[WB]]))

                def broken(workbook_id):
                    raise OSError("disk full")
                monkeypatch.setattr(m.package_manager, "staging_dir", broken)
                got = await send(install_all)
                runs.append((of_type(got, "workbook_install")[-1], None, None))
                got = await send({**install_all, "workbook_id": ["no", "key"]})  # the handler passes it on
                runs.append((of_type(got, "workbook_install"), None, None))
            return runs, r.lines, m.package_manager.target_dir(WB)

    runs, lines, folder = asyncio.run(main())
    (first, deps1, record1), (second, deps2, record2), (third, deps3, record3), (fourth, _, _), (fifth, _, _) = runs
    assert first["outcome"] == "installed" and deps1 == ["demo-greeter==1.1.0", "demo-palette==0.1.0"]
    assert record1 == ["1.1.0", "0.1.0"]
    # the folder holds the set: demo-palette, no longer listed, is gone
    assert second["outcome"] == "installed" and deps2 == ["demo-greeter==1.0.0"] and record2 == ["1.0.0"]
    # nothing could be installed: the last install's folder and record stay
    assert third["outcome"] == "failed" and third["installed"] == 0
    assert third["errors"] == {"demo-greeter": "pip exited with status 1 installing demo-greeter==7.0: "
                                               "No matching distribution found for demo-greeter==7.0"}
    assert deps3 == ["demo-greeter==1.0.0"] and record3 == ["1.0.0"] and (folder / "demo_greeter").is_dir()
    assert fourth == {"type": "workbook_install", "workbook_id": WB, "state": "ended", "outcome": "failed",
                      "installed": 0, "errors": {}, "error": "OSError: disk full"}
    assert fifth == [{"type": "workbook_install", "workbook_id": ["no", "key"], "state": "ended", "outcome": "failed",
                      "installed": 0, "errors": {}, "error": "TypeError: cannot use 'list' as a dict key "
                                                            "(unhashable type: 'list')"}]
    assert sorted(p.name for p in folder.parent.iterdir()) == [".demo", folder.name]  # no staging folder left


@pytest.mark.parametrize("python_paths, stored", [("notalist", None), ({"a": 1}, None), (None, []),
                                                   (["a", "", "a", "b"], ["a", "b"])])
def test_python_paths_must_be_a_list(wheels, tmp_path, python_paths, stored):
    async def main():
        async with running(wheels, tmp_path) as r:
            async with ide_of(r.master) as send:
                got = await send({"type": "update_python_paths", "workbook_id": WB, "python_paths": python_paths})
            return got, r.master.manager.workbook_python_paths.get(WB)

    got, kept = asyncio.run(main())
    assert kept == stored
    if stored is None:  # refused: the IDE hears why, nothing was stored or sent on
        assert got == [{"type": "request_failed", "request": "update_python_paths", "workbook_id": WB,
                        "error": f"TypeError: python_paths must be a list of paths, not {type(python_paths).__name__}"}]
    else:
        assert of_type(got, "workbook_packages_update")[0]["python_paths"] == stored


def test_the_masters_own_requests_answer_or_say_why_not(wheels, tmp_path):
    """Names for the add dialog, the installed record, and edits of one row of a list holding a name twice."""
    entry = {"type": "update_workbook_package_entry", "workbook_id": WB}
    remove = {"type": "remove_workbook_package_entry", "workbook_id": WB}

    async def main():
        async with running(wheels, tmp_path) as r:
            async with ide_of(r.master) as send:
                names = await send({"type": "get_package_names_request", "query": "gree", "request_id": "n1"})
                record = await send({"type": "get_install_record", "workbook_id": WB})
                for version in ("1.0.0", "0.2.0", "1.1.0"):
                    await send(add("demo-palette" if version == "0.2.0" else "demo-greeter", version))
                changed = await send({**entry, "index": 2, "package_name": "demo-greeter", "version": "1.0.0",
                                      "extras": ["color"]})
                removed = await send({**remove, "index": 2, "package_name": "demo-greeter"})
                stale = await send({**remove, "index": 0, "package_name": "demo-palette"})
                beyond = await send({**entry, "index": 5, "package_name": "demo-greeter", "version": "1"})
                no_version = await send({**entry, "index": 0, "package_name": "demo-greeter"})
                nothing = await send({"type": "no_such_request"})
            return names, record, changed, removed, stale + beyond + no_version + nothing

    names, record, changed, removed, failed = asyncio.run(main())
    assert names == [{"type": "get_package_names_response", "query": "gree", "names": ["demo-greeter"],
                      "request_id": "n1"}]
    assert record == [{"type": "install_record", "workbook_id": WB, "packages": [], "resolved_deps": []}]
    [changed], [removed] = changed, removed
    assert [(e["version"], e["extras"], e["status"]) for e in changed["packages"]] == [
        ("1.0.0", [], "pending"), ("0.2.0", [], "pending"), ("1.0.0", ["color"], "pending_update")]
    assert [e["name"] for e in removed["packages"]] == ["demo-greeter", "demo-palette"]
    assert [(f["request"], f["error"]) for f in failed] == [
        ("remove_workbook_package_entry",
         f"LookupError: entry 0 of {WB} is not 'demo-palette' any more: the list has changed"),
        ("update_workbook_package_entry", f"LookupError: the list of {WB} has no entry 5"),
        ("update_workbook_package_entry", "ValueError: update_workbook_package_entry needs a version"),
        ("no_such_request", "no such request")]


# ---- nothing lost across a restart

def test_a_restarted_master_gets_the_list_and_the_installed_record_back(wheels, tmp_path):
    async def first():
        async with running(wheels, tmp_path) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                await send(add("demo-palette", "0.2.0"))
                await send({"type": "install_workbook_packages", "workbook_id": WB})
                await send(add("demo-greeter", "1.0.0"))  # after the install: kept, with no paths update
            return r.master.manager.workbook_installed_packages[WB]

    async def second():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                listed = await send({"type": "get_workbook_packages", "workbook_id": WB})
                record = await send({"type": "get_install_record", "workbook_id": WB})
                await send({"type": "restore_workbook_packages", "workbook_id": WB})
                restored = await send({"type": "get_workbook_packages", "workbook_id": WB})
                deps = await send({"type": "get_resolved_deps", "workbook_id": WB})
            return listed, record, restored, deps

    installed = asyncio.run(first())
    assert [e["name"] for e in installed] == ["demo-palette"]
    listed, [record], restored, [deps] = asyncio.run(second())
    assert [e["name"] for e in listed[0]["packages"]] == ["demo-palette", "demo-greeter"]
    assert record["packages"] == installed
    assert restored[0]["packages"] == installed and deps["deps"] == ["demo-palette==0.2.0"]


def test_a_workbook_file_that_holds_only_the_list_is_read_as_it_is(wheels, tmp_path):
    packages = [{"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "installed"}]
    store = master.demo_folder(tmp_path / "workbooks", empty=False)
    addin.Addin(store, WB).file.write_text(json.dumps({"workbook_id": WB, "packages": packages,
                                                       "python_paths": ["lib"]}))

    async def main():
        async with running(wheels, tmp_path, fresh=False) as r:
            assert await r.host.open(WB)
            async with ide_of(r.master) as send:
                return (await send({"type": "get_workbook_packages", "workbook_id": WB}),
                        await send({"type": "get_install_record", "workbook_id": WB}))

    [listed], [record] = asyncio.run(main())
    assert (listed["packages"], listed["python_paths"]) == (packages, ["lib"])
    assert record["packages"] == []  # nothing to restore to


def test_the_addin_file_is_whole_or_untouched(tmp_path, monkeypatch):
    store = addin.Addin(tmp_path, WB)
    store.save({"type": "save_workbook_packages", "packages": [{"name": "a"}], "python_paths": ["lib"]})
    store.save({"type": "save_installed_packages", "packages": [{"name": "a"}], "resolved_deps": ["a==1"]})
    before = store.file.read_bytes()

    def broken(data, f, **kwargs):
        f.write('{"workbook_id": ')
        raise OSError("disk full")

    monkeypatch.setattr(addin.json, "dump", broken)
    with pytest.raises(OSError, match="disk full"):
        store.save({"type": "save_workbook_packages", "packages": [], "python_paths": []})
    assert store.file.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [store.file.name]  # no temporary file left
    assert store.stored() == {"packages": [{"name": "a"}], "python_paths": ["lib"],
                              "installed_packages": [{"name": "a"}], "resolved_deps": ["a==1"]}


def test_a_kernel_that_connects_late_gets_what_it_missed(wheels, tmp_path):
    """An install and Python paths while no kernel is connected; then the kernel process starts."""
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            async with ide_of(m) as send:
                for message in [add("demo-greeter", "1.0.0"), {"type": "install_workbook_packages", "workbook_id": WB},
                                {"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]}]:
                    await send(message)
                assert WB not in m.manager.kernels
                await m.kernels.start(WB)
                await asyncio.wait_for(m.kernels.wait_connected(WB), 60)
                await m.manager.kernels[WB].send_json({"type": "execute", "code": harness.IMPORT_CHECK})
                await r.sync.settle()
            return str(m.package_manager.target_dir(WB)), r.lines

    folder, lines = asyncio.run(main())
    assert any(f"no kernel '{WB}' connected; add_path dropped (kept for when it connects)" in l for l in lines)
    reports = [line for line in lines if re.match(rf"  kernel {WB} -> master +sys_path ", line)]
    assert reports[-1].endswith(f"extras={json.dumps([folder, 'lib'])}"), lines
    assert any(re.search(r"execute_result: Hello, workbook! \(demo-greeter 1\.0\.0\)", line) for line in lines), lines


def test_a_send_to_a_peer_that_is_gone_is_dropped(wheels, tmp_path):
    async def main():
        async with running(wheels, tmp_path) as r:
            m = r.master
            results = [await m.manager.send_to_ide({"type": "nobody"}),
                       await m.manager.send_message("ide", "never-connected", {"type": "later"}),
                       await m.manager.send_message("kernel", WB, {"type": "set_python_paths"})]
            async with ide_of(m, client_id="left"):
                peer = m.manager.ides["left"]
            await peer.websocket.wait_closed()
            return results + [await peer.send_json({"type": "late"})], r.lines

    results, lines = asyncio.run(main())
    assert results == [None, None, None, False]
    notes = [line.strip() for line in lines if "dropped" in line]
    assert notes == ["master: no IDE connected; nobody dropped",
                     "master: no ide 'never-connected' connected; later dropped",
                     f"master: no kernel '{WB}' connected; set_python_paths dropped",
                     "master: IDE left is gone; message dropped"]


# ---- as a master developer runs it: JSON lines on standard input, asyncio debug mode on

def run_master(*args, stdin=None, timeout=120, env=None):
    env = dict(os.environ, PYTHONASYNCIODEBUG="1", **(env or {}))
    return subprocess.run([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"), *args],
                          input=stdin, capture_output=True, text=True, env=env, timeout=timeout)


def test_messages_from_standard_input_under_asyncio_debug_mode(tmp_path):
    lines = [
        {"type": "add_workbook_package", "workbook_id": "wb", "package_name": "demo-palette", "version": "0.2.0"},
        "this is not json",
        '{"type": "add_workbook_package", "workbook_id": "wb", "package_name": "x", "version": NaN}',
        {"type": "no_such_request"},
        {"type": "package_install_request", "workbook_id": "wb", "package": "-r elsewhere.txt"},
        {"type": "get_package_info_request", "package_name": "demo-palette", "request_id": "i1"},
        {"type": "package_install_request", "workbook_id": "wb", "package": "demo-palette"},
    ]
    stdin = "\n".join(line if isinstance(line, str) else json.dumps(line) for line in lines) + "\n"
    result = run_master("--workdir", str(tmp_path), "-", stdin=stdin)
    assert (result.returncode, result.stderr) == (0, "")  # the kernel's stderr too: it runs with the same flags
    out = result.stdout
    assert re.match(r"master listening on 127\.0\.0\.1:\d+: ", out)
    assert 'workbook_packages_update workbook_id="wb" packages=[demo-palette==0.2.0 (pending)]' in out
    assert "INFO Added package demo-palette==0.2.0 to workbook wb" in out
    assert "master: not a JSON message (Expecting value: line 1 column 1 (char 0))" in out
    assert "master: not a JSON message (NaN is not JSON)" in out
    assert "master: no handler for message type 'no_such_request'" in out
    assert 'request_failed request=null error="not a JSON message: NaN is not JSON"' in out
    assert "pip_output error: refused package specification '-r elsewhere.txt'" in out
    assert 'latest_version="0.2.0" summary="A few named terminal colours."' in out
    assert "pip_output success: Successfully installed demo-palette" in out
    assert re.search(r'kernel wb +add_path path=".*/site/wb-[0-9a-f]{12}"', out)
    assert re.search(r'kernel wb -> master +sys_path extras=\[".*/site/wb-[0-9a-f]{12}"\]', out)
    assert "1 pip run(s)" in out


def test_a_messages_file_is_read_wherever_it_is_or_refused_in_one_line(tmp_path):
    elsewhere = tmp_path / "messages.jsonl"
    elsewhere.write_text(json.dumps({"type": "get_package_versions_request", "package_name": "demo-greeter",
                                     "request_id": "v"}) + "\n")
    result = run_master("--workdir", str(tmp_path / "work"), str(elsewhere))
    assert (result.returncode, result.stderr) == (0, "")
    assert 'versions=["1.1.0", "1.0.0"] request_id="v"' in result.stdout
    for missing in [tmp_path / "nothing.jsonl", tmp_path]:
        result = run_master(str(missing))
        assert result.returncode != 0 and result.stdout == ""
        assert re.fullmatch(rf"master: cannot read {re.escape(str(missing))}: [^\n]+\n", result.stderr), result.stderr


def test_a_file_inside_the_checkout_named_by_its_path_outside_the_toolchain_root(tmp_path):
    """./run names the checkout's place outside its toolchain root (MORVANE_HOST_CHECKOUT); a path
    there is the same file inside."""
    inside = ROOT / "build" / "test-demo" / "messages.jsonl"
    inside.parent.mkdir(parents=True, exist_ok=True)
    inside.write_text(json.dumps({"type": "get_package_info_request", "package_name": "demo-palette",
                                  "request_id": "i"}) + "\n")
    host_checkout = tmp_path / "elsewhere" / "checkout"
    result = run_master("--workdir", str(tmp_path / "work"), str(host_checkout / inside.relative_to(ROOT)),
                        env={"MORVANE_HOST_CHECKOUT": str(host_checkout)})
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert 'latest_version="0.2.0"' in result.stdout


def test_a_workbook_the_host_cannot_open_is_one_line_and_the_session_goes_on(tmp_path):
    long_id = "w" * 9000
    messages = tmp_path / "messages.jsonl"
    messages.write_text(json.dumps(add("demo-palette", "0.2.0", workbook_id=long_id)) + "\n"
                        + json.dumps({"type": "get_workbook_packages", "workbook_id": long_id}) + "\n")
    result = run_master("--workdir", str(tmp_path / "work"), str(messages))
    assert (result.returncode, result.stderr) == (0, "")
    [line] = [line for line in result.stdout.splitlines() if "host: cannot open" in line]
    assert re.fullmatch(r" +host: cannot open workbook w+…\[[\d,]+ more characters\]…w+: "
                        r"the master refused its add-in \(HTTP 414\)", line), line
    assert result.stdout.count("workbook_packages_update") == 2  # both messages served all the same


def processes_mentioning(text):
    """Pids of the processes whose command line mentions `text` (the install folder's parent, say)."""
    found = []
    for proc in Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and text.encode() in (proc / "cmdline").read_bytes():
                found.append(int(proc.name))
        except OSError:  # ended meanwhile
            pass
    return found


def test_ctrl_c_at_the_terminal_while_pip_runs_ends_pip_the_kernel_and_the_master_quietly(tmp_path):
    from websockets.sync.client import connect as connect_sync

    env = dict(os.environ, PYTHONASYNCIODEBUG="1")
    served = subprocess.Popen([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"), "--serve",
                               "--workdir", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, start_new_session=True)  # a terminal's process group of its own
    printed = []
    try:
        for line in served.stdout:
            printed.append(line)
            if found := re.search(r"http://(127\.0\.0\.1:\d+)/\?(token=\S+)", line):
                break
        with connect_sync(f"ws://{found[1]}/ide?{found[2]}", open_timeout=60) as ide:
            ide.send(json.dumps(add("demo-greeter", "1.1.0", extras=["color"])))
            ide.send(json.dumps({"type": "install_workbook_packages", "workbook_id": WB}))
            while json.loads(ide.recv(timeout=60))["type"] != "pip_output":
                pass
            running = processes_mentioning(str(tmp_path / "site"))
            assert running  # pip, installing into the workbook's folder
            os.killpg(served.pid, signal.SIGINT)  # Ctrl-C: the whole foreground group hears it
            out, err = served.communicate(timeout=60)
    finally:
        if served.poll() is None:
            os.killpg(served.pid, signal.SIGKILL)
            served.communicate()
    assert (served.returncode, err) == (0, "")  # no KeyboardInterrupt from a kernel or pip
    assert "master: stopping" in out and "ended with status" not in out
    assert f"master: the kernel of {WB} has ended" in [line.strip() for line in out.splitlines()]
    assert processes_mentioning(str(tmp_path / "site")) == []  # no pip left
    kernel = int(re.search(rf"started the kernel of {WB} \(process (\d+)\)", "".join(printed))[1])
    assert not Path(f"/proc/{kernel}").exists()
