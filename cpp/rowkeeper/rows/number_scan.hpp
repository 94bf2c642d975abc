// Number scanning of the JSON decoder: a number's text read as json.loads
// reads it, and its value made as int() or float() makes it (floats rounded
// correctly).  The common forms are read here, eight bytes at a time; long or
// unusual ones go to the interpreter's own conversions (number_scan.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rowkeeper {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digit scan reads bytes in little-endian order");

// The first byte at or after p that is not a decimal digit (or end), eight
// bytes at a time.
inline const char *skip_digits(const char *p, const char *end) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // Non-zero bytes mark non-digits: a high nibble other than 3, or a
        // low nibble above 9 (adding 6 carries it into the high nibble).  A
        // carry out of a marked byte can only disturb the bytes after it.
        uint64_t marks = ((w & kHigh) ^ kThrees) | (((w + 0x0606060606060606ull) & kHigh) ^ kThrees);
        if (marks) return p + (__builtin_ctzll(marks) >> 3);
        p += 8;
    }
    while (p < end && is_digit(*p)) ++p;
    return p;
}

// The value of eight ASCII digits, the first in the low byte (zero bytes
// count as leading zeros): pairs, then fours, then all eight.
inline uint64_t eight_digits(uint64_t w) {
    w = ((w & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return ((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// The number of decimal digits that begin the 16 bytes at p (16 when all are).
inline int leading_digits16(const char *p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_cmpgt_epi8(v, _mm_set1_epi8('9')));
    return __builtin_ctz((unsigned) _mm_movemask_epi8(other) | 0x10000u);
#else
    const char *q = skip_digits(p, p + 16);
    return (int) (q - p);
#endif
}

// The value of the n decimal digits at p (1 <= n <= 16), read as at most
// two words of eight bytes within [p, p + 16).
inline uint64_t digits_value(const char *p, int n) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (n <= 8) return eight_digits(w << (8 * (8 - n)));  // the n digits to the top bytes
    const int first = n - 8;
    const uint64_t high = eight_digits(w << (8 * (8 - first)));
    std::memcpy(&w, p + first, 8);
    return high * 100000000ull + eight_digits(w);
}

// m followed by the decimal digits [p, end) (all digits, and few enough
// that the result fits), eight at a time.
inline uint64_t append_digits(uint64_t m, const char *p, const char *end) {
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        m = m * 100000000ull + eight_digits(w);
        p += 8;
    }
    for (; p < end; ++p) m = m * 10 + (uint64_t) (*p - '0');
    return m;
}

// m / 10^k rounded to the nearest double, ties to even, as float() rounds
// the decimal text (m < 2^64, 0 <= k <= 22).
inline double decimal_quotient(uint64_t m, int k) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Both exact doubles: one division rounds correctly.
    if (m <= (uint64_t) 1 << 53) return (double) m / kPow10[k];
    // Else m / 5^k to 63 or 64 significant bits, the lowest one also set when
    // anything remains (so a tie that is not exact rounds up), rounded once
    // by the conversion to double, then scaled by 2^-(s + k), exactly: the
    // result is far from the subnormal range.
    static constexpr uint64_t kPow5[] = {1ull,
                                         5ull,
                                         25ull,
                                         125ull,
                                         625ull,
                                         3125ull,
                                         15625ull,
                                         78125ull,
                                         390625ull,
                                         1953125ull,
                                         9765625ull,
                                         48828125ull,
                                         244140625ull,
                                         1220703125ull,
                                         6103515625ull,
                                         30517578125ull,
                                         152587890625ull,
                                         762939453125ull,
                                         3814697265625ull,
                                         19073486328125ull,
                                         95367431640625ull,
                                         476837158203125ull,
                                         2384185791015625ull};
    const uint64_t d = kPow5[k];
    const int s = 63 - (64 - __builtin_clzll(m)) + (64 - __builtin_clzll(d));  // 0 <= s <= 114
    const unsigned __int128 n = (unsigned __int128) m << s;
    // 2^62 <= n / d < 2^64: the quotient fits in one word.
    uint64_t q, r;
#if defined(__x86_64__)
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"((uint64_t) n), "d"((uint64_t) (n >> 64)), "rm"(d) : "cc");
#else
    q = (uint64_t) (n / d);
    r = (uint64_t) (n - (unsigned __int128) q * d);
#endif
    q |= r != 0;
    uint64_t scale_bits = (uint64_t) (1023 - s - k) << 52;
    double scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    return (double) q * scale;
}

// A number's text: its start, the end of its integer digits, the end of
// its fraction, and whether json.loads reads it as a float.
struct NumberText {
    const char *start, *int_end, *frac_end, *end;
    bool is_float;
};

// Scans a number at p as json.loads reads it, p then past it; false when it
// is malformed.  Anything after it that is not a delimiter makes the caller
// fail, as in json.loads.
inline bool scan_number(const char *&p, const char *end, NumberText &t) {
    t.start = p;
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        p = skip_digits(p + 1, end);
    } else {
        return false;
    }
    t.int_end = p;
    t.is_float = false;
    if (p < end && *p == '.') {
        if (p + 1 >= end || !is_digit(p[1])) return false;
        p = skip_digits(p + 2, end);
        t.is_float = true;
    }
    t.frac_end = p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char *q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q >= end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
        p = q;
        t.is_float = true;
    }
    t.end = p;
    return true;
}

// The value of a float's text that the short form below does not cover
// (an exponent, many digits, out of range); false with a Python error set
// when the conversion fails.
bool long_float_value(const NumberText &t, double &out);

