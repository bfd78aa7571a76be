/*
 * Defines the layer's shared state; shutdown stops lookups, then releases coroutine free lists.
 */
#include "runtime.hpp"

#include "coroutine.hpp"
#include "lookup.hpp"

namespace py {

Runtime runtime;

void stop() noexcept {
    lookup::stop();
    coroutine_release_free_lists();
}

}  // namespace py
