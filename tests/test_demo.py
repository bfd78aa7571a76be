"""The example master: its PackageManager's guards, its answers from real wheels, the sessions it plays
over websockets, its kernel and add-in, and the listener's refusals."""

import asyncio
import http.client
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import addin  # noqa: E402
import connections  # noqa: E402
import master  # noqa: E402
import protocol_schema  # noqa: E402
import pip_manager  # noqa: E402
import wheelhouse  # noqa: E402

WB = "budget-2027"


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


@pytest.mark.parametrize("package_spec", ["demo-greeter", "demo-greeter[color]==1.1.0", "demo-palette>=0.1,<1",
                                  'demo-palette; python_version >= "3"'])
def test_plain_requirements_are_accepted(package_spec):
    assert pip_manager.refusal(package_spec) is None


@pytest.mark.parametrize("package_spec", ["-r requirements.txt", "--index-url=elsewhere", "--find-links=here demo-greeter",
                                  " -e .", "demo-greeter @ file:elsewhere", "demo-greeter --pre",
                                  "demo-greeter==1.0\n--pre", "demo greeter", "", None])
def test_anything_else_is_refused_before_pip_runs(pm, package_spec):
    assert pip_manager.refusal(package_spec)
    [(kind, text)] = asyncio.run(collect(pm.install_package(package_spec)))
    assert kind == "error" and text.startswith("refused package specification")
    assert pm.pip_runs == 0 and not pm.site_root.exists()


@pytest.mark.parametrize("workbook_id", ["../../etc", "/abs/olute", "a/b", ".", "..", "", "~", 7, None,
                                         "x" * 300, "Grüße.book", "a\x00b", ["a", "list"]])
def test_a_workbook_id_becomes_one_safe_folder_name(pm, workbook_id):
    name = pip_manager.workbook_dir_name(workbook_id)
    assert re.fullmatch(r"[A-Za-z0-9_-]{1,32}-[0-9a-f]{12}", name), name
    assert pm.target_dir(workbook_id).parent == pm.site_root


def test_ids_that_sanitise_alike_get_different_folders():
    ids = ["a/b", "a_b", "a.b", "a b", 7, "7"]
    assert len({pip_manager.workbook_dir_name(i) for i in ids}) == len(ids)


def test_queries_read_the_wheels_metadata(pm):
    async def main():
        return (await pm.get_available_versions("Demo_Greeter"),
                await pm.get_package_extras("demo-greeter", None),
                await pm.get_package_extras("demo-greeter", "1.0.0"),
                await pm.get_package_info("demo-palette"),
                await pm.get_package_info("no-such-package"))

    versions, latest_extras, old_extras, info, missing = asyncio.run(main())
    assert versions == ["1.1.0", "1.0.0"]
    assert (latest_extras, old_extras) == (["color"], [])
    assert info == {"name": "demo-palette", "latest_version": "0.2.0", "summary": "A few named terminal colours."}
    assert "no-such-package" in missing["error"]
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


def test_failing_pip_ends_with_an_error_item(pm):
    items = asyncio.run(collect(pm.install_package("demo-greeter==7.0")))
    assert items[-1] == ("error", "pip exited with status 1 installing demo-greeter==7.0")
    assert any(kind == "stderr" and "No matching distribution" in text for kind, text in items)


# ---- the scripted session, in this process: what the IDE received, what the peers answered

@pytest.fixture
def bindings():
    """A master binds the module to its collaborators; put the test run's bindings back after."""
    saved = dict(vars(master.handlers))
    yield
    vars(master.handlers).update(saved)


SENT = []  # every message of the protocol's sent types that went out over the session's sockets


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """The session played once for the tests below; the module's bindings are put back after."""
    saved = dict(vars(master.handlers))
    lines = []
    workdir = tmp_path_factory.mktemp("demo")
    send_json = connections.Peer.send_json

    async def recording(peer, message):
        if message.get("type") in protocol_schema.SENT_TYPES:
            SENT.append((peer.label, json.loads(json.dumps(message))))  # as it went over the wire
        return await send_json(peer, message)
    connections.Peer.send_json = recording
    try:
        m = asyncio.run(master.run(master.parse_args(["--workdir", str(workdir)]), write=lines.append))
    finally:
        connections.Peer.send_json = send_json
    yield m, lines, workdir
    vars(master.handlers).update(saved)


