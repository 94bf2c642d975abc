// Message classification and episode-step flattening into buffered rows.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/compact_values.hpp"
#include "rowkeeper/json_decode.hpp"

#include <cstring>
#include <string>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// A field of the processor, read from its instance dict where the fields
// live (getattr when it is not there).
nb::object field(nb::handle self, nb::handle name) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *v = PyDict_GetItemWithError(*dict, name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return self.attr(name);
}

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

bool list_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void warn_name_count_once(nb::handle self, Py_ssize_t names, Py_ssize_t values) {
    if (orv::truthy(self.attr("_warned_obs_name_mismatch"))) return;
    logger.warning(
        "[Rowkeep] Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.",
        names, values);
    self.attr("_warned_obs_name_mismatch") = true;
}

// The sensor layouts seen last, each a name list and its normalised form:
// steps of one source carry the same names, and a few sources send a few
// layouts, so the rule runs once per distinct list while it is kept here.
struct Layout {
    PyObject *raw = nullptr;         // a private copy of the names (list of str); null when unused
    PyObject *normalized = nullptr;  // list of str
    PyObject *matched = nullptr;     // a list found equal to `normalized` (kept alive)
    bool takeable = false;           // distinct plain ASCII names, which the decoder may match in entry text
};
constexpr int kLayouts = 8;
Layout g_layouts[kLayouts];          // most recent first
PyObject *g_takeable = nullptr;      // tuple of the takeable layouts' raw lists, in the same order

int layout_of(PyObject *names) {
    for (int i = 0; i < kLayouts && g_layouts[i].raw; ++i)
        if (g_layouts[i].raw == names) return i;
    return -1;
}

// Names the decoder can match as written in entry text: exact str of
// printable ASCII without quote or backslash (so written without escapes),
// none twice (so a mapping with these keys has them all).
bool plain_distinct_names(PyObject *raw) {
    const Py_ssize_t n = PyList_GET_SIZE(raw);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyList_GET_ITEM(raw, i);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return false;
        const unsigned char *c = PyUnicode_1BYTE_DATA(name);
        for (Py_ssize_t j = 0; j < PyUnicode_GET_LENGTH(name); ++j)
            if (c[j] < 0x20 || c[j] == '"' || c[j] == '\\') return false;
    }
    nb::object seen = nb::steal(PySet_New(raw));
    if (!seen.is_valid()) throw nb::python_error();
    return PySet_GET_SIZE(seen.ptr()) == n;
}

void rebuild_takeable() {
    nb::list lists;
    for (int i = 0; i < kLayouts && g_layouts[i].raw; ++i)
        if (g_layouts[i].takeable) lists.append(nb::handle(g_layouts[i].raw));
    PyObject *t = PyList_AsTuple(lists.ptr());
    if (!t) throw nb::python_error();
    Py_XSETREF(g_takeable, t);
}

// The layout of `obs_names` (a list), made and kept first when it is new.
int layout_for(nb::handle obs_names) {
    int i = layout_of(obs_names.ptr());
    if (i >= 0) return i;
    const Py_ssize_t n = PyList_GET_SIZE(obs_names.ptr());
    for (i = 0; i < kLayouts && g_layouts[i].raw; ++i)
        if (PyList_GET_SIZE(g_layouts[i].raw) == n && list_equal(obs_names, g_layouts[i].raw)) return i;
    nb::list normalized = normalize_sensor_names(obs_names);
    nb::object raw = nb::steal(PySequence_List(obs_names.ptr()));
    nb::object norm = nb::steal(PySequence_List(normalized.ptr()));
    if (!raw.is_valid() || !norm.is_valid()) throw nb::python_error();
    const bool takeable = plain_distinct_names(raw.ptr());
    Layout &last = g_layouts[kLayouts - 1];
    Py_XDECREF(last.raw);
    Py_XDECREF(last.normalized);
    Py_XDECREF(last.matched);
    for (int k = kLayouts - 1; k > 0; --k) g_layouts[k] = g_layouts[k - 1];
    g_layouts[0] = Layout{raw.release().ptr(), norm.release().ptr(), nullptr, takeable};
    rebuild_takeable();
    return 0;
}

