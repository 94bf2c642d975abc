// The runtime's helpers that the host layer (Python) uses, so each is written
// once, in the runtime, and the C++ modules and the host layer agree.
#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

nb::object mask_url(nb::handle url) { return orv::masked_uri(url); }

nb::object mask_url_in_text(nb::handle text, nb::handle url) { return orv::mask_uri_in_text(text, url); }

}  // namespace

NB_MODULE(_runtime, m) {
    m.doc() = "The runtime's helpers for the host layer.";
    m.attr("mask_url") = orv::function(m, "mask_url", &mask_url, nb::arg("url").none(),
                                       "The URL with its user-info and query string masked as \"***\", for logs.");
    m.attr("mask_url_in_text") =
        orv::function(m, "mask_url_in_text", &mask_url_in_text, nb::arg("text").none(), nb::arg("url").none(),
                      "`text` (an error's text, say) with every secret of `url` hidden, in every form it can take.");
}