def test_scripted_session_sends_only_what_the_protocol_s_schema_describes(session):
    assert len(SENT) > 30 and {label.split()[0] for label, _ in SENT} >= {"IDE", "kernel", "add-in"}
    for label, message in SENT:
        protocol_schema.check_sent(message)


def answers(m, kind):
    return {a["request_id"]: a for a in m.played if a["type"] == kind}


def test_scripted_session_answers_queries_from_the_wheels(session):
    m, _, _ = session
    versions = answers(m, "get_package_versions_response")
    assert versions["q1"] == {"type": "get_package_versions_response", "package_name": "demo-greeter",
                              "versions": ["1.1.0", "1.0.0"], "request_id": "q1"}
    assert versions["q6"]["versions"] == [] and "no-such-package" in versions["q6"]["error"]
    extras = answers(m, "get_package_extras_response")
    assert [(extras[q]["version"], extras[q]["extras"]) for q in ("q2", "q3")] == [("1.1.0", ["color"]),
                                                                                     ("1.0.0", [])]
    info = answers(m, "get_package_info_response")
    assert info["q4"]["latest_version"] == "0.2.0" and "error" in info["q5"]


def test_scripted_session_installs_for_real_and_keeps_untrusted_input_inert(session):
    m, lines, _ = session
    pip_out = [a for a in m.played if a["type"] == "pip_output"]
    assert {a["workbook_id"] for a in pip_out} == {WB}
    refused = [a["content"] for a in pip_out if a["output_type"] == "error"]
    assert len(refused) == 2 and all(r.startswith("refused package specification") for r in refused)
    # one single install and one pip run per entry of the workbook install; none for the refused ones
    assert m.package_manager.pip_runs == 3
    target = str(m.package_manager.target_dir(WB))
    assert [line.split()[-1] for line in lines if re.match(rf"  master -> kernel {WB} +add_path ", line)] == [
        f"path={json.dumps(target)}"] * 2
    # the kernel process applied the paths to its own sys.path, and imports the package from there
    reports = [line for line in lines if re.match(rf"  kernel {WB} -> master +sys_path ", line)]
    assert reports[-1].endswith(f"extras={json.dumps([target, 'lib', 'scripts'])}"), reports
    assert any(re.search(r"execute_result: .*Hello, workbook!.*\(demo-greeter 1\.1\.0\)", line) for line in lines)


def test_scripted_session_restores_the_installed_list_and_the_addin_stores_it(session):
    m, _, workdir = session
    state = m.manager
    installed = state.workbook_installed_packages[WB]
    assert [(e["name"], e["version"], e["status"]) for e in installed] == [
        ("demo-palette", "0.2.0", "installed"), ("demo-greeter", "1.1.0", "installed")]
    assert state.workbook_packages[WB] == installed
    assert state.workbook_packages[WB] is not installed
    assert state.workbook_resolved_deps[WB] == ["demo-greeter==1.1.0", "demo-palette==0.2.0"]
    [stored] = (workdir / "workbooks").glob("*.json")
    assert json.loads(stored.read_text()) == {"workbook_id": WB, "packages": installed,
                                              "python_paths": ["lib", "scripts"]}


def test_scripted_session_leaves_no_peer_behind(session):
    m, _, _ = session
    assert not (m.manager.ides or m.manager.kernels or m.manager.addins)
    [kernel] = m.kernel_processes.values()
    assert kernel.returncode == 0


# ---- the pieces, each on a master of its own in this process

async def started(workdir, **kwargs):
    m = master.Master(workdir, write=lambda line: None, **kwargs)
    await m.start()
    return m


async def status_of(url, origin=None):
    """101 when the websocket opens, else the HTTP status of the refusal."""
    try:
        async with connect(url, origin=origin):
            return 101
    except InvalidStatus as e:
        return e.response.status_code


