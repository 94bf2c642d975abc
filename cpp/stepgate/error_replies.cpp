// The full error reply and the fatal-error latch.
#include "stepgate/common.hpp"

namespace stepgate {

nb::object record_fatal_error(nb::object self, nb::object context, nb::object error) {
    nb::object latched = orv::attr(self, ORV_STR("_fatal_error"));
    if (latched.is_none()) {
        nb::object text = nb::steal(PyUnicode_FromFormat("%S: %S", orv::str(context).ptr(), orv::str(error).ptr()));
        if (!text) throw nb::python_error();
        orv::set_attr(self, ORV_STR("_fatal_error"), text);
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
    auto field = [&](nb::handle key) { return mapping ? get_or_none(request_data, key) : nb::none(); };
    nb::object error_text = text_form(error);
    nb::object request_type = field(ORV_STR("type"));
    nb::object sim_id = field(ORV_STR("sim_id"));
    nb::object episode_id = field(ORV_STR("episode_id"));
    nb::object episode_step = field(ORV_STR("episode_step"));
    nb::object message_id = orv::attr(message, ORV_STR("message_id"));
    nb::object correlation_id = orv::attr(message, ORV_STR("correlation_id"));

    nb::dict reply;
    PyObject *d = reply.ptr();
    PyDict_SetItem(d, ORV_STR("type").ptr(), ORV_STR("error").ptr());
    PyDict_SetItem(d, ORV_STR("error").ptr(), error_text.ptr());
    PyDict_SetItem(d, ORV_STR("fatal").ptr(), fatal.ptr());
    PyDict_SetItem(d, ORV_STR("request_type").ptr(), request_type.ptr());
    PyDict_SetItem(d, ORV_STR("unique_id").ptr(), unique_id.ptr());
    PyDict_SetItem(d, ORV_STR("sim_id").ptr(), sim_id.ptr());
    PyDict_SetItem(d, ORV_STR("episode_id").ptr(), episode_id.ptr());
    PyDict_SetItem(d, ORV_STR("episode_step").ptr(), episode_step.ptr());
    PyDict_SetItem(d, ORV_STR("message_id").ptr(), message_id.ptr());
    PyDict_SetItem(d, ORV_STR("correlation_id").ptr(), correlation_id.ptr());
    return reply;
}

}  // namespace stepgate
