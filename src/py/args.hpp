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
    // which of them may also be None. What the usual call is checked against.
    PyTypeObject* exact[max_params] = {};
    unsigned none_ok = 0;
};

int signature_ready(Signature& sig) noexcept;

inline bool type_ok(ArgType t, PyObject* v) noexcept {
    switch (t) {
    case ArgType::any: return true;
    case ArgType::str: return PyUnicode_CheckExact(v);
    case ArgType::dict: return PyDict_CheckExact(v);
    case ArgType::str_or_none: return v == Py_None || PyUnicode_CheckExact(v);
    }
    return false;
}

// The usual call: every argument by position, each of its exact type. Told inline; any other call
// goes through parse_args, which also raises the errors.
inline bool plain_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (kwnames || nargs != sig.nparams) return false;
    for (int i = 0; i < sig.nparams; i++) {
        PyTypeObject* t = sig.exact[i];
        if (t && !Py_IS_TYPE(args[i], t) && !((sig.none_ok >> i) & 1 && args[i] == Py_None)) return false;
    }
    return true;
}

// Fills out[0..nparams) with borrowed references. Returns 0, or -1 with the TypeError set.
int parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept;

}  // namespace py
