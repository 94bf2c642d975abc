// Writing files that a crash must never leave torn.
#include "orchestration/orchestration.hpp"

namespace orch {

void write_text_atomically(nb::handle path, nb::handle text, const char *context) {
    nb::object os = global("os");
    nb::object os_path = orv::attr(os, ORV_STR("path"));
    nb::object directory = call_method(os_path, ORV_STR("dirname"), path);
    nb::object hidden = nb::str(".{}.partial").attr("format")(call_method(os_path, ORV_STR("basename"), path));
    PyObject *joined = PyObject_CallMethodObjArgs(os_path.ptr(), ORV_STR("join").ptr(), directory.ptr(), hidden.ptr(),
                                                  nullptr);
    if (!joined) throw nb::python_error();
    nb::object partial = nb::steal(joined);
    try {
        with_open_file(partial, "w", context, [&](nb::handle f) {
            call_method(f, ORV_STR("write"), text);
            call_method(f, ORV_STR("flush"));
            call_method(os, ORV_STR("fsync"), call_method(f, ORV_STR("fileno")));
            return nb::none();
        });
        PyObject *done = PyObject_CallMethodObjArgs(os.ptr(), ORV_STR("replace").ptr(), partial.ptr(), path.ptr(),
                                                    nullptr);
        if (!done) throw nb::python_error();
        Py_DECREF(done);
    } catch (...) {
        PyObject *gone = PyObject_CallMethodOneArg(os.ptr(), ORV_STR("unlink").ptr(), partial.ptr());
        if (gone) {
            Py_DECREF(gone);
        } else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
        } else {
            nb::python_error e;
            e.discard_as_unraisable(context);
        }
        throw;
    }
}

}  // namespace orch
