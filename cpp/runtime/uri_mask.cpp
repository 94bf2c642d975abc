#include "runtime/uri_mask.hpp"

#include <algorithm>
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

// ---- Python helpers ---------------------------------------------------------

// A module attribute looked up on first use and kept; no lock is held while
// the import runs (two threads may both look it up, one result is kept).
PyObject *helper(PyObject *&slot, const char *module, const char *name) {
    if (!slot) {
        nb::object found = nb::module_::import_(module).attr(name);
        if (!slot) slot = found.release().ptr();
    }
    return slot;
}

PyObject *g_unquote = nullptr, *g_unquote_plus = nullptr, *g_normalize = nullptr;

void look_up_helpers() {
    helper(g_unquote, "urllib.parse", "unquote");
    helper(g_unquote_plus, "urllib.parse", "unquote_plus");
    helper(g_normalize, "unicodedata", "normalize");
}

U32 points(nb::handle s) {
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    U32 out;
    out.reserve((std::size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back((char32_t) PyUnicode_READ(kind, data, i));
    return out;
}

nb::object to_py(const U32 &s) {
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t) s.size());
    if (!r) throw nb::python_error();
    return nb::steal(r);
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

// [begin, end) of the query after the first '?' from `from`, up to a fragment.
std::optional<std::pair<std::size_t, std::size_t>> query_span(const U32 &u, std::size_t from) {
    std::size_t q = u.find('?', from);
    if (q == npos) return std::nullopt;
    std::size_t frag = u.find('#', q);
    return std::make_pair(q + 1, frag == npos ? u.size() : frag);
}

enum class Kind { user_info, query };

struct Span {
    std::size_t b, e;
    Kind kind;
};

// What a log line hides of `u` by the display rule (see masked_uri).
std::vector<std::pair<std::size_t, std::size_t>> shown_rule(const U32 &u) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto client = client_authority(u);
    if (client && client->readable) {
        if (client->host > client->start) out.emplace_back(client->start, client->host - 1);
        if (u.find('@', client->end) != npos) {
            // An '@' after the authority marks a user-info that another reader
            // sees: nothing after the authority's first character is shown.
            if (client->end + 1 < u.size()) out.emplace_back(client->end + 1, u.size());
        } else if (auto q = query_span(u, client->end)) {
            out.push_back(*q);
        }
        return out;
    }
    std::size_t slashes = u.find(U"//");
    std::size_t from = 0;
    if (slashes != npos) {
        std::size_t start = slashes + 2, at = u.rfind('@');
        from = start;
        if (at != npos && at >= start) {
            out.emplace_back(start, at);
            from = at + 1;
        }
    }
    if (auto q = query_span(u, from)) out.push_back(*q);
    return out;
}

