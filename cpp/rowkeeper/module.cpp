// Import-time bindings of the historian module: the libraries it uses, the
// normalisation functions and the Rowkeeper class.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/rows/compact_values.hpp"
#include "rowkeeper/rows/json_decode.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace rowkeeper {

// Filled once by bind_libraries when the module is imported, then read by every other function.
// Anything that touches it before NB_MODULE has run bind_libraries finds it null.
Bound *B = nullptr;
// Bound in bind_libraries to the logger named by kModuleName. The same object is then published as
// the module's `logger` attribute, so C++ and Python code log through one logger.
orv::Logger logger;

namespace {

// Passed to get_logger, so log records carry this module's dotted import path as their logger
// name.
constexpr const char *kModuleName = "orvia_core.networking.remote_historian.v2.rowkeeper";

void bind_libraries(nb::module_ &m) {
    B = new Bound();
    B->asyncio = orv::import("asyncio");
    B->json = orv::import("json");
    B->json_loads = B->json.attr("loads");
    B->json_dumps = B->json.attr("dumps");
    // The decoder is set up from the json module imported just above, after loads and dumps have
    // been taken from it.
    init_json_decode(B->json);
    B->os = orv::import("os");
    B->os_path = B->os.attr("path");
    B->re = orv::import("re");
    B->shutil = orv::import("shutil");
    B->time = orv::import("time");
    B->typing = orv::import("typing");
    B->Mapping = orv::import("collections.abc").attr("Mapping");
    B->requests = orv::import("requests");
    B->pa = orv::import("pyarrow");
    B->pq = orv::import("pyarrow.parquet");
    B->logger_util = orv::import("orvia_core.utils.logger");
    nb::module_ event_base = orv::import("orvia_core.networking.event_base");
    B->EventBase = event_base.attr("EventBase");
    B->EventMessage = event_base.attr("EventMessage");
    B->JsonEncoder = orv::import("orvia_core.networking.json_encoder").attr("JsonEncoder");
    B->settings = orv::import("orvia_core.settings");
    // The asyncio client of redis is preferred. Only an ImportError falls back to the plain redis
    // module; any other error propagates and fails the import of this module.
    try {
        B->redis = orv::import("redis.asyncio");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        B->redis = orv::import("redis");
    }
    // Taken from whichever redis module was bound, so matching on ResponseError works with either
    // client.
    B->ResponseError = B->redis.attr("ResponseError");

    // The same objects are exposed as module attributes (requests under `_requests`), so
    // module-level lookups from Python reach exactly the instances the C++ code holds.
    m.attr("asyncio") = B->asyncio;
    m.attr("json") = B->json;
    m.attr("os") = B->os;
    m.attr("re") = B->re;
    m.attr("shutil") = B->shutil;
    m.attr("time") = B->time;
    m.attr("_requests") = B->requests;
    m.attr("pa") = B->pa;
    m.attr("pq") = B->pq;
    m.attr("logger_util") = B->logger_util;
    m.attr("EventBase") = B->EventBase;
    m.attr("EventMessage") = B->EventMessage;
    m.attr("JsonEncoder") = B->JsonEncoder;
    m.attr("settings") = B->settings;
    m.attr("redis") = B->redis;
    // Must follow the logger_util import above, since the logger comes from its get_logger.
    logger.bind(B->logger_util.attr("get_logger")(kModuleName));
    m.attr("logger") = logger.obj();
}

// Builds Rowkeeper as a subclass of EventBase. Class constants come first, then plain, static and
// async methods. def_async registrations are the coroutine-returning ones, such as
// _handle_training_result, which runs _finalize_cycle_summary on an executor thread.
nb::object build_class(nb::module_ &m) {
    orv::ClassBuilder cb(m, "Rowkeeper", "Consumes episode steps and writes a flattened parquet dataset.");
    // Worked example of the grace rule: with CONSUMER_GRACE_S at 15 the heartbeat is renewed every
    // 5 s. A consumer that misses two renewals (heartbeat 10 s old) still counts as alive; one
    // that misses three does not.
    cb.attr("FLUSH_ATTEMPTS", nb::int_(3))
        .attr("FLUSH_RETRY_DELAY_S", nb::float_(0.5))
        .attr("MAX_PENDING_ROWS", nb::int_(500000))
        .attr("CALLBACK_ATTEMPTS", nb::int_(12))
        .attr("CALLBACK_TIMEOUT_S", nb::float_(30.0))
        .attr("CALLBACK_RETRY_DELAY_S", nb::float_(1.0))
        .attr("CALLBACK_SHUTDOWN_WAIT_S", nb::float_(120.0))
        .attr("FINAL_READ_TIMEOUT_S", nb::float_(30.0))
        // The running loop claims its own consumer's pending entries that it
        // does not hold once they are idle this long (a read reply lost on
        // the way), and judges another consumer dead after this long idle
        // when the server's client list cannot tell; it looks for entries to
        // take over at this interval.
        .attr("CLAIM_MIN_IDLE_S", nb::float_(30.0))
        .attr("CLAIM_INTERVAL_S", nb::float_(5.0))
        // A consumer counts as alive while its heartbeat, renewed by its
        // loop every third of this, is less than this old.
        .attr("CONSUMER_GRACE_S", nb::float_(15.0));

    // Every argument accepts None. The input and output topics default to the same stream name.
    // training_results_start_id defaults to "$", which in Redis means only entries added after the
    // group is created.
    cb.def("__init__", &rowkeeper_init, nb::arg("redis_url").none() = "redis://localhost:6379",
           nb::arg("input_topic").none() = "orvia.episodes", nb::arg("output_topic").none() = "orvia.episodes",
           nb::arg("consumer_group").none() = "orvia-historian-group",
           nb::arg("output_path").none() = "./historian_output", nb::arg("skill_name").none() = nb::none(),
           nb::arg("include_raw_json").none() = false,
           nb::arg("training_results_topic").none() = "orvia.ppo.training_results",
           nb::arg("total_cycles").none() = nb::none(), nb::arg("callback_url").none() = nb::none(),
           nb::arg("job_id").none() = nb::none(), nb::arg("training_results_start_id").none() = "$");
    cb.def_async("init", &init);
    cb.def_async("disconnect", &disconnect);
    cb.def_async("_close", &close);
    // Static, so it takes no instance: it works purely from the parts folder and the final path
    // given.
    cb.def_static("_compact_parts", &compact_parts, nb::arg("parts_dir").none(), nb::arg("final_path").none());
    // Here start_id defaults to "0", meaning a group created this way reads its stream from the
    // beginning, unlike the "$" default used for training results.
    cb.def_async("_create_consumer_group_for_topic", &create_consumer_group_for_topic, nb::arg("topic").none(),
                 nb::arg("start_id").none() = "0");
    cb.def_async("start", &start);
    // count defaults to kLoopReadCount; block has no default and must be given on every call.
    cb.def_async("_read_batch", &read_batch, nb::arg("block").none(), nb::arg("count").none() = kLoopReadCount);
    cb.def_async("_handle_entry", &handle_entry, nb::arg("topic").none(), nb::arg("msg_id").none(),
                 nb::arg("fields").none());
    cb.def_async("_take_over_pending", &take_over_pending);
    cb.def_async("_read_remaining", &read_remaining);
    cb.def("_ensure_writer", &ensure_writer);
    cb.def("_ensure_cycle_writer", &ensure_cycle_writer);
    cb.def("_write_cycle_metadata", &write_cycle_metadata);
    cb.def("_write_cycle_summary", &write_cycle_summary, nb::arg("average_reward").none(),
           nb::arg("skill_name").none());
    // cycle may be omitted. finalize_off_loop passes both mean_reward and cycle positionally from
    // a worker thread.
    cb.def("_finalize_cycle_summary", &finalize_cycle_summary, nb::arg("average_reward").none(),
           nb::arg("cycle").none() = nb::none());
    cb.def("_is_training_result_payload", &is_training_result_payload, nb::arg("payload").none());
    cb.def_async("_handle_training_result", &handle_training_result, nb::arg("payload").none());
    cb.def("_cycle_callback_payload", &cycle_callback_payload, nb::arg("skill_name").none());
    cb.def_async("_fire_cycle_callback", &fire_cycle_callback, nb::arg("skill_name").none(),
                 nb::arg("payload").none() = nb::none());
    cb.def_async("_fire_skill_start_callback", &fire_skill_start_callback, nb::arg("skill_name").none(),
                 nb::arg("total_cycles").none());
    cb.def("_coerce_vector", &coerce_vector, nb::arg("vector").none(), nb::arg("target_len"),
           nb::arg("label").none());
    cb.def("_materialize_row", &materialize_row, nb::arg("row").none());
    cb.def("_flush_rows", &flush_rows, nb::arg("rows").none());
    cb.def("_discard_writer", &discard_writer);
    cb.def_async("_drain_pending", &drain_pending);
    cb.def_async("process_message", &process_message, nb::arg("message").none());
    // The base class comes from B, so build_class relies on bind_libraries having run first.
    nb::object cls = cb.build(B->EventBase);
    // Runs on the finished class object, after build has attached every method registered above.
    remember_own_methods(cls);
    return cls;
}

}  // namespace

}  // namespace rowkeeper

