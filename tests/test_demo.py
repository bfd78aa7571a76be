"""The example master: its PackageManager's guards, its answers from real wheels, the sessions it plays."""

import asyncio
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import master  # noqa: E402
import pip_manager  # noqa: E402
import wheelhouse  # noqa: E402

WB = "Budget.xlsx"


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
                                         "x" * 300, "Grüße.xlsx", "a\x00b", ["a", "list"]])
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


# ---- the scripted session, in this process: what each peer received

@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """The session played once for the tests below; the module's bindings are put back after."""
    saved = dict(vars(master.handlers))
    lines = []
    workdir = tmp_path_factory.mktemp("demo")
    m = asyncio.run(master.run(master.parse_args(["--workdir", str(workdir)]), lines.append))
    yield m, lines
    vars(master.handlers).update(saved)


def answers(m, kind):
    return {a["request_id"]: a for a in m.manager.ides["ide-1"].received if a["type"] == kind}


def test_scripted_session_answers_queries_from_the_wheels(session):
    m, _ = session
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
    m, lines = session
    pip_out = [a for a in m.manager.ides["ide-1"].received if a["type"] == "pip_output"]
    assert {a["workbook_id"] for a in pip_out} == {WB}
    refused = [a["content"] for a in pip_out if a["output_type"] == "error"]
    assert len(refused) == 2 and all(r.startswith("refused package specification") for r in refused)
    # one single install and one pip run per entry of the workbook install; none for the refused ones
    assert m.package_manager.pip_runs == 3
    target = str(m.package_manager.target_dir(WB))
    kernel = m.manager.kernels[WB]
    assert [r for r in kernel.received if r["type"] == "add_path"] == [{"type": "add_path", "path": target}] * 2
    assert any(re.search(r"import demo_greeter -> .*Hello, workbook!.*\(demo-greeter 1\.1\.0\)", line)
               for line in lines), lines


def test_scripted_session_restores_the_installed_list(session):
    m, _ = session
    state = m.manager
    installed = state.workbook_installed_packages[WB]
    assert [(e["name"], e["version"], e["status"]) for e in installed] == [
        ("demo-palette", "0.2.0", "installed"), ("demo-greeter", "1.1.0", "installed")]
    assert state.workbook_packages[WB] == installed
    assert state.workbook_packages[WB] is not installed
    assert state.workbook_resolved_deps[WB] == ["demo-greeter==1.1.0", "demo-palette==0.2.0"]
    saved = state.addins[WB].saved
    assert saved["python_paths"] == ["lib", "scripts"]


# ---- as a master developer runs it: JSON lines on standard input, asyncio debug mode on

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
    env = dict(os.environ, PYTHONASYNCIODEBUG="1")
    result = subprocess.run([sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / "master.py"),
                             "--workdir", str(tmp_path), "-"],
                            input=stdin, capture_output=True, text=True, env=env, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout
    assert 'workbook_packages_update workbook_id="wb" packages=[demo-palette==0.2.0 (pending)]' in out
    assert "INFO Added package demo-palette==0.2.0 to workbook wb" in out
    assert "master: not a JSON line" in out and "master: no handler for message type 'no_such_request'" in out
    assert "pip_output error: refused package specification '-r elsewhere.txt'" in out
    assert 'latest_version="0.2.0" summary="A few named terminal colours."' in out
    assert "pip_output success: Successfully installed demo-palette" in out
    assert re.search(r'kernel wb +add_path path=".*/site/wb-[0-9a-f]{12}"', out)
    assert "1 pip run(s)" in out
