#include "tasks.hpp"

#include "coroutine.hpp"
#include "ops.hpp"
#include "runtime.hpp"

#include <algorithm>

namespace py::tasks {

namespace {

const Str s_add_done_callback("add_done_callback"), s_discard("discard"), s_get_loop("get_loop"),
    s_is_closed("is_closed"), s_pending("PENDING");

// Even a look over a few tasks costs an is_closed() call: at least this many starts pay for one.
constexpr std::size_t min_starts_per_look = 64;

// An error of the Exception kind from asking a task or its loop means "cannot tell"; anything else
// (KeyboardInterrupt, SystemExit) goes on up.
void cannot_tell(Where at) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise(at);
    PyErr_Clear();
}

// asyncio's C Task, with the getters that read its loop, coroutine, awaited future and state with
// no call made. A lookup that fails (the module or the name missing, for now) leaves nothing
// remembered, and the next start looks again; a type found is the answer for good, with all four
// getters or, lacking one, as no C Task to use (every task then goes to the set).
void find_c_task(Where at) {
    if (runtime.c_task_looked) return;
    if (!(runtime.fast & fast::task_table)) {  // left out: every task goes to the set
        runtime.c_task_looked = true;
        return;
    }
    if (internals::find_c_task(runtime.c_task) < 0) return cannot_tell(at);
    runtime.c_task_looked = true;
}

inline bool is_c_task(PyObject* task) noexcept { return runtime.c_task.type && Py_IS_TYPE(task, runtime.c_task.type); }

// A C Task's state: 1 pending, 0 done, -1 with an error set.
int is_pending(PyObject* task) noexcept {
    PyObject* state = runtime.c_task.state(task, nullptr);
    if (!state) return -1;
    int pending = state == s_pending.get() || (PyUnicode_Check(state) && PyUnicode_Compare(state, s_pending) == 0);
    Py_DECREF(state);
    return pending;
}

// ---- the table of C Tasks held for their coroutines

int add_entry(Coro* c, PyObject* task) noexcept {
    if (runtime.held_count == runtime.held_capacity) {
        std::uint32_t capacity = runtime.held_capacity ? runtime.held_capacity * 2 : 64;
        auto* grown =
            static_cast<Runtime::HeldTask*>(PyMem_Realloc(runtime.held, capacity * sizeof(Runtime::HeldTask)));
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        runtime.held = grown;
        runtime.held_capacity = capacity;
    }
    runtime.held[runtime.held_count] = {c, Py_NewRef(task)};
    c->held = ++runtime.held_count;
    return 0;
}

// Lets go of the entry at `i`, which may run Python code (the task may die).
void remove_entry(std::uint32_t i) noexcept {
    const Runtime::HeldTask entry = runtime.held[i];
    const std::uint32_t last = --runtime.held_count;
    if (i != last) {
        runtime.held[i] = runtime.held[last];
        if (runtime.held[i].coro) runtime.held[i].coro->held = i + 1;
    }
    if (entry.coro) entry.coro->held = 0;
    Py_DECREF(entry.task);
}

// ---- the set of the others

void make_set(Where at) {
    if (runtime.task_set) return;
    // both or neither: the set is used only with its discard at hand
    Ref set = check(PySet_New(nullptr), at);
    Ref discard = getattr(set.get(), s_discard, at);
    runtime.task_set = set.release();
    runtime.task_set_discard = discard.release();
}

// Into the set until its done-callback takes it out; false for what is no task.
bool hold_in_set(Handle task, Where at) {
    Ref add_done_callback;
    if (!is_c_task(task)) {
        PyObject* add;
        if (check_int(PyObject_GetOptionalAttr(task, s_add_done_callback, &add), at) == 0) return false;
        add_done_callback = Ref::steal(add);
    }
    make_set(at);
    check_int(PySet_Add(runtime.task_set, task), at);
    try {
        if (add_done_callback)
            call(Callee(add_done_callback.get(), at), runtime.task_set_discard);
        else
            call_method(Callee(task, at), s_add_done_callback.get(), runtime.task_set_discard);
    } catch (Error&) {
        if (PySet_Discard(runtime.task_set, task) < 0) PyErr_Clear();  // the first error is the one to report
        throw;
    }
    return true;
}

// A pending C Task whose coroutine ended from outside goes to the set; false if it could not.
bool hand_over(PyObject* task) noexcept {
    try {
        hold_in_set(task, Where::current());
        return true;
    } catch (Error&) {
        return false;
    }
}

// ---- the look over what is held

// The loop a held task runs on: a C Task's own, read with no call made, else what its get_loop()
// says; empty when it cannot tell.
Ref loop_of(Handle task, Where at) {
    PyObject* loop;
    if (is_c_task(task)) {
        loop = runtime.c_task.loop(task, nullptr);
    } else {
        PyObject* args[] = {task};
        loop = PyObject_VectorcallMethod(s_get_loop, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (loop) return Ref::steal(loop);
    cannot_tell(at);
    return Ref();
}

// What is_closed() said of the loops asked during one look, so that each is asked once (a few
// loops at most are in use; where more are, some are asked again).
class LoopsClosed {
public:
    LoopsClosed() = default;
    LoopsClosed(const LoopsClosed&) = delete;
    ~LoopsClosed() {
        for (int k = 0; k < n_; k++) Py_DECREF(loops_[k]);
    }

    bool closed(Handle loop, Where at) {
        for (int k = 0; k < n_; k++)
            if (loops_[k] == loop) return closed_[k];
        PyObject* args[] = {loop};
        Ref answer = Ref::steal(PyObject_VectorcallMethod(s_is_closed, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        int closed = answer ? PyObject_IsTrue(answer.get()) : -1;
        if (closed < 0) {
            cannot_tell(at);  // a task whose loop cannot tell is kept
            closed = 0;
        }
        int k;
        if (n_ < size) {
            k = n_++;
        } else {  // the oldest answer makes room
            k = next_;
            next_ = (next_ + 1) % size;
            Py_DECREF(loops_[k]);
        }
        loops_[k] = Py_NewRef(loop);
        closed_[k] = closed != 0;
        return closed != 0;
    }

private:
    static constexpr int size = 8;
    PyObject* loops_[size] = {};
    bool closed_[size] = {};
    int n_ = 0, next_ = 0;
};

// A task held in the table is let go once it is done (made done from outside while its coroutine
// stays suspended), or cannot tell its state (never initialised, or cleared), or its loop is closed.
bool done_or_stranded(Handle task, LoopsClosed& loops, Where at) {
    int pending = is_pending(task);
    if (pending <= 0) {
        if (pending < 0) PyErr_Clear();
        return true;
    }
    Ref loop = loop_of(task, at);
    return loop && loops.closed(loop.get(), at);
}

void look(Where at) {
    struct Looking {
        Looking() noexcept { runtime.looking = true; }
        ~Looking() {
            runtime.looking = false;
            runtime.starts = 0;
        }
    } looking;
    LoopsClosed loops;
    // The table, from the end, so that what moves into a place let go of has been looked at already.
    // Asking a loop and letting go of a task may run code that changes the table: each place is
    // checked again before its entry goes.
    for (std::uint32_t i = runtime.held_count; i-- > 0;) {
        if (i >= runtime.held_count) continue;
        Ref task = Ref::borrow(runtime.held[i].task);
        if (done_or_stranded(task.get(), loops, at) && i < runtime.held_count && runtime.held[i].task == task.get())
            remove_entry(i);
    }
    // The set: its tasks are let go by their done-callbacks, but one whose loop closed never will be.
    if (!runtime.task_set || !PySet_GET_SIZE(runtime.task_set)) return;
    Ref tasks = check(PySequence_List(runtime.task_set), at);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(tasks.get()); k++) {  // a list Python code could reach and change
        Ref task = Ref::borrow(PyList_GET_ITEM(tasks.get(), k));
        Ref loop = loop_of(task.get(), at);
        if (loop && loops.closed(loop.get(), at)) check_int(PySet_Discard(runtime.task_set, task.get()), at);
    }
}

// Each start pays for a share of a look, which costs a step per task held. A start adds one task at
// most, so of the tasks held now at least `count() - starts` were held at the last look already:
// once the starts since then are as many (and at least min_starts_per_look, or at a start on another
// loop than the last start's, at least one), they pay for a look at all of them.
void after_start(Handle task, bool held, Where at) {
    bool other_loop = false;
    if (held) {
        Ref loop = loop_of(task, at);
        if (loop && loop.get() != runtime.last_loop) {
            // by address only: a loop that a held task runs on is alive, so another loop at its
            // address means that the tasks of the one before are not held any more
            runtime.last_loop = loop.get();
            other_loop = true;
        }
    }
    const std::size_t since = ++runtime.starts, now = count(), from_before = now > since ? now - since : 0;
    if (runtime.looking) return;  // a look under way (this start came from code it ran)
    if (since >= std::max(from_before, min_starts_per_look) || (other_loop && since >= from_before)) look(at);
}

}  // namespace

void start(Handle create_task, Handle coro, Where at) {
    Ref task = call(Callee(create_task, at), coro);
    hold(task, coro, at);
}

void hold(Handle task, Handle coro, Where at) {
    find_c_task(at);
    if (is_c_task(task) && Py_IS_TYPE(coro, coroutine_type())) {
        Coro* c = reinterpret_cast<Coro*>(coro.get());
        Ref runs = check(runtime.c_task.coro(task, nullptr), at);
        if (runs.get() == coro.get() && !c->held) {
            if (c->state != CoroState::finished) {
                check_int(add_entry(c, task), at);
                return after_start(task, true, at);
            }
            // Ended already, inside create_task (the eager task factory): with its task, which
            // leaves nothing to hold; or closed there while the task still has a step to run.
            if (!check_int(is_pending(task), at)) return after_start(task, false, at);
        }
    }
    bool held = hold_in_set(task, at);
    after_start(task, held, at);
}

std::size_t count() noexcept {
    return runtime.held_count + (runtime.task_set ? static_cast<std::size_t>(PySet_GET_SIZE(runtime.task_set)) : 0);
}

void release_all() noexcept {
    for (std::uint32_t i = runtime.held_count; i-- > 0;)
        if (i < runtime.held_count) remove_entry(i);
    if (runtime.task_set) PySet_Clear(runtime.task_set);
}

void coroutine_ended(Coro* c) noexcept {
    const std::uint32_t i = c->held - 1;
    PyObject* task = runtime.held[i].task;
    // Inside its task's step (the task is done right after), or scheduled to run one (the loop
    // holds it), the task awaits no future: the usual end, let go of at once.
    PyObject* waiter = runtime.c_task.fut_waiter(task, nullptr);
    if (waiter == Py_None) return remove_entry(i);
    if (!waiter) {  // a task that cannot tell (never initialised, or cleared) is let go
        PyErr_Clear();
        return remove_entry(i);
    }
    // With one, the coroutine was ended from outside (closed, or thrown into) while the task
    // waits: the task is pending, and has a step to run.
    PyObject* saved = PyErr_GetRaisedException();
    const bool waits = is_pending(task) > 0;
    Py_DECREF(waiter);
    PyErr_Clear();
    if (waits) {
        runtime.held[i].coro = nullptr;
        c->held = 0;
        // In the set from now on; failing that, kept here until a look finds it done.
        if (hand_over(task) && i < runtime.held_count && runtime.held[i].task == task && !runtime.held[i].coro)
            remove_entry(i);
    } else {
        remove_entry(i);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

}  // namespace py::tasks