// The order matters: coroutine support and the compact value and row types are set up first.
// bind_libraries then fills B before build_class needs B->EventBase.
NB_MODULE(rowkeeper, m) {
    using namespace rowkeeper;
    orv::init_coroutines(m);
    init_compact_values(m);
    init_compact_row(m);
    bind_libraries(m);
    // Each helper is a thin lambda forwarding one argument, declared with .none() so that Python
    // None reaches the C++ function instead of being rejected at the binding.
    m.attr("_sanitize_filename") = orv::function(
        m, "_sanitize_filename", [](nb::handle v) { return sanitize_filename(v); }, nb::arg("value").none());
    m.attr("_normalize_vector") = orv::function(
        m, "_normalize_vector", [](nb::handle v) { return normalize_vector(v); }, nb::arg("value").none());
    m.attr("_normalize_field_name") = orv::function(
        m, "_normalize_field_name", [](nb::handle v) { return normalize_field_name(v); }, nb::arg("value").none());
    m.attr("_normalize_sensor_names") = orv::function(
        m, "_normalize_sensor_names", [](nb::handle v) { return normalize_sensor_names(v); },
        nb::arg("names").none());
    m.attr("_json_loads") = orv::function(m, "_json_loads", [](nb::handle s) { return json_loads(s); },
                                          nb::arg("s").none());
    m.attr("_coerce_float") = orv::function(m, "_coerce_float", [](nb::handle v) { return coerce_float(v); },
                                            nb::arg("value").none());
    // Built last, after the helper functions, because the class needs the libraries bound into B.
    m.attr("Rowkeeper") = build_class(m);
}
