// Shared declarations of the historian module: the interpreter objects bound
// at import, small mapping helpers, and the operations each file defines.
#pragma once

#include "runtime/runtime.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

namespace rowkeeper {

namespace nb = nanobind;
using orv::Coro;

// Objects bound once when the module is imported (kept for the process).
struct Bound {
    nb::object asyncio, json, json_loads, json_dumps, os, os_path, re, shutil, time, typing;
    nb::object requests, pa, pq, logger_util, EventBase, EventMessage, JsonEncoder, settings, redis;
    nb::object ResponseError, Mapping;
};
extern Bound *B;
extern orv::Logger logger;

// Mapping reads shared by the modules.
using orv::get_or_none;
using orv::is_mapping;
using orv::lookup;

// key in mapping
bool has_key(nb::handle mapping, nb::handle key);

// None stays None, anything else becomes str(value).
nb::object text_or_none(nb::handle value);

// len(obj)
Py_ssize_t length(nb::handle obj);

// --- value and column-name rules (normalize.cpp) ---
nb::object sanitize_filename(nb::handle value);
nb::object normalize_vector(nb::handle value);
nb::str normalize_field_name(nb::handle value);
nb::list normalize_sensor_names(nb::handle names);
nb::object coerce_float(nb::handle value);
// The conversion behind coerce_float: true with `out` set when the value has
// a float value; `overflow` is set for an integer beyond the double range.
bool coerce_double(PyObject *value, double &out, bool &overflow);

// --- set-up (setup.cpp) ---
void rowkeeper_init(nb::object self, nb::object redis_url, nb::object input_topic, nb::object output_topic,
                    nb::object consumer_group, nb::object output_path, nb::object skill_name,
                    nb::object include_raw_json, nb::object training_results_topic, nb::object total_cycles,
                    nb::object callback_url, nb::object job_id, nb::object training_results_start_id);
Coro init(nb::object self);

// --- stream loop (stream_loop.cpp) ---
Coro create_consumer_group_for_topic(nb::object self, nb::object topic, nb::object start_id);
Coro start(nb::object self);
Coro read_batch(nb::object self, nb::object block, nb::object count);
Coro handle_entry(nb::object self, nb::object topic, nb::object msg_id, nb::object fields);
Coro take_over_pending(nb::object self);
Coro disconnect(nb::object self);

// --- step flattening (step_rows.cpp) ---
Coro process_message(nb::object self, nb::object message);
bool is_training_result_payload(nb::object self, nb::object payload);

// --- step table (step_table.cpp) ---
void ensure_writer(nb::object self);
void flush_rows(nb::object self, nb::object rows);
void discard_writer(nb::object self);
nb::object materialize_row(nb::object self, nb::object row);
nb::list coerce_vector(nb::object self, nb::object vector, Py_ssize_t target_len, nb::object label);
// Next free part number in `parts_dir` (one past the highest part file), 0 when none.
long next_part_number(nb::handle parts_dir);
// Part files are written under a hidden temporary name (a "." before the
// part's name, skipped by dataset readers) and published when complete.
nb::object part_temporary_path(nb::handle final_path);
bool is_part_temporary(nb::handle name);
// Flushes a closed temporary part to disk, renames it to its part name and
// flushes the directory; raises OSError on failure.
void publish_part(nb::handle temporary_path);
// Removes the temporary parts an interrupted process left (their entries are
// still pending in the group).
void remove_part_temporaries(nb::handle parts_dir);

// --- drain (drain.cpp) ---
Coro drain_pending(nb::object self);
// Keeps `_pending_entries` the same length as `_pending_rows` (entries of rows
// put in the buffer by other code are unknown: none).
void align_entries(nb::handle rows, nb::handle entries);
// Applies MAX_PENDING_ROWS to the buffer (oldest rows first); returns how many were dropped.
Py_ssize_t bound_buffer(nb::handle self, nb::handle rows, nb::handle entries);
// Logs the rows dropped at the bound since the last such line, when the next
// line is due (or at once with `force`).
void report_dropped_rows(nb::handle self, bool force);
// Keeps a handled entry whose acknowledgement failed, for the next one.
void hold_for_ack_retry(nb::handle self, nb::handle key);
// Acknowledges the entries whose acknowledgement failed before.
Coro retry_acknowledgements(nb::object self);

}  // namespace rowkeeper
