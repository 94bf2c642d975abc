// Perceptor space discovery: the perceptor nodes' replies merged by key into
// the discovered sensor space, and the hand-over of a whole resolved space.
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

// Merges the reply's space into the discovered one and records the names of
// the perceptors it came from.  Nothing here waits.
void merge_reply(nb::handle self, nb::handle request_data, nb::handle result) {
    nb::object incoming = PyDict_Check(result.ptr())
                              ? call_method(spaces_module(), ORV_STR("from_json"), result)
                              : nb::borrow(result);
    nb::object merged = nb::dict();
    nb::object current = field(self, ORV_STR("_discovered_brisklet_sensor_space"));
    if (!current.is_none()) {
        nb::object known = orv::attr(current, ORV_STR("spaces"));
        if (PyDict_Merge(merged.ptr(), known.ptr(), 1) < 0) throw nb::python_error();
    }
    // A key already known takes the later reply's sub-space in its place.
    nb::object added = orv::attr(incoming, ORV_STR("spaces"));
    if (PyDict_Merge(merged.ptr(), added.ptr(), 1) < 0) throw nb::python_error();
    nb::object dict_space = orv::attr(spaces_module(), ORV_STR("Dict"));
    set_field(self, ORV_STR("_discovered_brisklet_sensor_space"), checked(PyObject_CallOneArg(dict_space.ptr(),
                                                                                              merged.ptr())));

    nb::object names = get_or_none(request_data, ORV_STR("perceptor_names"));
    if (names.is_none() || !orv::truthy(names)) return;
    nb::object received = field(self, ORV_STR("_received_perceptor_names"));
    for (nb::handle name : names) {
        if (!orv::truthy(name)) continue;
        if (PySet_Check(received.ptr())) {
            if (PySet_Add(received.ptr(), name.ptr()) < 0) throw nb::python_error();
        } else {
            call_method(received, ORV_STR("add"), name);
        }
    }
}

}  // namespace

Coro handle_sensor_space_info_response(nb::object self, nb::object request_data, nb::object /*message*/) {
    nb::object error = get_or_none(request_data, ORV_STR("error"));
    if (orv::truthy(error)) {
        call_method(self, ORV_STR("_fail_schema"), error);
        co_return nb::none();
    }
    nb::object result = get_or_none(request_data, ORV_STR("result"));
    if (result.is_none()) co_return nb::none();

    nb::object failure;
    try {
        merge_reply(self, request_data, result);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Failed to parse discovered sensor space: %s", failure);
        co_return nb::none();
    }
    logger.info("[Stepgate] Received discovered brisklet sensor space.");
    nb::object sync = call_method(self, ORV_STR("_sync_shared_observation_schema_bundle"));
    co_await std::move(sync);
    co_return nb::none();
}

Coro set_discovered_brisklet_sensor_space(nb::object self, nb::object brisklet_sensor_space) {
    set_field(self, ORV_STR("_discovered_brisklet_sensor_space"), brisklet_sensor_space);
    set_field(self, ORV_STR("_discovered_space_is_final"), Py_True);
    nb::object sync = call_method(self, ORV_STR("_sync_shared_observation_schema_bundle"));
    co_await std::move(sync);
    co_return nb::none();
}

}  // namespace stepgate
