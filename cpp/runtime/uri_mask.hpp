// URIs fit for logs and error texts: user-info and query string masked.
#pragma once

#include "runtime/py.hpp"

#include <string>
#include <string_view>

namespace orv {

// Everything between the scheme's "//" and the last "@" before the query
// becomes "***", and so does a non-empty query string; the fragment stays.
// The rule holds for any scheme, also when the user-info itself holds "/",
// "?" or "#" unencoded (as object-store keys often do).
std::string mask_uri(std::string_view uri);

// The masked form of a text URI; anything else is given as its str().
nb::object masked_uri(nb::handle uri);

// `text` with every occurrence of the raw URI replaced by its masked form
// (for error texts that quote the URI they failed on).
nb::object mask_uri_in_text(nb::handle text, nb::handle uri);

}  // namespace orv
