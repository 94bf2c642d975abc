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

#include <cstdint>

namespace rowkeeper {

namespace nb = nanobind;

// Creates the types (once, at import).
void init_compact_values(nb::handle module);
void init_compact_row(nb::handle module);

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

// A buffered step row in compact form: a read-write mapping of the 14 keys a
// step row has, in their order, that holds its fixed values and its float
// vectors in place (one object and one allocation a row instead of a dict,
// two vectors and boxed numbers).  The first write or delete of a key turns
// it into a dict it holds from then on (`pinned`), which is then the row:
// the drain reads that dict as it reads any other row.  Rows that hold no
// container are left untracked by the garbage collector.
struct StepRowObject {
    PyObject_VAR_HEAD                  // ob_size: n_obs + n_act
    PyObject *pinned;                  // the row as a dict once written to, else null
    PyObject *text[7];                 // run_id, sim_id, episode_id, skill_name, scenario, episode_end, termination_reason
    PyObject *step_number;
    PyObject *sim, *skill;             // the payload sides
    PyObject *vec[2];                  // the observation and action vectors when not held in place, else null
    double timestamp, reward;
    int32_t n_vec[2];                  // widths of the vectors held in place (items: observation, then action)
    uint8_t no_timestamp;              // a none timestamp
    double items[1];
};
extern PyTypeObject *g_step_row_type;

inline bool is_compact_row(PyObject *o) { return Py_TYPE(o) == g_step_row_type; }
inline StepRowObject *as_compact_row(PyObject *o) { return reinterpret_cast<StepRowObject *>(o); }

// The values of a new step row.  Borrowed.
struct StepRowValues {
    PyObject *text[7];  // as in StepRowObject
    PyObject *step_number, *timestamp, *reward, *obs, *action, *sim, *skill;
};

// The same values with the row's numbers as they are stored: the vectors
// either held in place (`vec` null: `width` doubles at `items`) or as the
// objects they are (`vec`, width 0).
struct StepRowParts {
    PyObject *text[7];
    PyObject *step_number, *sim, *skill;
    bool no_timestamp;
    double timestamp, reward;
    PyObject *vec[2];
    const double *items[2];
    Py_ssize_t width[2];
};

// A compact row of these parts (a new reference), or null with an error
// when out of memory (or null without one for vectors too wide to hold).
PyObject *compact_row_of(const StepRowParts &parts);

// A compact row of these values (a new reference); null without an error
// when they do not fit one (a timestamp or reward that is not a float or
// none), null with an error when out of memory.
PyObject *compact_row_new(const StepRowValues &v);

}  // namespace rowkeeper
