// What the module keeps for the life of the process, in one place (the C-API layer keeps its own in
// py::runtime). The module's create and exec steps fill it (module.cpp); at interpreter exit the
// module lets go of the tasks still held and stops the layer, and keeps the module object itself,
// since coroutines finalized later may still run. The module has no per-module state (m_size 0),
// so there is nothing for a traverse or clear slot to show: the module object is held here for
// the life of the process, and a cycle through it must stay.
#pragma once

#include "../py/ref.hpp"

#include <cstdint>

namespace handlers {

struct Process {
    PyObject* module = nullptr;  // the one initialised module object
    std::int64_t interpreter = -1;
    bool bound = false;          // init_handlers() has been called
};
extern Process process;

}  // namespace handlers
