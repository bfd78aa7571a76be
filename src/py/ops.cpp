#include "ops.hpp"

namespace py {

namespace {
Str* registered = nullptr;
PyObject* empty_str = nullptr;
}  // namespace

Str::Str(const char* text) noexcept : text_(text), next_(registered) { registered = this; }

int Str::intern_all() noexcept {
    for (Str* s = registered; s; s = s->next_) {
        if (s->obj_) continue;
        s->obj_ = PyUnicode_InternFromString(s->text_);
        if (!s->obj_) return -1;
    }
    if (!empty_str) {
        empty_str = PyUnicode_InternFromString("");
        if (!empty_str) return -1;
    }
    return 0;
}

Ref format_value(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    return check(PyObject_Format(v, empty_str));
}

Text& Text::value(PyObject* v) {
    Ref s = format_value(v);
    return lit(s.get());
}

Text& Text::number(Py_ssize_t n) {
    char buf[32];
    int len = PyOS_snprintf(buf, sizeof buf, "%zd", n);
    return lit(std::string_view(buf, static_cast<size_t>(len)));
}

}  // namespace py
