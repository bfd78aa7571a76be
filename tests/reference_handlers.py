"""The handlers in plain Python: the reference of the fault table, the hostile-input tests and the
benchmark.

`async def` functions with the extension module's behaviour, written the way a Python developer
would write them from the same algorithms, step by step. Like the module, they look up
`_manager`, `_package_manager`, `_handle_workbook_packages_install`, `logger`, `asyncio` and the
workers in this module's globals at each use, so that rebinding them here takes effect at once.
Two differences, both in the reference's favour: no exact-type checks of the arguments (an
`async def` does not check its annotations), and plain coroutine objects instead of the module's
own type.

Loaded as a submodule of morvane_master.business_layer.packages (by tests/test_faults.py and
bench/harness.py), so that the relative imports below resolve as they would in the real package.
Its speed is what the benchmark compares the module with: keep it plain.
"""

import asyncio
from typing import Optional

from ...logging_config import get_logger

logger = get_logger(__name__)

_manager = None
_package_manager = None
_handle_workbook_packages_install = None

# Started tasks are held until they are done, as the module does: the loop keeps only a weak
# reference to a task. Like the module, this holds nothing that a stand-in create_task returns
# without add_done_callback (the fault tests' returns None).
_running_tasks = set()


def init_handlers(manager, package_manager, handle_workbook_packages_install_func):
    global _manager, _package_manager, _handle_workbook_packages_install
    _manager = manager
    _package_manager = package_manager
    _handle_workbook_packages_install = handle_workbook_packages_install_func


# ---- package queries

async def handle_get_package_versions_request(client_id: str, message: dict):
    package_name = message.get("package_name")
    request_id = message.get("request_id")
    if not package_name or not request_id:
        logger.warning("Received get_package_versions_request without package_name or request_id")
        return
    task = asyncio.create_task(handle_get_package_versions(client_id, package_name, request_id))
    try:
        task.add_done_callback(_running_tasks.discard)
    except AttributeError:
        pass  # not a task: nothing to hold
    else:
        _running_tasks.add(task)


async def handle_get_package_extras_request(client_id: str, message: dict):
    package_name = message.get("package_name")
    version = message.get("version")
    request_id = message.get("request_id")
    if not package_name or not request_id:
        logger.warning("Received get_package_extras_request without package_name or request_id")
        return
    task = asyncio.create_task(handle_get_package_extras(client_id, package_name, version, request_id))
    try:
        task.add_done_callback(_running_tasks.discard)
    except AttributeError:
        pass  # not a task: nothing to hold
    else:
        _running_tasks.add(task)


async def handle_get_package_info_request(client_id: str, message: dict):
    package_name = message.get("package_name")
    request_id = message.get("request_id")
    if not package_name or not request_id:
        logger.warning("Received get_package_info_request without package_name or request_id")
        return
    task = asyncio.create_task(handle_get_package_info(client_id, package_name, request_id))
    try:
        task.add_done_callback(_running_tasks.discard)
    except AttributeError:
        pass  # not a task: nothing to hold
    else:
        _running_tasks.add(task)


async def handle_get_package_versions(ide_client_id: str, package_name: str, request_id: str):
    try:
        versions = await _package_manager.get_available_versions(package_name)
        await _manager.send_message("ide", ide_client_id, {
            "type": "get_package_versions_response",
            "package_name": package_name,
            "versions": versions,
            "request_id": request_id,
        })
    except Exception as e:
        logger.error(f"Error querying package versions for {package_name}: {e}")
        await _manager.send_message("ide", ide_client_id, {
            "type": "get_package_versions_response",
            "package_name": package_name,
            "versions": [],
            "error": str(e),
            "request_id": request_id,
        })


