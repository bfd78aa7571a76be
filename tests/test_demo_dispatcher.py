"""The example master's dispatcher: a handler's failure goes back to the client that asked."""

import asyncio

import pytest

from demo_support import WB, bindings, ide_of, of_type, running, wheels  # noqa: F401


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
