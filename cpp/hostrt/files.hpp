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
// Writes `data` to the file at `path` as the modules publish a file: the
// file a symbolic link there points to, through a temporary beside it that
// is given the file's owner, group, permission bits, extended attributes
// and access list, flushed to disk and renamed over it (other hard links of
// the file keep the old content); in place where a rename could not keep
// all of that. A failed write removes the temporary and raises its one
// error.
void replace_file(nb::handle path, nb::handle data);

}  // namespace hostrt
