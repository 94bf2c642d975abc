// The platform's container images, the tag to run them under, and image
// reference helpers.
#include "images/references.hpp"
#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

// Published as the IMAGES tuple in this order. Each entry is a repository name with no tag; the
// tag comes from get_tag.
constexpr const char *kImages[] = {
    "orviainc/control-relay", "orviainc/sensing-relay", "orviainc/policy-relay",
    "orviainc/world-host",    "orviainc/sensing-host",  "orviainc/policy-host",
    "orviainc/learning-host", "orviainc/record-host",   "orviainc/job-hub",
    "orviainc/model-base",
};

// All three tags are exported, but get_tag only ever falls back to kTestTag.
constexpr const char *kProdTag = "latest";
constexpr const char *kStagingTag = "stg";
constexpr const char *kTestTag = "test";

// Builds the str from the view's exact byte range, because views from images::split point into the
// middle of the reference and are not NUL-terminated. Bytes that are not valid UTF-8 raise the
// Python decoding error.
nb::str make_str(std::string_view s) {
    PyObject *o = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Any env other than None returns "test" without reading the environment. Otherwise
// ORVIA_IMAGE_TAG is used only when it is set and truthy. For example, an empty ORVIA_IMAGE_TAG
// also gives "test".
nb::object get_tag(nb::handle env) {
    if (!env.is_none()) return nb::str(kTestTag);
    nb::object environ = orv::import("os").attr("environ");
    nb::object value = environ.attr("get")("ORVIA_IMAGE_TAG");
    if (!value.is_none() && orv::truthy(value)) return value;
    return nb::str(kTestTag);
}

// For example, "docker.io/library/redis:7" loses the host and then "library/", leaving "redis:7",
// which gives ("redis", "7").
nb::tuple split_ref(nb::str ref) {
    auto [repo, tag] = images::split(orv::text_of(ref));
    return nb::make_tuple(make_str(repo), make_str(tag));
}

// The repository is matched and the tag is ignored. Each RepoDigests entry has the form
// "<repo>@<digest>"; the part before '@' is normalised the same way, so "library/app@<digest>"
// matches the reference "app:1". The first match returns the text after '@'.
nb::object repo_digest(nb::handle image_attrs, nb::str ref) {
    std::string_view wanted = images::split(orv::text_of(ref)).first;
    PyObject *entries = PyObject_GetItem(image_attrs.ptr(), ORV_STR("RepoDigests").ptr());
    if (!entries) {
        // Only a missing key means "no digest"; any other lookup failure propagates.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object list = nb::steal(entries);
    // A None or empty RepoDigests gives None, like a missing key.
    if (list.is_none() || !orv::truthy(list)) return nb::none();
    for (nb::handle entry : list) {
        std::string_view text = orv::text_of(entry);
        size_t at = text.find('@');
        if (at == std::string_view::npos) continue;
        if (images::split(text.substr(0, at)).first == wanted) return make_str(text.substr(at + 1));
    }
    return nb::none();
}

}  // namespace

NB_MODULE(images, m) {
    nb::list images;
    // The names are collected in a list, then frozen into a tuple, so Python code cannot change
    // the module's image list.
    for (const char *name : kImages) images.append(nb::str(name));
    m.attr("IMAGES") = nb::tuple(images);
    m.attr("PROD_TAG") = kProdTag;
    m.attr("STAGING_TAG") = kStagingTag;
    m.attr("TEST_TAG") = kTestTag;
    m.attr("get_tag") = orv::function(m, "get_tag", &get_tag, nb::arg("env").none() = nb::none(),
          "The tag under which the platform's images run.");
    m.attr("split_ref") = orv::function(m, "split_ref", &split_ref, nb::arg("ref"),
          "Splits an image reference into (repository, tag).");
    m.attr("repo_digest") = orv::function(m, "repo_digest", &repo_digest, nb::arg("image_attrs"), nb::arg("ref"),
          "The registry digest recorded for the reference's repository, or None.");
}
