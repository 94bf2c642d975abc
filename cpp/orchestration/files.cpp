// Writing files that a crash must never leave torn, through temporary files
// that no other write can take or destroy.
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// os.unlink(path), a missing file taken as done; any other failure is
// reported as unraisable under `context` (the caller is raising already).
void remove_quietly(nb::handle os, nb::handle path, const char *context) {
    PyObject *gone = PyObject_CallMethodOneArg(os.ptr(), ORV_STR("unlink").ptr(), path.ptr());
    if (gone) {
        Py_DECREF(gone);
    } else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
    } else {
        nb::python_error e;
        e.discard_as_unraisable(context);
    }
}

// The file that writing to `path` reaches: `path` itself, or the file its
// link points to (for a dangling link, the file that opening it for writing
// would create).  A link that cannot be resolved (a loop) fails here as
// opening it would.
nb::object file_behind(nb::handle os_path, nb::handle path) {
    if (!orv::truthy(call_method(os_path, ORV_STR("islink"), path))) return nb::borrow(path);
    nb::object realpath = orv::attr(os_path, ORV_STR("realpath"));
    try {
        return realpath(path, nb::arg("strict") = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return realpath(path);
}

// The permission bits of the file at `path`, or none when there is none.
nb::object existing_mode(nb::handle os, nb::handle path) {
    PyObject *st = PyObject_CallMethodOneArg(os.ptr(), ORV_STR("stat").ptr(), path.ptr());
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object mode = orv::attr(nb::steal(st), ORV_STR("st_mode"));
    return call_method(orv::import("stat"), ORV_STR("S_IMODE"), mode);
}

}  // namespace

void close_quietly(nb::handle file, const char *context) {
    try {
        call_method(file, ORV_STR("close"));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(context);
    }
}

TempFile create_temp_file(nb::handle directory, const char *mode) {
    nb::object os = global("os");
    nb::object os_path = orv::attr(os, ORV_STR("path"));
    nb::object open = orv::import("builtins").attr("open");
    const bool binary = std::string_view(mode).find('b') != std::string_view::npos;
    for (int attempt = 0;; ++attempt) {
        nb::object token = call_method(call_method(os, ORV_STR("urandom"), nb::int_(8)), ORV_STR("hex"));
        nb::object name = nb::str(".orvia-{}.tmp").attr("format")(token);
        PyObject *joined =
            PyObject_CallMethodObjArgs(os_path.ptr(), ORV_STR("join").ptr(), directory.ptr(), name.ptr(), nullptr);
        if (!joined) throw nb::python_error();
        nb::object path = nb::steal(joined);
        try {
            nb::object file = binary ? open(path, mode) : open(path, mode, nb::arg("encoding") = "utf-8");
            return {path, file};
        } catch (nb::python_error &e) {
            // Taken by someone else (a chance of one in 2**64): draw again.
            if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
        }
    }
}

void finish_temp_file(const TempFile &temp, nb::handle path) {
    nb::object os = global("os");
    call_method(temp.file, ORV_STR("flush"));
    call_method(os, ORV_STR("fsync"), call_method(temp.file, ORV_STR("fileno")));
    call_method(temp.file, ORV_STR("close"));
    PyObject *done =
        PyObject_CallMethodObjArgs(os.ptr(), ORV_STR("replace").ptr(), temp.path.ptr(), path.ptr(), nullptr);
    if (!done) throw nb::python_error();
    Py_DECREF(done);
}

void discard_temp_file(const TempFile &temp, const char *context) {
    close_quietly(temp.file, context);
    remove_quietly(global("os"), temp.path, context);
}

void write_text_atomically(nb::handle path, nb::handle text, const char *context) {
    nb::object os = global("os");
    nb::object os_path = orv::attr(os, ORV_STR("path"));
    // As opening the file for writing would: a link is followed, and an
    // existing file keeps its permission bits (a new one gets the umask's).
    nb::object target = file_behind(os_path, path);
    nb::object mode = existing_mode(os, target);
    TempFile temp = create_temp_file(call_method(os_path, ORV_STR("dirname"), target), "x");
    try {
        if (!mode.is_none()) {
            PyObject *done = PyObject_CallMethodObjArgs(os.ptr(), ORV_STR("fchmod").ptr(),
                                                        call_method(temp.file, ORV_STR("fileno")).ptr(), mode.ptr(),
                                                        nullptr);
            if (!done) throw nb::python_error();
            Py_DECREF(done);
        }
        call_method(temp.file, ORV_STR("write"), text);
        finish_temp_file(temp, target);
    } catch (...) {
        discard_temp_file(temp, context);
        throw;
    }
}

}  // namespace orch
