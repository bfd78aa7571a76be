/*
 * Defines the layer's shared Runtime and the functions that set it up and wind it down:
 * fast::parse turns a list of names into bits, leave_out records such bits and switches the free
 * lists to match, and stop ends the lookups, then releases the free lists.
 */
#include "runtime.hpp"

#include "coroutine.hpp"
#include "lookup.hpp"

#include <cstring>

namespace py {

Runtime runtime;

long fast::parse(const char* list) noexcept {
    unsigned bits = 0;
    for (const char* p = list; *p;) {
        const char* end = p;
        while (*end && *end != ',') end++;
        const std::size_t n = static_cast<std::size_t>(end - p);
        // An empty name is accepted and adds no bit, so an empty list gives 0.
        bool known = n == 0;
        if (n == 5 && std::strncmp(p, "attrs", 5) == 0) {
            bits |= attrs;
            known = true;
        }
        for (unsigned i = 0; !known && i < sizeof names / sizeof *names; i++)
            if (std::strlen(names[i]) == n && std::strncmp(names[i], p, n) == 0) {
                // A name's position is its bit number: "imports" at index 3 sets 8.
                bits |= 1u << i;
                known = true;
            }
        if (!known) {
            PyErr_Format(PyExc_ValueError,
                         "MORVANE_WITHOUT: '%.*s' is no mechanism of this module (attrs, attrs-inline, attrs-function, "
                         "attrs-dict, imports, leading-name, done-future, task-table, free-lists)",
                         static_cast<int>(n), p);
            return -1;
        }
        p = *end ? end + 1 : end;
    }
    return static_cast<long>(bits);
}

void leave_out(unsigned mechanisms) noexcept {
    runtime.without = mechanisms;
    const bool keep = !(mechanisms & fast::free_lists);
    runtime.coros.keep(keep);
    runtime.frames.keep(keep);
    runtime.wrappers.keep(keep);
}

void stop() noexcept {
    lookup::stop();
    coroutine_release_free_lists();
}

}  // namespace py
