// Teacher declarations: the observation keys and scenario thresholds a
// teacher declares, read from a local teacher or, for a remote one, through
// a live component or the schema probe; cached until the agent changes.
#include "stepgate/schema_ops.hpp"

namespace stepgate {

// A missing attribute or a value that is not an int reads as 0, while a bool passes PyLong_Check,
// so True reads as 1. PyLong_AsLong returns -1 both for -1 and for an int too large for long, so
// PyErr_Occurred tells them apart and the overflow is raised.
long agent_generation(nb::handle self) {
    PyObject *v = nullptr;
    // A missing attribute costs no exception object (read once per pushed component).
    if (_PyObject_LookupAttr(self.ptr(), ORV_STR("_agent_generation").ptr(), &v) < 0) throw nb::python_error();
    if (!v) return 0;
    long g = PyLong_Check(v) ? PyLong_AsLong(v) : 0;
    Py_DECREF(v);
    if (g == -1 && PyErr_Occurred()) throw nb::python_error();
    return g;
}

// The attribute is fetched from the module anew on each call.
nb::object module_attr(const char *name) {
    return ORV_ONCE(orv::import("orvia_core.networking.remote_agent.v2.stepgate")).attr(name);
}

// Unlike getattr_or_none, an absent attribute gives an invalid nb::object rather than None, so
// callers test is_valid().
nb::object lookup_attr(nb::handle obj, nb::handle name) {
    PyObject *r = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &r) < 0) throw nb::python_error();
    return r ? nb::steal(r) : nb::object();
}

