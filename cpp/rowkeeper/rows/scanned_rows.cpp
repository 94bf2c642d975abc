// A step's row made from its scanned text (step_scan.hpp), by the same rules
// as from its decoded message (step_rows.cpp) for every value the scan holds
// as json.loads would make it; for anything else the caller decodes the
// message and makes the row from that.
#include "rowkeeper/rows/scanned_rows.hpp"
#include "rowkeeper/rows/compact_values.hpp"
#include "rowkeeper/rows/key_cache.hpp"
#include "rowkeeper/rows/sensor_layouts.hpp"
#include "rowkeeper/rows/step_rows.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <initializer_list>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// Stands for a side or result the step does not have (an empty mapping).
const ScannedObject kNone{};

// A value is left to the decoded message's rules.
struct Unsure {};

// The side under `key` when its value is true (a mapping then), else null.
const ScannedObject *true_side(const ScannedStep &s, const ScannedObject &o, ScanKey key) {
    const ScanValue *v = o.get(key);
    if (!v || !v->truthy()) return nullptr;
    if (v->kind != ScanValue::object || v->obj < 0) throw Unsure{};
    return &s.objects[v->obj];
}

// The first true value of `key` across the objects; else the last one's (null: none).
const ScanValue *first_true(std::initializer_list<const ScannedObject *> sources, ScanKey key) {
    const ScanValue *last = nullptr;
    for (const ScannedObject *o : sources) {
        last = o->get(key);
        if (last && last->truthy()) return last;
    }
    return last;
}

const ScanValue *true_value(const ScannedObject &o, ScanKey key) {
    const ScanValue *v = o.get(key);
    return v && v->truthy() ? v : nullptr;
}

bool flag(const ScannedObject &o, ScanKey key) { return true_value(o, key) != nullptr; }

bool is_none(const ScanValue *v) { return !v || v->kind == ScanValue::null; }

