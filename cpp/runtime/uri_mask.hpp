// URIs fit for logs and error texts: user-info and query string masked.
#pragma once

#include "runtime/py.hpp"

#include <string>
#include <string_view>

namespace orv {

// An http or https URI is read as the HTTP client reads it, so that the host
// shown is the one a request goes to: the authority ends at the first '/',
// '?', '#' or backslash, its user-info (up to its last '@') becomes "***",
// and when an '@' follows the authority (a user-info to another reader)
// everything after the authority's first character becomes "***". Any other
// URI, and one whose authority the client cannot read as a host and port, has
// everything between the scheme's "//" and the last '@' masked (credentials
// may hold '/', '?' or '#' unencoded, as object-store keys often do). A
// non-empty query string becomes "***"; the fragment stays.
std::string mask_uri(std::string_view uri);

// The masked form of a text URI; anything else is given as its str().
nb::object masked_uri(nb::handle uri);

// `text` (an error's text) with every occurrence of the raw URI replaced by its
// masked form, and the URI's user-info and query string, under both readings
// above, masked wherever they appear in any percent-encoding: as written,
// decoded, or re-encoded as the HTTP client sends them.
nb::object mask_uri_in_text(nb::handle text, nb::handle uri);

}  // namespace orv
