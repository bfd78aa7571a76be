/*
 * Holds the less frequent paths of the layer's helpers: interned constants, fallbacks for mappings
 * and comparisons, from-imports and text assembly. Str and Template objects link themselves into
 * lists when constructed; Str::intern_all later makes their Python objects, then the shared number
 * texts, and finishes with Template::split_all. That pass must succeed before values are formatted
 * or templates rendered. A Text then gathers owned pieces, which done() joins into one str.
 */
#include "ops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace py {

namespace {
// Both list heads are set to null before any constructor runs, so a Str or Template in another
// source file can link itself in whatever the initialisation order.
Str* registered = nullptr;
Template* templates = nullptr;
PyObject* empty_str = nullptr;
// The decimal texts of the counts a log line usually carries, made once.
constexpr Py_ssize_t small_numbers = 100;
PyObject* small_number_texts[small_numbers] = {};

const Str s_get("get"), s_dunder_name("__name__"), s_dunder_spec("__spec__"), s_has_location("has_location"),
    s_origin("origin"), s_initializing("_initializing"), s_name_from("name_from");

// An absent attribute gives an empty Ref with no error set; any other failure of the lookup is
// thrown.
Ref optional_attr(Handle o, Handle name, Where at) {
    PyObject* v;
    check_int(PyObject_GetOptionalAttr(o, name, &v), at);
    return Ref::steal(v);
}

// Where a module's __spec__ (its ModuleSpec) says it lives: its origin, when the ModuleSpec has a
// location and the origin is a str. Nothing else is guessed from.
Ref spec_origin(Handle spec, Where at) {
    Ref has_location = optional_attr(spec, s_has_location, at);
    if (!has_location || !truthy(has_location.get(), at)) return Ref();
    Ref origin = optional_attr(spec, s_origin, at);
    if (origin && PyUnicode_Check(origin.get())) return origin;
    return Ref();
}
}  // namespace

Ref make_missing(Missing missing, Where at) {
    switch (missing) {
    case Missing::new_list: return new_list(at);
    case Missing::new_dict: return new_dict(at);
    case Missing::none: break;
    }
    return none();
}

Ref get_other(Handle mapping, Handle key, Missing missing, Where at) {
    // The default is an argument of the mapping's own get, so it has to exist before the call,
    // even if the key turns out to be present.
    Ref dflt = make_missing(missing, at);
    return call_method(Callee(mapping, at), s_get.get(), key, dflt.get());
}

Ref get_other(Handle mapping, Handle key, Handle dflt, Where at) {
    return call_method(Callee(mapping, at), s_get.get(), key, dflt);
}

bool equal_other(Handle a, Handle b, Where at) {
    // Only exact strs take the shortcut, because a subclass may define its own comparison.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_text(a, b);
    Ref eq = check(PyObject_RichCompare(a, b, Py_EQ), at);
    return truthy(eq.get(), at);
}

bool not_equal_other(Handle a, Handle b, Where at) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return !same_text(a, b);
    // A rich comparison may return any object, not just a bool, so its result still needs a truth
    // test, which can raise too.
    Ref ne = check(PyObject_RichCompare(a, b, Py_NE), at);
    return truthy(ne.get(), at);
}

Ref import_from(Handle module, Handle name, Where at) {
    if (Ref value = optional_attr(module, name, at)) return value;
    Ref mod_name = optional_attr(module, s_dunder_name, at);
    if (mod_name && PyUnicode_Check(mod_name.get())) {
        Ref full = check(PyUnicode_FromFormat("%U.%U", mod_name.get(), name.get()), at);
        // Null here means either that sys.modules has no such entry or that the lookup failed;
        // only the error indicator tells them apart. The first goes on to build the ImportError,
        // the second is raised as it is.
        Ref sub = Ref::steal(PyImport_GetModule(full.get()));
        if (sub) return sub;
        if (PyErr_Occurred()) raise(at);
    } else {
        mod_name = check(PyUnicode_FromString("<unknown module name>"), at);
    }
    Ref spec = optional_attr(module, s_dunder_spec, at);
    Ref origin = spec ? spec_origin(spec.get(), at) : Ref();
    bool initializing = false;
    if (spec) {
        Ref flag = optional_attr(spec.get(), s_initializing, at);
        initializing = flag && truthy(flag.get(), at);
    }
    Ref text;
    if (initializing)
        text = check(origin ? PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                   "(most likely due to a circular import) (%S)",
                                                   name.get(), mod_name.get(), origin.get())
                            : PyUnicode_FromFormat("cannot import name %R from partially initialized module %R "
                                                   "(most likely due to a circular import)",
                                                   name.get(), mod_name.get()),
                     at);
    else
        text = check(origin ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(), mod_name.get(),
                                                   origin.get())
                            : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(),
                                                   mod_name.get()),
                     at);
    PyErr_SetImportError(text.get(), mod_name.get(), origin ? origin.get() : Py_None);
    // Error takes the exception out of the interpreter's indicator, so the attribute is set with
    // no exception pending. If setting it fails, that failure is thrown in place of the
    // ImportError.
    Error error(at);
    check_int(PyObject_SetAttr(error.value(), s_name_from, name), at);
    throw std::move(error);
}

Str::Str(const char* text) noexcept : text_(text), next_(registered) { registered = this; }

