// One row per callable, defined beside its body in the unit of its subsystem: its place among the
// handlers in the module's namespace (Place), its name, parameters and docs, and its coroutine's body
// and frame. The module's table is made of these rows, in the order of their places (module.cpp).
#pragma once

#include "collaborators.hpp"

#include "../py/args.hpp"
#include "../py/coroutine.hpp"

#include <array>
#include <cstddef>
#include <source_location>

namespace handlers {

// The slots of a request handler that keeps nothing across its awaits but its arguments.
enum class Request { client_id, message, count };

// The handlers' order in the module's namespace, after init_handlers: the order of the stub and of
// the documentation, written here once. Each row names its place; the module checks at import that
// every place has exactly one row.
enum class Place : int {
    package_install_request,
    get_package_versions_request,
    get_package_extras_request,
    get_package_info_request,
    add_workbook_package,
    remove_workbook_package,
    update_workbook_package,
    restore_workbook_packages,
    update_package_status,
    update_python_paths,
    reorder_workbook_packages,
    install_workbook_packages,
    get_workbook_packages,
    get_resolved_deps,
    // the workers, which the request handlers start
    package_install,
    get_package_versions,
    get_package_extras,
    get_package_info,
    count
};

// The parameters of every request handler.
inline constexpr py::Param request_params[] = {{"client_id", py::ArgType::str}, {"message", py::ArgType::dict}};

template <auto F>
struct BodyTag {};
// The body of a row: `body<add_workbook_package>`.
template <auto F>
inline constexpr BodyTag<F> body{};

class Handler {
public:
    // Defines the row and adds it to the rows the module collects. The body's frame has a slot per
    // name of its Slot enum, whose first names are the parameters, in order.
    template <auto F, std::size_t N>
    Handler(BodyTag<F>, Place place, const char* name, const py::Param (&params)[N], const char* description,
            std::array<const char*, N> arg_docs = {},
            std::source_location where = std::source_location::current()) noexcept
        : place_(place),
          sig_{name, static_cast<int>(N), {}},
          description_(description),
          coro_{name, Frame<F>::size, &py::frame_body<Slot<F>, F>, where.file_name(), static_cast<int>(where.line())},
          entry_(&Entry<F>::call),
          next_(first_) {
        static_assert(N <= py::max_params);
        static_assert(Frame<F>::size >= static_cast<int>(N), "the frame has a slot for each parameter");
        for (std::size_t i = 0; i < N; i++) {
            sig_.params[i] = params[i];
            arg_docs_[i] = arg_docs[i];
        }
        Entry<F>::row = this;
        first_ = this;
    }
    Handler(const Handler&) = delete;

    Place place() const noexcept { return place_; }
    const py::Signature& sig() const noexcept { return sig_; }
    py::Signature& sig() noexcept { return sig_; }
    py::CoroSpec& coro() noexcept { return coro_; }
    const char* description() const noexcept { return description_; }
    const char* arg_doc(int i) const noexcept { return arg_docs_[static_cast<std::size_t>(i)]; }
    PyCFunctionFastWithKeywords entry() const noexcept { return entry_; }

    // All rows, in no particular order.
    static Handler* first() noexcept { return first_; }
    Handler* next() const noexcept { return next_; }

private:
    template <class>
    struct SlotOfBody;
    template <class S>
    struct SlotOfBody<py::Body (*)(py::Frame<S>)> {
        using type = S;
    };
    template <auto F>
    using Slot = typename SlotOfBody<decltype(F)>::type;
    template <auto F>
    using Frame = py::Frame<Slot<F>>;

    // The callable of one row: its arguments checked, then the coroutine holding them.
    template <auto F>
    struct Entry {
        static inline const Handler* row = nullptr;
        static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
            if (py::plain_call(row->sig_, args, nargs, kwnames)) return py::coroutine_new(row->coro_, args, static_cast<int>(nargs));
            PyObject* vals[py::max_params];
            if (py::parse_args(row->sig_, args, nargs, kwnames, vals) < 0) return nullptr;
            return py::coroutine_new(row->coro_, vals, row->sig_.nparams);
        }
    };

    Place place_;
    py::Signature sig_;
    const char* description_;
    std::array<const char*, py::max_params> arg_docs_{};
    py::CoroSpec coro_;
    PyCFunctionFastWithKeywords entry_;
    Handler* next_;
    static inline Handler* first_ = nullptr;
};

}  // namespace handlers
