// The full error reply and the fatal-error latch.
#include "stepgate/common.hpp"

namespace stepgate {

nb::object record_fatal_error(nb::object self, nb::object context, nb::object error) {
    // The first recorded error is latched: later calls return that first text without replacing it
    // or logging again.
    nb::object latched = field(self, ORV_STR("_fatal_error"));
    if (latched.is_none()) {
        // The text is "context: error" from both str forms, e.g. context "load" and error "bad
        // file" give "load: bad file".
        nb::object text = nb::steal(PyUnicode_FromFormat("%S: %S", orv::str(context).ptr(), orv::str(error).ptr()));
        if (!text) throw nb::python_error();
        set_field(self, ORV_STR("_fatal_error"), text);
        logger.error("[Stepgate] Fatal: %s", text);
        latched = text;
    }
    return latched;
}

// Request data that is not a mapping reads as one without keys, so the
// reply can always be built.
nb::object error_reply(nb::object /*self*/, nb::object error, nb::object request_data, nb::object message,
                       nb::object unique_id, nb::object fatal) {
    bool mapping = is_mapping(request_data);
    // This lambda shadows the field helper inside this function only, and reads every key as None
    // when request_data is not a mapping.
    auto field = [&](nb::handle key) { return mapping ? get_or_none(request_data, key) : nb::none(); };
    nb::object error_text = text_form(error);
    nb::object request_type = field(ORV_STR("type"));
    nb::object sim_id = field(ORV_STR("sim_id"));
    nb::object episode_id = field(ORV_STR("episode_id"));
    nb::object episode_step = field(ORV_STR("episode_step"));
    nb::object message_id = orv::attr(message, ORV_STR("message_id"));
    nb::object correlation_id = orv::attr(message, ORV_STR("correlation_id"));

    // Slot order here must match the values array below, whose first entry makes every reply's
    // "type" "error".
    const DictLayout &layout =
        ORV_ONCE_VALUE(DictLayout, "type", "error", "fatal", "request_type", "unique_id", "sim_id", "episode_id",
                       "episode_step", "message_id", "correlation_id");
    nb::object reply = layout.make();
    nb::handle values[10] = {ORV_STR("error"), error_text, fatal,        request_type, unique_id,
                             sim_id,           episode_id, episode_step, message_id,   correlation_id};
    // All ten slots are set, including those whose value is None.
    for (int i = 0; i < 10; ++i) layout.set(reply, i, values[i]);
    return reply;
}

}  // namespace stepgate
