// The observation schema bundle: built from the agent's spaces, the sensors,
// the enriched space and the teacher's declarations; the sync that locks the
// schema once it is complete and keeps every component on the latest bundle.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

namespace {

// A list attribute read with a default: missing, none or empty give a new
// empty list; otherwise the object itself.
nb::object list_or_empty(nb::handle owner, nb::handle name) {
    // Any missing, None or falsy value, such as an empty list or tuple, yields a brand-new list.
    // Callers therefore never receive the owner's own empty container.
    nb::object value = getattr_or_none(owner, name);
    if (value.is_none() || !orv::truthy(value)) return nb::list();
    return value;
}

// Uses PyDict_Keys directly for real dicts and calls `.keys()` on any other mapping. The keys are
// then copied into a plain list in iteration order, for example {"cam": a, "lidar": b} gives
// ["cam", "lidar"].
nb::object keys_list(nb::handle mapping) {
    nb::object keys = PyDict_Check(mapping.ptr()) ? nb::steal(PyDict_Keys(mapping.ptr()))
                                                  : call_method(mapping, ORV_STR("keys"));
    if (!keys.is_valid()) throw nb::python_error();
    PyObject *list = PySequence_List(keys.ptr());
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

// Returns a borrowed handle to the bool singleton, used only as a log argument.
nb::handle py_bool(bool b) { return b ? Py_True : Py_False; }

}  // namespace

// The generation is captured before the first await. After each await, a changed generation makes
// the rebuild return None without storing anything, so a bundle built for an earlier agent never
// lands on the instance.
Coro rebuild_shared_observation_schema_bundle(nb::object self) {
    const long generation = agent_generation(self);
    nb::object space_utils = orv::import("orvia_core.utils.space_utils");
    nb::object context = field(self, ORV_STR("context"));
    nb::object agent = orv::attr(context, ORV_STR("agent"));
    nb::object sim_space = call_method(agent, ORV_STR("get_sim_sensor_space"));
    nb::object orchestration = orv::attr(context, ORV_STR("orchestration"));
    nb::object sensors = list_or_empty(orchestration, ORV_STR("sensors"));
    const Py_ssize_t sensor_count = length_of(sensors);

    // The bundle needs both a sim sensor space and at least one sensor. Without either, the
    // rebuild reports None to the caller.
    if (sim_space.is_none() || sensor_count == 0) {
        logger.info("[Stepgate] Shared schema bundle unavailable: sim_sensor_space_present=%s sensor_count=%d",
                    py_bool(!sim_space.is_none()), sensor_count);
        // A locked schema keeps its bundle: components created later must
        // still be built with the schema their peers observe.
        if (!event_is_set(field(self, ORV_STR("_schema_ready")))) {
            set_field(self, ORV_STR("_shared_observation_schema_bundle"), nb::none());
        }
        co_return nb::none();
    }

    // A discovered space, from perceptor replies or set directly, takes precedence. The space is
    // only computed locally from sim space, sensors and perceptors when nothing was discovered.
    nb::object enriched = field(self, ORV_STR("_discovered_brisklet_sensor_space"));
    if (enriched.is_none()) {
        // When perceptors are handled externally, the local computation is given no perceptors at
        // all.
        nb::object perceptors = orv::truthy(getattr_or_none(context, ORV_STR("perceptors_handled_externally")))
                                    ? nb::object(nb::list())
                                    : list_or_empty(orchestration, ORV_STR("perceptors"));
        nb::object compute = orv::attr(space_utils, ORV_STR("get_orvia_space_info"))(sim_space, sensors, perceptors,
                                                                                     nb::list());
        enriched = co_await std::move(compute);
        if (agent_generation(self) != generation) co_return nb::none();
    }

    nb::object filter_keys = nb::none();
    nb::object curriculum = nb::dict();
    // A remote agent is asked for its filter keys and curriculum. A local agent's teacher instance
    // is queried directly in the branch below.
    if (orv::truthy(call_method(agent, ORV_STR("is_remote")))) {
        nb::object keys = call_method(self, ORV_STR("_remote_filter_keys"));
        filter_keys = co_await std::move(keys);
        if (agent_generation(self) != generation) co_return nb::none();
        nb::object thresholds = call_method(self, ORV_STR("_remote_curriculum"));
        curriculum = co_await std::move(thresholds);
        if (agent_generation(self) != generation) co_return nb::none();
    } else {
        // A failure in the local teacher queries is not fatal. It is logged at debug level, and
        // the build continues with whatever filter_keys and curriculum were set before the
        // failure, by default None and an empty dict.
        nb::object failure;
        try {
            nb::object teacher = call_method(agent, ORV_STR("get_impl_cls_instance"));
            nb::object declared = lookup_attr(teacher, ORV_STR("filtered_sensor_space"));
            if (declared.is_valid()) {
                nb::object keys = declared();
                filter_keys = co_await std::move(keys);
            }
            // The curriculum is skipped when the agent changed during the filter-key await. The
            // check after the try then returns.
            if (agent_generation(self) == generation) {
                nb::object thresholds = call_method(self, ORV_STR("_teacher_curriculum"), teacher);
                curriculum = co_await std::move(thresholds);
            }
        } catch (...) {
            failure = orv::ordinary_error();
        }
        // This check sits after the try, so a generation change during a failing await also
        // abandons the rebuild.
        if (agent_generation(self) != generation) co_return nb::none();
        if (failure.is_valid()) {
            logger.debug("[Stepgate] Failed to compute filtered_sensor_space from local agent: %s", failure);
        }
    }

    nb::object enriched_spaces = orv::attr(enriched, ORV_STR("spaces"));
    // No filter keys means no filtering: every key of the enriched space is kept. For example,
    // None with spaces {"cam", "lidar"} filters by ["cam", "lidar"].
    if (filter_keys.is_none() || length_of(filter_keys) == 0) filter_keys = keys_list(enriched_spaces);

    nb::object filtered = orv::attr(space_utils, ORV_STR("filter_space"))(enriched, filter_keys);
    // An empty filtered space is only logged, and the bundle is still built and stored with it.
    if (length_of(orv::attr(filtered, ORV_STR("spaces"))) == 0) {
        logger.error("[Stepgate] Agent '%s' training observation space is empty: none of the teacher's "
                     "filtered_sensor_space() keys exist in the sim/perceptor sensor space. Perceptor-produced keys "
                     "require the perceptor to be declared in the agent's orchestration. filter_keys=%s "
                     "available_keys=%s",
                     call_method(agent, ORV_STR("get_name")), sorted_by_text(filter_keys),
                     sorted_by_text(keys_list(enriched_spaces)));
    }

    nb::object shape = call_method(self, ORV_STR("_flat_shape"), filtered);
    nb::object locked_shape = field(self, ORV_STR("_locked_observation_flat_shape"));
    // Once a shape is locked, a rebuild with a different flat shape is rejected and the previously
    // stored bundle is returned unchanged. For example, locked (10,) against rebuilt (14,) keeps
    // the old bundle.
    if (!locked_shape.is_none()) {
        // The result is -1 when the comparison itself raised, 1 when the shapes differ and 0 when
        // they are equal.
        int differs = PyObject_RichCompareBool(shape.ptr(), locked_shape.ptr(), Py_NE);
        if (differs < 0) throw nb::python_error();
        if (differs) {
            logger.error("[Stepgate] Rebuilt training observation shape %s does not match the locked shape %s "
                         "\xe2\x80\x94 rejecting this schema rebuild; the run continues on the locked space. If the "
                         "rebuild is LARGER, the schema most likely locked before a perceptor's augmented "
                         "sensor_space_info_response landed (see _schema_is_complete) and every perceptor output is "
                         "being dropped from the policy observation for the rest of the run \xe2\x80\x94 that is a "
                         "bug, not a reconnect. received_perceptors=%s filter_keys=%s",
                         shape, locked_shape, sorted_by_text(field(self, ORV_STR("_received_perceptor_names"))),
                         filter_keys);
            co_return field(self, ORV_STR("_shared_observation_schema_bundle"));
        }
    }

    nb::object action_space = call_method(agent, ORV_STR("get_action_space"));
    // Without an action space, both mask entries stay None and the observation space has no
    // "action_mask" key.
    nb::object mask_space = nb::none(), no_mask = nb::none();
    if (!action_space.is_none()) {
        mask_space = call_method(action_space, ORV_STR("get_action_mask_space"));
        no_mask = call_method(action_space, ORV_STR("get_no_action_mask"));
    }
    nb::dict observation;
    observation["observation"] = call_method(filtered, ORV_STR("flatten"));
    if (!mask_space.is_none()) observation["action_mask"] = call_method(mask_space, ORV_STR("flatten"));
    nb::object observation_space = orv::attr(module_attr("brisklet_spaces"), ORV_STR("Dict"))(observation);

    // The nine slot names are fixed once per process. The values array below must list its entries
    // in exactly this order, because slots are set by index.
    const DictLayout &layout =
        ORV_ONCE_VALUE(DictLayout, "sim_sensor_space", "action_space", "filter_keys", "brisklet_sensor_space",
                       "filtered_brisklet_sensor_space", "action_mask_space", "no_action_mask", "observation_space",
                       "curriculum");
    nb::object bundle = layout.make_empty();
    nb::handle values[9] = {sim_space,  action_space, filter_keys,       enriched,  filtered,
                            mask_space, no_mask,      observation_space, curriculum};
    // The loop count must equal the number of names in the layout. A mismatch would write values
    // into the wrong slots.
    for (int i = 0; i < 9; ++i) layout.set(bundle, i, values[i]);
    set_field(self, ORV_STR("_shared_observation_schema_bundle"), bundle);
    logger.info("[Stepgate] Built shared schema bundle: sensor_count=%d filter_keys=%s action_space_present=%s",
                sensor_count, filter_keys, py_bool(!action_space.is_none()));
    co_return bundle;
}

// The attempt counter is increased before anything else, so skipped, failed and abandoned syncs
// are all counted. The number is used to tag this sync's log lines.
Coro sync_shared_observation_schema_bundle(nb::object self) {
    nb::object attempts = nb::steal(
        PyNumber_Add(field(self, ORV_STR("_schema_sync_attempts")).ptr(), nb::int_(1).ptr()));
    if (!attempts.is_valid()) throw nb::python_error();
    set_field(self, ORV_STR("_schema_sync_attempts"), attempts);
    const long generation = agent_generation(self);

    nb::object bundle, failure;
    std::exception_ptr pending;
    try {
        nb::object rebuild = call_method(self, ORV_STR("_rebuild_shared_observation_schema_bundle"));
        bundle = co_await std::move(rebuild);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    // The agent changed meanwhile: nothing of this sync belongs to the new
    // one.  A failure still reaches the caller, but is not recorded on the
    // new agent's schema.
    const bool switched = agent_generation(self) != generation;
    // The failure is recorded on the schema only for the same agent, with a complete schema and an
    // action space present. In every case it is re-raised to the caller.
    if (failure.is_valid()) {
        if (!switched && orv::truthy(call_method(self, ORV_STR("_schema_is_complete")))) {
            nb::object agent = orv::attr(field(self, ORV_STR("context")), ORV_STR("agent"));
            if (!call_method(agent, ORV_STR("get_action_space")).is_none()) {
                call_method(self, ORV_STR("_fail_schema"), failure);
            }
        }
        rethrow_object(failure);
    }
    // For a switched agent, a successful bundle is discarded and nothing is pushed.
    if (switched) co_return nb::none();
    if (bundle.is_none()) {
        logger.info("[Stepgate] Schema sync #%d skipped because bundle is unavailable.", attempts);
        co_return nb::none();
    }

    // The schema locks at most once, on the first sync that finds it not yet ready, complete, and
    // with an action space in the bundle. Later syncs only push.
    if (!event_is_set(field(self, ORV_STR("_schema_ready"))) &&
        orv::truthy(call_method(self, ORV_STR("_schema_is_complete"))) &&
        !get_or_none(bundle, ORV_STR("action_space")).is_none()) {
        call_method(self, ORV_STR("_lock_schema"), bundle);
    }

    nb::object table = field(self, ORV_STR("agent_processors"));
    logger.info("[Stepgate] Schema sync #%d applying bundle to %d processor(s).", attempts, length_of(table));
    // The processors are copied into a list before any push awaits, so entries added or removed
    // meanwhile do not disturb the iteration.
    nb::object values = PyDict_Check(table.ptr()) ? nb::steal(PyDict_Values(table.ptr()))
                                                  : call_method(table, ORV_STR("values"));
    if (!values.is_valid()) throw nb::python_error();
    nb::object snapshot = nb::steal(PySequence_List(values.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle component : snapshot) {
        nb::object push = lookup_attr(component, ORV_STR("set_observation_schema_bundle"));
        // A component without set_observation_schema_bundle, or with that attribute set to None,
        // is skipped rather than failing the sync.
        if (!push.is_valid() || push.is_none()) continue;
        nb::object pushed = push(bundle);
        co_await std::move(pushed);
        raise_if_cancelling();
        // Checked after every push, so an agent switch part-way through stops the old bundle from
        // reaching the remaining components.
        if (agent_generation(self) != generation) co_return nb::none();
    }
    co_return nb::none();
}

}  // namespace stepgate
