// Packaging a plugin root into its named .tar.gz archive.
#include "kitloader/kitloader.hpp"

#include <sys/stat.h>

namespace kitloader {

namespace {

using orv::close_quietly;

// Adds the content of the regular file at `path` (a link to one is followed)
// as the member `name`: a copy of a file at another depth of the archive,
// where a relative link would point elsewhere.
void add_file_copy(nb::handle tar, nb::handle path, nb::handle name) {
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    try {
        nb::object info = tar.attr("gettarinfo")(nb::arg("arcname") = name, nb::arg("fileobj") = f);
        tar.attr("addfile")(info, f);
    } catch (...) {
        close_quietly(f, "closing a plugin file");
        throw;
    }
    f.attr("close")();
}

// The kind of an entry that a tar archive can hold but the safe unpack
// refuses (or that the tar facility leaves out without a word), or nullptr.
const char *special_kind(nb::handle path) {
    long mode = nb::cast<long>(B->os.attr("lstat")(path).attr("st_mode"));
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

// Refuses a plugin tree that holds a FIFO, a device or a socket, naming each
// one: packed, it would make an archive that never loads back. Links are not
// followed (the archive stores them as links), the root itself is.
void refuse_special_entries(nb::handle root) {
    nb::list found;
    nb::object walk = B->os.attr("walk")(root);
    for (nb::handle step : walk) {
        nb::object folder = step[0];
        for (nb::handle name : step[2]) {
            nb::object entry = path_join(folder, name);
            if (const char *kind = special_kind(entry))
                found.append(nb::str("'{}' is {}, which a plugin archive cannot hold").attr("format")(entry, kind));
        }
    }
    if (PyList_GET_SIZE(found.ptr()) != 0)
        raise_generic(nb::str("Invalid plugin structure, could not package, errors: ") + join_texts(found));
}

// Writes the archive under a hidden temporary name unique to this write,
// readable by its owner only (as the folder it lies in), flushed to disk,
// then renamed into place: a crash never leaves a torn archive under the
// final name. A failed write leaves the partial archive where it was written
// and raises. The gzip header names the final file, as writing it in place
// would.
void write_archive(nb::handle root, nb::handle type, nb::handle file_name, nb::handle archive_path) {
    orv::PublishPolicy policy;
    policy.perms = 0600;
    orv::TempFile temp = orv::open_temporary(archive_path, "wb", policy);
    try {
        nb::object tar = B->tarfile.attr("open")(nb::arg("name") = archive_path, nb::arg("mode") = "w:gz",
                                                 nb::arg("fileobj") = temp.file);
        try {
            tar.attr("add")(root, nb::arg("arcname") = file_name);
            if (orv::is_str(type) && orv::text_of(type) == "perceptor") {
                nb::object extra = path_join(root, ORV_STR("orvia.toml"));
                if (is_file(extra)) add_file_copy(tar, extra, ORV_STR("orvia.toml"));
            }
        } catch (...) {
            close_quietly(tar, "closing a plugin archive");
            throw;
        }
        tar.attr("close")();
        orv::finish_temporary(temp, policy);
    } catch (...) {
        close_quietly(temp.file, "closing a plugin archive");
        throw;
    }
}

nb::tuple package(nb::object path) {
    nb::object check = call_global("validate_structure", path);
    nb::object seq = nb::steal(PySequence_Fast(check.ptr(), "a plugin check must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 4)
        orv::raise(PyExc_ValueError, "a plugin check holds 4 values, got %zd", PySequence_Fast_GET_SIZE(seq.ptr()));
    if (!orv::truthy(PySequence_Fast_GET_ITEM(seq.ptr(), 0)))
        raise_generic(nb::str("Invalid plugin structure, could not package, errors: ") +
                      join_texts(PySequence_Fast_GET_ITEM(seq.ptr(), 1)));

    nb::object manifest = path_join(path, ORV_STR("pyproject.toml"));
    nb::object name = call_global("get_name", manifest);
    nb::object description = call_global("get_description", manifest);
    nb::object type = call_global("get_type", manifest);
    nb::object version = call_global("get_version", manifest);

    nb::object encoded = name.attr("encode")("utf-8");
    nb::object digest = B->hashlib.attr("md5")(encoded, nb::arg("usedforsecurity") = false).attr("hexdigest")();
    nb::object stamp = nb::int_(B->time.attr("time")());
    nb::object file_name = nb::str("orvia-{}-{}-{}-{}").attr("format")(
        orv::str(type), digest[nb::slice(0, 8)], stamp, orv::str(version));

    // The root is packed through a trailing separator: a root reached through a
    // link is followed (as the validation follows it), links inside it stay links.
    nb::object root = path_join(path, ORV_STR(""));
    refuse_special_entries(root);
    nb::object directory = B->tempfile.attr("mkdtemp")();
    nb::object archive_path = path_join(directory, file_name + nb::str(".tar.gz"));
    write_archive(root, type, file_name, archive_path);
    return nb::make_tuple(archive_path, file_name, name, description, type, version);
}

}  // namespace

void bind_packaging(nb::module_ &m) {
    m.attr("package") = orv::function(m, "package", &package, nb::arg("path").none(),
          "Validates a plugin root and packs it into a named .tar.gz in a new temporary directory: (archive "
          "path, archive name, name, description, type, version).");
}

}  // namespace kitloader