async def handle_get_package_extras(ide_client_id: str, package_name: str, version: Optional[str],
                                    request_id: str):
    try:
        extras = await _package_manager.get_package_extras(package_name, version)
        if version is None or version == "":
            info = await _package_manager.get_package_info(package_name)
            latest = info.get("latest_version", "")
            if latest is not None and type(latest) is not str:
                raise TypeError(f"Expected str, got {type(latest).__name__}")
            version = latest
        await _manager.send_message("ide", ide_client_id, {
            "type": "get_package_extras_response",
            "package_name": package_name,
            "version": version,
            "extras": extras,
            "request_id": request_id,
        })
    except Exception as e:
        logger.error(f"Error querying package extras for {package_name}: {e}")
        await _manager.send_message("ide", ide_client_id, {
            "type": "get_package_extras_response",
            "package_name": package_name,
            "version": version if version else "",
            "extras": [],
            "error": str(e),
            "request_id": request_id,
        })


async def handle_get_package_info(ide_client_id: str, package_name: str, request_id: str):
    try:
        info = await _package_manager.get_package_info(package_name)
        response = {
            "type": "get_package_info_response",
            "package_name": package_name,
            "request_id": request_id,
        }
        if "error" in info:
            response["error"] = info["error"]
        else:
            name = info.get("name", package_name)
            latest_version = info.get("latest_version", "")
            summary = info.get("summary", "")
            response["name"] = name
            response["latest_version"] = latest_version
            response["summary"] = summary
        await _manager.send_message("ide", ide_client_id, response)
    except Exception as e:
        logger.error(f"Error querying package info for {package_name}: {e}")
        await _manager.send_message("ide", ide_client_id, {
            "type": "get_package_info_response",
            "package_name": package_name,
            "error": str(e),
            "request_id": request_id,
        })


# ---- installation

async def handle_package_install_request(client_id: str, message: dict):
    workbook_id = message.get("workbook_id")
    package = message.get("package")
    if not workbook_id or not package:
        return
    task = asyncio.create_task(handle_package_install(client_id, workbook_id, package))
    try:
        task.add_done_callback(_running_tasks.discard)
    except AttributeError:
        pass  # not a task: nothing to hold
    else:
        _running_tasks.add(task)


def _module_unpack_text(e):
    """Gives a ValueError from unpacking an item of the install stream the module's text for it:
    the interpreter's own now add the count of values, and say "not enough" where the module says
    "need more". Only one raised here, by the unpacking itself, not in a frame deeper (by the
    stream or by the item's own iterator)."""
    if type(e) is not ValueError or e.__traceback__.tb_next is not None or len(e.args) != 1:
        return
    text = e.args[0]
    if text.startswith("too many values to unpack (expected 2"):
        e.args = ("too many values to unpack (expected 2)",)
    elif text.startswith("not enough values to unpack (expected 2, got "):
        n = int(text.removeprefix("not enough values to unpack (expected 2, got ").removesuffix(")"))
        e.args = (f"need more than {n} value{'' if n == 1 else 's'} to unpack",)


async def handle_package_install(ide_client_id: str, workbook_id: str, package_spec: str):
    installation_path = None
    try:
        async for output_type, content in _package_manager.install_package(package_spec):
            if output_type == "stdout" or output_type == "stderr":
                await _manager.send_message("ide", ide_client_id, {
                    "type": "pip_output",
                    "workbook_id": workbook_id,
                    "output_type": output_type,
                    "content": content,
                })
            elif output_type == "path":
                installation_path = content
            elif output_type == "success":
                await _manager.send_message("ide", ide_client_id, {
                    "type": "pip_output",
                    "workbook_id": workbook_id,
                    "output_type": "success",
                    "content": content,
                })
                if installation_path:
                    await _manager.send_message("kernel", workbook_id, {
                        "type": "add_path",
                        "path": installation_path,
                    })
            elif output_type == "error":
                await _manager.send_message("ide", ide_client_id, {
                    "type": "pip_output",
                    "workbook_id": workbook_id,
                    "output_type": "error",
                    "content": content,
                })
    except Exception as e:
        _module_unpack_text(e)
        logger.error(f"Error during package installation: {e}")
        await _manager.send_message("ide", ide_client_id, {
            "type": "pip_output",
            "workbook_id": workbook_id,
            "output_type": "error",
            "content": f"Installation error: {e}",
        })


