// What the C-API layer keeps for the life of the process, in one place (one copy in each module
// that links the layer). The module fills it as it initialises (lookup::start, coroutine_type_ready,
// coroutine_futures_ready, coroutine_spec_ready) and calls stop() at interpreter exit, which gives
// back the free lists' memory and the dict watcher; the caches stay off from then on.
//
// Every object here is owned: what the layer reads through (the module's dict) too, since an
// initialisation can fail half way while Python code keeps what it made meanwhile. None of it is
// shown to the collector, on purpose: the module's dict and the frames' globals are held for the
// life of the process, and a task until it is done, so a cycle through them is one that must stay.
// What is remembered without a reference (the lookup caches' borrowed values) is used only while
// the dict watcher's count of changes says that its owner still holds it.
#pragma once

#include "internals.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace py {

struct Coro;

namespace lookup {
enum class Mode : int { on = 1, off_by_switch = 0, off_layout = -1, off_no_watcher = -2, not_started = -3 };
}  // namespace lookup

// The layer's speed mechanisms (docs/mechanisms.md), each of which can be left out to measure what
// it buys: MORVANE_WITHOUT names them, comma-separated. Without one, its plain counterpart is used;
// nothing else changes.
namespace fast {
enum : unsigned {
    attrs_inline = 1u << 0,    // an attribute remembered in the owner's inline values (AttrRead)
    attrs_function = 1u << 1,  // ... as the function of the owner's type
    attrs_dict = 1u << 2,      // ... as the value of the owner's dict
    imports = 1u << 3,         // `from X import name` remembered (ImportRead)
    leading_name = 1u << 4,    // a dict's first entry read in place
    done_future = 1u << 5,     // a done C Future's result taken without its iterator
    task_table = 1u << 6,      // C Tasks held in a table of the layer's, without a done-callback
    free_lists = 1u << 7,      // coroutine objects, frames and await iterators reused
    attrs = attrs_inline | attrs_function | attrs_dict,
    lookups = attrs | imports | leading_name,  // what rests on the dict watcher and the layouts
    all = lookups | done_future | task_table | free_lists,
};
// The names MORVANE_WITHOUT takes, in the order of the bits above; "attrs" names the first three.
inline constexpr const char* names[] = {"attrs-inline", "attrs-function", "attrs-dict",  "imports",
                                        "leading-name", "done-future",    "task-table", "free-lists"};
// The mechanisms a comma-separated list names; -1 with ValueError set for a name not among them.
long parse(const char* list) noexcept;
}  // namespace fast

// Reuse of what a handler call makes and soon lets go of: the coroutine object and its C++ frame.
template <std::size_t Classes, std::size_t Cap>
class FreeList {
public:
    void* pop(std::size_t cls) noexcept {
        if (cls >= Classes || !count_[cls]) return nullptr;
        return items_[cls][--count_[cls]];
    }
    bool push(std::size_t cls, void* p) noexcept {
        if (!keep_ || cls >= Classes || count_[cls] == Cap) return false;
        items_[cls][count_[cls]++] = p;
        return true;
    }
    // Hands each kept block to `release` and keeps nothing from then on.
    template <class F>
    void release(F release) noexcept {
        keep_ = false;
        for (std::size_t c = 0; c < Classes; c++)
            while (count_[c]) release(items_[c][--count_[c]]);
    }
    void keep(bool keep) noexcept { keep_ = keep; }

private:
    void* items_[Classes][Cap] = {};
    std::size_t count_[Classes] = {};
    bool keep_ = true;
};

struct Runtime {
    // ---- lookup.cpp
    // Every change of a watched dict counts; a read remembered at a count is current while the count
    // is the same (it starts at 1: a read never remembered, at 0, is never current).
    std::uint64_t changes = 1;
    PyObject* module_dict = nullptr;  // a reference of its own, replaced only by a later start
    lookup::Mode mode = lookup::Mode::not_started;
    int watcher = -1;
    // The mechanisms in use (fast::): those of the lookups only while the mode is on.
    unsigned fast = 0;
    unsigned without = 0;  // left out by MORVANE_WITHOUT

    // ---- the coroutine's units
    PyTypeObject coro_type{};
    PyTypeObject wrapper_type{};
    PyObject* frame_globals = nullptr;  // globals of the frames that cr_frame shows (a reference of its own)
    getter native_cr_await = nullptr;   // cr_await of the interpreter's coroutines, without a lookup
    FreeList<16, 64> coros;             // by slot count
    FreeList<48, 64> frames;            // by size in 16-byte steps
    FreeList<1, 64> wrappers;           // the iterators that __await__ returns
    iternextfunc iterator_next = nullptr;  // a tp_iternext that PyIter_Check accepted: it always will
    internals::CFuture c_future;           // asyncio's C Future, whose done instances an await reads at once
    // Called with each exception that leaves a body, before its traceback entry is added: the module
    // may add a note to it.
    void (*on_error)(PyObject* exc) = nullptr;

    // ---- tasks.cpp
    // The C Tasks held for the coroutines they run (tasks.hpp), each known to its coroutine by its
    // place (Coro::held); an entry whose coroutine ended while its task still waited, and that could
    // not go to the set, has none. In memory that Python code cannot reach.
    struct HeldTask {
        Coro* coro;
        PyObject* task;  // a reference of its own
    };
    HeldTask* held = nullptr;
    std::uint32_t held_count = 0, held_capacity = 0;
    PyObject* task_set = nullptr;          // the other tasks held, until their done-callback:
    PyObject* task_set_discard = nullptr;  // task_set.discard
    internals::CTask c_task;     // asyncio's C Task and its getters, once all were found
    bool c_task_looked = false;  // a definite answer was had (the type, or that there is none to use)
    // The look over what is held, paid for by the starts since the last one.
    std::size_t starts = 0;
    const void* last_loop = nullptr;  // the loop of the last start, by address only
    bool looking = false;
};
extern Runtime runtime __attribute__((visibility("hidden")));

// Before the layer starts (lookup::start): the mechanisms to leave out (fast::).
void leave_out(unsigned mechanisms) noexcept;

// At interpreter exit.
void stop() noexcept;

}  // namespace py
