// URIs and texts fit for logs and error texts: every secret of a URI hidden.
#pragma once

#include "runtime/py.hpp"

namespace orv {

// The secrets of a URI are its user-info (and the password in it), its query
// string and each value of the query, as every reader of the URI sees them:
// the HTTP client (an http or https authority ends at the first '/', '?',
// '#' or backslash, after any leading whitespace), the standard library's URL
// parser (the authority ends at the first '/', '?' or '#') and a reader that
// takes the user-info up to the last '@' (credentials may hold '/', '?' or '#'
// unencoded, as object-store keys often do), each also on the URI's NFKC form.
// The host the HTTP client connects to, with the one character that ends it,
// is never a secret.

// The URI as a log line shows it. An http or https URI that the client can
// read shows the host it connects to; its user-info becomes "***", and when an
// '@' follows the authority (a user-info to another reader) everything after
// the authority's first character becomes "***". Any other URI has everything
// between the scheme's "//" and the last '@' masked. A non-empty query string
// becomes "***", the fragment stays; whatever holds a secret under another
// reading is masked too. Bytes show as their masked repr; anything else as its
// masked str().
nb::object masked_uri(nb::handle uri);

// `text` (an error's text, a log argument) with every occurrence of the URI
// replaced by its masked form and every secret of the URI hidden as "***"
// wherever it stands, in every form it can take: as written, percent-decoded,
// percent-encoded (any characters, either case of hexadecimal digits, a blank
// also as '+'), repr-escaped (of the text or of its UTF-8 bytes) and NFKC.
// All occurrences are found in the text as given, then hidden at once, so one
// secret's replacement never hides another's occurrence from the search. A
// form of one or two characters is hidden only where it stands between its
// neighbours in the URI. `uri` may be a tuple or list of URIs: the secrets of
// all are hidden together. A text that is no str is returned as it is.
nb::object mask_uri_in_text(nb::handle text, nb::handle uri);

}  // namespace orv
