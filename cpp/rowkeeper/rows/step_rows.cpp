// Message classification and episode-step flattening into buffered rows.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/rows/compact_values.hpp"
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/rows/sensor_layouts.hpp"
#include "rowkeeper/rows/step_rows.hpp"

#include <string>

namespace rowkeeper {

#define K(name) ORV_STR(name)

nb::object field(nb::handle self, nb::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *v = PyDict_GetItemWithError(*dict, name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return self.attr(name);
}

namespace {

// Value under `key` when present and true, else a null object.
nb::object true_value(nb::handle mapping, nb::handle key) {
    nb::object v = lookup(mapping, key);
    if (v.is_valid() && orv::truthy(v)) return v;
    return nb::object();
}

bool flag(nb::handle mapping, nb::handle key) {
    nb::object v = lookup(mapping, key);
    return v.is_valid() && orv::truthy(v);
}

// A true value that is taken as a mapping must be one.
void require_mapping(nb::handle value, const char *what) {
    if (!is_mapping(value))
        orv::raise(PyExc_TypeError, "'%s' must be a mapping, not %s", what, Py_TYPE(value.ptr())->tp_name);
}

// First true value of `key` across the mappings; else the last one's value (or none).
template <size_t N>
nb::object first_true(nb::handle (&sources)[N], nb::handle key) {
    nb::object last;
    for (size_t i = 0; i < N; ++i) {
        last = lookup(sources[i], key);
        if (last.is_valid() && orv::truthy(last)) return last;
    }
    return last.is_valid() ? last : nb::none();
}

nb::object to_int(nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object to_float(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    PyObject *r = PyNumber_Float(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void warn_name_count_once(nb::handle self, Py_ssize_t names, Py_ssize_t values) {
    if (orv::truthy(self.attr("_warned_obs_name_mismatch"))) return;
    logger.warning(
        "[Rowkeep] Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.",
        names, values);
    self.attr("_warned_obs_name_mismatch") = true;
}

// One pass over a dict observation: its values as a vector (compact when
// all are floats, else a list) and the layout its keys are, in order (-1
// when none: the decoder hands out one str object per distinct key, so this
// mostly compares pointers).
nb::object dict_observation(PyObject *obs, SensorLayouts &layouts, int &layout) {
    const Py_ssize_t n = PyDict_GET_SIZE(obs);
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    layout = n > 0 && PyDict_Next(obs, &pos, &key, &value) ? layouts.starting(key, n) : -1;
    PyObject *raw = layout >= 0 ? layouts[layout].raw : nullptr;
    PyObject *vec = float_vector_new(n);
    if (!vec) throw nb::python_error();
    double *out = float_vector_data(vec);
    pos = 0;
    while (PyDict_Next(obs, &pos, &key, &value)) {
        if (raw && !same_str(key, PyList_GET_ITEM(raw, i))) {
            raw = nullptr;
            layout = -1;
        }
        if (vec) {
            if (PyFloat_CheckExact(value)) out[i] = PyFloat_AS_DOUBLE(value);
            else Py_CLEAR(vec);
        }
        ++i;
    }
    if (vec) return nb::steal(vec);
    PyObject *values = PyDict_Values(obs);
    if (!values) throw nb::python_error();
    return nb::steal(values);
}

// The values of a dict observation read by `names` (a list), when its keys
// are those names in the same order (str, compared as text): its values in
// order, without a look-up by name.  A null object otherwise.  `layout`:
// the kept layout these names are, when found on the way (else -1).
nb::object values_by_names_in_order(PyObject *obs, PyObject *names, SensorLayouts &layouts, int &layout) {
    layout = -1;
    const Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 0 || PyDict_GET_SIZE(obs) != n) return nb::object();
    layout = layouts.starting(PyList_GET_ITEM(names, 0), n);
    PyObject *raw = layout >= 0 ? layouts[layout].raw : nullptr;
    nb::object vec = nb::steal(float_vector_new(n));
    if (!vec.is_valid()) throw nb::python_error();
    double *out = float_vector_data(vec.ptr());
    bool floats = true;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(obs, &pos, &key, &value)) {
        PyObject *name = PyList_GET_ITEM(names, i);
        if (!same_str(key, name)) {
            layout = -1;
            return nb::object();
        }
        if (raw && !same_str(name, PyList_GET_ITEM(raw, i))) {
            raw = nullptr;
            layout = -1;
        }
        if (floats && PyFloat_CheckExact(value)) out[i] = PyFloat_AS_DOUBLE(value);
        else floats = false;
        ++i;
    }
    if (floats) return vec;
    PyObject *values = PyDict_Values(obs);
    if (!values) throw nb::python_error();
    return nb::steal(values);
}

// The compact form of a vector whose items are all floats; else the vector.
nb::object compacted(nb::object vec) {
    PyObject *c = compact_floats(vec.ptr());
    if (c) return nb::steal(c);
    if (PyErr_Occurred()) throw nb::python_error();
    return vec;
}

// Takes the skill boundary of `token`'s entry; false when it was handled
// before (its skill's cycles and start report stay as they are).
bool skill_boundary(nb::object self, nb::handle step_data, nb::handle token) {
    nb::object new_skill = true_value(step_data, K("skill_name"));
    if (!new_skill.is_valid()) new_skill = self.attr("skill_name");
    const BoundaryPlace place = log_skill_boundary(self, token, new_skill);
    if (place == BoundaryPlace::seen) {
        logger.info("[Rowkeep] Skill boundary for '%s' handled before; skipped", new_skill);
        return false;
    }
    if (place == BoundaryPlace::newest) self.attr("_current_skill_name") = new_skill;
    nb::object key = orv::truthy(new_skill) ? new_skill : nb::str("");
    nb::object indices = self.attr("_cycle_indices");
    if (!has_key(indices, key)) indices[key] = 0;
    nb::object total_cycles = get_or_none(step_data, K("total_cycles"));
    nb::object totals = self.attr("_skill_total_cycles");
    // An older boundary taken late leaves a later one's total of the same skill.
    if (!total_cycles.is_none() && (place == BoundaryPlace::newest || !has_key(totals, key)))
        totals[key] = to_int(total_cycles);
    nb::object url = self.attr("_callback_url"), job = self.attr("_job_id");
    if (orv::truthy(url) && orv::truthy(job) && orv::truthy(new_skill)) {
        nb::object coro = self.attr("_fire_skill_start_callback")(new_skill, total_cycles);
        nb::object task = B->asyncio.attr("ensure_future")(coro);
        nb::object tasks = self.attr("_callback_tasks");
        tasks.attr("add")(task);
        task.attr("add_done_callback")(tasks.attr("discard"));
    }
    return true;
}

// The observation values the step decoder took out of a message, as a real
// mapping again (names to floats).
nb::object sensors_mapping(const TakenSensors &taken) {
    nb::dict obs;
    const double *v = float_vector_data(taken.values);
    for (Py_ssize_t i = 0; i < float_vector_size(taken.values); ++i)
        obs[nb::handle(PyList_GET_ITEM(taken.names, i))] = nb::float_(v[i]);
    return obs;
}

// The two sides of a step and their results.
struct StepSides {
    nb::object sim_data, skill_data, sim_result, skill_result;
};

StepSides step_sides(nb::handle step_data) {
    StepSides s;
    s.sim_data = true_value(step_data, K("sim_data"));
    if (s.sim_data.is_valid()) require_mapping(s.sim_data, "sim_data");
    else s.sim_data = nb::dict();
    s.skill_data = true_value(step_data, K("skill_data"));
    if (s.skill_data.is_valid()) require_mapping(s.skill_data, "skill_data");
    else {
        s.skill_data = true_value(step_data, K("agent_data"));
        if (s.skill_data.is_valid()) require_mapping(s.skill_data, "agent_data");
        else s.skill_data = nb::dict();
    }
    s.sim_result = true_value(s.sim_data, K("result"));
    if (s.sim_result.is_valid()) require_mapping(s.sim_result, "result");
    else s.sim_result = s.sim_data;
    s.skill_result = true_value(s.skill_data, K("result"));
    if (s.skill_result.is_valid()) require_mapping(s.skill_result, "result");
    else s.skill_result = s.skill_data;
    return s;
}

// A step's observation as it is read into its row.
struct Observation {
    nb::object value;             // as the step gives it (or a mapping of the values the decoder took)
    nb::object names = nb::none();
    nb::object vec;               // its values, in the order of `names` when there are names
    nb::object known_vec;         // the values when read with their names
    int layout = -1;              // the kept layout of `names`, when they are one (its own list, never changed here)
    bool is_mapping = false;
};

// Observation names: those the step lists, else the keys of a mapping
// observation, its values read with them where that is cheap.  `taken`
// holds what the step decoder took out of the message (null, or no values,
// when it took nothing): the placeholder stands for the values.
void read_observation_names(const StepSides &s, const TakenSensors *taken, SensorLayouts &layouts,
                            Observation &o) {
    nb::object sensor_names = true_value(s.skill_result, K("sensor_names"));
    if (!sensor_names.is_valid()) sensor_names = get_or_none(s.sim_result, K("sensor_names"));
    const bool names_listed = PyList_Check(sensor_names.ptr()) && PyList_GET_SIZE(sensor_names.ptr()) > 0;
    // Taken values are in the order of their layout, which must still be
    // kept, and the names are those of the observation's keys, or a list
    // that is that same layout; otherwise they are read from a mapping as
    // any others.
    const bool took = taken && taken->values && o.value.ptr() == taken_sensors_placeholder();
    const int taken_layout = took ? layouts.of(taken->names) : -1;
    if (took && (taken_layout < 0 || (names_listed && sensor_names.ptr() != taken->names)))
        o.value = sensors_mapping(*taken);
    const bool use_taken = took && o.value.ptr() == taken_sensors_placeholder();
    o.is_mapping = !o.value.is_none() && !is_float_vector(o.value.ptr()) && is_mapping(o.value);
    if (names_listed) {
        o.layout = layouts.of(sensor_names.ptr());
        bool plain = true;
        for (Py_ssize_t i = 0; o.layout < 0 && plain && i < PyList_GET_SIZE(sensor_names.ptr()); ++i)
            plain = PyUnicode_CheckExact(PyList_GET_ITEM(sensor_names.ptr(), i));
        if (plain) {
            // Names that are their own text forms: the list is read as it
            // is (and never changed here).
            o.names = sensor_names;
        } else {
            nb::list names;
            for (nb::handle n : sensor_names)
                if (!n.is_none()) names.append(text_or_none(n));
            o.names = names;
        }
        if (use_taken) {
            // The names are the taken layout's own list (see above).
            o.known_vec = nb::borrow(taken->values);
        } else if (o.is_mapping && PyDict_Check(o.value.ptr())) {
            int names_layout = -1;
            o.known_vec = values_by_names_in_order(o.value.ptr(), o.names.ptr(), layouts, names_layout);
            if (o.known_vec.is_valid() && o.layout < 0) o.layout = names_layout;
        }
    } else if (o.is_mapping && length(o.value) > 0) {
        if (use_taken) {
            o.known_vec = nb::borrow(taken->values);
            o.layout = taken_layout;
        } else if (PyDict_Check(o.value.ptr())) {
            o.known_vec = dict_observation(o.value.ptr(), layouts, o.layout);
        }
        if (o.layout >= 0) {
            o.names = nb::borrow(layouts[o.layout].raw);
        } else {
            o.names = nb::steal(PySequence_List(nb::object(o.value.attr("keys")()).ptr()));
            if (!o.names.is_valid()) throw nb::python_error();
        }
    }
}

// Observation vector.
void read_observation_vector(Observation &o) {
    if (o.is_mapping) {
        if (o.known_vec.is_valid()) {
            // The names are the mapping's own keys, in order: its values.
            o.vec = o.known_vec;
        } else if (!o.names.is_none() && length(o.names) > 0) {
            nb::list vec;
            for (nb::handle n : o.names) vec.append(get_or_none(o.value, n));
            o.vec = vec;
        } else {
            o.vec = nb::steal(PySequence_List(nb::object(o.value.attr("values")()).ptr()));
            if (!o.vec.is_valid()) throw nb::python_error();
        }
    } else {
        o.vec = is_float_vector(o.value.ptr()) ? o.value : normalize_vector(o.value);
    }
}

// The agent's own observation when the simulator gave none.
void use_own_observation(const StepSides &s, Observation &o) {
    if (length(o.vec) != 0) return;
    nb::object own = get_or_none(s.skill_result, K("orvia_obs"));
    if (!own.is_none() && is_mapping(own) && length(own) > 0) {
        o.names = nb::steal(PySequence_List(nb::object(own.attr("keys")()).ptr()));
        o.vec = nb::steal(PySequence_List(nb::object(own.attr("values")()).ptr()));
        if (!o.names.is_valid() || !o.vec.is_valid()) throw nb::python_error();
        o.layout = -1;
    }
}

// Column names of the observation values: the first names fix the table's
// columns; later names that differ are reported, never used.
void observation_columns(nb::handle self, SensorLayouts &layouts, Observation &o, Py_ssize_t n_obs) {
    if (o.layout < 0) o.layout = layouts.find_or_add(o.names);
    Layout &names = layouts[o.layout];
    nb::object current = field(self, K("_obs_names"));
    if (field(self, K("_writer")).is_none() && current.is_none()) {
        if (n_obs > 0 && PyList_GET_SIZE(names.normalized) == n_obs)
            self.attr(K("_obs_names")) = nb::steal(PySequence_List(names.normalized));
        else
            warn_name_count_once(self, PyList_GET_SIZE(names.normalized), n_obs);
    } else if (!current.is_none() && orv::truthy(current) && !layouts.same_names(o.layout, current)) {
        if (!orv::truthy(self.attr("_warned_obs_name_mismatch"))) {
            logger.warning(
                "[Rowkeep] Sensor name schema mismatch detected; keeping initial schema to preserve "
                "historian columns.");
            self.attr("_warned_obs_name_mismatch") = true;
        } else {
            logger.debug("[Rowkeep] Sensor name schema mismatch detected; ignoring.");
        }
    }
}

// The row's values besides the vectors, in the order they are read.
struct RowFields {
    nb::object episode_id, step_number, sim_id, run_id, timestamp, reward, episode_end, reason, scenario,
        skill_name;
};

// b. step number: the first present, non-none value
nb::object step_number_of(nb::handle (&ids)[3]) {
    nb::handle keys[] = {K("step_number"), K("episode_step")};
    for (nb::handle key : keys) {
        for (nb::handle src : ids) {
            nb::object v = lookup(src, key);
            if (v.is_valid() && !v.is_none()) return to_int(v);
        }
    }
    return nb::none();
}

// g, h. episode end and termination reason
void episode_end_of(const StepSides &s, RowFields &f) {
    bool sim_terminated = flag(s.sim_result, K("sim_terminated")) || flag(s.sim_result, K("terminated"));
    bool teacher_terminated = flag(s.skill_result, K("teacher_terminated"));
    bool sim_truncated = flag(s.sim_result, K("sim_truncated")) || flag(s.sim_result, K("truncated"));
    bool agent_truncated = flag(s.skill_result, K("truncated"));
    bool done = flag(s.skill_data, K("done"));
    nb::object success = has_key(s.skill_data, K("teacher_success"))
                             ? get_or_none(s.skill_data, K("teacher_success"))
                             : get_or_none(s.skill_result, K("teacher_success"));
    bool succeeded = orv::truthy(success);
    f.episode_end = nb::none();
    if (sim_terminated || teacher_terminated) f.episode_end = nb::borrow(K("terminated"));
    else if (sim_truncated || agent_truncated || done) f.episode_end = nb::borrow(K("truncated"));
    f.reason = nb::none();
    if (teacher_terminated) f.reason = nb::borrow(K("agent_terminated"));
    else if (succeeded) f.reason = nb::borrow(K("succeeded"));
    else if (sim_terminated) f.reason = nb::borrow(K("sim_terminated"));
    else if (sim_truncated || agent_truncated) f.reason = nb::borrow(K("sim_truncated"));
    else if (done) f.reason = nb::borrow(K("agent_done"));
}

// i. scenario
nb::object scenario_of(nb::handle step_data, const StepSides &s) {
    nb::object scenario = true_value(step_data, K("scenario"));
    if (!scenario.is_valid()) scenario = true_value(s.sim_result, K("scenario"));
    if (!scenario.is_valid()) scenario = true_value(s.skill_result, K("scenario"));
    if (!scenario.is_valid()) {
        nb::object info = true_value(s.sim_result, K("info"));
        if (info.is_valid()) {
            require_mapping(info, "info");
            scenario = get_or_none(info, K("scenario"));
        } else {
            scenario = nb::none();
        }
    }
    if (scenario.is_none()) {
        nb::object idx = get_or_none(step_data, K("_scenario_idx"));
        if (PyLong_Check(idx.ptr())) scenario = nb::str("scenario-") + orv::str(idx);
    }
    return text_or_none(scenario);
}

RowFields row_fields(nb::handle self, nb::handle step_data, const StepSides &s, nb::handle message,
                     nb::handle message_timestamp, nb::handle token) {
    RowFields f;
    nb::handle ids3[] = {step_data, s.sim_data, s.skill_data};
    // a. episode id
    f.episode_id = text_or_none(first_true(ids3, K("episode_id")));
    f.step_number = step_number_of(ids3);
    // c. sim id
    nb::handle sim_sources[] = {s.sim_data, s.skill_data, s.sim_result};
    f.sim_id = text_or_none(first_true(sim_sources, K("sim_id")));
    // d. run id
    nb::object run_id = true_value(step_data, K("run_id"));
    if (!run_id.is_valid()) run_id = true_value(s.sim_data, K("run_id"));
    if (!run_id.is_valid()) run_id = true_value(s.skill_data, K("run_id"));
    if (!run_id.is_valid()) run_id = field(self, K("run_id"));
    f.run_id = text_or_none(run_id);
    // e. timestamp
    nb::object timestamp = true_value(step_data, K("timestamp"));
    if (!timestamp.is_valid()) timestamp = message.is_valid() ? nb::object(message.attr(K("timestamp"))) : nb::borrow(message_timestamp);
    if (!timestamp.is_none()) timestamp = to_float(timestamp);
    f.timestamp = timestamp;
    // f. reward
    nb::object reward = has_key(s.skill_data, K("teacher_reward")) ? get_or_none(s.skill_data, K("teacher_reward"))
                                                                   : get_or_none(s.skill_result, K("teacher_reward"));
    f.reward = reward.is_none() ? nb::float_(0.0) : to_float(reward);
    episode_end_of(s, f);
    f.scenario = scenario_of(step_data, s);
    // j. skill name
    f.skill_name = text_or_none(skill_at_entry(self, token, false));
    return f;
}

nb::object make_row(nb::handle self, const RowFields &f, nb::handle obs_vec, nb::handle action_vec,
                    const StepSides &s) {
    // The payload sides are read only for the raw JSON columns: without
    // them the row holds empty mappings instead of the decoded message.
    const bool raw_json = orv::truthy(field(self, K("include_raw_json")));
    nb::handle sim = raw_json ? nb::handle(s.sim_data) : nb::handle(empty_mapping());
    nb::handle skill = raw_json ? nb::handle(s.skill_data) : nb::handle(empty_mapping());
    StepRowValues v{{f.run_id.ptr(), f.sim_id.ptr(), f.episode_id.ptr(), f.skill_name.ptr(), f.scenario.ptr(),
                     f.episode_end.ptr(), f.reason.ptr()},
                    f.step_number.ptr(), f.timestamp.ptr(), f.reward.ptr(), obs_vec.ptr(), action_vec.ptr(),
                    sim.ptr(), skill.ptr()};
    if (PyObject *compact = compact_row_new(v)) return nb::steal(compact);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict row = nb::steal<nb::dict>(_PyDict_NewPresized(14));
    auto put = [&row](nb::handle key, nb::handle value) {
        if (PyDict_SetItem(row.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    };
    put(K("run_id"), f.run_id);
    put(K("sim_id"), f.sim_id);
    put(K("episode_id"), f.episode_id);
    put(K("step_number"), f.step_number);
    put(K("timestamp"), f.timestamp);
    put(K("skill_name"), f.skill_name);
    put(K("scenario"), f.scenario);
    put(K("reward"), f.reward);
    put(K("episode_end"), f.episode_end);
    put(K("termination_reason"), f.reason);
    put(K("_obs_vec"), obs_vec);
    put(K("_action_vec"), action_vec);
    put(K("_sim_data"), sim);
    put(K("_skill_data"), skill);
    return row;
}

}  // namespace

void buffer_row(nb::handle self, nb::handle row, nb::handle token) {
    nb::object rows = field(self, K("_pending_rows"));
    nb::object entries = field(self, K("_pending_entries"));
    align_entries(rows, entries);
    nb::object entry = nb::none();
    if (!token.is_none()) {
        // The row now carries its stream entry: it is acknowledged when the
        // row is in a closed part file, and held by this process until then.
        entry = nb::borrow(PyList_GET_ITEM(token.ptr(), 0));
        PyList_SetItem(token.ptr(), 1, Py_NewRef(Py_True));
        nb::object held = field(self, K("_held_entries"));
        const Py_ssize_t before = PySet_GET_SIZE(held.ptr());
        if (PySet_Add(held.ptr(), entry.ptr()) < 0) throw nb::python_error();
        // Held already (delivered again by a group made again): its row is
        // buffered or written, and acknowledges the entry.
        if (PySet_GET_SIZE(held.ptr()) == before) return;
    }
    if (PyList_Append(rows.ptr(), row.ptr()) < 0 || PyList_Append(entries.ptr(), entry.ptr()) < 0)
        throw nb::python_error();
    bound_buffer(self, rows, entries);
}

void note_observation_layout(nb::handle self, SensorLayouts &layouts, int layout, Py_ssize_t n_obs) {
    Observation o;
    o.layout = layout;
    observation_columns(self, layouts, o, n_obs);
}

namespace {

// `message` gives the timestamp a step without its own has; the read loop's
// own entries give it directly as `message_timestamp` (message null).
// `taken` holds what the step decoder took out of the message (null, or no
// values, when it took nothing): the placeholder stands for the values.
void flatten_step(nb::object self, nb::handle step_data, nb::handle message, nb::handle message_timestamp,
                  nb::handle token, const TakenSensors *taken = nullptr) {
    const StepSides sides = step_sides(step_data);
    nb::object held;
    SensorLayouts &layouts = sensor_layouts(self, held);

    // Observation and action values.
    Observation obs;
    obs.value = true_value(sides.sim_data, K("observation"));
    if (!obs.value.is_valid()) {
        obs.value = get_or_none(sides.sim_result, K("sim_sensors"));
        if (obs.value.is_none()) obs.value = get_or_none(sides.sim_result, K("observation"));
    }
    nb::object action = has_key(sides.skill_data, K("action")) ? get_or_none(sides.skill_data, K("action"))
                                                                 : get_or_none(sides.skill_result, K("action"));
    read_observation_names(sides, taken, layouts, obs);
    read_observation_vector(obs);
    use_own_observation(sides, obs);

    // The row keeps vectors of floats in compact form, so that it holds
    // nothing of the decoded message.
    obs.vec = compacted(obs.vec);
    Py_ssize_t n_obs = length(obs.vec);
    Py_ssize_t n_names = obs.names.is_none() ? 0 : length(obs.names);
    if (n_obs > 0 && n_names > 0 && n_obs != n_names) {
        warn_name_count_once(self, n_names, n_obs);
        obs.names = nb::none();
        n_names = 0;
    }

    nb::object action_vec = is_float_vector(action.ptr()) ? action : compacted(normalize_vector(action));
    Py_ssize_t n_act = length(action_vec);

    if (n_obs > 0 && field(self, K("_obs_dim")).is_none()) self.attr(K("_obs_dim")) = n_obs;
    if (n_act > 0 && field(self, K("_act_dim")).is_none()) self.attr(K("_act_dim")) = n_act;

    if (n_names > 0) observation_columns(self, layouts, obs, n_obs);

    const RowFields fields = row_fields(self, step_data, sides, message, message_timestamp, token);
    buffer_row(self, make_row(self, fields, obs.vec, action_vec, sides), token);
}

}  // namespace

bool is_training_result_payload(nb::object /*self*/, nb::object payload) {
    nb::object type = get_or_none(payload, K("type"));
    if (PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "ppo_training_result") == 0)
        return true;
    nb::object tr = get_or_none(payload, K("training_result"));
    return !tr.is_none() && is_mapping(tr);
}

bool is_plain_step(nb::handle self, nb::handle data) {
    if (!PyDict_CheckExact(data.ptr()) || PyDict_GET_SIZE(data.ptr()) == 0) return false;
    if (!orv::truthy(field(self, K("_is_initialized")))) return false;
    nb::object type = get_or_none(data, K("type"));
    if (PyUnicode_Check(type.ptr()) &&
        PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0)
        return false;
    return !is_training_result_payload(nb::borrow(self), nb::borrow(data));
}

void flatten_entry_step(nb::object self, nb::handle data, nb::handle timestamp, nb::handle token,
                        const TakenSensors *taken) {
    flatten_step(self, data, nb::handle(), timestamp, token, taken);
}

namespace {

// `_result_entry`: the stream entry ([key, deferred]) of the training result
// being handled, or none; cleared on every way out.
struct ResultEntry {
    nb::object self;
    ResultEntry(nb::handle s, nb::handle token) : self(nb::borrow(s)) { self.attr(ORV_STR("_result_entry")) = token; }
    ~ResultEntry() {
        try {
            self.attr(ORV_STR("_result_entry")) = nb::none();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper result entry");
        }
    }
    ResultEntry(const ResultEntry &) = delete;
    ResultEntry &operator=(const ResultEntry &) = delete;
};

}  // namespace

Coro process_message(nb::object self, nb::object message) {
    // The stream entry being handled, when the read loop hands it over.
    nb::object token = field(self, K("_entry_in_hand"));
    if (!token.is_none()) self.attr(K("_entry_in_hand")) = nb::none();
    if (!PyList_Check(token.ptr()) || PyList_GET_SIZE(token.ptr()) != 2) token = nb::none();

    if (!orv::truthy(field(self, K("_is_initialized")))) {
        logger.warning("[Rowkeep] Not initialized; skipping message");
        co_return nb::none();
    }
    nb::object data = message.attr(K("data"));
    nb::object step_data = orv::truthy(data) ? data : nb::dict();
    if (!is_mapping(step_data)) {
        logger.warning("[Rowkeep] Invalid step payload: %s", nb::handle((PyObject *) Py_TYPE(step_data.ptr())));
        co_return nb::none();
    }
    nb::object type = get_or_none(step_data, K("type"));
    if (PyUnicode_Check(type.ptr()) &&
        PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0) {
        if (!skill_boundary(self, step_data, token)) co_return nb::none();
        Coro save = save_skill_state(self);
        co_await std::move(save);
        co_return nb::none();
    }
    if (orv::truthy(orv::call_method(self, K("_is_training_result_payload"), step_data))) {
        // The result's entry, for its cycle row, while the result is handled.
        ResultEntry in_hand(self, token);
        nb::object aw = self.attr("_handle_training_result")(step_data);
        co_await std::move(aw);
        co_return nb::none();
    }
    flatten_step(self, step_data, message, nb::handle(), token);
    co_return nb::none();
}

}  // namespace rowkeeper
