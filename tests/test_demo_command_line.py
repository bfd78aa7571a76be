"""master.py as a master developer runs it: JSON lines on standard input or from a file, asyncio debug mode on,
Ctrl-C, and one master to a workdir."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
from pathlib import Path

from demo_support import EXAMPLES, ROOT, WB, add, addin, master, pip_manager, run_master, workdir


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


# ---- one master to a workdir

def test_a_workdir_is_one_masters_and_the_scripted_demo_plays_in_a_folder_of_its_own(tmp_path):
    """A second master on a served master's folder stops at once, before it touches anything there
    (the workbooks' files, the install folders, a staging folder of an install under way)."""
    file = addin.Addin(workdir.demo_folder(tmp_path / "workbooks", empty=False), WB).file
    file.write_text(json.dumps({"workbook_id": WB, "packages": [], "python_paths": ["lib"]}))
    served = subprocess.Popen([sys.executable, str(EXAMPLES / "master.py"), "--serve", "--workdir", str(tmp_path)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in served.stdout:
            if "http://127.0.0.1:" in line:
                break
        kept = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if ".master.lock" not in p.name)
        before = file.read_bytes()
        staging = tmp_path / "site" / f"{pip_manager.workbook_dir_name(WB)}.staging-x1"
        staging.mkdir()  # as an install of the set in the middle of its work has one
        seconds = [run_master(*args, "--workdir", str(tmp_path), timeout=60) for args in ([], ["--serve"])]
    finally:
        served.send_signal(signal.SIGINT)
        served.communicate(timeout=60)
    for second in seconds:
        assert (second.returncode, second.stdout) == (1, "")
        assert second.stderr == (f"master: the folder {tmp_path} is in use by another master (process {served.pid}); "
                                 f"give this one a folder of its own with --workdir DIR\n")
    assert staging.is_dir() and file.read_bytes() == before
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")
                  if ".master.lock" not in p.name and p != staging) == kept
    # by default ./run demo and ./run demo --serve each have a folder of their own
    assert master.parse_args([]).workdir != master.parse_args(["--serve"]).workdir


def served_port(workdir, *args):
    """The port a master served on `workdir` listens on; the master is then stopped as a person does,
    with Ctrl-C as soon as the address shows, and must stop the orderly way."""
    served = subprocess.Popen([sys.executable, str(EXAMPLES / "master.py"), "--serve", "--workdir", str(workdir),
                               *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = None
    try:
        for line in served.stdout:
            if found := re.search(r"http://127\.0\.0\.1:(\d+)/\?token=", line):
                port = int(found[1])
                break
    finally:
        served.send_signal(signal.SIGINT)
        out, err = served.communicate(timeout=60)
    assert port is not None, f"the master printed no address: {err}"
    assert (served.returncode, "master: stopping" in out) == (0, True), err
    return port


def test_a_served_master_listens_on_its_last_port_where_it_can(tmp_path):
    """So that the page of the last run finds the master at its address again."""
    first = served_port(tmp_path)
    assert served_port(tmp_path) == first
    with socket.socket() as taken:  # another program has the port meanwhile: any free one, said as always
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as a server binds it, past TIME_WAIT
        taken.bind(("127.0.0.1", first))
        taken.listen()
        elsewhere = served_port(tmp_path)
    assert elsewhere != first
    assert served_port(tmp_path) == elsewhere  # the port it listened on last