async def handle_install_workbook_packages(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    if not target_workbook:
        logger.warning("Received install_workbook_packages without workbook_id")
        return
    task = asyncio.create_task(_handle_workbook_packages_install(target_workbook))
    try:
        task.add_done_callback(_running_tasks.discard)
    except AttributeError:
        pass  # not a task: nothing to hold
    else:
        _running_tasks.add(task)
    logger.info(f"Starting package installation for workbook {target_workbook}")


async def handle_restore_workbook_packages(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    if not target_workbook:
        return
    installed = _manager.workbook_installed_packages.get(target_workbook, [])
    # a copy of the record and of each entry, as the module stores it
    _manager.workbook_packages[target_workbook] = [
        dict.copy(entry) if isinstance(entry, dict) else entry for entry in installed
    ]
    _manager._push_packages_and_python_paths(target_workbook)


# ---- workbook state and listing

async def handle_get_workbook_packages(client_id: str, message: dict):
    workbook_id = message.get("workbook_id")
    if not workbook_id:
        logger.warning("Received get_workbook_packages without workbook_id")
        return
    packages = _manager.workbook_packages.get(workbook_id, [])
    python_paths = _manager.workbook_python_paths.get(workbook_id, [])
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": workbook_id,
        "packages": packages,
        "package_errors": _manager.package_errors.get(workbook_id, {}),
        "python_paths": python_paths,
    })


async def handle_get_resolved_deps(client_id: str, message: dict):
    workbook_id = message.get("workbook_id")
    if not workbook_id:
        logger.warning("Received get_resolved_deps without workbook_id")
        return
    deps = _manager.workbook_resolved_deps.get(workbook_id, [])
    await _manager.send_to_ide({
        "type": "resolved_deps_response",
        "workbook_id": workbook_id,
        "deps": deps,
    })


# ---- list editing

async def handle_add_workbook_package(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    package_name = message.get("package_name")
    version = message.get("version")
    extras = message.get("extras", [])
    if not target_workbook or not package_name or not version:
        logger.warning("Received add_workbook_package without required parameters")
        return
    if target_workbook not in _manager.workbook_packages:
        _manager.workbook_packages[target_workbook] = []
    package_entry = {"name": package_name, "version": version, "extras": extras, "status": "pending"}
    _manager.workbook_packages[target_workbook].append(package_entry)
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": target_workbook,
        "packages": _manager.workbook_packages[target_workbook],
    })
    logger.info(f"Added package {package_name}=={version} to workbook {target_workbook}")


async def handle_remove_workbook_package(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    package_name = message.get("package_name")
    if not target_workbook or not package_name:
        logger.warning("Received remove_workbook_package without required parameters")
        return
    if target_workbook not in _manager.workbook_packages:
        return
    # `!=`, as Python writes "not equal": a name's type may make it other than `==` negated
    _manager.workbook_packages[target_workbook] = [
        pkg for pkg in _manager.workbook_packages[target_workbook] if pkg["name"] != package_name
    ]
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": target_workbook,
        "packages": _manager.workbook_packages[target_workbook],
    })
    logger.info(f"Removed package {package_name} from workbook {target_workbook}")


async def handle_update_workbook_package(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    package_name = message.get("package_name")
    version = message.get("version")
    extras = message.get("extras", [])
    if not target_workbook or not package_name or not version:
        logger.warning("Received update_workbook_package without required parameters")
        return
    if target_workbook not in _manager.workbook_packages:
        return
    for pkg in _manager.workbook_packages[target_workbook]:
        if pkg["name"] == package_name:
            pkg["version"] = version
            pkg["extras"] = extras
            pkg["status"] = "pending_update"
            break
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": target_workbook,
        "packages": _manager.workbook_packages[target_workbook],
    })
    logger.info(f"Updated package {package_name}=={version} in workbook {target_workbook}")


