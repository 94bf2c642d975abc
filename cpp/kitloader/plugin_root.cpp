// Finding the plugin root in an unpacked archive, and the legacy import rewrite.
#include "kitloader/kitloader.hpp"

namespace kitloader {

namespace {

// Returns `path` itself when pyproject.toml is a file there. Otherwise it lists the entries, keeps
// only subdirectories and sorts them; exactly one gives `path` joined with it. For example,
// entries ["README.md", "pkg"] give path/pkg, while zero or two directories raise ValueError.
nb::object get_root_dir(nb::object path) {
    if (is_file(path_join(path, ORV_STR("pyproject.toml")))) return path;
    nb::list names = nb::borrow<nb::list>(B->os.attr("listdir")(path));
    nb::list dirs;
    for (nb::handle name : names)
        if (is_dir(path_join(path, name))) dirs.append(name);
    // Sorting makes the directory list in the error message come out in the same order on every
    // host, e.g. ['a', 'b'].
    if (PyList_Sort(dirs.ptr()) < 0) throw nb::python_error();
    if (PyList_GET_SIZE(dirs.ptr()) == 1) return path_join(path, PyList_GET_ITEM(dirs.ptr(), 0));
    PyObject *listed = PyObject_Repr(dirs.ptr());
    if (!listed) throw nb::python_error();
    nb::object text = nb::steal(listed);
    orv::raise(PyExc_ValueError, "Cannot determine plugin root: expected pyproject.toml or one directory, got %U",
               text.ptr());
}

// Applies the global rewrite to the whole tree, logs its result only when truthy (0 or None log
// nothing), and returns `root_dir` unchanged so a caller can use it directly.
nb::object prepare_plugin_root(nb::object root_dir) {
    nb::object rewrite = global("rewrite_legacy_brisklet_imports_in_tree");
    nb::object count = rewrite(root_dir);
    if (orv::truthy(count))
        logger.info("Rewrote legacy package imports in %s plugin file(s) under %s", count, root_dir);
    return root_dir;
}

}  // namespace

void bind_plugin_root(nb::module_ &m) {
    m.attr("get_root_dir") = orv::function(m, "get_root_dir", &get_root_dir, nb::arg("path").none(),
          "The plugin root in a directory an archive was unpacked into: the directory itself when it holds "
          "pyproject.toml, else its one subdirectory.");
    m.attr("_prepare_plugin_root") = orv::function(m, "_prepare_plugin_root", &prepare_plugin_root, nb::arg("root_dir").none(),
          "Runs the legacy import rewrite over a plugin root and returns the root.");
}

}  // namespace kitloader
