#include "runtime/uri_mask.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace orv {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Leading characters that both the HTTP client and the standard library's URL
// parser skip.
constexpr std::string_view kLeading = "\t\n\v\f\r\x1c\x1d\x1e\x1f ";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A host, optionally with a port of digits, as the HTTP client reads one.
bool host_and_port(std::string_view s) {
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        if (close == npos || close == 0) return false;
        std::string_view tail = s.substr(close + 1);
        return tail.empty() || (tail[0] == ':' && digits(tail.substr(1)));
    }
    std::size_t colon = s.find(':');
    std::string_view host = s.substr(0, colon);
    if (host.empty() || host.find_first_of("[]") != npos) return false;
    return colon == npos || digits(s.substr(colon + 1));
}

// [start, end) of the authority that the HTTP client reads in an http or
// https URL: from "//" up to the first '/', '?', '#' or backslash. None for
// another scheme, or when that authority holds no host and port the client
// can read (no request is made then).
std::optional<std::pair<std::size_t, std::size_t>> client_authority(std::string_view uri) {
    std::size_t lead = uri.find_first_not_of(kLeading);
    if (lead == npos) return std::nullopt;
    std::size_t start;
    if (starts_with_nocase(uri.substr(lead), "http://"))
        start = lead + 7;
    else if (starts_with_nocase(uri.substr(lead), "https://"))
        start = lead + 8;
    else
        return std::nullopt;
    std::size_t end = uri.find_first_of("/?#\\", start);
    if (end == npos) end = uri.size();
    std::string_view authority = uri.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (!host_and_port(at == npos ? authority : authority.substr(at + 1))) return std::nullopt;
    return std::make_pair(start, end);
}

// [begin, end) of the query after the first '?' from `from`, up to a fragment.
std::optional<std::pair<std::size_t, std::size_t>> query_span(std::string_view s, std::size_t from) {
    std::size_t q = s.find('?', from);
    if (q == npos) return std::nullopt;
    std::size_t frag = s.find('#', q);
    return std::make_pair(q + 1, frag == npos ? s.size() : frag);
}

struct Secret {
    std::size_t begin, end;
    bool user_info;  // else a query string
};

// The parts of `uri` that are secret under either reading: the user-info and
// the query string, by the last '@' and by the client's authority.
std::vector<Secret> secrets_of(std::string_view uri) {
    std::vector<Secret> found;
    std::size_t slashes = uri.find("//");
    std::size_t start = slashes == npos ? 0 : slashes + 2;
    std::size_t at = slashes == npos ? npos : uri.rfind('@');
    bool has_at = at != npos && at >= start;
    if (has_at && at > start) found.push_back({start, at, true});
    if (auto q = query_span(uri, has_at ? at + 1 : start)) found.push_back({q->first, q->second, false});
    if (auto client = client_authority(uri)) {
        std::size_t cat = uri.substr(0, client->second).rfind('@');
        if (cat != npos && cat > client->first) found.push_back({client->first, cat, true});
        if (auto q = query_span(uri, client->second)) found.push_back({q->first, q->second, false});
    }
    std::vector<Secret> kept;
    for (const Secret &s : found)
        if (s.end > s.begin) kept.push_back(s);
    return kept;
}

// The UTF-8 bytes of one character of a percent-decoded secret: a byte that is
// no UTF-8 (U+DC80..U+DCFF, as unquote's surrogateescape leaves it) is that
// byte; surrogates are encoded as they stand.
std::string utf8_of(Py_UCS4 c, bool &lone_byte) {
    std::string out;
    lone_byte = c >= 0xDC80 && c <= 0xDCFF;
    if (lone_byte) {
        out.push_back((char) (c - 0xDC00));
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
    return out;
}

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return (int) (c - '0');
    if (c >= 'a' && c <= 'f') return (int) (c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int) (c - 'A' + 10);
    return -1;
}

// One character of a secret as it may appear in a text.
struct Form {
    Py_UCS4 c;
    std::string bytes;
    bool lone_byte;
};