async def handle_reorder_workbook_packages(client_id: str, message: dict):
    target_workbook = message.get("workbook_id")
    package_names = message.get("package_names", [])
    if not target_workbook or not package_names:
        logger.warning("Received reorder_workbook_packages without required parameters")
        return
    if target_workbook not in _manager.workbook_packages:
        return
    # A permutation, from one walk of the stored list: each name, at its first mention, brings
    # every entry of that name in stored order; the entries of names left out follow in stored
    # order. A group is emptied once placed, so that a name given again brings nothing and the
    # last pass leaves its entries out.
    groups = {}
    stored = []
    for pkg in _manager.workbook_packages[target_workbook]:
        group = groups.setdefault(pkg["name"], [])
        group.append(pkg)
        stored.append((pkg, group))
    new_order = []
    for name in package_names:
        group = groups.get(name)
        if group:
            new_order += group
            group.clear()
    new_order += [pkg for pkg, group in stored if group]
    _manager.workbook_packages[target_workbook] = new_order
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": target_workbook,
        "packages": _manager.workbook_packages[target_workbook],
    })
    logger.info(f"Reordered packages for workbook {target_workbook}")


# ---- status and paths

async def handle_update_package_status(client_id: str, message: dict):
    workbook_id = message.get("workbook_id")
    package_name = message.get("package_name")
    status = message.get("status")
    if not workbook_id or not package_name or not status:
        logger.warning("Received update_package_status without required parameters")
        return
    if workbook_id not in _manager.workbook_packages:
        return
    for pkg in _manager.workbook_packages[workbook_id]:
        if pkg["name"] == package_name:
            pkg["status"] = status
            break
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": workbook_id,
        "packages": _manager.workbook_packages[workbook_id],
        "python_paths": _manager.workbook_python_paths.get(workbook_id, []),
        "package_errors": _manager.package_errors.get(workbook_id, {}),
    })
    logger.info(f"Updated status for package {package_name} to {status} in workbook {workbook_id}")


async def handle_update_python_paths(client_id: str, message: dict):
    from ..bl_master import normalize_python_paths

    workbook_id = message.get("workbook_id")
    python_paths = message.get("python_paths", [])
    if not workbook_id:
        logger.warning("Received update_python_paths without workbook_id")
        return
    python_paths = normalize_python_paths(python_paths)
    old_paths = _manager.workbook_python_paths.get(workbook_id, [])
    _manager.workbook_python_paths[workbook_id] = python_paths
    if python_paths or old_paths:
        await _manager.send_message("kernel", workbook_id, {
            "type": "set_python_paths",
            "old_paths": old_paths,
            "new_paths": python_paths,
        })
        logger.info(f"Sent {len(python_paths)} python paths to kernel for workbook {workbook_id}")
    addin_ws = _manager.get_connection("addin", workbook_id)
    if addin_ws:
        await addin_ws.send_json({
            "type": "save_workbook_packages",
            "packages": _manager.workbook_packages.get(workbook_id, []),
            "python_paths": python_paths,
        })
        logger.info(f"Sent python paths to addin for storage: {len(python_paths)} paths")
    else:
        logger.warning(f"Cannot save python paths: addin not connected for {workbook_id}")
    await _manager.send_to_ide({
        "type": "workbook_packages_update",
        "workbook_id": workbook_id,
        "packages": _manager.workbook_packages.get(workbook_id, []),
        "python_paths": python_paths,
        "package_errors": _manager.package_errors.get(workbook_id, {}),
    })
    logger.info(f"Updated python paths for workbook {workbook_id}: {len(python_paths)} paths")
