// URIs and texts fit for logs and error texts: every secret of a URI hidden.
#pragma once

#include "runtime/py.hpp"

namespace orv {

// The secrets of a URI are its user-info (and the password in it), its query
// string and each value of the query, and a fragment that holds values
// ("#access_token=..."), as every reader of the URI sees them: the HTTP client
// (an http or https authority ends at the first '/', '?', '#' or backslash,
// after any leading whitespace), the standard library's URL parser (the
// authority ends at the first '/', '?' or '#'), a reader that takes the
// user-info up to the last '@' (credentials may hold '/', '?' or '#'
// unencoded, as object-store keys often do), and a reader that sees no
// authority at all (the query after the first '?'), each also on the URI
// without tabs and line breaks (the standard library's parser drops them) and
// on its NFKC form. The host the HTTP client connects to, with the one
// character that ends it, is never a secret.

// The URI as a log line shows it. An http or https URI that the client can
// read shows the host it connects to; its user-info becomes "***", and when an
// '@' follows the authority (a user-info to another reader) everything after
// the authority's first character becomes "***". Any other URI has everything
// between the first "//" and the last '@' masked. A non-empty query string and
// a fragment that holds values become "***", another fragment stays; whatever
// holds a secret under another reading is masked too. Bytes show as their
// masked repr; anything else as its masked str().
nb::object masked_uri(nb::handle uri);

// `text` (an error's text, a log argument) with every occurrence of the URI
// replaced by its masked form and every secret of the URI hidden as "***"
// wherever it stands, in every form it can take: as written, percent-decoded,
// percent-encoded (any characters, either case of hexadecimal digits, a blank
// also as '+'), NFKC, repr-escaped (of the text or of its UTF-8 bytes), and
// any of those quoted again: in a repr, a JSON string (\uXXXX escapes,
// escaped quotes and slashes) or HTML text (entities). All occurrences are
// found in one pass over the text (its cost does not grow with the number of
// secrets), then hidden at once, so one secret's replacement never hides
// another's occurrence. A form of one or two characters is hidden only where
// it stands between its neighbours in the URI. `uri` may be a tuple or list of
// URIs: the secrets of all are hidden together. A text that is no str is
// returned as it is. A long text is searched with the interpreter lock
// released.
nb::object mask_uri_in_text(nb::handle text, nb::handle uri);

// The most characters of a text that one occurrence of a secret of `uri` (or
// of `uri` itself) can take: the part of a text past a cut that masking must
// see to hide what stands before it.
std::size_t masking_reach(nb::handle uri);

// The first `count` characters of mask_uri_in_text(text, uri). Unless
// `whole`, `text` is only the start of a longer text: what stands in its last
// masking_reach(uri) characters is left out (a secret there may be cut).
nb::object mask_uri_in_text_start(nb::handle text, nb::handle uri, Py_ssize_t count, bool whole);

// The text of `error`, raised while `uri` (the first, when `uri` is a tuple or
// list) was read or requested, fit for a log line: a URL parser's own error
// (a ValueError) may quote any piece of the URL, a piece of a password
// included, so it shows as what failed with the masked URL; any other error
// as its text with every secret of `uri` hidden.
nb::object url_error_text(nb::handle error, nb::handle uri);

}  // namespace orv
