// Compact values of buffered rows.
//
// A compact, read-only sequence of floats: how a buffered row keeps an
// observation or action vector whose items are all floats, in 8 bytes an item
// instead of a list of float objects, and without keeping the decoded message
// alive.  It compares equal to any sequence of equal numbers (a list among
// them), indexes and iterates as floats, and exposes its items as a buffer of
// doubles.  It holds no references, so the garbage collector never visits it
// (nor the rows that hold only such values).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace rowkeeper {

namespace nb = nanobind;

// Creates the types (once, at import).
void init_compact_values(nb::handle module);

// The one empty, read-only mapping that rows hold in place of payload sides
// nothing reads: it equals {} and holds no references, so it neither costs
// memory per row nor makes the garbage collector visit the rows (borrowed).
PyObject *empty_mapping();

struct FloatVectorObject {
    PyObject_VAR_HEAD
    double items[1];
};
extern PyTypeObject *g_float_vector_type;

// A vector of `n` items to fill through float_vector_data; a new reference.
PyObject *float_vector_new(Py_ssize_t n);
inline double *float_vector_data(PyObject *v) { return reinterpret_cast<FloatVectorObject *>(v)->items; }
inline bool is_float_vector(PyObject *v) { return Py_TYPE(v) == g_float_vector_type; }
inline Py_ssize_t float_vector_size(PyObject *v) { return Py_SIZE(v); }

// The compact form of a list or tuple whose items are all floats, of a dict
// whose values are all floats, in order; null (no error) when some item is
// anything else.
PyObject *compact_floats(PyObject *seq);

}  // namespace rowkeeper
