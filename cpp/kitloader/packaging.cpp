// Packaging a plugin root into its named .tar.gz archive.
#include "kitloader/kitloader.hpp"

namespace kitloader {

namespace {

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

    nb::object directory = B->tempfile.attr("mkdtemp")();
    nb::object archive_path = path_join(directory, file_name + nb::str(".tar.gz"));
    nb::object tar = B->tarfile.attr("open")(archive_path, "w:gz");
    try {
        tar.attr("add")(path, nb::arg("arcname") = file_name);
        if (orv::is_str(type) && orv::text_of(type) == "perceptor") {
            nb::object extra = path_join(path, ORV_STR("orvia.toml"));
            if (is_file(extra)) tar.attr("add")(extra, nb::arg("arcname") = "orvia.toml");
        }
    } catch (...) {
        try {
            tar.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("closing a plugin archive");
        }
        throw;
    }
    tar.attr("close")();
    return nb::make_tuple(archive_path, file_name, name, description, type, version);
}

}  // namespace

void bind_packaging(nb::module_ &m) {
    m.def("package", &package, nb::arg("path").none(),
          "Validates a plugin root and packs it into a named .tar.gz in a new temporary directory: (archive "
          "path, archive name, name, description, type, version).");
}

}  // namespace kitloader
