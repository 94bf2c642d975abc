// Schema pushes from the training side: the action space, the simulator's
// sensor space and the sensors; each stored, then synced, then acknowledged.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

namespace {

// A space as pushed: a mapping is its JSON form, anything else is kept.
nb::object space_from(nb::handle value) {
    // Only a mapping goes through brisklet_spaces.from_json; any other value, such as an already
    // built space, is returned as the same object.
    if (!is_mapping(value)) return nb::borrow(value);
    return orv::attr(module_attr("brisklet_spaces"), ORV_STR("from_json"))(value);
}

// Shared path of the two space handlers: check the key, convert the value, store it on
// context.agent through the method named by setter, log, then await the schema sync. The
// acknowledgement is built only after the sync finishes, so an error raised by the sync propagates
// and no reply of reply_type is returned.
Coro push_space(nb::object self, nb::object request_data, nb::object message, nb::handle key,
                const char *missing, nb::handle setter, const char *line, nb::handle reply_type) {
    nb::object value = get_or_none(request_data, key);
    // Raises before anything is stored, so a request without a usable value leaves the agent
    // unchanged.
    if (value.is_none()) orv::raise(PyExc_ValueError, "%s", missing);
    nb::object converted = space_from(value);
    nb::object agent = orv::attr(field(self, ORV_STR("context")), ORV_STR("agent"));
    call_method(agent, setter, converted);
    logger.info(line, orv::attr(message, ORV_STR("message_id")));
    nb::object sync = call_method(self, ORV_STR("_sync_shared_observation_schema_bundle"));
    co_await std::move(sync);
    co_return acknowledgement(reply_type, message);
}

}  // namespace

Coro handle_set_action_space_request(nb::object self, nb::object request_data, nb::object message) {
    return push_space(std::move(self), std::move(request_data), std::move(message), ORV_STR("action_space"),
                      "action_space is required for set_action_space request", ORV_STR("set_action_space"),
                      "[Stepgate] Received set_action_space (message_id=%s).", ORV_STR("set_action_space_response"));
}

Coro handle_set_sensor_space_request(nb::object self, nb::object request_data, nb::object message) {
    return push_space(std::move(self), std::move(request_data), std::move(message), ORV_STR("sensor_space"),
                      "sensor_space is required for set_sensor_space request", ORV_STR("set_sim_sensor_space"),
                      "[Stepgate] Received set_sensor_space (message_id=%s).", ORV_STR("set_sensor_space_response"));
}

Coro handle_set_sensors_request(nb::object self, nb::object request_data, nb::object message) {
    nb::object sensors = get_or_none(request_data, ORV_STR("sensors"));
    if (sensors.is_none()) orv::raise(PyExc_ValueError, "sensors is required for set_sensors request");
    nb::object from_json = orv::attr(module_attr("SensorSchema"), ORV_STR("from_json"));
    nb::list converted;
    // Each entry is converted on its own and their order is kept: mappings go through
    // SensorSchema.from_json and other entries stay as they are, so one list may mix both.
    for (nb::handle entry : sensors) converted.append(is_mapping(entry) ? from_json(entry) : nb::borrow(entry));
    nb::object orchestration = orv::attr(field(self, ORV_STR("context")), ORV_STR("orchestration"));
    // The new list replaces orchestration.sensors outright; sensors from an earlier request are
    // not merged in.
    orv::set_attr(orchestration, ORV_STR("sensors"), converted);
    logger.info("[Stepgate] Received set_sensors (message_id=%s, sensor_count=%d).",
                orv::attr(message, ORV_STR("message_id")),
                length_of(orv::attr(orchestration, ORV_STR("sensors"))));
    nb::object sync = call_method(self, ORV_STR("_sync_shared_observation_schema_bundle"));
    co_await std::move(sync);
    co_return acknowledgement(ORV_STR("set_sensors_response"), message);
}

}  // namespace stepgate
