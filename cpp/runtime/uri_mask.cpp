#include "runtime/uri_mask.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orv {

namespace {

using U32 = std::u32string;
constexpr std::size_t npos = U32::npos;

// A form of a secret this short is hidden only between its neighbours in the URI.
constexpr std::size_t kShortForm = 2;
// Texts at least this long are searched with the interpreter lock released.
constexpr std::size_t kLongText = 1 << 16;
// Secret sets kept for URIs masked again (the same URL in every line of a retried download).
constexpr std::size_t kKeptSecretSets = 8;

// ---- Python helpers ---------------------------------------------------------

PyObject *g_normalize = nullptr;

// unicodedata.normalize, looked up on first use and kept; no lock is held
// while the import runs (two threads may both look it up, one result is kept).
PyObject *normalize_function() {
    if (!g_normalize) {
        nb::object found = nb::module_::import_("unicodedata").attr("normalize");
        if (!g_normalize) g_normalize = found.release().ptr();
    }
    return g_normalize;
}

// A text's characters, read in place: a Python str's buffer or a U32.
struct View {
    int kind;
    const void *data;
    std::size_t n;

    explicit View(nb::handle s)
        : kind(PyUnicode_KIND(s.ptr())),
          data(PyUnicode_DATA(s.ptr())),
          n((std::size_t) PyUnicode_GET_LENGTH(s.ptr())) {}
    explicit View(const U32 &s) : kind(PyUnicode_4BYTE_KIND), data(s.data()), n(s.size()) {}
    char32_t at(std::size_t i) const { return (char32_t) PyUnicode_READ(kind, data, i); }
};

U32 points(nb::handle s) {
    View v(s);
    U32 out;
    out.reserve(v.n);
    for (std::size_t i = 0; i < v.n; ++i) out.push_back(v.at(i));
    return out;
}

nb::object to_py(const U32 &s) {
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t) s.size());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool is_ascii(const U32 &s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// NFKC of s (an ASCII text is its own).
U32 nfkc(const U32 &s) {
    if (is_ascii(s)) return s;
    return points(nb::handle(normalize_function())("NFKC", to_py(s)));
}

// The str that stands for a URI: a str as it is, bytes decoded as UTF-8 (a
// byte that is no UTF-8 kept as U+DC80..U+DCFF), anything else its str().
nb::object uri_text(nb::handle uri) {
    if (PyUnicode_Check(uri.ptr())) return nb::borrow(uri);
    if (PyBytes_Check(uri.ptr()) || PyByteArray_Check(uri.ptr())) {
        nb::object bytes = nb::steal(PyBytes_FromObject(uri.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
        PyObject *r = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()),
                                           "surrogateescape");
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    return str(uri);
}

// ---- Percent-encodings ------------------------------------------------------

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return (int) (c - '0');
    if (c >= 'a' && c <= 'f') return (int) (c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int) (c - 'A' + 10);
    return -1;
}

// The byte that a percent-encoding at i stands for (either case of
// hexadecimal digits), or -1.
int byte_at(const View &t, std::size_t i) {
    if (i + 3 > t.n || t.at(i) != '%') return -1;
    int hi = hex_value(t.at(i + 1)), lo = hex_value(t.at(i + 2));
    return hi < 0 || lo < 0 ? -1 : (hi << 4) | lo;
}

// One character of t at i with its percent-encodings decoded, as the standard
// library's unquote reads them: the UTF-8 sequence of bytes encoded there, a
// byte that starts no valid sequence as U+DC80..U+DCFF (surrogateescape), any
// other character as it stands. Returns where the next character begins.
std::size_t decode_one(const View &t, std::size_t i, char32_t &c) {
    int b0 = byte_at(t, i);
    if (b0 < 0) {
        c = t.at(i);
        return i + 1;
    }
    c = (char32_t) b0;
    if (b0 < 0x80) return i + 3;
    int need;
    char32_t cp;
    int lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        c = 0xDC00 + (char32_t) b0;
        return i + 3;
    }
    std::size_t j = i + 3;
    for (int k = 0; k < need; ++k, j += 3) {
        int b = byte_at(t, j);
        if (b < lo || b > hi) {
            c = 0xDC00 + (char32_t) b0;
            return i + 3;
        }
        cp = (cp << 6) | (char32_t) (b & 0x3F);
        lo = 0x80, hi = 0xBF;
    }
    c = cp;
    return j;
}

// unquote(s, errors="surrogateescape"); with `plus`, unquote_plus.
U32 unquote(const U32 &s, bool plus) {
    View v(s);
    U32 out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < v.n;) {
        char32_t c;
        i = decode_one(v, i, c);
        out.push_back(plus && c == '+' && s[i - 1] == '+' ? U' ' : c);
    }
    return out;
}

// ---- Reading a URI ----------------------------------------------------------

std::size_t find_any(const U32 &u, std::u32string_view chars, std::size_t from) {
    std::size_t i = u.find_first_of(chars.data(), from, chars.size());
    return i == npos ? u.size() : i;
}

// The last `c` in [begin, end), or npos.
std::size_t rfind_in(const U32 &u, char32_t c, std::size_t begin, std::size_t end) {
    for (std::size_t i = end; i > begin; --i)
        if (u[i - 1] == c) return i - 1;
    return npos;
}