int Str::intern_all() noexcept {
    for (Str* s = registered; s; s = s->next_) {
        // Entries already made are skipped, so another call after a failure resumes with what is
        // still null.
        if (s->obj_) continue;
        s->obj_ = PyUnicode_InternFromString(s->text_);
        if (!s->obj_) return -1;
    }
    if (!empty_str) {
        empty_str = PyUnicode_InternFromString("");
        if (!empty_str) return -1;
    }
    for (Py_ssize_t i = 0; i < small_numbers; i++) {
        if (small_number_texts[i]) continue;
        PyObject* text = PyUnicode_FromFormat("%zd", i);
        if (!text) return -1;
        // Interning may replace the pointer with an equal str that already exists, so the array
        // takes it only afterwards.
        PyUnicode_InternInPlace(&text);
        small_number_texts[i] = text;
    }
    return Template::split_all();
}

Template::Template(const char* text) noexcept : text_(text), next_(templates) { templates = this; }

int Template::split_all() noexcept {
    for (Template* t = templates; t; t = t->next_) {
        // holes_ stays at -1 until the whole text is split, which marks the template as not ready.
        if (t->holes_ >= 0) continue;
        // For "Added {} to {}", pieces_[0] is "Added ", pieces_[1] is " to ", pieces_[2] stays
        // null because nothing follows the last place, and holes_ becomes 2.
        int holes = 0;
        const char* start = t->text_;
        for (;;) {
            const char* hole = std::strstr(start, "{}");
            const std::size_t n = hole ? static_cast<std::size_t>(hole - start) : std::strlen(start);
            if (n) {
                PyObject* piece = PyUnicode_FromStringAndSize(start, static_cast<Py_ssize_t>(n));
                if (!piece) return -1;
                PyUnicode_InternInPlace(&piece);
                t->pieces_[holes] = piece;
            }
            if (!hole) break;
            // Checked before the next piece is stored: four places use pieces_[0] to pieces_[4],
            // the whole array, and a fifth would write past it.
            if (++holes > max_holes) {
                PyErr_Format(PyExc_SystemError, "too many values for one text: %s", t->text_);
                return -1;
            }
            start = hole + 2;
        }
        t->holes_ = holes;
    }
    return 0;
}

// A render before split_all also ends here, since -1 matches no number of values.
void Template::wrong_count(Where at) const {
    PyErr_Format(PyExc_SystemError, "the wrong number of values for the text %s", text_);
    raise(at);
}

Ref format_value(Handle v, Where at) {
    // An exact str formatted with an empty spec is itself, so a new reference is enough; a
    // subclass may have its own __format__.
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    return check(PyObject_Format(v, empty_str), at);
}

Text& Text::value(Handle v, Where at) { return add(format_value(v, at)); }

void Text::too_many(Where at) {
    PyErr_SetString(PyExc_SystemError, "too many pieces for one text");
    raise(at);
}

Text& Text::number(Py_ssize_t n, Where at) {
    if (n >= 0 && n < small_numbers) return lit(small_number_texts[n]);
    // decimal digits written by hand: the printf family costs more than the rest of a log line
    char buf[24];
    // Digits come out lowest first, so they are written backwards from the end: -120 stores 0, 2,
    // 1 and then the sign, leaving p at "-120".
    char* end = buf + sizeof buf;
    char* p = end;
    // Negating after the cast keeps the smallest Py_ssize_t defined, as its magnitude does not fit
    // the signed type.
    std::size_t v = n < 0 ? 0 - static_cast<std::size_t>(n) : static_cast<std::size_t>(n);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (n < 0) *--p = '-';
    Ref s = check(PyUnicode_New(end - p, 127), at);
    std::memcpy(PyUnicode_DATA(s.get()), p, static_cast<std::size_t>(end - p));
    return add(std::move(s));
}

namespace {
// n bytes from q to p, for the short pieces of a log line without a call to memcpy
inline void copy_short(char* p, const char* q, std::size_t n) noexcept {
    // Two loads that may overlap cover every length in the range: for n = 11 they take bytes 0 to
    // 7 and 3 to 10.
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

Ref Text::done(Where at) {
    // The single piece's reference passes to the caller, and clearing n_ keeps the destructor from
    // releasing it again. A str subclass is copied below instead, so the result is always an exact
    // str.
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
        Ref text = check(PyUnicode_New(length, 127), at);
        char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
        for (int i = 0; i < n_; i++) {
            std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(pieces_[i]));
            copy_short(out, static_cast<const char*>(PyUnicode_DATA(pieces_[i])), n);
            out += n;
        }
        return text;
    }
    // The widest piece decides the storage of the result, which PyUnicode_New fixes at creation.
    Py_UCS4 maxchar = 0;
    for (int i = 0; i < n_; i++) maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(pieces_[i]));
    Ref text = check(PyUnicode_New(length, maxchar), at);
    const int kind = PyUnicode_KIND(text.get());
    char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    // pos counts characters, not bytes: after three characters in a two-byte result, the next
    // piece starts at byte 6.
    Py_ssize_t pos = 0;
    for (int i = 0; i < n_; i++) {
        PyObject* piece = pieces_[i];
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        // Equal widths can be copied as raw bytes; a narrower piece must have each character
        // widened.
        if (PyUnicode_KIND(piece) == kind)
            std::memcpy(out + pos * kind, PyUnicode_DATA(piece), static_cast<std::size_t>(n) * kind);
        else if (PyUnicode_CopyCharacters(text.get(), pos, piece, 0, n) < 0)
            raise(at);
        pos += n;
    }
    return text;
}

}  // namespace py
