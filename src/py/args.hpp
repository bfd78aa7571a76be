// Exact argument checking for module-level callables (vectorcall, positional or keyword).
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace py {

enum class ArgType : std::uint8_t { any, str, dict, str_or_none };

struct Param {
    const char* name;
    ArgType type;
    PyObject* name_obj = nullptr;  // interned at module exec
};

constexpr int max_params = 4;

struct Signature {
    const char* name;
    int nparams;
    Param params[max_params];
};

int signature_ready(Signature& sig) noexcept;

// Fills out[0..nparams) with borrowed references. Returns 0, or -1 with the TypeError set.
int parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept;

}  // namespace py
