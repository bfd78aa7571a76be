#include "ops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

Text& Text::value(PyObject* v) { return add(format_value(v)); }

void Text::too_many() {
    PyErr_SetString(PyExc_SystemError, "too many pieces for one text");
    raise();
}

Text& Text::number(Py_ssize_t n) {
    // decimal digits written by hand: the printf family costs more than the rest of a log line
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    std::size_t v = n < 0 ? 0 - static_cast<std::size_t>(n) : static_cast<std::size_t>(n);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (n < 0) *--p = '-';
    Ref s = check(PyUnicode_New(end - p, 127));
    std::memcpy(PyUnicode_DATA(s.get()), p, static_cast<std::size_t>(end - p));
    return add(std::move(s));
}

namespace {
// n bytes from q to p, for the short pieces of a log line without a call to memcpy
inline void copy_short(char* p, const char* q, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, q, 8);
        std::memcpy(&b, q + n - 8, 8);
        std::memcpy(p, &a, 8);
        std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, q, 4);
        std::memcpy(&b, q + n - 4, 4);
        std::memcpy(p, &a, 4);
        std::memcpy(p + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; i++) p[i] = q[i];
    } else {
        std::memcpy(p, q, n);
    }
}
}  // namespace

Ref Text::done() {
    if (n_ == 1 && PyUnicode_CheckExact(pieces_[0])) {
        n_ = 0;
        return Ref::steal(pieces_[0]);
    }
    Py_ssize_t length = 0;
    bool ascii = true;
    for (int i = 0; i < n_; i++) {
        length += PyUnicode_GET_LENGTH(pieces_[i]);
        ascii = ascii && PyUnicode_IS_ASCII(pieces_[i]);
    }
    if (ascii) {  // the usual log line: one byte per character throughout
        Ref text = check(PyUnicode_New(length, 127));
        char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
        for (int i = 0; i < n_; i++) {
            std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(pieces_[i]));
            copy_short(out, static_cast<const char*>(PyUnicode_DATA(pieces_[i])), n);
            out += n;
        }
        return text;
    }
    Py_UCS4 maxchar = 0;
    for (int i = 0; i < n_; i++) maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(pieces_[i]));
    Ref text = check(PyUnicode_New(length, maxchar));
    const int kind = PyUnicode_KIND(text.get());
    char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    Py_ssize_t at = 0;
    for (int i = 0; i < n_; i++) {
        PyObject* piece = pieces_[i];
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_KIND(piece) == kind)
            std::memcpy(out + at * kind, PyUnicode_DATA(piece), static_cast<std::size_t>(n) * kind);
        else if (PyUnicode_CopyCharacters(text.get(), at, piece, 0, n) < 0)
            raise();
        at += n;
    }
    return text;
}

}  // namespace py