// PyObject_Length returns -1 with an error set, e.g. TypeError for an object without a length;
// that error is raised instead of returned.
Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Sorts a new list by str(item), leaving the items themselves unchanged. The order is textual:
// [10, 9] stays [10, 9] because "10" sorts before "9", and items of mixed types can be sorted
// together.
nb::object sorted_by_text(nb::handle items) {
    PyObject *list = PySequence_List(items.ptr());
    if (!list) throw nb::python_error();
    nb::object result = nb::steal(list);
    nb::object sort = orv::attr(result, ORV_STR("sort"));
    nb::object kwargs = nb::dict();
    if (PyDict_SetItem(kwargs.ptr(), ORV_STR("key").ptr(), (PyObject *) &PyUnicode_Type) < 0) throw nb::python_error();
    nb::object args = nb::steal(PyTuple_New(0));
    PyObject *r = PyObject_Call(sort.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    return result;
}

// Makes exc the current Python error with its own type and traceback, then throws it as
// nb::python_error so C++ unwinding carries it. PyErr_Restore takes the new references passed to
// it.
void rethrow_object(nb::handle exc) {
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

namespace {

// A snapshot of the component table's components, in table order.
nb::object component_snapshot(nb::handle self) {
    // A list copy is returned because callers await between components and the table may gain or
    // lose entries meanwhile; iterating the dict itself could then fail.
    nb::object table = field(self, ORV_STR("agent_processors"));
    nb::object values = PyDict_Check(table.ptr()) ? nb::steal(PyDict_Values(table.ptr()))
                                                  : call_method(table, ORV_STR("values"));
    if (!values.is_valid()) throw nb::python_error();
    PyObject *list = PySequence_List(values.ptr());
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

// dict(mapping): a new shallow copy.
nb::object copy_mapping(nb::handle mapping) {
    // Callers hand out copies, so mutating a result never touches a cached mapping.
    PyObject *d = PyObject_CallOneArg((PyObject *) &PyDict_Type, mapping.ptr());
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

bool changed(nb::handle self, long generation) { return agent_generation(self) != generation; }

}  // namespace

// Returns None when the component has no declared_filter_keys, when calling or awaiting it fails
// (logged), when the answer is not a list, tuple or set (a frozenset does not count), or when no
// non-empty string remains. E.g. ["a", "", 3, "b"] gives ["a", "b"]; str subclasses are stored as
// plain str.
Coro declared_keys_from(nb::object /*self*/, nb::object processor) {
    nb::object op = getattr_or_none(processor, ORV_STR("declared_filter_keys"));
    if (op.is_none()) co_return nb::none();
    nb::object answer, failure;
    try {
        nb::object pending = op();
        answer = co_await std::move(pending);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Could not read declared filter keys from a component: %s", failure);
        co_return nb::none();
    }
    PyObject *a = answer.ptr();
    if (!PyList_Check(a) && !PyTuple_Check(a) && !PySet_Check(a)) co_return nb::none();
    nb::list kept;
    for (nb::handle item : answer) {
        if (!PyUnicode_Check(item.ptr()) || PyUnicode_GET_LENGTH(item.ptr()) == 0) continue;
        if (PyUnicode_CheckExact(item.ptr())) {
            kept.append(item);
        } else {
            PyObject *plain = PyUnicode_FromObject(item.ptr());
            if (!plain) throw nb::python_error();
            kept.append(nb::steal(plain));
        }
    }
    if (kept.size() == 0) co_return nb::none();
    co_return kept;
}

// Gives an empty dict when the method is absent or fails; a non-mapping answer reaches
// sanitize_curriculum as None.
Coro declared_curriculum_from(nb::object /*self*/, nb::object processor) {
    nb::object op = getattr_or_none(processor, ORV_STR("declared_curriculum"));
    if (op.is_none()) co_return nb::dict();
    nb::object answer, failure;
    try {
        nb::object pending = op();
        answer = co_await std::move(pending);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Could not read declared scenario thresholds from a component: %s", failure);
        co_return nb::dict();
    }
    nb::object sanitize = module_attr("sanitize_curriculum");
    co_return sanitize(is_mapping(answer) ? answer : nb::none());
}

// There is no try block here, so a failure in compute_scenario_advancement reaches the caller, and
// the answer goes to sanitize_curriculum unchecked.
Coro teacher_curriculum(nb::object /*self*/, nb::object teacher) {
    nb::object op = lookup_attr(teacher, ORV_STR("compute_scenario_advancement"));
    if (!op.is_valid()) co_return nb::dict();
    nb::object pending = op();
    nb::object answer = co_await std::move(pending);
    nb::object sanitize = module_attr("sanitize_curriculum");
    co_return sanitize(answer);
}

// The cache has three states. None means not asked yet. An empty list means asked with nothing
// declared, so the call returns None without asking again. A non-empty list is returned as is.
// Components are asked in table order and the first truthy answer is cached; the schema probe
// component is fetched or created only if none answers.
Coro remote_filter_keys(nb::object self) {
    nb::object cache = field(self, ORV_STR("_remote_filter_keys_cache"));
    if (!cache.is_none()) co_return length_of(cache) > 0 ? cache : nb::none();
    // Read before the first await. After each await a different generation means the agent
    // switched, so the result is dropped and nothing is cached for the new agent.
    const long generation = agent_generation(self);

    nb::object snapshot = component_snapshot(self);
    for (nb::handle component : snapshot) {
        nb::object ask = call_method(self, ORV_STR("_declared_keys_from"), component);
        nb::object keys = co_await std::move(ask);
        raise_if_cancelling();
        if (changed(self, generation)) co_return nb::none();
        if (!keys.is_none() && orv::truthy(keys)) {
            set_field(self, ORV_STR("_remote_filter_keys_cache"), keys);
            co_return keys;
        }
    }

    nb::object probe, failure;
    try {
        nb::object create = call_method(self, ORV_STR("_get_or_create_agent_processor"),
                                        orv::attr(self, ORV_STR("_SCHEMA_PROBE_UNIQUE_ID")));
        probe = co_await std::move(create);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    // Checked before the failure branch, so a failure under an old agent does not cache an empty
    // list for the new one.
    if (changed(self, generation)) co_return nb::none();
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Could not reach the remote teacher to read its declared observation keys (%s) "
                       "\xe2\x80\x94 falling back to the full enriched space.",
                       failure);
        // Caching the empty list stops later calls from retrying the probe until the cache field
        // is set back to None.
        set_field(self, ORV_STR("_remote_filter_keys_cache"), nb::list());
        co_return nb::none();
    }
    nb::object ask = call_method(self, ORV_STR("_declared_keys_from"), probe);
    nb::object keys = co_await std::move(ask);
    if (changed(self, generation)) co_return nb::none();
    // A None answer is cached as an empty list, so later calls return None at once.
    set_field(self, ORV_STR("_remote_filter_keys_cache"), keys.is_none() ? nb::list() : keys);
    if (keys.is_none() || length_of(keys) == 0) co_return nb::none();
    logger.info("[Stepgate] Remote teacher declared %d observation key(s); the policy will train on those rather "
                "than every key of the enriched space.",
                length_of(keys));
    co_return keys;
}

// Any non-None cache, even an empty dict, is returned as a copy. Unlike remote_filter_keys, this
// uses the probe only when the component table is empty; if components exist and none declares
// thresholds, an empty dict is cached.
Coro remote_curriculum(nb::object self) {
    nb::object cache = field(self, ORV_STR("_remote_curriculum_cache"));
    if (!cache.is_none()) co_return copy_mapping(cache);
    const long generation = agent_generation(self);

    nb::object snapshot = component_snapshot(self);
    for (nb::handle component : snapshot) {
        nb::object ask = call_method(self, ORV_STR("_declared_curriculum_from"), component);
        nb::object curriculum = co_await std::move(ask);
        raise_if_cancelling();
        if (changed(self, generation)) co_return nb::dict();
        if (orv::truthy(curriculum)) {
            set_field(self, ORV_STR("_remote_curriculum_cache"), curriculum);
            co_return copy_mapping(curriculum);
        }
    }
    if (length_of(snapshot) > 0) {
        set_field(self, ORV_STR("_remote_curriculum_cache"), nb::dict());
        co_return nb::dict();
    }

    nb::object probe, failure;
    try {
        nb::object create = call_method(self, ORV_STR("_get_or_create_agent_processor"),
                                        orv::attr(self, ORV_STR("_SCHEMA_PROBE_UNIQUE_ID")));
        probe = co_await std::move(create);
    } catch (...) {
        failure = orv::ordinary_error();
    }
    if (changed(self, generation)) co_return nb::dict();
    if (failure.is_valid()) {
        logger.warning("[Stepgate] Could not reach the remote teacher to read its scenario thresholds (%s) "
                       "\xe2\x80\x94 keeping the defaults.",
                       failure);
        set_field(self, ORV_STR("_remote_curriculum_cache"), nb::dict());
        co_return nb::dict();
    }
    nb::object ask = call_method(self, ORV_STR("_declared_curriculum_from"), probe);
    nb::object curriculum = co_await std::move(ask);
    if (changed(self, generation)) co_return nb::dict();
    set_field(self, ORV_STR("_remote_curriculum_cache"), curriculum);
    if (orv::truthy(curriculum)) logger.info("[Stepgate] Remote teacher declared scenario thresholds %s", curriculum);
    co_return copy_mapping(curriculum);
}

}  // namespace stepgate