// The spans of `u` that are secret under each reading (see the header), the
// client's host and the character that ends it taken out.
std::vector<Span> secret_spans(const U32 &u) {
    std::vector<Span> found;
    auto add = [&](std::size_t b, std::size_t e, Kind kind) {
        if (e > b) found.push_back({b, e, kind});
    };
    std::size_t slashes = u.find(U"//");
    if (slashes == npos) {
        if (auto q = query_span(u, 0)) add(q->first, q->second, Kind::query);
    } else {
        std::size_t start = slashes + 2;
        std::size_t at = u.rfind('@');
        if (at != npos && at >= start) {
            add(start, at, Kind::user_info);
            if (auto q = query_span(u, at + 1)) add(q->first, q->second, Kind::query);
        }
        for (std::u32string_view delimiters : {std::u32string_view(U"/?#\\"), std::u32string_view(U"/?#")}) {
            std::size_t end = find_any(u, delimiters, start);
            std::size_t a = rfind_in(u, '@', start, end);
            if (a != npos) add(start, a, Kind::user_info);
            if (auto q = query_span(u, end)) add(q->first, q->second, Kind::query);
        }
    }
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

// repr(s) without its quotes; with `both_quotes`, as repr writes it inside a
// text that holds both kinds of quotes (a single quote escaped).
std::optional<U32> repr_inner(nb::handle s, bool both_quotes) {
    nb::object target = both_quotes ? nb::object(nb::borrow(s) + nb::str("'\"")) : nb::borrow(s);
    nb::object r = nb::steal(PyObject_Repr(target.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    U32 text = points(r);
    std::size_t cut = both_quotes ? 4 : 1;
    if (text.size() < 1 + cut) return std::nullopt;
    return text.substr(1, text.size() - 1 - cut);
}

// The repr of s's UTF-8 bytes without b and its quotes (\xNN for each byte
// that is not printable ASCII); none when s has a surrogate UTF-8 cannot hold.
std::optional<U32> bytes_repr_inner(nb::handle s, bool both_quotes) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape"));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (both_quotes) {
        nb::object quotes = nb::steal(PyBytes_FromString("'\""));
        if (!quotes.is_valid()) throw nb::python_error();
        bytes = nb::steal(PyNumber_Add(bytes.ptr(), quotes.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
    }
    nb::object r = nb::steal(PyObject_Repr(bytes.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    U32 text = points(r);
    std::size_t cut = both_quotes ? 4 : 1;
    if (text.size() < 2 + cut) return std::nullopt;
    return text.substr(2, text.size() - 2 - cut);
}

U32 call_text(PyObject *fn, nb::handle s, const char *errors) {
    nb::object r = errors ? nb::handle(fn)(s, nb::arg("errors") = errors) : nb::handle(fn)(s);
    if (!PyUnicode_Check(r.ptr())) return points(s);
    return points(r);
}

// Every form `value` can take in a text (see the header); percent-encodings of
// these are matched by the search itself.
std::set<U32> forms_of(const U32 &value, Kind kind) {
    std::set<U32> bases{value};
    nb::object v = to_py(value);
    bases.insert(call_text(g_unquote, v, "surrogateescape"));
    if (kind == Kind::query) bases.insert(call_text(g_unquote_plus, v, "surrogateescape"));
    for (U32 base : std::set<U32>(bases)) {
        nb::object normal = nb::handle(g_normalize)("NFKC", to_py(base));
        bases.insert(points(normal));
    }
    std::set<U32> forms = bases;
    for (const U32 &base : bases) {
        nb::object b = to_py(base);
        for (bool both : {false, true}) {
            if (auto r = repr_inner(b, both)) forms.insert(*r);
            if (auto r = bytes_repr_inner(b, both)) forms.insert(*r);
        }
    }
    forms.erase(U32());
    return forms;
}

// ---- Searching a text -------------------------------------------------------

// One character of a pattern: as written, or its UTF-8 bytes percent-encoded.
// A byte that is no UTF-8 (U+DC80..U+DCFF, as decoding with surrogateescape
// leaves it) matches only percent-encoded; other surrogates are encoded as
// they stand.
struct PatternChar {
    char32_t c;
    unsigned char bytes[4];
    int size;
    bool lone_byte;
};

std::vector<PatternChar> pattern_of(const U32 &s) {
    std::vector<PatternChar> out;
    for (char32_t c : s) {
        PatternChar p{c, {0, 0, 0, 0}, 0, c >= 0xDC80 && c <= 0xDCFF};
        if (p.lone_byte) {
            p.bytes[p.size++] = (unsigned char) (c - 0xDC00);
        } else if (c < 0x80) {
            p.bytes[p.size++] = (unsigned char) c;
        } else if (c < 0x800) {
            p.bytes[p.size++] = (unsigned char) (0xC0 | (c >> 6));
            p.bytes[p.size++] = (unsigned char) (0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            p.bytes[p.size++] = (unsigned char) (0xE0 | (c >> 12));
            p.bytes[p.size++] = (unsigned char) (0x80 | ((c >> 6) & 0x3F));
            p.bytes[p.size++] = (unsigned char) (0x80 | (c & 0x3F));
        } else {
            p.bytes[p.size++] = (unsigned char) (0xF0 | (c >> 18));
            p.bytes[p.size++] = (unsigned char) (0x80 | ((c >> 12) & 0x3F));
            p.bytes[p.size++] = (unsigned char) (0x80 | ((c >> 6) & 0x3F));
            p.bytes[p.size++] = (unsigned char) (0x80 | (c & 0x3F));
        }
        out.push_back(p);
    }
    return out;
}

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return (int) (c - '0');
    if (c >= 'a' && c <= 'f') return (int) (c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int) (c - 'A' + 10);
    return -1;
}

struct Text {
    int kind;
    const void *data;
    Py_ssize_t n;

    explicit Text(nb::handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())), n(PyUnicode_GET_LENGTH(s.ptr())) {}
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

using Ends = std::vector<Py_ssize_t>;

void add_end(Ends &ends, Py_ssize_t e) {
    if (std::find(ends.begin(), ends.end(), e) == ends.end()) ends.push_back(e);
}

bool may_start(const Text &t, Py_ssize_t i, const PatternChar &p) {
    Py_UCS4 c = t.at(i);
    return c == '%' || (!p.lone_byte && c == p.c) || (p.c == ' ' && c == '+');
}

// Where matches of `pattern` from any of `starts` end: each character as
// written, percent-encoded (either case of hexadecimal digits), or a blank as
// '+'. Every way is followed, so one reading never hides another.
Ends match(const Text &t, Ends starts, const std::vector<PatternChar> &pattern) {
    Ends next;
    for (const PatternChar &p : pattern) {
        next.clear();
        for (Py_ssize_t j : starts) {
            Py_ssize_t k = j;
            bool encoded = true;
            for (int b = 0; b < p.size && encoded; ++b) {
                if (k + 3 > t.n || t.at(k) != '%') {
                    encoded = false;
                    break;
                }
                int hi = hex_value(t.at(k + 1)), lo = hex_value(t.at(k + 2));
                encoded = hi >= 0 && lo >= 0 && ((hi << 4) | lo) == p.bytes[b];
                k += 3;
            }
            if (encoded) add_end(next, k);
            if (j < t.n) {
                Py_UCS4 c = t.at(j);
                if ((!p.lone_byte && c == p.c) || (p.c == ' ' && c == '+')) add_end(next, j + 1);
            }
        }
        if (next.empty()) return next;
        starts.swap(next);
    }
    return starts;
}

// A character that can continue a value in a URI.
bool value_char(Py_UCS4 c) {
    return Py_UNICODE_ISALNUM(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '+';
}

// Whether the text at `e` continues a value; a '.' that ends a sentence does not.
bool continues_value(const Text &t, Py_ssize_t e) {
    if (e >= t.n || !value_char(t.at(e))) return false;
    return t.at(e) != '.' || (e + 1 < t.n && value_char(t.at(e + 1)) && t.at(e + 1) != '.');
}

// What to hide: a form on its own, or a short form between its neighbours
// (`before` and `after` matched, not hidden; `bounded`: no value character
// precedes `before`; with no `after`, no value character follows).
struct Pattern {
    std::vector<PatternChar> body, before, after;
    bool placed, bounded;
};

struct Interval {
    Py_ssize_t b, e;
    nb::handle replacement;  // none: "***"
};

void find_pattern(const Text &t, const Pattern &p, std::vector<Interval> &found) {
    const PatternChar &first = p.before.empty() ? p.body.front() : p.before.front();
    for (Py_ssize_t i = 0; i < t.n; ++i) {
        if (!may_start(t, i, first)) continue;
        if (p.placed && p.bounded && i > 0 && value_char(t.at(i - 1))) continue;
        Ends opened{i};
        if (!p.before.empty()) opened = match(t, opened, p.before);
        for (Py_ssize_t b : opened) {
            Py_ssize_t widest = -1;
            for (Py_ssize_t e : match(t, Ends{b}, p.body)) {
                if (p.placed) {
                    bool closed = p.after.empty() ? !continues_value(t, e)
                                                  : !match(t, Ends{e}, p.after).empty();
                    if (!closed) continue;
                }
                widest = std::max(widest, e);
            }
            if (widest > b) found.push_back({b, widest, nb::handle()});
        }
    }
}

// The patterns of every secret of the URI texts in `uris`.
std::vector<Pattern> patterns_of(const std::vector<nb::object> &uris) {
    look_up_helpers();
    std::vector<Secret> secrets;
    for (const nb::object &uri : uris) {
        U32 u = points(uri);
        secrets_of(u, secrets);
        U32 normal = points(nb::handle(g_normalize)("NFKC", uri));
        if (normal != u) secrets_of(normal, secrets);
    }
    std::set<std::tuple<U32, U32, U32, bool, bool>> distinct;
    for (const Secret &s : secrets) distinct.emplace(s.value, s.before, s.after, s.bounded, s.kind == Kind::query);
    std::set<U32> free;
    std::set<std::tuple<U32, U32, U32, bool>> placed;
    for (const auto &[value, raw_before, raw_after, bounded, query] : distinct) {
        U32 before = call_text(g_unquote, to_py(raw_before), "surrogateescape");
        U32 after = call_text(g_unquote, to_py(raw_after), "surrogateescape");
        for (const U32 &form : forms_of(value, query ? Kind::query : Kind::user_info)) {
            if (form.size() > kShortForm)
                free.insert(form);
            else if (!before.empty() || !after.empty())
                placed.emplace(form, before, after, bounded);
        }
    }
    std::vector<Pattern> out;
    for (const U32 &f : free) out.push_back({pattern_of(f), {}, {}, false, false});
    for (const auto &[f, before, after, bounded] : placed)
        out.push_back({pattern_of(f), pattern_of(before), pattern_of(after), true, bounded});
    return out;
}

// `text` with each interval (merged where they overlap) replaced: by the
// interval's own replacement where it stands alone, else by "***".
nb::object replace_intervals(nb::handle text, std::vector<Interval> found) {
    if (found.empty()) return nb::borrow(text);
    std::sort(found.begin(), found.end(), [](const Interval &a, const Interval &b) {
        return a.b != b.b ? a.b < b.b : a.e > b.e;
    });
    nb::object hidden = nb::str("***");
    nb::list pieces;
    Py_ssize_t kept = 0;
    for (std::size_t i = 0; i < found.size();) {
        Py_ssize_t b = found[i].b, e = found[i].e;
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
        nb::object before = nb::steal(PyUnicode_Substring(text.ptr(), kept, b));
        if (!before.is_valid()) throw nb::python_error();
        pieces.append(before);
        pieces.append(replacement.is_valid() ? nb::borrow(replacement) : hidden);
        kept = e;
        i = j;
    }
    nb::object rest = nb::steal(PyUnicode_Substring(text.ptr(), kept, PyUnicode_GET_LENGTH(text.ptr())));
    if (!rest.is_valid()) throw nb::python_error();
    pieces.append(rest);
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

std::vector<Interval> find_secrets(nb::handle text, const std::vector<Pattern> &patterns) {
    Text t(text);
    std::vector<Interval> found;
    for (const Pattern &p : patterns) find_pattern(t, p, found);
    return found;
}

// The masked form of a URI text (see masked_uri).
nb::object masked_text_uri(nb::handle uri) {
    U32 u = points(uri);
    std::vector<Interval> found = find_secrets(uri, patterns_of({nb::borrow(uri)}));
    for (auto [b, e] : shown_rule(u))
        if (e > b) found.push_back({(Py_ssize_t) b, (Py_ssize_t) e, nb::handle()});
    return replace_intervals(uri, std::move(found));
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
    std::vector<nb::object> uris;
    if (PyTuple_Check(uri.ptr()) || PyList_Check(uri.ptr())) {
        for (nb::handle item : uri) uris.push_back(uri_text(item));
    } else {
        uris.push_back(uri_text(uri));
    }
    std::vector<Interval> found = find_secrets(text, patterns_of(uris));
    // Each occurrence of a URI as written shows as its masked form.
    std::vector<nb::object> shown;
    for (const nb::object &u : uris) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(u.ptr()), n = PyUnicode_GET_LENGTH(text.ptr());
        if (size == 0) continue;
        nb::object masked = masked_text_uri(u);
        if (masked.ptr() == u.ptr()) continue;
        shown.push_back(masked);
        for (Py_ssize_t from = 0; from + size <= n;) {
            Py_ssize_t at = PyUnicode_Find(text.ptr(), u.ptr(), from, n, 1);
            if (at == -2) throw nb::python_error();
            if (at < 0) break;
            found.push_back({at, at + size, masked});
            from = at + size;
        }
    }
    return replace_intervals(text, std::move(found));
}

}  // namespace orv