inline bool same_str(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       (size_t) PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
}

// The first kept layout of `n` names whose first name is `first` (as
// text), or -1: the one that a list of names or keys starting so may be.
int layout_starting(PyObject *first, Py_ssize_t n) {
    for (int i = 0; i < kLayouts && g_layouts[i].raw; ++i)
        if (PyList_GET_SIZE(g_layouts[i].raw) == n && same_str(PyList_GET_ITEM(g_layouts[i].raw, 0), first))
            return i;
    return -1;
}

// One pass over a dict observation: its values as a vector (compact when
// all are floats, else a list) and the layout its keys are, in order (-1
// when none: the decoder hands out one str object per distinct key, so this
// mostly compares pointers).
nb::object dict_observation(PyObject *obs, int &layout) {
    const Py_ssize_t n = PyDict_GET_SIZE(obs);
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    layout = n > 0 && PyDict_Next(obs, &pos, &key, &value) ? layout_starting(key, n) : -1;
    PyObject *raw = layout >= 0 ? g_layouts[layout].raw : nullptr;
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
nb::object values_by_names_in_order(PyObject *obs, PyObject *names, int &layout) {
    layout = -1;
    const Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 0 || PyDict_GET_SIZE(obs) != n) return nb::object();
    layout = layout_starting(PyList_GET_ITEM(names, 0), n);
    PyObject *raw = layout >= 0 ? g_layouts[layout].raw : nullptr;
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

// The layout's normalised names == current, remembering a match.
bool same_names(Layout &layout, nb::handle current) {
    if (current.ptr() == layout.matched && PyList_Check(current.ptr()) &&
        PyList_GET_SIZE(current.ptr()) == PyList_GET_SIZE(layout.normalized))
        return true;
    bool same = list_equal(nb::handle(layout.normalized), current);
    if (same) Py_XSETREF(layout.matched, Py_NewRef(current.ptr()));
    return same;
}

void skill_boundary(nb::object self, nb::handle step_data) {
    nb::object new_skill = true_value(step_data, K("skill_name"));
    if (!new_skill.is_valid()) new_skill = self.attr("skill_name");
    self.attr("_current_skill_name") = new_skill;
    nb::object key = orv::truthy(new_skill) ? new_skill : nb::str("");
    nb::object indices = self.attr("_cycle_indices");
    if (!has_key(indices, key)) indices[key] = 0;
    nb::object total_cycles = get_or_none(step_data, K("total_cycles"));
    if (!total_cycles.is_none()) {
        nb::object totals = self.attr("_skill_total_cycles");
        totals[key] = to_int(total_cycles);
    }
    nb::object url = self.attr("_callback_url"), job = self.attr("_job_id");
    if (orv::truthy(url) && orv::truthy(job) && orv::truthy(new_skill)) {
        nb::object coro = self.attr("_fire_skill_start_callback")(new_skill, total_cycles);
        nb::object task = B->asyncio.attr("ensure_future")(coro);
        nb::object tasks = self.attr("_callback_tasks");
        tasks.attr("add")(task);
        task.attr("add_done_callback")(tasks.attr("discard"));
    }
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

// `message` gives the timestamp a step without its own has; the read loop's
// own entries give it directly as `message_timestamp` (message null).
// `taken` holds what the step decoder took out of the message (null, or no
// values, when it took nothing): the placeholder stands for the values.
void flatten_step(nb::object self, nb::handle step_data, nb::handle message, nb::handle message_timestamp,
                  nb::handle token, const TakenSensors *taken = nullptr) {
    // The two sides of the step and their results.
    nb::object sim_data = true_value(step_data, K("sim_data"));
    if (sim_data.is_valid()) require_mapping(sim_data, "sim_data");
    else sim_data = nb::dict();
    nb::object skill_data = true_value(step_data, K("skill_data"));
    if (skill_data.is_valid()) require_mapping(skill_data, "skill_data");
    else {
        skill_data = true_value(step_data, K("agent_data"));
        if (skill_data.is_valid()) require_mapping(skill_data, "agent_data");
        else skill_data = nb::dict();
    }
    nb::object sim_result = true_value(sim_data, K("result"));
    if (sim_result.is_valid()) require_mapping(sim_result, "result");
    else sim_result = sim_data;
    nb::object skill_result = true_value(skill_data, K("result"));
    if (skill_result.is_valid()) require_mapping(skill_result, "result");
    else skill_result = skill_data;

    // Observation and action values.
    nb::object obs = true_value(sim_data, K("observation"));
    if (!obs.is_valid()) {
        obs = get_or_none(sim_result, K("sim_sensors"));
        if (obs.is_none()) obs = get_or_none(sim_result, K("observation"));
    }
    nb::object action = has_key(skill_data, K("action")) ? get_or_none(skill_data, K("action"))
                                                           : get_or_none(skill_result, K("action"));

    // Observation names.
    nb::object obs_names = nb::none();
    nb::object sensor_names = true_value(skill_result, K("sensor_names"));
    if (!sensor_names.is_valid()) sensor_names = get_or_none(sim_result, K("sensor_names"));
    const bool names_listed = PyList_Check(sensor_names.ptr()) && PyList_GET_SIZE(sensor_names.ptr()) > 0;
    // The layout of the names when it is a kept one (they are then that
    // layout's own list, never changed here).
    int layout = -1;
    // Taken values are in the order of their layout, which must still be
    // kept, and the names are those of the observation's keys, or a list
    // that is that same layout; otherwise they are read from a mapping as
    // any others.
    const bool took = taken && taken->values && obs.ptr() == taken_sensors_placeholder();
    const int taken_layout = took ? layout_of(taken->names) : -1;
    if (took && (taken_layout < 0 || (names_listed && sensor_names.ptr() != taken->names)))
        obs = sensors_mapping(*taken);
    const bool use_taken = took && obs.ptr() == taken_sensors_placeholder();
    bool obs_is_mapping = !obs.is_none() && !is_float_vector(obs.ptr()) && is_mapping(obs);
    nb::object known_vec;  // the observation values when read with their names
    if (names_listed) {
        layout = layout_of(sensor_names.ptr());
        bool plain = true;
        for (Py_ssize_t i = 0; layout < 0 && plain && i < PyList_GET_SIZE(sensor_names.ptr()); ++i)
            plain = PyUnicode_CheckExact(PyList_GET_ITEM(sensor_names.ptr(), i));
        if (plain) {
            // Names that are their own text forms: the list is read as it
            // is (and never changed here).
            obs_names = sensor_names;
        } else {
            nb::list names;
            for (nb::handle n : sensor_names)
                if (!n.is_none()) names.append(text_or_none(n));
            obs_names = names;
        }
        if (use_taken) {
            // The names are the taken layout's own list (see above).
            known_vec = nb::borrow(taken->values);
        } else if (obs_is_mapping && PyDict_Check(obs.ptr())) {
            int names_layout = -1;
            known_vec = values_by_names_in_order(obs.ptr(), obs_names.ptr(), names_layout);
            if (known_vec.is_valid() && layout < 0) layout = names_layout;
        }
    } else if (obs_is_mapping && length(obs) > 0) {
        if (use_taken) {
            known_vec = nb::borrow(taken->values);
            layout = taken_layout;
        } else if (PyDict_Check(obs.ptr())) {
            known_vec = dict_observation(obs.ptr(), layout);
        }
        if (layout >= 0) {
            obs_names = nb::borrow(g_layouts[layout].raw);
        } else {
            obs_names = nb::steal(PySequence_List(nb::object(obs.attr("keys")()).ptr()));
            if (!obs_names.is_valid()) throw nb::python_error();
        }
    }

    // Observation vector.
    nb::object obs_vec;
    if (obs_is_mapping) {
        if (known_vec.is_valid()) {
            // The names are the mapping's own keys, in order: its values.
            obs_vec = known_vec;
        } else if (!obs_names.is_none() && length(obs_names) > 0) {
            nb::list vec;
            for (nb::handle n : obs_names) vec.append(get_or_none(obs, n));
            obs_vec = vec;
        } else {
            obs_vec = nb::steal(PySequence_List(nb::object(obs.attr("values")()).ptr()));
            if (!obs_vec.is_valid()) throw nb::python_error();
        }
    } else {
        obs_vec = is_float_vector(obs.ptr()) ? obs : normalize_vector(obs);
    }

    // The agent's own observation when the simulator gave none.
    if (length(obs_vec) == 0) {
        nb::object own = get_or_none(skill_result, K("orvia_obs"));
        if (!own.is_none() && is_mapping(own) && length(own) > 0) {
            obs_names = nb::steal(PySequence_List(nb::object(own.attr("keys")()).ptr()));
            obs_vec = nb::steal(PySequence_List(nb::object(own.attr("values")()).ptr()));
            if (!obs_names.is_valid() || !obs_vec.is_valid()) throw nb::python_error();
            layout = -1;
        }
    }

    // The row keeps vectors of floats in compact form, so that it holds
    // nothing of the decoded message.
    obs_vec = compacted(obs_vec);
    Py_ssize_t n_obs = length(obs_vec);
    Py_ssize_t n_names = obs_names.is_none() ? 0 : length(obs_names);
    if (n_obs > 0 && n_names > 0 && n_obs != n_names) {
        warn_name_count_once(self, n_names, n_obs);
        obs_names = nb::none();
        n_names = 0;
    }

    nb::object action_vec = is_float_vector(action.ptr()) ? action : compacted(normalize_vector(action));
    Py_ssize_t n_act = length(action_vec);

    if (n_obs > 0 && field(self, K("_obs_dim")).is_none()) self.attr(K("_obs_dim")) = n_obs;
    if (n_act > 0 && field(self, K("_act_dim")).is_none()) self.attr(K("_act_dim")) = n_act;

    // Column names of the observation values.
    if (n_names > 0) {
        if (layout < 0) layout = layout_for(obs_names);
        Layout &names = g_layouts[layout];
        nb::handle normalized(names.normalized);
        nb::object current = field(self, K("_obs_names"));
        if (field(self, K("_writer")).is_none() && current.is_none()) {
            if (n_obs > 0 && PyList_GET_SIZE(names.normalized) == n_obs)
                self.attr(K("_obs_names")) = nb::steal(PySequence_List(normalized.ptr()));
            else
                warn_name_count_once(self, PyList_GET_SIZE(names.normalized), n_obs);
        } else if (!current.is_none() && orv::truthy(current) && !same_names(names, current)) {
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

    nb::handle ids3[] = {step_data, sim_data, skill_data};
    // a. episode id
    nb::object episode_id = text_or_none(first_true(ids3, K("episode_id")));
    // b. step number: the first present, non-none value
    nb::object step_number = nb::none();
    {
        nb::handle keys[] = {K("step_number"), K("episode_step")};
        for (nb::handle key : keys) {
            for (nb::handle src : ids3) {
                nb::object v = lookup(src, key);
                if (v.is_valid() && !v.is_none()) {
                    step_number = to_int(v);
                    goto step_found;
                }
            }
        }
    step_found:;
    }
    // c. sim id
    nb::handle sim_sources[] = {sim_data, skill_data, sim_result};
    nb::object sim_id = text_or_none(first_true(sim_sources, K("sim_id")));
    // d. run id
    nb::object run_id = true_value(step_data, K("run_id"));
    if (!run_id.is_valid()) run_id = true_value(sim_data, K("run_id"));
    if (!run_id.is_valid()) run_id = true_value(skill_data, K("run_id"));
    if (!run_id.is_valid()) run_id = field(self, K("run_id"));
    run_id = text_or_none(run_id);
    // e. timestamp
    nb::object timestamp = true_value(step_data, K("timestamp"));
    if (!timestamp.is_valid()) timestamp = message.is_valid() ? nb::object(message.attr(K("timestamp"))) : nb::borrow(message_timestamp);
    if (!timestamp.is_none()) timestamp = to_float(timestamp);
    // f. reward
    nb::object reward = has_key(skill_data, K("teacher_reward")) ? get_or_none(skill_data, K("teacher_reward"))
                                                                 : get_or_none(skill_result, K("teacher_reward"));
    reward = reward.is_none() ? nb::float_(0.0) : to_float(reward);
    // g, h. episode end and termination reason
    bool sim_terminated = flag(sim_result, K("sim_terminated")) || flag(sim_result, K("terminated"));
    bool teacher_terminated = flag(skill_result, K("teacher_terminated"));
    bool sim_truncated = flag(sim_result, K("sim_truncated")) || flag(sim_result, K("truncated"));
    bool agent_truncated = flag(skill_result, K("truncated"));
    bool done = flag(skill_data, K("done"));
    nb::object success = has_key(skill_data, K("teacher_success")) ? get_or_none(skill_data, K("teacher_success"))
                                                                   : get_or_none(skill_result, K("teacher_success"));
    bool succeeded = orv::truthy(success);
    nb::object episode_end = nb::none();
    if (sim_terminated || teacher_terminated) episode_end = nb::borrow(K("terminated"));
    else if (sim_truncated || agent_truncated || done) episode_end = nb::borrow(K("truncated"));
    nb::object reason = nb::none();
    if (teacher_terminated) reason = nb::borrow(K("agent_terminated"));
    else if (succeeded) reason = nb::borrow(K("succeeded"));
    else if (sim_terminated) reason = nb::borrow(K("sim_terminated"));
    else if (sim_truncated || agent_truncated) reason = nb::borrow(K("sim_truncated"));
    else if (done) reason = nb::borrow(K("agent_done"));
    // i. scenario
    nb::object scenario = true_value(step_data, K("scenario"));
    if (!scenario.is_valid()) scenario = true_value(sim_result, K("scenario"));
    if (!scenario.is_valid()) scenario = true_value(skill_result, K("scenario"));
    if (!scenario.is_valid()) {
        nb::object info = true_value(sim_result, K("info"));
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
    scenario = text_or_none(scenario);
    // j. skill name
    nb::object skill_name = text_or_none(field(self, K("_current_skill_name")));

    nb::dict row = nb::steal<nb::dict>(_PyDict_NewPresized(14));
    auto put = [&row](nb::handle key, nb::handle value) {
        if (PyDict_SetItem(row.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    };
    put(K("run_id"), run_id);
    put(K("sim_id"), sim_id);
    put(K("episode_id"), episode_id);
    put(K("step_number"), step_number);
    put(K("timestamp"), timestamp);
    put(K("skill_name"), skill_name);
    put(K("scenario"), scenario);
    put(K("reward"), reward);
    put(K("episode_end"), episode_end);
    put(K("termination_reason"), reason);
    put(K("_obs_vec"), obs_vec);
    put(K("_action_vec"), action_vec);
    // The payload sides are read only for the raw JSON columns: without
    // them the row holds empty mappings instead of the decoded message.
    if (orv::truthy(field(self, K("include_raw_json")))) {
        put(K("_sim_data"), sim_data);
        put(K("_skill_data"), skill_data);
    } else {
        put(K("_sim_data"), nb::handle(empty_mapping()));
        put(K("_skill_data"), nb::handle(empty_mapping()));
    }

    nb::object rows = field(self, K("_pending_rows"));
    nb::object entries = field(self, K("_pending_entries"));
    align_entries(rows, entries);
    if (PyList_Append(rows.ptr(), row.ptr()) < 0) throw nb::python_error();
    nb::object entry = nb::none();
    if (!token.is_none()) {
        // The row now carries its stream entry: it is acknowledged when the
        // row is in a closed part file, and held by this process until then.
        entry = nb::borrow(PyList_GET_ITEM(token.ptr(), 0));
        PyList_SetItem(token.ptr(), 1, Py_NewRef(Py_True));
        if (PySet_Add(nb::object(field(self, K("_held_entries"))).ptr(), entry.ptr()) < 0) throw nb::python_error();
    }
    if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw nb::python_error();
    bound_buffer(self, rows, entries);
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

PyObject *cached_sensor_layouts() { return g_takeable; }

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
        skill_boundary(self, step_data);
        co_return nb::none();
    }
    if (orv::truthy(orv::call_method(self, K("_is_training_result_payload"), step_data))) {
        nb::object aw = self.attr("_handle_training_result")(step_data);
        co_await std::move(aw);
        co_return nb::none();
    }
    flatten_step(self, step_data, message, nb::handle(), token);
    co_return nb::none();
}

}  // namespace rowkeeper
