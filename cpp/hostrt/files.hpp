// The host layer's temporaries and replaced files, made and published by the
// runtime's publisher: one naming scheme, one way to flush and rename.
#pragma once

#include <nanobind/nanobind.h>

namespace hostrt {

namespace nb = nanobind;

// An empty temporary file for `target` (".<name>.<12 hex>.tmp" beside it),
// created exclusively with `perms` (before the umask): (descriptor, path).
nb::tuple temporary_file(nb::handle target, int perms);
// A temporary folder for `target`, made with `perms` (before the umask): its path.
nb::object temporary_folder(nb::handle target, int perms);
// Replaces the file at `path` with `data`: a temporary beside it, born with
// no bit beyond the file's, given its permission bits (and its owner and
// group where this writer may), flushed to disk and renamed over it. A
// failed write removes the temporary and raises its one error.
void replace_file(nb::handle path, nb::handle data);

}  // namespace hostrt