// The end of a match of `pattern` at `i` of the text, or -1. Each character
// matches percent-encoded as UTF-8 (either case of hexadecimal digits), else as
// written (not a lone byte), else a blank as '+'; the first that fits is kept.
Py_ssize_t match_at(int kind, const void *data, Py_ssize_t n, Py_ssize_t i, const std::vector<Form> &pattern) {
    Py_ssize_t j = i;
    for (const Form &f : pattern) {
        Py_ssize_t k = j;
        bool encoded = true;
        for (char byte : f.bytes) {
            if (k + 3 > n) {
                encoded = false;
                break;
            }
            if (PyUnicode_READ(kind, data, k) != '%') {
                encoded = false;
                break;
            }
            int hi = hex_value(PyUnicode_READ(kind, data, k + 1)), lo = hex_value(PyUnicode_READ(kind, data, k + 2));
            if (hi < 0 || lo < 0 || ((hi << 4) | lo) != (unsigned char) byte) {
                encoded = false;
                break;
            }
            k += 3;
        }
        if (encoded) {
            j = k;
            continue;
        }
        if (j >= n) return -1;
        Py_UCS4 t = PyUnicode_READ(kind, data, j);
        if ((!f.lone_byte && t == f.c) || (f.c == ' ' && t == '+')) {
            ++j;
            continue;
        }
        return -1;
    }
    return j;
}

// `text` with every match of `chars` (see match_at) replaced by `replacement`.
nb::object replace_any_encoding(nb::handle text, nb::handle chars, const char *replacement) {
    std::vector<Form> pattern;
    Py_ssize_t m = PyUnicode_GET_LENGTH(chars.ptr());
    for (Py_ssize_t i = 0; i < m; ++i) {
        Form f;
        f.c = PyUnicode_READ_CHAR(chars.ptr(), i);
        f.bytes = utf8_of(f.c, f.lone_byte);
        pattern.push_back(std::move(f));
    }
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    nb::object replaced = nb::steal(PyUnicode_FromString(replacement));
    if (!replaced.is_valid()) throw nb::python_error();
    nb::list pieces;
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < n;) {
        Py_ssize_t end = match_at(kind, data, n, i, pattern);
        if (end < 0) {
            ++i;
            continue;
        }
        nb::object before = nb::steal(PyUnicode_Substring(text.ptr(), kept, i));
        if (!before.is_valid()) throw nb::python_error();
        pieces.append(before);
        pieces.append(replaced);
        i = kept = end;
    }
    if (kept == 0) return nb::borrow(text);
    nb::object rest = nb::steal(PyUnicode_Substring(text.ptr(), kept, n));
    if (!rest.is_valid()) throw nb::python_error();
    pieces.append(rest);
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace

std::string mask_uri(std::string_view uri) {
    std::string out(uri);
    auto client = client_authority(uri);
    if (client) {
        auto [start, end] = *client;
        std::size_t at = uri.substr(0, end).rfind('@');
        if (at != npos && at >= start) {
            out.replace(start, at - start, "***");
            end = end - (at - start) + 3;
        }
        // An '@' after the authority marks a user-info that another reader
        // of the URL would see: nothing after the authority is shown.
        if (out.find('@', end) != npos) return out.substr(0, end + 1) + "***";
        if (auto q = query_span(out, end); q && q->second > q->first)
            out.replace(q->first, q->second - q->first, "***");
        return out;
    }
    std::size_t scheme = out.find("//");
    std::size_t start = scheme == npos ? npos : scheme + 2;
    // User-info: up to the last '@'.  Credentials may hold '?', '#' or '/',
    // so the last '@' of the whole text decides; showing too little is the
    // safe side.
    if (start != npos) {
        std::size_t at = out.rfind('@');
        if (at != npos && at >= start) out.replace(start, at - start, "***");
    }
    if (auto q = query_span(out, start == npos ? 0 : start); q && q->second > q->first)
        out.replace(q->first, q->second - q->first, "***");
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
    nb::object out = nb::borrow(text);
    nb::object masked = masked_uri(uri);
    if (masked.ptr() != uri.ptr()) {
        PyObject *r = PyUnicode_Replace(text.ptr(), uri.ptr(), masked.ptr(), -1);
        if (!r) throw nb::python_error();
        out = nb::steal(r);
    }
    // Positions are found in the URI's UTF-8 form (every delimiter is ASCII);
    // a lone surrogate passes through as its three bytes.
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(uri.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    std::string_view raw(PyBytes_AS_STRING(bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(bytes.ptr()));
    std::vector<Secret> secrets = secrets_of(raw);
    if (secrets.empty()) return out;
    nb::object unquote = nb::module_::import_("urllib.parse").attr("unquote");
    for (const Secret &s : secrets) {
        nb::object written = nb::steal(
            PyUnicode_DecodeUTF8(raw.data() + s.begin, (Py_ssize_t) (s.end - s.begin), "surrogatepass"));
        if (!written.is_valid()) throw nb::python_error();
        nb::object decoded = unquote(written, nb::arg("errors") = "surrogateescape");
        if (s.user_info)
            out = replace_any_encoding(out, decoded + nb::str("@"), "***@");
        else
            out = replace_any_encoding(out, nb::str("?") + decoded, "?***");
    }
    return out;
}

}  // namespace orv
