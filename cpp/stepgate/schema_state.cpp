// Training observation schema state: completeness, lock, failure, flat shape.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

// Tuples are returned as they are and any other iterable is copied into one, e.g. a shape list [2,
// 3] becomes (2, 3); a non-iterable raises.
nb::object as_tuple(nb::handle shape) {
    if (PyTuple_Check(shape.ptr())) return nb::borrow(shape);
    PyObject *t = PySequence_Tuple(shape.ptr());
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

}  // namespace

// Prefers the shape of space.flatten(), which needs a callable flatten attribute. Any exception in
// that attempt moves on to space.shape, and a space with no shape, or with a shape that cannot
// become a tuple, yields None.
nb::object flat_shape(nb::object /*self*/, nb::object space) {
    try {
        nb::object flatten = getattr_or_none(space, ORV_STR("flatten"));
        if (!flatten.is_none() && PyCallable_Check(flatten.ptr())) {
            nb::object flat = flatten();
            return as_tuple(orv::attr(flat, ORV_STR("shape")));
        }
    } catch (...) {
        orv::ordinary_error();  // falls back to the space's own shape
    }
    try {
        nb::object shape = getattr_or_none(space, ORV_STR("shape"));
        if (shape.is_none()) return nb::none();
        return as_tuple(shape);
    } catch (...) {
        orv::ordinary_error();
        return nb::none();
    }
}

// Complete when perceptors are not handled externally or the discovered space is final. Otherwise
// a discovered sensor space must exist and every named perceptor must be in
// _received_perceptor_names. E.g. perceptors a and b with only a received gives false; unnamed
// perceptors are skipped, and an empty or missing perceptor list counts as complete.
bool schema_is_complete(nb::object self) {
    nb::object context = field(self, ORV_STR("context"));
    if (!orv::truthy(getattr_or_none(context, ORV_STR("perceptors_handled_externally")))) return true;
    if (orv::truthy(field(self, ORV_STR("_discovered_space_is_final")))) return true;
    if (field(self, ORV_STR("_discovered_brisklet_sensor_space")).is_none()) return false;

    nb::object orchestration = orv::attr(context, ORV_STR("orchestration"));
    nb::object perceptors = getattr_or_none(orchestration, ORV_STR("perceptors"));
    nb::object received = field(self, ORV_STR("_received_perceptor_names"));
    if (perceptors.is_none() || !orv::truthy(perceptors)) return true;
    for (nb::handle perceptor : perceptors) {
        nb::object name = getattr_or_none(perceptor, ORV_STR("name"));
        if (name.is_none()) continue;
        int found = PySequence_Contains(received.ptr(), name.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) return false;
    }
    return true;
}

// Every locked field is assigned before the two events are set, so a waiter woken by _schema_ready
// or _schema_settled reads the locked values.
void lock_schema(nb::object self, nb::object bundle) {
    nb::object space = get_or_none(bundle, ORV_STR("filtered_brisklet_sensor_space"));
    nb::object action_space = get_or_none(bundle, ORV_STR("action_space"));
    nb::object curriculum = get_or_none(bundle, ORV_STR("curriculum"));
    set_field(self, ORV_STR("_locked_training_observation_space"), space);
    set_field(self, ORV_STR("_locked_action_space"), action_space);
    // A falsy curriculum, such as None or an empty mapping, is stored as a new empty dict.
    set_field(self, ORV_STR("_locked_curriculum"), orv::truthy(curriculum) ? curriculum : nb::dict());
    nb::object shape = call_method(self, ORV_STR("_flat_shape"), space);
    set_field(self, ORV_STR("_locked_observation_flat_shape"), shape);
    call_method(field(self, ORV_STR("_schema_ready")), ORV_STR("set"));
    call_method(field(self, ORV_STR("_schema_settled")), ORV_STR("set"));
    logger.info("[Stepgate] Training observation space locked: shape=%s", shape);
}

// The first error wins: later calls keep it and do not log again. Only _schema_settled is set
// here, so a waiter tells failure from success by _schema_ready staying unset and _schema_error
// being non-None.
void fail_schema(nb::object self, nb::object error) {
    if (field(self, ORV_STR("_schema_error")).is_none()) {
        nb::object text = text_form(error);
        set_field(self, ORV_STR("_schema_error"), text);
        logger.error("[Stepgate] Training observation schema failed: %s", text);
    }
    call_method(field(self, ORV_STR("_schema_settled")), ORV_STR("set"));
}

}  // namespace stepgate
