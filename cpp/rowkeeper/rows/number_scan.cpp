// The number conversions the decoder leaves to the interpreter's routines:
// long or unusual texts, as int() and float() convert them.
#include "rowkeeper/rows/number_scan.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace rowkeeper {

namespace {

// Numbers longer than this are converted by the interpreter's own routine.
constexpr size_t kMaxFastNumber = 40;

}  // namespace

bool long_float_value(const NumberText &t, double &out) {
    const size_t n = (size_t) (t.end - t.start);
    if (n <= kMaxFastNumber) {
        std::from_chars_result r = std::from_chars(t.start, t.end, out);
        if (r.ec == std::errc() && r.ptr == t.end) return true;
    }
    // Out of range, or long: the interpreter's own conversion, as float() does.
    std::string text(t.start, n);
    out = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    return !(out == -1.0 && PyErr_Occurred());
}

PyObject *long_int_value(const NumberText &t) {
    std::string text(t.start, (size_t) (t.end - t.start));
    return PyLong_FromString(text.c_str(), nullptr, 10);
}

}  // namespace rowkeeper
