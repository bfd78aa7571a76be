"""The example master's transcript: every line safe to print, long values cut, what is sent never changed."""

import asyncio

from demo_support import WB, add, bindings, ide_of, of_type, running, transcript, wheels  # noqa: F401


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
