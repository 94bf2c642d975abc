#include "runtime/uri_mask.hpp"

namespace orv {

std::string mask_uri(std::string_view uri) {
    std::string out(uri);
    std::size_t scheme = out.find("//");
    std::size_t start = scheme == std::string::npos ? std::string::npos : scheme + 2;
    // User-info: up to the last '@'.  Credentials may hold '?', '#' or '/',
    // so the last '@' of the whole text decides; showing too little is the
    // safe side.
    if (start != std::string::npos) {
        std::size_t at = out.rfind('@');
        if (at != std::string::npos && at >= start) {
            out.replace(start, at - start, "***");
        }
    }
    // Query string: after the first '?' following the authority, up to a
    // fragment.
    std::size_t from = start == std::string::npos ? 0 : start;
    std::size_t q = out.find('?', from);
    if (q != std::string::npos) {
        std::size_t frag = out.find('#', q);
        std::size_t end = frag == std::string::npos ? out.size() : frag;
        if (end > q + 1) out.replace(q + 1, end - q - 1, "***");
    }
    return out;
}

nb::object masked_uri(nb::handle uri) {
    if (!PyUnicode_Check(uri.ptr())) return str(uri);
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(uri.ptr(), &n);
    if (!p) {
        // Unencodable text (a lone surrogate): mask its escaped form.
        PyErr_Clear();
        nb::object esc = nb::steal(PyUnicode_AsEncodedString(uri.ptr(), "utf-8", "backslashreplace"));
        if (!esc.is_valid()) throw nb::python_error();
        std::string masked = mask_uri(std::string_view(PyBytes_AS_STRING(esc.ptr()), PyBytes_GET_SIZE(esc.ptr())));
        return nb::str(masked.c_str(), masked.size());
    }
    std::string_view text(p, (std::size_t)n);
    std::string masked = mask_uri(text);
    if (masked == text) return nb::borrow(uri);
    return nb::str(masked.c_str(), masked.size());
}

nb::object mask_uri_in_text(nb::handle text, nb::handle uri) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(uri.ptr()) || PyUnicode_GET_LENGTH(uri.ptr()) == 0)
        return nb::borrow(text);
    nb::object masked = masked_uri(uri);
    if (masked.ptr() == uri.ptr()) return nb::borrow(text);
    PyObject *r = PyUnicode_Replace(text.ptr(), uri.ptr(), masked.ptr(), -1);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace orv
