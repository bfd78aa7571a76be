"""The C-API layer's test extension (src/py/testing), and the `async def` that its scripted
coroutine is compared with."""

import _py_layer_testing as ext  # noqa: F401 - re-exported


async def scripted(script, results=None):
    """What ext.coroutine(script, results) does, step for step, as an `async def`."""
    record = (lambda value: None) if results is None else results.append
    for op, *args in script:
        if op == "await":
            record(await args[0])
        elif op == "await call":
            record(await args[0]())
        elif op == "call":
            record(args[0]())
        elif op == "raise":
            raise args[0]
        elif op == "except":
            try:
                record(await args[0])
            except Exception as e:
                record(e)
                if args[1] is not None:
                    await args[1](e)
        elif op == "async for":
            async for item in args[0]:
                record(item)
        elif op == "return":
            return


IMPLEMENTATIONS = {"layer": ext.coroutine, "async def": scripted}
