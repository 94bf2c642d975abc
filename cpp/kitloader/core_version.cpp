// The core package version that a remote plugin's manifest asks for.
#include "kitloader/kitloader.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace kitloader {

namespace {

constexpr std::string_view kCoreName = "orvia-core";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace((unsigned char) s.front())) s.remove_prefix(1);
    while (!s.empty() && std::isspace((unsigned char) s.back())) s.remove_suffix(1);
    return s;
}

// A package name in its normalised form: lower case, every run of "-", "_"
// and "." made one "-".
std::string normalised(std::string_view name) {
    std::string out;
    bool in_run = false;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            if (!in_run) out.push_back('-');
            in_run = true;
        } else {
            out.push_back((char) std::tolower((unsigned char) c));
            in_run = false;
        }
    }
    return out;
}

bool name_char(char c) { return std::isalnum((unsigned char) c) || c == '-' || c == '_' || c == '.'; }

// For a requirement text naming the core package: the version it pins with
// "==" or "===" as its one specifier, else "latest". Returns false when the
// text names another package.
bool core_requirement(std::string_view text, std::string &version) {
    text = trim(text);
    size_t n = 0;
    while (n < text.size() && name_char(text[n])) ++n;
    if (n == 0 || normalised(text.substr(0, n)) != kCoreName) return false;
    version = "latest";
    std::string_view rest = text.substr(n);
    rest = rest.substr(0, rest.find(';'));  // environment marker
    rest = trim(rest);
    if (!rest.empty() && rest.front() == '[') {  // extras
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return true;
        rest = trim(rest.substr(close + 1));
    }
    if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') rest = trim(rest.substr(1, rest.size() - 2));
    if (rest.find(',') != std::string_view::npos) return true;
    size_t op = rest.starts_with("===") ? 3 : rest.starts_with("==") ? 2 : 0;
    if (op == 0) return true;
    std::string_view pinned = trim(rest.substr(op));
    if (pinned.empty() || pinned.find('*') != std::string_view::npos) return true;
    for (char c : pinned)
        if (std::isspace((unsigned char) c)) return true;
    version = std::string(pinned);
    return true;
}

// The version the dependencies ask for: a list of requirement texts, or a
// mapping from package names to version texts.
nb::object required_version(nb::handle deps) {
    if (PyDict_Check(deps.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(deps.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key) || normalised(trim(orv::text_of(key))) != kCoreName) continue;
            if (!PyUnicode_Check(value)) return nb::str("latest");
            std::string_view text = orv::text_of(value);
            size_t at = text.rfind("==");
            std::string_view pinned = trim(at == std::string_view::npos ? text : text.substr(at + 2));
            return pinned.empty() ? nb::str("latest") : nb::str(pinned.data(), pinned.size());
        }
        return nb::str("latest");
    }
    if (!PyList_Check(deps.ptr()) && !PyTuple_Check(deps.ptr())) return nb::str("latest");
    nb::object items = nb::borrow(deps);
    for (nb::handle entry : items) {
        if (!PyUnicode_Check(entry.ptr())) continue;
        std::string version;
        if (core_requirement(orv::text_of(entry), version)) return nb::str(version.data(), version.size());
    }
    return nb::str("latest");
}

Coro get_orvia_version(nb::object url, nb::object headers) {
    Coro fetch = fetch_archive(url, headers);
    nb::object directory = co_await std::move(fetch);
    nb::object root = call_global("get_root_dir", directory);
    nb::object inspected = call_global("inspect_plugin", root);
    co_return required_version(inspected[1]);
}

}  // namespace

void bind_core_version(nb::module_ &m) {
    m.attr("get_orvia_version") =
        coroutine_function(m, "get_orvia_version", &get_orvia_version, nb::arg("url").none(),
                            nb::arg("headers").none() = B->version_headers,
                            "The core package version a remote plugin's manifest pins, or \"latest\".");
}

}  // namespace kitloader
