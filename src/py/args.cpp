/*
 * Matches a call's arguments to a Signature's parameters and raises TypeError when the count, a
 * keyword or a type is wrong. signature_ready has to succeed before the first call, because
 * find_param compares the names it interns and arg_ok reads the type table and None bits it
 * builds. parse_args then places positional and keyword arguments in out, and checks types last,
 * once each parameter has a value.
 */
#include "args.hpp"

namespace py {

namespace {

int count_error(const Signature& sig, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, "exactly",
                 static_cast<Py_ssize_t>(sig.nparams), sig.nparams == 1 ? "" : "s", given);
    return -1;
}

int find_param(const Signature& sig, PyObject* key) noexcept {
    // Keyword names written in source are interned, as the parameter names are, so comparing
    // pointers usually settles it; the second loop catches equal strings that are different
    // objects.
    for (int i = 0; i < sig.nparams; i++)
        if (sig.params[i].name_obj == key) return i;
    for (int i = 0; i < sig.nparams; i++) {
        int eq = PyUnicode_Compare(sig.params[i].name_obj, key);
        if (eq == 0) return i;
        // -1 means both less than and failed; a failure counts as no match and must not leave its
        // error set.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

int type_error(const Param& p, PyObject* v) noexcept {
    const bool want_dict = p.type == ArgType::dict;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 want_dict ? "dict" : "str", Py_TYPE(v)->tp_name);
    PyTypeObject* base = want_dict ? &PyDict_Type : &PyUnicode_Type;
    if (PyObject_TypeCheck(v, base)) {
        // Say why a value that looks right was refused.
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* res = PyObject_CallMethod(exc, "add_note", "s",
                                            want_dict ? "subclasses of built-in types are refused: pass an exact dict"
                                                      : "subclasses of built-in types are refused: pass an exact str");
        if (!res) {
            Py_DECREF(exc);
            return -1;
        }
        Py_DECREF(res);
        PyErr_SetRaisedException(exc);
    }
    return -1;
}

}  // namespace

int signature_ready(Signature& sig) noexcept {
    for (int i = 0; i < sig.nparams; i++) {
        // once: an initialisation that failed half way is run again by the next import
        if (!sig.params[i].name_obj && !(sig.params[i].name_obj = PyUnicode_InternFromString(sig.params[i].name)))
            return -1;
        const ArgType t = sig.params[i].type;
        sig.exact[i] = t == ArgType::any ? nullptr : t == ArgType::dict ? &PyDict_Type : &PyUnicode_Type;
        // With str_or_none at index 2 this sets bit 2, value 4, which arg_ok shifts back down to
        // test.
        if (t == ArgType::str_or_none) sig.none_ok |= 1u << i;
    }
    return 0;
}

int parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != sig.nparams) return count_error(sig, nargs);
        for (int i = 0; i < sig.nparams; i++) out[i] = args[i];
    } else {
        if (nargs > sig.nparams) return count_error(sig, nargs);
        // Null marks a parameter still unfilled: the keyword loop uses it to detect a duplicate,
        // the loop after it a missing argument.
        for (int i = 0; i < sig.nparams; i++) out[i] = i < nargs ? args[i] : nullptr;
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int i = find_param(sig, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
                return -1;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
                return -1;
            }
            // Keyword values follow the positional ones: in f(a, b=1) nargs is 1, so b's value is
            // args[1].
            out[i] = args[nargs + k];
        }
        for (int i = 0; i < sig.nparams; i++)
            if (!out[i]) return count_error(sig, i);
    }
    for (int i = 0; i < sig.nparams; i++)
        if (!arg_ok(sig, i, out[i])) return type_error(sig.params[i], out[i]);
    return 0;
}

}  // namespace py
