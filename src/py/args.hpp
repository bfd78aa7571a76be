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
    // Made by signature_ready from the params: the exact type each must have (null: any), and
    // which of them may also be None. What every call is checked against.
    PyTypeObject* exact[max_params] = {};
    unsigned none_ok = 0;
};

int signature_ready(Signature& sig) noexcept;

// Argument i is of its parameter's type (by what signature_ready made of the params).
inline bool arg_ok(const Signature& sig, int i, PyObject* v) noexcept {
    PyTypeObject* t = sig.exact[i];
    return !t || Py_IS_TYPE(v, t) || ((sig.none_ok >> i) & 1 && v == Py_None);
}

// The usual call: every argument by position, each of its exact type. Told inline; any other call
// goes through parse_args, which also raises the errors.
inline bool plain_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (kwnames || nargs != sig.nparams) return false;
    for (int i = 0; i < sig.nparams; i++)
        if (!arg_ok(sig, i, args[i])) return false;
    return true;
}

// Fills out[0..nparams) with borrowed references. Returns 0, or -1 with the TypeError set.
int parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept;

}  // namespace py
