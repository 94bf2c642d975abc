/*
 * Moves errors between C++ and Python in both directions. set_python_error turns a caught C++
 * exception into the interpreter's pending error. raise and raise_generic set a pending error and
 * throw it as nb::python_error. ordinary_error, used inside a catch block, returns the exception
 * being handled as a Python exception object, or rethrows it when it is not an ordinary error.
 */
#include "runtime/errors.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace orv {

void set_python_error(std::exception_ptr ep) noexcept {
    try {
        // Rethrowing lets the catch clauses below choose by type. nanobind's exception types come
        // first because both of them are std::exception subclasses, which the catch-all
        // std::exception clause would otherwise take.
        std::rethrow_exception(ep);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // Builtin kinds that the switch does not list fall back to RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    // nb::python_error picks up the error that PyErr_FormatV just set.
    throw nb::python_error();
}

void raise_generic(const char *text) {
    PyErr_SetString(PyExc_Exception, text);
    throw nb::python_error();
}

nb::object ordinary_error() {
    try {
        // Precondition: an exception must be in flight, because a bare throw with none active
        // calls std::terminate.
        throw;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return nb::borrow(e.value());
    } catch (...) {
        set_python_error(std::current_exception());
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        // Normalizing makes v a real exception instance, so the traceback can be attached to it.
        // The caller then receives v alone, and the type and traceback references are dropped.
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb && v) PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        return nb::steal(v);
    }
}

}  // namespace orv
