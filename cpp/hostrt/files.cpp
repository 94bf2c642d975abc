#include "hostrt/files.hpp"

#include "runtime/runtime.hpp"

#include <string>

namespace hostrt {

nb::tuple temporary_file(nb::handle target, int perms) {
    std::string path;
    orv::FdClose fd = orv::create_temporary_file(orv::fs_path(target), perms, false, path);
    nb::object made = orv::py_path(path);
    return nb::make_tuple(fd.release(), made);
}

nb::object temporary_folder(nb::handle target, int perms) {
    std::string path;
    // Locked while it is made, like every temporary folder; the host layer
    // keeps no lock.
    orv::FdClose lock = orv::create_temporary_folder(orv::fs_path(target), path, perms);
    return orv::py_path(path);
}

void replace_file(nb::handle path, nb::handle data) {
    // Written as the modules write a document: what opening it for writing
    // reaches (a symbolic link's target), keeping all it carries; only this
    // name of a file of several links gets the new content.
    orv::PublishPolicy policy;
    policy.as_opening = true;
    policy.name_only = true;
    orv::TempFile temp = orv::open_temporary(path, "wb", policy);
    try {
        orv::attr(temp.file, ORV_STR("write"))(data);
        orv::finish_temporary(temp, policy);
    } catch (...) {
        orv::discard_temporary(temp, "replacing a file");
        throw;
    }
}

}  // namespace hostrt
