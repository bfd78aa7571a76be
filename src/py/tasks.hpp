// Started tasks, held until they are done (the loop keeps only weak references). A C Task running
// one of the layer's coroutines sits in a table, let go when its coroutine ends (a done-callback
// would cost more than a short task's work); any other task sits in a set until its done-callback.
// Looks over both, paid for by the starts since the last, let go of tasks made done early and of
// tasks whose loop was closed.
#pragma once

#include "ref.hpp"

#include <cstddef>

namespace py {

struct Coro;

namespace tasks {

// Holds `task`, which create_task returned for the coroutine `coro`, until the task is done.
// Something that is not a task (no add_done_callback) is not held. May look over what is held.
void hold(Handle task, Handle coro, Where at = Where::current());
// create_task(coro), and the task it returns held.
void start(Handle create_task, Handle coro, Where at = Where::current());
// The number of tasks held now.
std::size_t count() noexcept;
// At interpreter exit: lets go of every task still held (asyncio reports those still pending).
void release_all() noexcept;

// For the coroutine (coroutine_protocol.cpp): `c` ends, or is cleared, while it holds its task.
void coroutine_ended(Coro* c) noexcept;

}  // namespace tasks
}  // namespace py
