// A JSON decoder for the entry texts of the stream loop: it builds the same
// Python objects as json.loads and leaves every text it does not take on its
// own (invalid JSON among them) to json.loads itself, so results and errors
// are always the standard library's.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace rowkeeper {

namespace nb = nanobind;

// Binds json.loads (the fallback) and json's NaN and infinity constants.
void init_json_decode(nb::handle json_module);

// json.loads(text): a str text is decoded directly when the parser takes it;
// anything else goes to json.loads.
nb::object json_loads(nb::handle text);

// json_loads of a value read from a stream entry: bytes are UTF-8 text
// (decoded strictly, as bytes.decode does), anything else is used as it is.
nb::object json_loads_utf8(nb::handle value);

// Whether json.loads, called here, could nest arrays and objects `depth`
// levels deep: the interpreter's recursion limit and the thread's stack allow it.
bool loads_would_nest(int depth);

// The observation values of a step entry, which the step decoder takes out
// of its message without making a mapping of them.
struct TakenSensors {
    // The sensor layouts of the processor's steps before, most recent
    // first: a tuple of lists of distinct, plain ASCII str (or null).  The
    // decoder matches a step's observation keys and its name lists against them.
    PyObject *layouts = nullptr;
    PyObject *names = nullptr;   // the layout the observation keys matched (borrowed from `layouts`)
    PyObject *values = nullptr;  // a float vector, or null when nothing was taken
    explicit TakenSensors(PyObject *known_layouts) : layouts(Py_XNewRef(known_layouts)) {}
    TakenSensors(const TakenSensors &) = delete;
    TakenSensors &operator=(const TakenSensors &) = delete;
    ~TakenSensors() {
        Py_XDECREF(layouts);
        Py_XDECREF(values);
    }
};

// The mapping that stands in the decoded message where the step decoder took
// the observation values out (never handed to anyone else).
PyObject *taken_sensors_placeholder();

// json_loads_utf8 of a step entry's text, except that
// - the observation at sim_data.result.sim_sensors, when its keys are one of
//   `sensors.layouts` in order and its values all floats, is left out: its
//   values go to `sensors.values` (the layout to `sensors.names`) and the
//   placeholder takes its place;
// - a `sensor_names` list of sim_data.result or skill_data.result that is
//   one of the layouts, item for item, is that layout's own list object;
// - an observation or action list (sim_data's or its result's observation,
//   skill_data's or its result's action) of floats only is a float vector.
// For a step whose decoded message nobody else reads; nothing in it may be changed.
nb::object json_loads_step(nb::handle value, TakenSensors &sensors);

}  // namespace rowkeeper