bool ascii_digits(const U32 &u, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
        if (u[i] < '0' || u[i] > '9') return false;
    return true;
}

// [b, e) is a host, optionally with a port of digits, as the HTTP client reads one.
bool host_and_port(const U32 &u, std::size_t b, std::size_t e) {
    if (b < e && u[b] == '[') {
        std::size_t close = u.find(']', b);
        if (close == npos || close >= e) return false;
        std::size_t tail = close + 1;
        return tail == e || (u[tail] == ':' && ascii_digits(u, tail + 1, e));
    }
    std::size_t colon = e;
    for (std::size_t i = b; i < e; ++i)
        if (u[i] == ':') {
            colon = i;
            break;
        }
    if (colon == b) return false;
    for (std::size_t i = b; i < colon; ++i)
        if (u[i] == '[' || u[i] == ']') return false;
    return colon == e || ascii_digits(u, colon + 1, e);
}

bool starts_nocase(const U32 &u, std::size_t at, std::string_view prefix) {
    if (u.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = u[at + i];
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c != (char32_t) prefix[i]) return false;
    }
    return true;
}

// The authority that the HTTP client reads in an http or https URL: after any
// leading whitespace (the client strips all of it), from "//" up to the first
// '/', '?', '#' or backslash; `host` is where the host begins, after the last
// '@' of the authority. `readable` when the client can read a host and port
// there (else it makes no request).
struct Authority {
    std::size_t start, end, host;
    bool readable;
};

std::optional<Authority> client_authority(const U32 &u) {
    std::size_t lead = 0;
    while (lead < u.size() && Py_UNICODE_ISSPACE(u[lead])) ++lead;
    std::size_t start;
    if (starts_nocase(u, lead, "http://"))
        start = lead + 7;
    else if (starts_nocase(u, lead, "https://"))
        start = lead + 8;
    else
        return std::nullopt;
    std::size_t end = find_any(u, U"/?#\\", start);
    std::size_t at = rfind_in(u, '@', start, end);
    std::size_t host = at == npos ? start : at + 1;
    return Authority{start, end, host, host_and_port(u, host, end)};
}

using Range = std::pair<std::size_t, std::size_t>;

// [begin, end) of the query after the first '?' from `from`, up to a fragment.
std::optional<Range> query_span(const U32 &u, std::size_t from) {
    std::size_t q = u.find('?', from);
    if (q == npos) return std::nullopt;
    std::size_t frag = u.find('#', q);
    return std::make_pair(q + 1, frag == npos ? u.size() : frag);
}

// The fragment after the first '#' from `from` when it holds values (a
// '='), as a token handed back in a fragment does ("#access_token=...").
std::optional<Range> fragment_span(const U32 &u, std::size_t from) {
    std::size_t f = u.find('#', from);
    if (f == npos || u.find('=', f) == npos) return std::nullopt;
    return std::make_pair(f + 1, u.size());
}

enum class Kind { user_info, query };

struct Span {
    std::size_t b, e;
    Kind kind;
    bool operator<(const Span &o) const { return std::tie(b, e, kind) < std::tie(o.b, o.e, o.kind); }
};

// What a log line hides of `u` by the display rule (see masked_uri).
std::vector<Range> shown_rule(const U32 &u) {
    std::vector<Range> out;
    auto query_and_fragment = [&](std::size_t from) {
        if (auto q = query_span(u, from)) out.push_back(*q);
        if (auto f = fragment_span(u, from)) out.push_back(*f);
    };
    auto client = client_authority(u);
    if (client && client->readable) {
        if (client->host > client->start) out.emplace_back(client->start, client->host - 1);
        if (u.find('@', client->end) != npos) {
            // An '@' after the authority marks a user-info that another reader
            // sees: nothing after the authority's first character is shown.
            if (client->end + 1 < u.size()) out.emplace_back(client->end + 1, u.size());
        } else {
            query_and_fragment(client->end);
        }
        return out;
    }
    // Read without an authority (no "//" where a reader expects one) ...
    query_and_fragment(0);
    // ... and with one from the first "//".
    std::size_t slashes = u.find(U"//");
    if (slashes != npos) {
        std::size_t start = slashes + 2, at = u.rfind('@');
        if (at != npos && at >= start) {
            out.emplace_back(start, at);
            query_and_fragment(at + 1);
        } else {
            query_and_fragment(start);
        }
    }
    return out;
}