// The value of a float's text, rounded as float() rounds; false with a
// Python error set when the conversion fails.
inline bool float_value(const NumberText &t, double &out) {
    if (t.frac_end == t.end) {
        // No exponent: digits making an integer below 2^64 with a
        // fraction of at most 22 digits are converted exactly here.
        const bool negative = *t.start == '-';
        const char *digits = t.start + (negative ? 1 : 0);
        const size_t frac_digits = (size_t) (t.frac_end - t.int_end) - 1;
        if ((size_t) (t.int_end - digits) + frac_digits <= 19 && frac_digits <= 22) {
            const uint64_t m = append_digits(append_digits(0, digits, t.int_end), t.int_end + 1, t.frac_end);
            const double v = decimal_quotient(m, (int) frac_digits);
            out = negative ? -v : v;
            return true;
        }
    }
    return long_float_value(t, out);
}

// plain_decimal (below) for any text, byte by byte and a word at a time:
// the form near the end of the text, or with 16 digits or more in a part.
inline const char *plain_decimal_bytewise(const char *p, const char *end, double &out) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char *const digits = p;
    uint64_t m = 0;
    if (p < end && *p == '0') {
        ++p;
    } else {
        for (; p < end && is_digit(*p); ++p) m = m * 10 + (uint64_t) (*p - '0');
    }
    const size_t int_digits = (size_t) (p - digits);
    if (int_digits == 0 || int_digits > 19 || p >= end || *p != '.') return nullptr;
    const char *const frac = ++p;
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
    static constexpr uint64_t kPow10[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                          10000000ull, 100000000ull};
    // Eight bytes at a time: the digits that begin them (all eight, or
    // those before the first other byte), as long as the total stays
    // within 19 digits.
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t marks = ((w & kHigh) ^ kThrees) | (((w + 0x0606060606060606ull) & kHigh) ^ kThrees);
        const size_t n = marks ? (size_t) (__builtin_ctzll(marks) >> 3) : 8;
        if (n == 0 || (size_t) (p - frac) + n + int_digits > 19) break;
        if (n < 8) w <<= 8 * (8 - n);  // the n digits to the top bytes, zero bytes below them
        m = m * kPow10[n] + eight_digits(w);
        p += n;
        if (n < 8) break;
    }
    for (; p < end && is_digit(*p); ++p) m = m * 10 + (uint64_t) (*p - '0');
    const size_t frac_digits = (size_t) (p - frac);
    if (frac_digits == 0 || int_digits + frac_digits > 19) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) return nullptr;
    const double v = decimal_quotient(m, (int) frac_digits);
    out = negative ? -v : v;
    return p;
}

// Room after a number's first byte that the quick read of plain_decimal
// needs: its 16-byte loads then stay inside the text.
constexpr std::ptrdiff_t kQuickDecimalRoom = 40;

// The most common float text, -?digits.digits without exponent and with
// at most 19 digits in all, read and converted in one pass (rounded as
// float() rounds): the end of its text, or null for any other text.  Each
// part's digits are found with one 16-byte compare and converted with at
// most two words; rarer texts are read by plain_decimal_bytewise, with the
// same result.
inline const char *plain_decimal(const char *p, const char *end, double &out) {
    if (end - p < kQuickDecimalRoom) return plain_decimal_bytewise(p, end, out);
    const char *const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    const int int_digits = leading_digits16(p);
    if (int_digits == 16) return plain_decimal_bytewise(start, end, out);
    // No digits, a leading zero, no fraction: another form.
    if (int_digits == 0 || p[int_digits] != '.' || (int_digits > 1 && *p == '0')) return nullptr;
    const char *const frac = p + int_digits + 1;
    const int frac_digits = leading_digits16(frac);
    if (frac_digits == 16 && is_digit(frac[16])) return plain_decimal_bytewise(start, end, out);
    const char after = frac[frac_digits];
    if (frac_digits == 0 || int_digits + frac_digits > 19 || after == 'e' || after == 'E') return nullptr;
    static constexpr uint64_t kPow10[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull};
    const uint64_t whole = int_digits == 1 ? (uint64_t) (*p - '0') : digits_value(p, int_digits);
    const uint64_t m = whole * kPow10[frac_digits] + digits_value(frac, frac_digits);
    const double v = decimal_quotient(m, frac_digits);
    out = negative ? -v : v;
    return frac + frac_digits;
}

// The int of an integer's text of more than 18 digits, or null with an error set.
PyObject *long_int_value(const NumberText &t);

// A number at p as json.loads reads it, p then past it: an int unless it
// has a fraction or an exponent, then a float.  Null when it is malformed
// (a Python error may be set).
inline PyObject *number_at(const char *&p, const char *end) {
    double plain;
    if (const char *past = plain_decimal(p, end, plain)) {
        p = past;
        return PyFloat_FromDouble(plain);
    }
    NumberText t;
    if (!scan_number(p, end, t)) return nullptr;
    if (!t.is_float) {
        const bool negative = *t.start == '-';
        const char *digits = t.start + (negative ? 1 : 0);
        if (t.int_end - digits <= 18) {
            const long long v = (long long) append_digits(0, digits, t.int_end);
            return PyLong_FromLongLong(negative ? -v : v);
        }
        return long_int_value(t);
    }
    double d;
    if (!float_value(t, d)) return nullptr;
    return PyFloat_FromDouble(d);
}

// The float at p into `out`, as json.loads would make it, p then past it;
// false when the number there is no float (an int, NaN, anything else),
// with no error set.
inline bool float_at(const char *&p, const char *end, double &out) {
    if (const char *past = plain_decimal(p, end, out)) {
        p = past;
        return true;
    }
    NumberText t;
    if (p >= end || !(*p == '-' || is_digit(*p)) || !scan_number(p, end, t) || !t.is_float || !float_value(t, out)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace rowkeeper
