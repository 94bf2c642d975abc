// What the two ways of making a step's row share: the processor's fields,
// the observation's column names and the buffer.
#pragma once

#include "rowkeeper/rowkeeper.hpp"

namespace rowkeeper {

class SensorLayouts;

// A field of the processor, read from its instance dict where the fields
// live (getattr when it is not there).
nb::object field(nb::handle self, nb::handle name);

// The observation of a step is read with the names of kept layout `layout`
// (n_obs values, as many as the names): the first names fix the table's
// columns; later names that differ are reported, never used.
void note_observation_layout(nb::handle self, SensorLayouts &layouts, int layout, Py_ssize_t n_obs);

// The row into the buffer, with the stream entry of `token` when there is one.
void buffer_row(nb::handle self, nb::handle row, nb::handle token);

}  // namespace rowkeeper
