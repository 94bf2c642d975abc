// Taking a plugin from its shipped archive to its loaded class: from a URL
// (downloaded) or from a local file.
#include "kitloader/kitloader.hpp"

#include <string_view>

namespace kitloader {

nb::object masked_url(nb::handle url) { return orv::masked_uri(url); }

namespace {

constexpr const char *kBlobMarker = "blob?url=";

// The address whose file name is tested: the percent-decoded address carried
// after "blob?url=" (up to a second marker), or the URL itself.
nb::object address_to_test(nb::handle url) {
    if (!orv::is_str(url)) return nb::borrow(url);
    nb::object marker = nb::str(kBlobMarker);
    nb::object parts = nb::borrow(url).attr("split")(marker);
    if (PyList_GET_SIZE(parts.ptr()) < 2) return nb::borrow(url);
    return orv::import("urllib.parse").attr("unquote")(parts[1]);
}

void check_extension(nb::handle url) {
    nb::object address = nb::borrow(url);
    bool read = false;  // whether the URL parser has read the address
    try {
        address = address_to_test(url);
        nb::object pair = global("network_util")
                              .attr("get_filename_from_url")(address, nb::arg("extension_dot_count") = 2);
        read = true;
        nb::object seq = nb::steal(PySequence_Fast(pair.ptr(), "file name and extension expected"));
        if (!seq.is_valid()) throw nb::python_error();
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2)
            orv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        nb::handle extension = PySequence_Fast_GET_ITEM(seq.ptr(), 1);
        if (!(orv::is_str(extension) && orv::text_of(extension) == "tar.gz"))
            raise_generic(nb::str("Invalid URL, the file must be a '.tar.gz' file, got '{}'")
                              .attr("format")(orv::str(extension)));
    } catch (...) {
        nb::object error = orv::ordinary_error();
        // The caught error may quote the URL, or the address decoded from it,
        // in any form: the secrets of both are hidden. A parser's own error
        // may quote any piece of the address: what failed is shown instead.
        nb::object urls = nb::make_tuple(address, url);
        nb::object text = read ? orv::mask_uri_in_text(orv::str(error), urls) : orv::url_error_text(error, urls);
        logger.error("Invalid URL %s, the file must be a .tar.gz file %s", masked_url(url), text);
        orv::raise_generic("Invalid URL, the file must be a .tar.gz file");
    }
}

Coro load_from_url(nb::object url, nb::object headers) {
    Coro fetch = fetch_archive(url, headers);
    nb::object directory = co_await std::move(fetch);
    nb::object root = call_global("_prepare_plugin_root", call_global("get_root_dir", directory));
    co_return call_global("load_from_path", root);
}

[[noreturn]] void describe_and_refuse(nb::handle path) {
    nb::object size = B->os_path.attr("getsize")(path);
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object head;
    try {
        head = f.attr("read")(512);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("closing a plugin archive");
        }
        throw;
    }
    f.attr("close")();
    nb::object preview = head.attr("decode")("utf-8", "replace")[nb::slice(0, 256)];
    nb::object first = head[nb::slice(0, 16)].attr("hex")();
    logger.error("Downloaded file is not a valid .tar.gz. Size: %s bytes, first bytes (hex): %s, preview: %s", size,
                 first, preview);
    raise_generic(nb::str("Invalid file, it is not a correctly formed .tar.gz file (size={} bytes, starts with: {}). "
                          "The server may have returned an error page instead of the file.")
                      .attr("format")(size, first));
}

// The tar test. A file whose extended headers chain deeper than the tar reader
// can follow passes: its headers are tar headers, and the safe unpack refuses
// the archive with its own error.
bool is_tar_archive(nb::handle path) {
    try {
        return orv::truthy(B->tarfile.attr("is_tarfile")(path));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        return true;
    }
}

nb::object load_archive_file(nb::handle tar_gz_path) {
    if (!is_file(tar_gz_path))
        raise_generic(nb::str("File not found: '{}'").attr("format")(orv::str(tar_gz_path)));
    if (!is_tar_archive(tar_gz_path)) describe_and_refuse(tar_gz_path);
    nb::object directory = B->tempfile.attr("mkdtemp")();
    try {
        call_global("extract_tar_gz_safely", tar_gz_path, directory);
        nb::object root = call_global("_prepare_plugin_root", call_global("get_root_dir", directory));
        return call_global("load_from_path", root);
    } catch (...) {
        // The failed load leaves nothing behind; a failure of the removal
        // itself replaces the original error.
        B->shutil.attr("rmtree")(directory);
        throw;
    }
}

Coro load_from_file(nb::object tar_gz_path) { co_return load_archive_file(tar_gz_path); }

}  // namespace

Coro fetch_archive(nb::object url, nb::object headers) {
    logger.info("Loading plugin from URL: %s", masked_url(url));
    check_extension(url);
    nb::object directory = B->tempfile.attr("mkdtemp")();
    nb::object download = global("network_util")
                              .attr("download_and_extract_archive")(url, directory, nb::arg("headers") = headers,
                                                                    nb::arg("strip_top_level") = false);
    co_await std::move(download);
    co_return directory;
}

void bind_fetch(nb::module_ &m) {
    m.attr("load_from_url") =
        coroutine_function(m, "load_from_url", &load_from_url, nb::arg("url").none(),
                            nb::arg("headers").none() = B->url_headers,
                            "Downloads a plugin archive, unpacks, roots and loads it: (module, class, dependencies).");
    m.attr("load_from_file") =
        coroutine_function(m, "load_from_file", &load_from_file, nb::arg("tar_gz_path").none(),
                            "Unpacks, roots and loads a local plugin archive: (module, class, dependencies).");
}

}  // namespace kitloader
