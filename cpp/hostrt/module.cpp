// The runtime's helpers that the host layer (Python) uses, so each is written
// once, in the runtime, and the C++ modules and the host layer agree.
#include "hostrt/files.hpp"
#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

// Each wrapper forwards its handles unchanged to the runtime function of the same purpose; the
// bindings below register these wrappers, not the runtime functions themselves.
nb::object mask_url(nb::handle url) { return orv::masked_uri(url); }

nb::object mask_url_in_text(nb::handle text, nb::handle url) { return orv::mask_uri_in_text(text, url); }

nb::object url_error_text(nb::handle error, nb::handle url) { return orv::url_error_text(error, url); }

}  // namespace

// The URL parameters are declared with `.none()`, so a None URL reaches the runtime instead of
// failing argument conversion; `error`, `target`, `path` and `data` are not, so None is refused
// for them.
NB_MODULE(_runtime, m) {
    m.doc() = "The runtime's helpers for the host layer.";
    m.attr("mask_url") = orv::function(
        m, "mask_url", &mask_url, nb::arg("url").none(),
        "The URL with its user-info, query string and a fragment's token masked as \"***\", for logs.");
    m.attr("mask_url_in_text") =
        orv::function(m, "mask_url_in_text", &mask_url_in_text, nb::arg("text").none(), nb::arg("url").none(),
                      "`text` (an error's text, say) with every secret of `url` hidden, in every form it can take.");
    m.attr("url_error_text") = orv::function(
        m, "url_error_text", &url_error_text, nb::arg("error"), nb::arg("url").none(),
        "The text of `error`, raised while `url` was read or requested, fit for a log line: a URL parser's error "
        "as what failed with the masked URL, any other with every secret of `url` hidden.");
    // The defaults are the usual private modes: 0600 lets only the owner read and write the file,
    // and 0700 lets only the owner use the folder. The process umask can narrow them further but
    // never widen them.
    m.attr("temporary_file") =
        orv::function(m, "temporary_file", &hostrt::temporary_file, nb::arg("target"), nb::arg("perms") = 0600,
                      "A new empty temporary file for `target`, beside it: (descriptor, path).");
    m.attr("temporary_folder") =
        orv::function(m, "temporary_folder", &hostrt::temporary_folder, nb::arg("target"), nb::arg("perms") = 0700,
                      "A new temporary folder for `target`, beside it: its path.");
    // `data` is handed to the temporary file's write() as it comes, so it must be a bytes-like
    // object; the file is opened in "wb" mode.
    m.attr("replace_file") = orv::function(
        m, "replace_file", &hostrt::replace_file, nb::arg("path"), nb::arg("data"),
        "Writes the bytes `data` to the file at `path` (a link's target) through a temporary renamed over it, "
        "keeping its owner, group, bits, extended attributes and access list; in place where a rename cannot.");
}
