// Started tasks, held until they are done: the loop keeps only weak references to its tasks.
// - A C Task running one of the layer's coroutines is kept in a table with no done-callback (which
//   would cost the loop more than a short task's whole work); the coroutine lets go of it when it
//   ends inside its task's step. One ended from outside while its task waits (close, throw) hands
//   the task over to the set below.
// - Any other task is kept in a set until its done-callback takes it out.
// Now and then what is held is looked over: a task made done while its coroutine stays suspended
// (Future.set_result on the task) is let go, and so is one whose loop was closed. A look costs a
// step per task and an is_closed() per loop, so it runs once the starts since the last look are as
// many as the tasks held from before it (at least 64; one, at a start on another loop than the
// last start's): each start costs a bounded amount, however many loops, threads and tasks.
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