// A text value as the row keeps it: None, or the str of plain text
// (shared with every equal one met recently).
nb::object text_of(const ScanValue *v) {
    if (is_none(v)) return nb::none();
    if (v->kind != ScanValue::text || v->escaped) throw Unsure{};
    PyObject *o = v->count <= 64 ? g_key_cache.get(v->s, v->count) : ascii_str(v->s, v->count);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// float() of a number.
double number_of(const ScanValue &v) {
    if (v.kind == ScanValue::real) return v.d;
    if (v.kind == ScanValue::integer) return (double) v.i;
    throw Unsure{};
}

struct Sides {
    const ScannedObject *step, *sim, *skill, *sim_result, *skill_result;
};

Sides sides_of(const ScannedStep &s) {
    Sides d;
    d.step = &s.objects[kStepObject];
    d.sim = true_side(s, *d.step, kSimData);
    if (!d.sim) d.sim = &kNone;
    d.skill = true_side(s, *d.step, kSkillData);
    if (!d.skill) d.skill = true_side(s, *d.step, kAgentData);
    if (!d.skill) d.skill = &kNone;
    d.sim_result = true_side(s, *d.sim, kResult);
    if (!d.sim_result) d.sim_result = d.sim;
    d.skill_result = true_side(s, *d.skill, kResult);
    if (!d.skill_result) d.skill_result = d.skill;
    return d;
}

// Whether the read loop takes the step as a plain step (not a skill's
// start, not a training result); unsure for a type written with escapes.
bool plain_step(const ScannedObject &step) {
    if (const ScanValue *type = step.get(kType); type && type->kind == ScanValue::text) {
        if (type->escaped) throw Unsure{};
        const std::string_view t(type->s, type->count);
        if (t == "skill_training_started" || t == "ppo_training_result") return false;
    }
    const ScanValue *result = step.get(kTrainingResult);
    if (result && result->kind != ScanValue::null) throw Unsure{};
    return true;
}

// The step's observation: its values as doubles, with the kept layout of
// their names when it has names.
struct ScannedObservation {
    const double *values = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t n_names = 0;
    int layout = -1;
};

ScannedObservation observation_of(const ScannedStep &s, const Sides &d, SensorLayouts &layouts) {
    const ScanValue *obs = true_value(*d.sim, kObservation);
    if (!obs) {
        obs = d.sim_result->get(kSimSensors);
        if (is_none(obs)) obs = d.sim_result->get(kObservation);
    }
    // None, empty, or values not all floats: read from the message.
    if (!obs || obs->floats < 0 || obs->count == 0) throw Unsure{};
    const ScanValue *names = true_value(*d.skill_result, kSensorNames);
    if (!names) names = d.sim_result->get(kSensorNames);
    const bool listed = names && names->kind == ScanValue::array && names->count > 0;
    if (listed && !names->layout) throw Unsure{};
    ScannedObservation o;
    o.values = s.doubles.data() + obs->floats;
    o.n = obs->count;
    if (obs->kind == ScanValue::object) {
        // Named sensors of a kept layout.
        if (listed && names->layout != obs->layout) throw Unsure{};
        o.layout = layouts.of(obs->layout);
        o.n_names = o.n;
    } else if (listed) {
        o.layout = layouts.of(names->layout);
        o.n_names = names->count;
        if (o.n_names != o.n) throw Unsure{};
    }
    if (o.n_names > 0 && o.layout < 0) throw Unsure{};
    return o;
}

struct ScannedAction {
    const double *values = nullptr;
    Py_ssize_t n = 0;
};

ScannedAction action_of(const ScannedStep &s, const Sides &d) {
    const ScannedObject *source = d.skill->has(kAction) ? d.skill : d.skill_result;
    const ScanValue *a = source->get(kAction);
    ScannedAction out;
    if (is_none(a)) return out;
    if (a->kind != ScanValue::array) throw Unsure{};
    if (a->count == 0) return out;
    if (a->floats < 0) throw Unsure{};
    out.values = s.doubles.data() + a->floats;
    out.n = a->count;
    return out;
}

nb::object step_number_of(const Sides &d) {
    for (ScanKey key : {kStepNumber, kEpisodeStep}) {
        for (const ScannedObject *o : {d.step, d.sim, d.skill}) {
            const ScanValue *v = o->get(key);
            if (is_none(v)) continue;
            if (v->kind != ScanValue::integer) throw Unsure{};
            PyObject *n = PyLong_FromLongLong(v->i);
            if (!n) throw nb::python_error();
            return nb::steal(n);
        }
    }
    return nb::none();
}

nb::object scenario_of(const ScannedStep &s, const Sides &d) {
    const ScanValue *scenario = true_value(*d.step, kScenario);
    if (!scenario) scenario = true_value(*d.sim_result, kScenario);
    if (!scenario) scenario = true_value(*d.skill_result, kScenario);
    if (!scenario) {
        if (const ScannedObject *info = true_side(s, *d.sim_result, kInfo)) scenario = info->get(kScenario);
    }
    if (!is_none(scenario)) return text_of(scenario);
    const ScanValue *idx = d.step->get(kScenarioIdx);
    if (is_none(idx) || idx->kind == ScanValue::text || idx->kind == ScanValue::real ||
        idx->kind == ScanValue::object || idx->kind == ScanValue::array)
        return nb::none();
    if (idx->kind != ScanValue::integer) throw Unsure{};  // True, False and long ints read as ints too
    char text[40];
    const int n = std::snprintf(text, sizeof text, "scenario-%lld", (long long) idx->i);
    PyObject *o = g_key_cache.get(text, (size_t) n);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The episode's end and its reason.
void episode_end_of(const Sides &d, PyObject *&end, PyObject *&reason) {
    const bool sim_terminated = flag(*d.sim_result, kSimTerminated) || flag(*d.sim_result, kTerminated);
    const bool teacher_terminated = flag(*d.skill_result, kTeacherTerminated);
    const bool sim_truncated = flag(*d.sim_result, kSimTruncated) || flag(*d.sim_result, kTruncated);
    const bool agent_truncated = flag(*d.skill_result, kTruncated);
    const bool done = flag(*d.skill, kDone);
    const ScannedObject *source = d.skill->has(kTeacherSuccess) ? d.skill : d.skill_result;
    const bool succeeded = flag(*source, kTeacherSuccess);
    end = Py_None;
    if (sim_terminated || teacher_terminated) end = K("terminated").ptr();
    else if (sim_truncated || agent_truncated || done) end = K("truncated").ptr();
    reason = Py_None;
    if (teacher_terminated) reason = K("agent_terminated").ptr();
    else if (succeeded) reason = K("succeeded").ptr();
    else if (sim_terminated) reason = K("sim_terminated").ptr();
    else if (sim_truncated || agent_truncated) reason = K("sim_truncated").ptr();
    else if (done) reason = K("agent_done").ptr();
}

}  // namespace

ScannedRow row_from_scan(nb::handle self, const ScannedStep &s, SensorLayouts &layouts, nb::handle message_timestamp,
                         nb::handle token) {
    nb::object episode_id, step_number, sim_id, run_id, scenario, skill_name;
    PyObject *end, *reason;
    double timestamp, reward;
    ScannedObservation obs;
    ScannedAction action;
    // Everything is read before anything is changed: a value left to the
    // message's rules leaves the processor as it was.
    try {
        if (!plain_step(s.objects[kStepObject])) return ScannedRow::not_a_step;
        const Sides d = sides_of(s);
        obs = observation_of(s, d, layouts);
        action = action_of(s, d);
        if (obs.n > INT32_MAX / 2 || action.n > INT32_MAX / 2) throw Unsure{};
        episode_id = text_of(first_true({d.step, d.sim, d.skill}, kEpisodeId));
        step_number = step_number_of(d);
        sim_id = text_of(first_true({d.sim, d.skill, d.sim_result}, kSimId));
        const ScanValue *run = true_value(*d.step, kRunId);
        if (!run) run = true_value(*d.sim, kRunId);
        if (!run) run = true_value(*d.skill, kRunId);
        run_id = run ? text_of(run) : text_or_none(field(self, K("run_id")));
        if (const ScanValue *t = true_value(*d.step, kTimestamp)) timestamp = number_of(*t);
        else if (PyFloat_CheckExact(message_timestamp.ptr())) timestamp = PyFloat_AS_DOUBLE(message_timestamp.ptr());
        else throw Unsure{};
        const ScannedObject *rewarded = d.skill->has(kTeacherReward) ? d.skill : d.skill_result;
        const ScanValue *r = rewarded->get(kTeacherReward);
        reward = is_none(r) ? 0.0 : number_of(*r);
        episode_end_of(d, end, reason);
        scenario = scenario_of(s, d);
    } catch (Unsure) {
        return ScannedRow::unsure;
    }
    skill_name = text_or_none(skill_at_entry(self, token, false));

    if (field(self, K("_obs_dim")).is_none()) self.attr(K("_obs_dim")) = obs.n;
    if (action.n > 0 && field(self, K("_act_dim")).is_none()) self.attr(K("_act_dim")) = action.n;
    if (obs.n_names > 0) note_observation_layout(self, layouts, obs.layout, obs.n);

    StepRowParts parts{};
    PyObject *texts[7] = {run_id.ptr(), sim_id.ptr(), episode_id.ptr(), skill_name.ptr(), scenario.ptr(), end, reason};
    std::memcpy(parts.text, texts, sizeof texts);
    parts.step_number = step_number.ptr();
    parts.sim = parts.skill = empty_mapping();
    parts.timestamp = timestamp;
    parts.reward = reward;
    parts.items[0] = obs.values;
    parts.width[0] = obs.n;
    parts.items[1] = action.values;
    parts.width[1] = action.n;
    // The widths fit (checked above): null is only a failed allocation.
    PyObject *row = compact_row_of(parts);
    if (!row) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw nb::python_error();
    }
    buffer_row(self, nb::steal(row), token);
    return ScannedRow::made;
}

}  // namespace rowkeeper