def page_status(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


# (endpoint, query besides the token, token?, Origin: None, "own" for the page's own, or a text)
REQUESTS = [
    ("/ide", {}, False, None, 401),
    ("/ide", {}, "wrong", None, 401),
    ("/ide", {}, "ünïcode", None, 401),
    ("/ide", {}, True, "http://elsewhere.example", 403),
    ("/ide", {}, True, "null", 403),
    ("/ide", {}, True, "http://localhost:{port}", 403),
    ("/ide", {}, True, "own", 101),
    ("/ide", {}, True, None, 101),
    ("/kernel", {"workbook_id": "wb"}, False, None, 401),
    ("/kernel", {}, True, None, 400),
    ("/addin", {"workbook_id": "wb"}, True, "http://elsewhere.example", 403),
    ("/addin", {"workbook_id": "wb"}, False, "own", 401),
    ("/elsewhere", {}, True, None, 404),
]


@pytest.mark.parametrize("path, query, token, origin, expected", REQUESTS)
def test_websockets_need_the_token_and_the_pages_own_origin(bindings, tmp_path, path, query, token, origin, expected):
    async def main():
        m = await started(tmp_path)
        try:
            listener = m.listener
            url = listener.url(path, **query)
            if token is not True:
                url = url.replace(f"token={listener.token}", "" if token is False else f"token={token}")
            sent_origin = listener.origin if origin == "own" else origin and origin.format(port=listener.port)
            status = await status_of(url, sent_origin)
            return status, (m.manager.ides, m.manager.kernels, m.manager.addins, m.kernel_processes)
        finally:
            await m.stop()

    status, registered = asyncio.run(main())
    assert status == expected
    if expected != 101:
        assert registered == ({}, {}, {}, {})  # refused before anything was registered or started


def test_the_page_needs_the_token_its_script_and_style_do_not(bindings, tmp_path):
    async def main():
        m = await started(tmp_path)
        try:
            port, token = m.listener.port, m.listener.token
            return await asyncio.to_thread(lambda: [page_status(port, p) for p in (
                "/", "/?token=nope", f"/?token={token}", "/panel.js", "/panel.css", "/index.html")])
        finally:
            await m.stop()

    (no_token, _, _), (wrong, _, _), (ok, headers, body), (script, _, _), (style, _, _), (other, _, _) = asyncio.run(main())
    assert (no_token, wrong, ok, script, style, other) == (401, 401, 200, 200, 200, 404)
    assert headers["Content-Type"] == "text/html; charset=utf-8" and b"panel.js" in body
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert headers["Referrer-Policy"] == "no-referrer"


def test_a_kernel_that_connects_late_gets_what_it_missed(bindings, tmp_path):
    """An install and Python paths while no kernel is connected; then the kernel process starts."""
    lines = []

    async def main():
        m = master.Master(tmp_path, write=lines.append)
        await m.start()
        try:
            async with connect(m.listener.url("/ide")) as ide:
                for message in [{"type": "add_workbook_package", "workbook_id": WB, "package_name": "demo-greeter",
                                 "version": "1.0.0"},
                                {"type": "install_workbook_packages", "workbook_id": WB},
                                {"type": "update_python_paths", "workbook_id": WB, "python_paths": ["lib"]}]:
                    await master.exchange(ide, json.dumps(message))
                assert WB not in m.manager.kernels
                await m.start_kernel(WB)
                await asyncio.wait_for(m.kernel_ready.setdefault(WB, asyncio.Event()).wait(), 60)
                await m.manager.kernels[WB].send_json({"type": "execute", "code": master.IMPORT_CHECK})
                await m.settle()
                return str(m.package_manager.target_dir(WB))
        finally:
            await m.stop()

    folder = asyncio.run(main())
    assert any("no kernel 'budget-2027' connected; add_path dropped (kept for when it connects)" in l for l in lines)
    reports = [line for line in lines if re.match(rf"  kernel {WB} -> master +sys_path ", line)]
    assert reports[-1].endswith(f"extras={json.dumps([folder, 'lib'])}"), lines
    assert any(re.search(r"execute_result: Hello, workbook! \(demo-greeter 1\.0\.0\)", line) for line in lines), lines


def test_the_addin_hands_its_stored_list_to_a_master_that_starts_afresh(bindings, tmp_path):
    packages = [{"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "pending"}]

    async def first():
        m = await started(tmp_path)
        try:
            await m.open_workbook(WB)
            async with connect(m.listener.url("/ide")) as ide:
                await master.exchange(ide, json.dumps({"type": "add_workbook_package", "workbook_id": WB,
                                                       "package_name": "demo-palette", "version": "0.2.0"}))
                await master.exchange(ide, json.dumps({"type": "update_python_paths", "workbook_id": WB,
                                                       "python_paths": ["lib"]}))
        finally:
            await m.stop()

    async def second():
        m = await started(tmp_path, fresh=False)
        try:
            await m.open_workbook(WB)
            async with connect(m.listener.url("/ide")) as ide:
                return await master.exchange(ide, json.dumps({"type": "get_workbook_packages", "workbook_id": WB}))
        finally:
            await m.stop()

    asyncio.run(first())
    [update] = [a for a in asyncio.run(second()) if a["type"] == "workbook_packages_update"]
    assert (update["packages"], update["python_paths"]) == (packages, ["lib"])


def test_the_addin_file_is_whole_or_untouched(tmp_path, monkeypatch):
    store = addin.Addin(tmp_path, WB)
    store.save({"packages": [{"name": "a"}], "python_paths": ["lib"]})
    before = store.file.read_bytes()

    def broken(data, f, **kwargs):
        f.write('{"workbook_id": ')
        raise OSError("disk full")

    monkeypatch.setattr(addin.json, "dump", broken)
    with pytest.raises(OSError, match="disk full"):
        store.save({"packages": [], "python_paths": []})
    assert store.file.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [store.file.name]  # no temporary file left
    assert store.stored() == {"packages": [{"name": "a"}], "python_paths": ["lib"]}


def test_a_send_to_a_peer_that_is_gone_is_dropped(bindings, tmp_path):
    lines = []

    async def main():
        m = master.Master(tmp_path, write=lines.append)
        await m.start()
        try:
            results = [await m.manager.send_to_ide({"type": "nobody"}),
                       await m.manager.send_message("ide", "never-connected", {"type": "later"}),
                       await m.manager.send_message("kernel", WB, {"type": "set_python_paths"})]
            async with connect(m.listener.url("/ide", client_id="left")) as ide:
                await master.exchange(ide)
                peer = m.manager.ides["left"]
            await peer.websocket.wait_closed()
            return results + [await peer.send_json({"type": "late"})]
        finally:
            await m.stop()

    assert asyncio.run(main()) == [None, None, None, False]
    notes = [line.strip() for line in lines if "dropped" in line]
    assert notes == ["master: no IDE connected; nobody dropped",
                     "master: no ide 'never-connected' connected; later dropped",
                     "master: no kernel 'budget-2027' connected; set_python_paths dropped",
                     "master: IDE left is gone; message dropped"]


# ---- as a master developer runs it: JSON lines on standard input, asyncio debug mode on

def run_master(*args, stdin=None, timeout=120):
    env = dict(os.environ, PYTHONASYNCIODEBUG="1")
    return subprocess.run([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"), *args],
                          input=stdin, capture_output=True, text=True, env=env, timeout=timeout)


def test_messages_from_standard_input_under_asyncio_debug_mode(tmp_path):
    lines = [
        {"type": "add_workbook_package", "workbook_id": "wb", "package_name": "demo-palette", "version": "0.2.0"},
        "this is not json",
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
    assert "master: not a JSON message" in out and "master: no handler for message type 'no_such_request'" in out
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


def test_ctrl_c_while_pip_runs_ends_pip_the_kernel_and_the_master_cleanly(tmp_path):
    from websockets.sync.client import connect as connect_sync

    env = dict(os.environ, PYTHONASYNCIODEBUG="1")
    served = subprocess.Popen([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"), "--serve",
                               "--workdir", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env)
    printed = []
    try:
        for line in served.stdout:
            printed.append(line)
            if found := re.search(r"http://(127\.0\.0\.1:\d+)/\?(token=\S+)", line):
                break
        with connect_sync(f"ws://{found[1]}/ide?{found[2]}", open_timeout=60) as ide:
            ide.send(json.dumps({"type": "add_workbook_package", "workbook_id": WB, "package_name": "demo-greeter",
                                 "version": "1.1.0", "extras": ["color"]}))
            ide.send(json.dumps({"type": "install_workbook_packages", "workbook_id": WB}))
            while json.loads(ide.recv(timeout=60))["type"] != "pip_output":
                pass
            running = processes_mentioning(str(tmp_path / "site"))
            assert running  # pip, installing into the workbook's folder
            served.send_signal(signal.SIGINT)
            out, err = served.communicate(timeout=60)
    finally:
        if served.poll() is None:
            served.kill()
            served.communicate()
    assert (served.returncode, err) == (0, "")
    assert "master: stopping" in out
    assert processes_mentioning(str(tmp_path / "site")) == []  # no pip left
    kernel = int(re.search(r"started the kernel of budget-2027 \(process (\d+)\)", "".join(printed))[1])
    assert not Path(f"/proc/{kernel}").exists()