// The spans of `u` that are secret under each reading (see the header), the
// client's host and the character that ends it taken out.
std::vector<Span> secret_spans(const U32 &u) {
    std::vector<Span> found;
    auto add = [&](std::optional<Range> r, Kind kind) {
        if (r && r->second > r->first) found.push_back({r->first, r->second, kind});
    };
    auto add_query_and_fragment = [&](std::size_t from) {
        add(query_span(u, from), Kind::query);
        add(fragment_span(u, from), Kind::query);
    };
    add_query_and_fragment(0);
    std::size_t slashes = u.find(U"//");
    if (slashes != npos) {
        std::size_t start = slashes + 2;
        std::size_t at = u.rfind('@');
        if (at != npos && at >= start) {
            add(Range(start, at), Kind::user_info);
            add_query_and_fragment(at + 1);
        }
        for (std::u32string_view delimiters : {std::u32string_view(U"/?#\\"), std::u32string_view(U"/?#")}) {
            std::size_t end = find_any(u, delimiters, start);
            std::size_t a = rfind_in(u, '@', start, end);
            if (a != npos) add(Range(start, a), Kind::user_info);
            add_query_and_fragment(end);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Span &a, const Span &b) { return !(a < b) && !(b < a); }),
                found.end());
    auto client = client_authority(u);
    if (!client || !client->readable) return found;
    std::size_t hb = client->host, he = std::min(client->end + 1, u.size());
    std::vector<Span> kept;
    for (const Span &s : found) {
        if (s.e <= hb || s.b >= he) {
            kept.push_back(s);
            continue;
        }
        if (s.b < hb) kept.push_back({s.b, hb, s.kind});
        if (s.e > he) kept.push_back({he, s.e, s.kind});
    }
    return kept;
}

// The texts a reader makes of a URI before it reads it: as written, without
// tabs and line breaks (the standard library's parser drops them), and NFKC
// of both.
std::vector<U32> readings_of(const U32 &u) {
    std::vector<U32> out{u};
    if (u.find_first_of(U"\t\r\n") != npos) {
        U32 stripped;
        for (char32_t c : u)
            if (c != '\t' && c != '\r' && c != '\n') stripped.push_back(c);
        out.push_back(std::move(stripped));
    }
    if (is_ascii(u)) return out;
    for (std::size_t i = 0, n = out.size(); i < n; ++i) {
        U32 normal = nfkc(out[i]);
        if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
    }
    return out;
}

// ---- Secrets and their forms ------------------------------------------------

// A secret as the URI holds it, with its neighbours there: `before` (a query
// value's key and '=', else the delimiter that opens its part; `bounded` when
// no value character may precede it) and `after` (the '@' that ends a
// user-info; empty for a query, which no value character may follow).
struct Secret {
    U32 value, before, after;
    bool bounded;
    Kind kind;
};

void secrets_of(const U32 &u, std::vector<Secret> &out) {
    auto add = [&](std::size_t b, std::size_t e, std::size_t context, bool bounded, Kind kind) {
        if (e <= b) return;
        U32 after = kind == Kind::user_info && e < u.size() ? u.substr(e, 1) : U32();
        out.push_back({u.substr(b, e - b), u.substr(context, b - context), after, bounded || context == b, kind});
    };
    for (const Span &s : secret_spans(u)) {
        if (s.kind == Kind::user_info) {
            add(s.b, s.e, s.b >= 2 ? s.b - 2 : 0, false, s.kind);
            std::size_t colon = u.find(':', s.b);
            if (colon != npos && colon < s.e) add(colon + 1, s.e, s.b, true, s.kind);
            continue;
        }
        add(s.b, s.e, s.b - 1, false, s.kind);
        for (std::size_t p = s.b; p <= s.e;) {
            std::size_t amp = u.find('&', p);
            if (amp == npos || amp > s.e) amp = s.e;
            std::size_t eq = u.find('=', p);
            if (eq != npos && eq < amp)
                add(eq + 1, amp, p, true, s.kind);
            else
                add(p, amp, p - 1, false, s.kind);
            p = amp + 1;
        }
    }
}

void put_hex(U32 &out, unsigned long v, int digits, bool upper = false) {
    const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int d = digits - 1; d >= 0; --d) out.push_back((char32_t) hex[(v >> (4 * d)) & 0xF]);
}

void put_ascii(U32 &out, std::string_view s) {
    for (char c : s) out.push_back((char32_t) c);
}

// Writes c as repr writes it between the quotes `quote`: of a text, or with
// `byte`, of bytes (c a byte: every one that is not printable ASCII as \xNN).
void put_repr(U32 &out, char32_t c, char32_t quote, bool byte) {
    if (c == quote || c == '\\') {
        out.push_back('\\'), out.push_back(c);
    } else if (c == '\t') {
        put_ascii(out, "\\t");
    } else if (c == '\n') {
        put_ascii(out, "\\n");
    } else if (c == '\r') {
        put_ascii(out, "\\r");
    } else if (c < ' ' || c == 0x7F || (byte && c > 0x7F)) {
        put_ascii(out, "\\x"), put_hex(out, c, 2);
    } else if (c < 0x7F || Py_UNICODE_ISPRINTABLE(c)) {
        out.push_back(c);
    } else if (c <= 0xFF) {
        put_ascii(out, "\\x"), put_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
        put_ascii(out, "\\u"), put_hex(out, c, 4);
    } else {
        put_ascii(out, "\\U"), put_hex(out, c, 8);
    }
}

// repr(s) without its quotes, written with `quote` (which is escaped).
U32 repr_inner(const U32 &s, char32_t quote) {
    U32 out;
    out.reserve(s.size() + 16);
    for (char32_t c : s) put_repr(out, c, quote, false);
    return out;
}

