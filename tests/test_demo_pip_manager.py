"""The example master's PackageManager: what may reach pip, and pip itself on the demo's wheels."""

import asyncio
import csv
import os
import re
import shutil
from pathlib import Path

import pytest

from demo_support import WB, collect, pip_manager, pm, wheels  # noqa: F401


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
