// What the module keeps for the life of the process, in one place (the C-API layer keeps its own in
// py::runtime). The module's create and exec steps fill it (module.cpp); at interpreter exit the
// module lets go of the tasks still held and stops the layer, and keeps the module object itself,
// since coroutines finalized later may still run.
#pragma once

#include "../py/ref.hpp"

#include <cstdint>

namespace handlers {

// The tasks the module started and that are not done yet. A C Task running one of the module's
// coroutines is held by that coroutine until it finishes (py::coroutine_hold); any other in a set,
// until its done-callback takes it out.
struct HeldTasks {
    PyObject* tasks = nullptr;      // the set of the others
    PyObject* forget = nullptr;     // tasks.discard, their done-callback
    PyObject* last_loop = nullptr;  // the loop the last task started on, by address only
    // asyncio's own: the C Task type and its loop getter, the running loop (found on first use)
    bool looked = false;
    PyTypeObject* c_task = nullptr;
    getter c_task_loop = nullptr, c_task_coro = nullptr;
    PyObject* running_loop = nullptr;
};

struct Process {
    PyObject* module = nullptr;  // the one initialised module object
    std::int64_t interpreter = -1;
    bool bound = false;          // init_handlers() has been called
    HeldTasks held;
};
extern Process process;

}  // namespace handlers