// The UTF-8 bytes of s (U+DC80..U+DCFF as the byte they stand for); none
// when s holds another surrogate, which UTF-8 cannot hold.
std::optional<std::string> utf8_of(const U32 &s) {
    std::string out;
    for (char32_t c : s) {
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back((char) (c - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        } else if (c < 0x80) {
            out.push_back((char) c);
        } else if (c < 0x800) {
            out.push_back((char) (0xC0 | (c >> 6)));
            out.push_back((char) (0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char) (0xE0 | (c >> 12)));
            out.push_back((char) (0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char) (0x80 | (c & 0x3F)));
        } else {
            out.push_back((char) (0xF0 | (c >> 18)));
            out.push_back((char) (0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char) (0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char) (0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The repr of s's UTF-8 bytes without b and its quotes, written with `quote`.
std::optional<U32> bytes_repr_inner(const U32 &s, char32_t quote) {
    auto bytes = utf8_of(s);
    if (!bytes) return std::nullopt;
    U32 out;
    out.reserve(bytes->size() + 16);
    for (unsigned char b : *bytes) put_repr(out, b, quote, true);
    return out;
}

// s as a JSON string holds it, without its quotes: with `ascii`, every
// character past '~' as \uXXXX (UTF-16 surrogate pairs past U+FFFF), with
// `slash` also '/' escaped, `upper` for upper-case hexadecimal digits.
U32 json_inner(const U32 &s, bool ascii, bool slash, bool upper) {
    U32 out;
    out.reserve(s.size() + 16);
    auto escape = [&](unsigned long v) { put_ascii(out, "\\u"), put_hex(out, v, 4, upper); };
    for (char32_t c : s) {
        switch (c) {
            case '"': put_ascii(out, "\\\""); continue;
            case '\\': put_ascii(out, "\\\\"); continue;
            case '\n': put_ascii(out, "\\n"); continue;
            case '\r': put_ascii(out, "\\r"); continue;
            case '\t': put_ascii(out, "\\t"); continue;
            case '\b': put_ascii(out, "\\b"); continue;
            case '\f': put_ascii(out, "\\f"); continue;
            case '/':
                slash ? put_ascii(out, "\\/") : out.push_back(c);
                continue;
            default: break;
        }
        if (c < ' ' || (ascii && c > '~' && c <= 0xFFFF)) {
            escape(c);
        } else if (ascii && c > 0xFFFF) {
            escape(0xD800 + ((c - 0x10000) >> 10)), escape(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// s as HTML text holds it: '&', '<' and '>' as entities, quotes as written
// (`quotes` 0) or as one of the usual entities (1: &quot; &#x27;, 2: &#34;
// &#39;, 3: &quot; &apos;), with `refs` every character past '~' as &#N;.
U32 html_inner(const U32 &s, int quotes, bool refs) {
    static constexpr std::string_view kDouble[] = {"\"", "&quot;", "&#34;", "&quot;"};
    static constexpr std::string_view kSingle[] = {"'", "&#x27;", "&#39;", "&apos;"};
    U32 out;
    out.reserve(s.size() + 16);
    for (char32_t c : s) {
        if (c == '&') {
            put_ascii(out, "&amp;");
        } else if (c == '<') {
            put_ascii(out, "&lt;");
        } else if (c == '>') {
            put_ascii(out, "&gt;");
        } else if (c == '"') {
            put_ascii(out, kDouble[quotes]);
        } else if (c == '\'') {
            put_ascii(out, kSingle[quotes]);
        } else if (refs && c > '~') {
            put_ascii(out, "&#" + std::to_string((unsigned long) c) + ";");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Whether s holds a character that is not printable ASCII, or one of `special`:
// a text of other characters is its own quoted form.
bool quoted_differs(const U32 &s, std::u32string_view special) {
    for (char32_t c : s)
        if (c < ' ' || c > '~' || special.find(c) != std::u32string_view::npos) return true;
    return false;
}

// Every form `value` can take in a text (see the header); percent-encodings of
// these are matched by the search itself.
std::vector<U32> forms_of(const U32 &value, Kind kind) {
    std::vector<U32> forms{value, unquote(value, false)};
    if (kind == Kind::query) forms.push_back(unquote(value, true));
    for (std::size_t i = 0, n = forms.size(); i < n; ++i)
        if (!is_ascii(forms[i])) forms.push_back(nfkc(forms[i]));
    // Quoted once: repr of the text or of its UTF-8 bytes.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        if (!quoted_differs(forms[i], U"'\"\\")) continue;
        for (char32_t quote : {U'\'', U'"'}) {
            forms.push_back(repr_inner(forms[i], quote));
            if (auto r = bytes_repr_inner(forms[i], quote)) forms.push_back(std::move(*r));
        }
    }
    // Quoted again: the repr, the JSON string or the HTML text that holds one
    // of those; only the variants that can differ are made.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        const U32 f = forms[i];
        bool wide = quoted_differs(f, U""), slashes = f.find('/') != npos;
        bool quotes = f.find('"') != npos || f.find('\'') != npos, backslashes = f.find('\\') != npos;
        if (quotes || backslashes || wide)
            for (char32_t quote : {U'\'', U'"'}) forms.push_back(repr_inner(f, quote));
        if (wide || slashes || quotes || backslashes)
            for (int ascii = 0; ascii <= wide; ++ascii)
                for (int slash = 0; slash <= slashes; ++slash)
                    for (int upper = 0; upper <= ascii; ++upper) forms.push_back(json_inner(f, ascii, slash, upper));
        if (wide || quotes || quoted_differs(f, U"&<>"))
            for (int style = 0; style < (quotes ? 4 : 1); ++style)
                for (int refs = 0; refs <= wide; ++refs) forms.push_back(html_inner(f, style, refs));
    }
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    if (!forms.empty() && forms.front().empty()) forms.erase(forms.begin());
    return forms;
}

// ---- Searching a text -------------------------------------------------------

// The character a search compares: a blank and '+' alike (a query writes a
// blank as '+').
inline char32_t canon(char32_t c) { return c == ' ' ? U'+' : c; }

// A character that can continue a value in a URI.
bool value_char(char32_t c) {
    return Py_UNICODE_ISALNUM(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '+';
}

// Whether the text at `e` continues a value; a '.' that ends a sentence does not.
bool continues_value(const View &t, std::size_t e) {
    if (e >= t.n || !value_char(t.at(e))) return false;
    return t.at(e) != '.' || (e + 1 < t.n && value_char(t.at(e + 1)) && t.at(e + 1) != '.');
}

// Found spans [b, e) of a text, merged as they are added (each added span
// ends at or after every span before it).
struct Spans {
    std::vector<Range> v;

    void add(std::size_t b, std::size_t e) {
        while (!v.empty() && v.back().second >= b) {
            b = std::min(b, v.back().first);
            e = std::max(e, v.back().second);
            v.pop_back();
        }
        v.emplace_back(b, e);
    }
};

// Edges of the automaton: (node, character) -> node, open addressing.
class EdgeMap {
  public:
    explicit EdgeMap(std::size_t expected) {
        while ((std::size_t(1) << bits_) < expected * 2 + 2) ++bits_;
        keys_.assign(std::size_t(1) << bits_, kEmpty);
        values_.assign(keys_.size(), -1);
    }

    int32_t find(uint64_t key) const {
        for (std::size_t i = slot(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == key) return values_[i];
            if (keys_[i] == kEmpty) return -1;
        }
    }

    void insert(uint64_t key, int32_t value) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        std::size_t i = slot(key);
        while (keys_[i] != kEmpty) i = (i + 1) & (keys_.size() - 1);
        keys_[i] = key, values_[i] = value, ++size_;
    }

  private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    std::vector<uint64_t> keys_;
    std::vector<int32_t> values_;
    std::size_t size_ = 0;
    int bits_ = 4;

    std::size_t slot(uint64_t key) const { return (std::size_t) ((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }

    void grow() {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<int32_t> values = std::move(values_);
        ++bits_;
        keys_.assign(std::size_t(1) << bits_, kEmpty);
        values_.assign(keys_.size(), -1);
        size_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) insert(keys[i], values[i]);
    }
};

// Every form of every secret in one automaton (Aho-Corasick), so that a text
// is searched in one pass whatever the number of secrets. A form is found on
// its own ("free"), or, when short, only between its neighbours ("placed":
// `before` and `after` found with it, not hidden; `bounded` when no value
// character precedes `before`; with no `after`, no value character follows).
class Automaton {
  public:
    // An automaton for forms of `size` characters in all.
    explicit Automaton(std::size_t size) : nodes_(1), edges_(size) {
        nodes_.reserve(size + 1);
        root_.fill(-1);
    }

    void add_free(const U32 &form) {
        int32_t v = insert(form);
        nodes_[v].best = std::max<uint32_t>(nodes_[v].best, (uint32_t) form.size());
    }

    void add_placed(const U32 &before, const U32 &body, const U32 &after, bool bounded) {
        int32_t v = insert(before + body + after);
        placed_.push_back({(uint32_t) before.size(), (uint32_t) body.size(), (uint32_t) after.size(), bounded,
                           nodes_[v].placed});
        nodes_[v].placed = (int32_t) placed_.size() - 1;
    }

    // A free form whose first `shift` characters (hexadecimal digits) are
    // written out right after a '%': the decoded reading takes them, with
    // what stands before, for a percent-encoding, and finds the rest only.
    void add_shifted(const U32 &form, uint32_t shift) {
        int32_t v = insert(form.substr(shift));
        Placed pl{0, (uint32_t) (form.size() - shift), 0, false, nodes_[v].placed, shift, {form[0], form[1]}};
        placed_.push_back(pl);
        nodes_[v].placed = (int32_t) placed_.size() - 1;
    }

    // Failure links, set shallower nodes first; no form is added after.
    void finish() {
        std::vector<uint32_t> count(longest_ + 2, 0);
        for (const Node &node : nodes_) ++count[node.depth + 1];
        for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
        std::vector<int32_t> order(nodes_.size());
        for (std::size_t v = 0; v < nodes_.size(); ++v) order[count[nodes_[v].depth]++] = (int32_t) v;
        for (int32_t v : order) {
            Node &node = nodes_[v];
            if (node.depth <= 1) continue;  // the root and its children fail to the root
            int32_t f = nodes_[node.parent].fail, w;
            while ((w = child(f, node.c)) < 0 && f != 0) f = nodes_[f].fail;
            node.fail = w < 0 ? 0 : w;
            const Node &fail = nodes_[node.fail];
            node.best = std::max(node.best, fail.best);
            node.placed_link = fail.placed >= 0 ? node.fail : fail.placed_link;
        }
    }

    bool empty() const { return nodes_.size() == 1; }

    // The most characters a text takes to hold one form: each character of a
    // form may be written as its UTF-8 bytes percent-encoded.
    std::size_t reach() const { return reach_; }

    // Adds the spans of `t` that hold a form to `out` (free forms, in order)
    // and `placed_out`: reading t's characters as they stand, or with its
    // percent-encodings decoded.
    void search(const View &t, bool decode, Spans &out, std::vector<Range> &placed_out) const {
        const std::size_t ring = longest_ + 1;
        std::vector<std::size_t> starts(ring);  // where the last characters read began in t
        int32_t s = 0;
        std::size_t k = 0;
        for (std::size_t i = 0; i < t.n;) {
            char32_t c;
            std::size_t next = decode ? decode_one(t, i, c) : (c = t.at(i), i + 1);
            starts[k % ring] = i;
            s = step(s, canon(c));
            ++k;
            const Node &node = nodes_[s];
            if (node.best) out.add(starts[(k - node.best) % ring], next);
            for (int32_t v = node.placed >= 0 ? s : node.placed_link; v >= 0; v = nodes_[v].placed_link)
                for (int32_t p = nodes_[v].placed; p >= 0; p = placed_[p].next) {
                    const Placed &pl = placed_[p];
                    std::size_t length = pl.before + pl.body + pl.after;
                    std::size_t first = starts[(k - length) % ring];
                    if (pl.shift) {
                        if (first < 3 || t.at(first - 3) != '%') continue;
                        bool led = true;
                        for (uint32_t j = 0; j < pl.shift; ++j)
                            led = led && canon(t.at(first - pl.shift + j)) == pl.lead[j];
                        if (led) placed_out.emplace_back(first - pl.shift, next);
                        continue;
                    }
                    if (pl.bounded && first > 0 && value_char(t.at(first - 1))) continue;
                    std::size_t end = pl.after ? starts[(k - pl.after) % ring] : next;
                    if (!pl.after && continues_value(t, end)) continue;
                    placed_out.emplace_back(starts[(k - length + pl.before) % ring], end);
                }
            i = next;
        }
    }

  private:
    struct Node {
        int32_t parent = 0;
        char32_t c = 0;             // the character from the parent
        uint32_t depth = 0;
        int32_t fail = 0;
        uint32_t best = 0;          // the longest free form that ends here
        int32_t placed = -1;        // the placed forms that end here (a list in placed_)
        int32_t placed_link = -1;   // the nearest shorter suffix where placed forms end
    };
    struct Placed {
        uint32_t before, body, after;
        bool bounded;
        int32_t next;
        uint32_t shift = 0;          // a free form's characters left out of its start (see add_shifted)
        char32_t lead[2] = {0, 0};   // those characters
    };

    std::vector<Node> nodes_;
    std::vector<Placed> placed_;
    EdgeMap edges_;
    std::array<int32_t, 128> root_;
    std::size_t longest_ = 0, reach_ = 0;

    int32_t child(int32_t v, char32_t c) const {
        if (v == 0 && c < 128) return root_[c];
        return edges_.find(((uint64_t) v << 21) | c);
    }

    int32_t step(int32_t s, char32_t c) const {
        for (;;) {
            int32_t w = child(s, c);
            if (w >= 0) return w;
            if (s == 0) return 0;
            s = nodes_[s].fail;
        }
    }

    int32_t insert(const U32 &form) {
        longest_ = std::max(longest_, form.size());
        std::size_t encoded = 0;
        for (char32_t c : form)
            encoded += c < 0x80 || (c >= 0xDC80 && c <= 0xDCFF) ? 3 : c < 0x800 ? 6 : c < 0x10000 ? 9 : 12;
        reach_ = std::max(reach_, encoded);
        int32_t v = 0;
        for (char32_t c : form) {
            int32_t w = child(v, c);
            if (w < 0) {
                w = (int32_t) nodes_.size();
                Node node;
                node.parent = v, node.c = c, node.depth = nodes_[v].depth + 1;
                nodes_.push_back(node);
                if (v == 0 && c < 128)
                    root_[c] = w;
                else
                    edges_.insert(((uint64_t) v << 21) | c, w);
            }
            v = w;
        }
        return v;
    }
};

// The characters a search compares for `s`, read as written or decoded.
U32 canonical(const U32 &s, bool decode) {
    U32 out = decode && s.find('%') != npos ? unquote(s, false) : s;
    for (char32_t &c : out) c = canon(c);
    return out;
}

// The automaton of every secret of the URI texts `uris`; none when they hold no secret.
std::unique_ptr<Automaton> automaton_of(const std::vector<U32> &uris) {
    std::vector<Secret> secrets;
    for (const U32 &uri : uris)
        for (const U32 &reading : readings_of(uri)) secrets_of(reading, secrets);
    if (secrets.empty()) return nullptr;
    std::set<std::tuple<U32, U32, U32, bool, bool>> distinct;
    for (const Secret &s : secrets) distinct.emplace(s.value, s.before, s.after, s.bounded, s.kind == Kind::query);
    std::vector<U32> free;
    std::set<std::tuple<U32, U32, U32, bool>> placed;
    for (const auto &[value, raw_before, raw_after, bounded, query] : distinct) {
        U32 before = unquote(raw_before, false), after = unquote(raw_after, false);
        for (const U32 &form : forms_of(value, query ? Kind::query : Kind::user_info)) {
            for (bool decode : {false, true}) {
                if (form.size() > kShortForm)
                    free.push_back(canonical(form, decode));
                else if (!before.empty() || !after.empty())
                    placed.emplace(canonical(before, decode), canonical(form, decode), canonical(after, decode),
                                   bounded);
            }
        }
    }
    std::sort(free.begin(), free.end());
    free.erase(std::unique(free.begin(), free.end()), free.end());
    std::size_t size = 0;
    // The forms that a stray '%' before them can hide from the decoded reading.
    std::vector<std::pair<U32, uint32_t>> shifted;
    for (const U32 &f : free)
        for (uint32_t shift = 1; shift <= 2 && shift < f.size() && hex_value(f[shift - 1]) >= 0; ++shift)
            shifted.emplace_back(f, shift);
    for (const U32 &f : free) size += 3 * f.size();
    for (const auto &[before, body, after, bounded] : placed) size += before.size() + body.size() + after.size();
    auto automaton = std::make_unique<Automaton>(size);
    {
        nb::gil_scoped_release unlocked;
        for (const U32 &f : free) automaton->add_free(f);
        for (const auto &[before, body, after, bounded] : placed) automaton->add_placed(before, body, after, bounded);
        for (const auto &[form, shift] : shifted) automaton->add_shifted(form, shift);
        automaton->finish();
    }
    return automaton;
}

// The automata of the URI sets masked last, newest first: the same URL is
// masked in every line about it. Kept under the interpreter lock.
struct KeptAutomaton {
    std::size_t hash;
    std::vector<U32> uris;
    std::shared_ptr<const Automaton> automaton;
};

std::vector<KeptAutomaton> &kept_automata() {
    static auto *kept = new std::vector<KeptAutomaton>();
    return *kept;
}

std::shared_ptr<const Automaton> secrets_automaton(std::vector<U32> uris) {
    std::size_t hash = uris.size();
    for (const U32 &u : uris) hash = hash * 1000003u ^ std::hash<U32>{}(u);
    auto &kept = kept_automata();
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].hash == hash && kept[i].uris == uris) {
            std::rotate(kept.begin(), kept.begin() + (std::ptrdiff_t) i, kept.begin() + (std::ptrdiff_t) i + 1);
            return kept.front().automaton;
        }
    std::shared_ptr<const Automaton> made = automaton_of(uris);
    if (!made) {
        static const auto *none = new std::shared_ptr<const Automaton>(std::make_shared<Automaton>(0));
        made = *none;
    }
    // The lock was released while it was built: another thread may have kept one meanwhile.
    kept.insert(kept.begin(), {hash, std::move(uris), made});
    if (kept.size() > kKeptSecretSets) kept.pop_back();
    return made;
}

struct Interval {
    std::size_t b, e;
    nb::handle replacement;  // none: "***"
};

// The spans of `text` that hold a secret of the automaton's URIs.
void find_secrets(nb::handle text, const Automaton &automaton, std::vector<Interval> &found) {
    if (automaton.empty()) return;
    View t(text);
    Spans spans;
    std::vector<Range> placed;
    auto search = [&] {
        automaton.search(t, false, spans, placed);
        // A text without '%' reads the same decoded.
        bool encoded = false;
        for (std::size_t i = 0; i < t.n && !encoded; ++i) encoded = t.at(i) == '%';
        if (encoded) automaton.search(t, true, spans, placed);
    };
    if (t.n >= kLongText) {
        nb::gil_scoped_release unlocked;
        search();
    } else {
        search();
    }
    for (const Range &r : spans.v) found.push_back({r.first, r.second, nb::handle()});
    for (const Range &r : placed) found.push_back({r.first, r.second, nb::handle()});
}

// `text` with each interval (merged where they overlap) replaced: by the
// interval's own replacement where it stands alone, else by "***". With
// `shown`, only what stands before that character of `text` is kept (an
// interval that begins before it replaced whole).
nb::object replace_intervals(nb::handle text, std::vector<Interval> found, std::size_t shown = npos) {
    std::size_t n = (std::size_t) PyUnicode_GET_LENGTH(text.ptr());
    if (found.empty() && shown >= n) return nb::borrow(text);
    std::sort(found.begin(), found.end(), [](const Interval &a, const Interval &b) {
        return a.b != b.b ? a.b < b.b : a.e > b.e;
    });
    nb::object hidden = nb::str("***");
    nb::list pieces;
    auto keep = [&](std::size_t b, std::size_t e) {
        nb::object piece = nb::steal(PyUnicode_Substring(text.ptr(), (Py_ssize_t) b, (Py_ssize_t) e));
        if (!piece.is_valid()) throw nb::python_error();
        pieces.append(piece);
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found.size() && found[i].b < shown;) {
        std::size_t b = found[i].b, e = found[i].e;
        nb::handle replacement = found[i].replacement;
        bool has_own = replacement.is_valid();
        std::size_t j = i + 1;
        for (; j < found.size(); ++j) {
            const Interval &next = found[j];
            bool own = next.replacement.is_valid();
            if (next.b > e || (next.b == e && (has_own || own))) break;
            if (next.e > e) {
                e = next.e;
                replacement = nb::handle();  // spills over the interval that had its own
            }
            has_own = has_own || own;
        }
        keep(kept, b);
        pieces.append(replacement.is_valid() ? nb::borrow(replacement) : hidden);
        kept = e;
        i = j;
    }
    if (kept < std::min(shown, n)) keep(kept, std::min(shown, n));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

// The masked form of a URI text (see masked_uri).
nb::object masked_text_uri(nb::handle uri) {
    U32 u = points(uri);
    std::vector<Interval> found;
    for (auto [b, e] : shown_rule(u))
        if (e > b) found.push_back({b, e, nb::handle()});
    std::vector<U32> key;
    key.push_back(std::move(u));
    find_secrets(uri, *secrets_automaton(std::move(key)), found);
    return replace_intervals(uri, std::move(found));
}

std::vector<nb::object> uri_texts(nb::handle uri) {
    std::vector<nb::object> uris;
    if (PyTuple_Check(uri.ptr()) || PyList_Check(uri.ptr())) {
        for (nb::handle item : uri) uris.push_back(uri_text(item));
    } else {
        uris.push_back(uri_text(uri));
    }
    return uris;
}

// `text` masked with the secrets of `uri` (see mask_uri_in_text), only what
// stands before its character `shown` kept.
nb::object masked_in_text(nb::handle text, nb::handle uri, std::size_t shown) {
    std::vector<nb::object> uris = uri_texts(uri);
    std::vector<U32> keys;
    for (const nb::object &u : uris) keys.push_back(points(u));
    std::vector<Interval> found;
    find_secrets(text, *secrets_automaton(std::move(keys)), found);
    // Each occurrence of a URI as written shows as its masked form.
    std::vector<nb::object> shown_uris;
    for (const nb::object &u : uris) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(u.ptr()), n = PyUnicode_GET_LENGTH(text.ptr());
        if (size == 0) continue;
        nb::object masked = masked_text_uri(u);
        if (masked.ptr() == u.ptr()) continue;
        shown_uris.push_back(masked);
        for (Py_ssize_t from = 0; from + size <= n;) {
            Py_ssize_t at = PyUnicode_Find(text.ptr(), u.ptr(), from, n, 1);
            if (at == -2) throw nb::python_error();
            if (at < 0) break;
            found.push_back({(std::size_t) at, (std::size_t) (at + size), masked});
            from = at + size;
        }
    }
    return replace_intervals(text, std::move(found), shown);
}

}  // namespace

nb::object masked_uri(nb::handle uri) {
    nb::object text = uri_text(uri);
    nb::object masked = masked_text_uri(text);
    if (PyBytes_Check(uri.ptr()) || PyByteArray_Check(uri.ptr())) {
        if (masked.ptr() == text.ptr()) return str(uri);
        nb::object bytes = nb::steal(PyUnicode_AsEncodedString(masked.ptr(), "utf-8", "surrogateescape"));
        if (bytes.is_valid() && PyByteArray_Check(uri.ptr())) bytes = nb::steal(PyByteArray_FromObject(bytes.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
        return str(bytes);
    }
    return masked;
}

nb::object mask_uri_in_text(nb::handle text, nb::handle uri) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    return masked_in_text(text, uri, npos);
}

std::size_t masking_reach(nb::handle uri) {
    std::vector<U32> keys;
    std::size_t longest = 0;
    for (const nb::object &u : uri_texts(uri)) {
        keys.push_back(points(u));
        longest = std::max(longest, keys.back().size());
    }
    return std::max(longest, secrets_automaton(std::move(keys))->reach());
}

nb::object mask_uri_in_text_start(nb::handle text, nb::handle uri, Py_ssize_t count, bool whole) {
    std::size_t n = (std::size_t) PyUnicode_GET_LENGTH(text.ptr());
    std::size_t reach = whole ? 0 : masking_reach(uri);
    nb::object masked = masked_in_text(text, uri, n > reach ? n - reach : 0);
    PyObject *cut = PyUnicode_Substring(masked.ptr(), 0, count);
    if (!cut) throw nb::python_error();
    return nb::steal(cut);
}

nb::object url_error_text(nb::handle error, nb::handle uri) {
    if (!PyObject_TypeCheck(error.ptr(), (PyTypeObject *) PyExc_ValueError)) return mask_uri_in_text(str(error), uri);
    bool several = (PyTuple_Check(uri.ptr()) || PyList_Check(uri.ptr())) && PySequence_Size(uri.ptr()) > 0;
    nb::object read = several ? nb::borrow(uri)[0] : nb::borrow(uri);
    PyObject *text = PyUnicode_FromFormat("%s: %S cannot be read as a URL", _PyType_Name(Py_TYPE(error.ptr())),
                                          masked_uri(read).ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace orv
