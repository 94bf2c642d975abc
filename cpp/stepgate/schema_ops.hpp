// Teacher declarations, the observation schema bundle and its pushes, and
// model updates: the operations of the class and the small helpers they share.
#pragma once

#include "stepgate/common.hpp"

namespace stepgate {

// teacher declarations and remote probing (teachers.cpp)
Coro remote_filter_keys(nb::object self);
Coro remote_curriculum(nb::object self);
Coro declared_keys_from(nb::object self, nb::object processor);
Coro declared_curriculum_from(nb::object self, nb::object processor);
Coro teacher_curriculum(nb::object self, nb::object teacher);

// observation schema bundle build and sync (schema_bundle.cpp)
Coro rebuild_shared_observation_schema_bundle(nb::object self);
Coro sync_shared_observation_schema_bundle(nb::object self);

// schema push requests (schema_push.cpp)
Coro handle_set_action_space_request(nb::object self, nb::object request_data, nb::object message);
Coro handle_set_sensor_space_request(nb::object self, nb::object request_data, nb::object message);
Coro handle_set_sensors_request(nb::object self, nb::object request_data, nb::object message);

// model update routing (model_update.cpp)
Coro handle_update_model_request(nb::object self, nb::object request_data, nb::object message);
Coro update_all_agent_processors_model(nb::object self, nb::object model_uri);

// ---- shared helpers (teachers.cpp) ------------------------------------------

// The served agent's generation: `_agent_generation`, 0 when the instance
// has none.  Work started for one agent stores nothing once it changed.
long agent_generation(nb::handle self);

// An attribute of the stepgate module, read at the moment of use (so the
// host bindings it holds can be replaced).
nb::object module_attr(const char *name);

// obj.<name>, or an invalid object when the attribute is missing (only an
// AttributeError counts as missing).
nb::object lookup_attr(nb::handle obj, nb::handle name);

// len(obj)
Py_ssize_t length_of(nb::handle obj);

// A list of the items sorted by their text form (names of any type sort
// without failing).
nb::object sorted_by_text(nb::handle items);

// Raises the exception object again (its traceback kept).
[[noreturn]] void rethrow_object(nb::handle exc);

}  // namespace stepgate

namespace stepgate {

// Prints the failure's traceback on the standard error stream.  A failure
// raised by the node's own C++ code carries no Python frames: it is given
// the frames of the running Python stack and one naming `where`, so the
// print shows the whole road to it, as for a component's failure.
void print_failure(nb::handle error, const char *where);

}  // namespace stepgate
