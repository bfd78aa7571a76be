// Started tasks, held until they are done.
//
// An event loop keeps only weak references to its tasks, so a task that nobody else references
// can be collected in the middle of its work. hold() keeps a started task until the task is done,
// not shorter and not for ever:
// - A C Task (asyncio's own) running one of this layer's coroutines is kept in a table, with no
//   done-callback (that costs the loop one more callback per task, more than a short task's whole
//   work). The coroutine lets go of it when it ends inside its task's step, after which the task
//   is done at once. A coroutine that ends while its task waits on something (closed or thrown
//   into from outside) hands the task over to the set below, since the task still has a step to
//   run.
// - Any other task (a custom task factory's, a pure-Python Task) is kept in a set until its
//   done-callback takes it out.
// What is held is looked over now and then: a task made done while its coroutine stays suspended
// for good (Future.set_result on the task) is let go, and so is a task whose loop was closed before
// it was done, since it never can be. A look costs one step per task held and one is_closed() call
// per loop, so it runs only when the starts since the last one pay for it: once they are as many as
// the tasks still held from before it (and at least 64, but at a start on another loop than the
// last start's, where a test suite closes its loops, one will do). Whatever the number of loops,
// threads and waiting tasks, a start costs a bounded amount, and a task done early is let go within
// a number of later starts bounded by the number held.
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
