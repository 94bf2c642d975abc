// The orchestration document: the OrchestrationSchema record (a pydantic
// model made at import), the older-format conversion, and the writer and
// reader between an orchestration and its JSON mapping.
#include "orchestration/orchestration.hpp"

#include <cmath>

namespace orch {

namespace {

constexpr const char *kSchemaDoc =
    "The validated record of an orchestration document: its members, graph, version and texts.";

// The member documents of a registry: `to_json` of each value (mappings)
// or entry (lists), in the registry's order.
nb::list member_documents(nb::handle registry, bool mapping) {
    nb::object entries;
    if (!mapping) entries = nb::borrow(registry);
    else if (PyDict_CheckExact(registry.ptr())) entries = nb::steal(PyDict_Values(registry.ptr()));
    else entries = call_method(registry, ORV_STR("values"));
    if (!entries.is_valid()) throw nb::python_error();
    nb::list out;
    for (nb::handle entry : entries) out.append(call_method(entry, ORV_STR("to_json")));
    return out;
}

// doc.get("name", "")
nb::object document_name(nb::handle doc) {
    if (PyDict_CheckExact(doc.ptr())) {
        nb::handle name = orv::dict_get(doc, ORV_STR("name"));
        return name ? nb::borrow(name) : nb::str("");
    }
    PyObject *r = PyObject_CallMethodObjArgs(doc.ptr(), ORV_STR("get").ptr(), ORV_STR("name").ptr(),
                                             ORV_STR("").ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new map of member name -> kind.from_json(document), in document order.
nb::dict member_map(nb::handle documents, nb::handle from_json) {
    nb::dict out;
    for (nb::handle doc : documents) {
        nb::object name = document_name(doc);
        nb::object member = from_json(doc);
        if (PyDict_SetItem(out.ptr(), name.ptr(), member.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

nb::list member_list(nb::handle documents, nb::handle from_json) {
    nb::list out;
    for (nb::handle doc : documents) out.append(from_json(doc));
    return out;
}

nb::object subscript(nb::handle generic, nb::handle args) { return generic[args]; }

}  // namespace

nb::object global(const char *name) {
    nb::handle v = orv::dict_get(co.globals, nb::str(name));
    if (!v) orv::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(v);
}

// Before-validator: converts an older document and fills in a missing version,
// never changing the caller's mapping.
nb::object normalize_v1(nb::object /*cls*/, nb::object data) {
    if (!PyDict_Check(data.ptr())) return data;
    if (orv::truthy(global("is_v1")(data))) data = global("normalize_v1_keys")(data);
    PyObject *version = PyObject_CallMethodOneArg(data.ptr(), ORV_STR("get").ptr(), ORV_STR("version").ptr());
    if (!version) throw nb::python_error();
    bool missing = version == Py_None;
    Py_DECREF(version);
    if (missing) {
        nb::dict filled;
        if (PyDict_Update(filled.ptr(), data.ptr()) < 0) throw nb::python_error();
        filled[ORV_STR("version")] = nb::str("");
        return filled;
    }
    return data;
}

namespace {

// The record of an orchestration (its members' own `to_json` may dump their
// settings through the record library).
nb::object record_of(nb::handle orchestration) {
    call_method(orchestration, ORV_STR("build_graph"));
    nb::list agents = member_documents(orv::attr(orchestration, ORV_STR("agents")), true);
    nb::list coordinated = member_documents(orv::attr(orchestration, ORV_STR("agents_coordinated")), true);
    nb::list orchestrators = member_documents(orv::attr(orchestration, ORV_STR("agent_orchestrators")), true);
    nb::list groups = member_documents(orv::attr(orchestration, ORV_STR("agent_groups")), false);
    nb::object id = orv::attr(orchestration, ORV_STR("id"));
    nb::list sensors = member_documents(orv::attr(orchestration, ORV_STR("sensors")), false);
    nb::list perceptors = member_documents(orv::attr(orchestration, ORV_STR("perceptors")), false);
    nb::object graph =
        call_method(global("SerializerJson"), ORV_STR("serialize_graph"), orv::attr(orchestration, ORV_STR("graph")));
    nb::object version = call_method(global("debug_util"), ORV_STR("get_orvia_core_version"));

    nb::dict kw;
    kw[ORV_STR("id")] = id;
    kw[ORV_STR("agents")] = agents;
    kw[ORV_STR("agents_coordinated")] = coordinated;
    kw[ORV_STR("agent_orchestrators")] = orchestrators;
    kw[ORV_STR("agent_groups")] = groups;
    kw[ORV_STR("sensors")] = sensors;
    kw[ORV_STR("perceptors")] = perceptors;
    kw[ORV_STR("graph")] = graph;
    kw[ORV_STR("version")] = version;
    kw[ORV_STR("environment_name")] = orv::attr(orchestration, ORV_STR("environment_name"));
    kw[ORV_STR("agent_to_train")] = orv::attr(orchestration, ORV_STR("agent_to_train"));
    kw[ORV_STR("skills")] = agents;
    kw[ORV_STR("skills_coordinated")] = coordinated;
    kw[ORV_STR("skill_selectors")] = orchestrators;
    kw[ORV_STR("skill_groups")] = groups;
    return call_kw(global("OrchestrationSchema"), kw);
}

}  // namespace

nb::object schema_from_orchestration(nb::object /*cls*/, nb::object orchestration) {
    return with_record_stack([&] { return record_of(orchestration); });
}

namespace {

// The orchestration a document describes, validated by the record class `cls`.
nb::object orchestration_of(nb::handle cls, nb::handle data, nb::handle ignore_version) {
    nb::object perceptor = orv::import("orvia_core.orchestration.perceptor.perceptor").attr("Perceptor");
    nb::object sensor = orv::import("orvia_core.orchestration.sensors.sensor").attr("Sensor");
    nb::object agent = orv::import("orvia_core.orchestration.agent.agent").attr("Agent");
    nb::object group = orv::import("orvia_core.orchestration.agent.agent_group").attr("AgentGroup");
    nb::object orchestrator =
        orv::import("orvia_core.orchestration.agent.agent_orchestrator").attr("AgentOrchestrator");
    nb::object from_json_coordinated =
        orv::import("orvia_core.orchestration.agent.agent_coordinated").attr("from_json");

    nb::object record = call_method(cls, ORV_STR("model_validate"), data);
    nb::object current = call_method(global("debug_util"), ORV_STR("get_orvia_core_version"));
    nb::object orchestration = global("Orchestration")();

    if (!orv::truthy(ignore_version)) {
        nb::object version = orv::attr(record, ORV_STR("version"));
        int differs = PyObject_RichCompareBool(version.ptr(), current.ptr(), Py_NE);
        if (differs < 0) throw nb::python_error();
        if (differs)
            orv::raise(PyExc_ValueError, "Agent version mismatch. Expected '%S', got '%S'", current.ptr(),
                       version.ptr());
    }

    nb::object parsed = global("uuid").attr("UUID")(orv::attr(record, ORV_STR("id")));
    orv::set_attr(orchestration, ORV_STR("id"), orv::str(parsed));

    nb::list sensors = member_list(orv::attr(record, ORV_STR("sensors")), sensor.attr("from_json"));
    orv::set_attr(orchestration, ORV_STR("sensors"), sensors);
    nb::list perceptors = member_list(orv::attr(record, ORV_STR("perceptors")), perceptor.attr("from_json"));
    orv::set_attr(orchestration, ORV_STR("perceptors"), perceptors);
    nb::dict agents = member_map(orv::attr(record, ORV_STR("agents")), agent.attr("from_json"));
    orv::set_attr(orchestration, ORV_STR("agents"), agents);
    nb::dict orchestrators =
        member_map(orv::attr(record, ORV_STR("agent_orchestrators")), orchestrator.attr("from_json"));
    orv::set_attr(orchestration, ORV_STR("agent_orchestrators"), orchestrators);
    nb::list groups = member_list(orv::attr(record, ORV_STR("agent_groups")), group.attr("from_json"));
    orv::set_attr(orchestration, ORV_STR("agent_groups"), groups);
    nb::dict coordinated = member_map(orv::attr(record, ORV_STR("agents_coordinated")), from_json_coordinated);
    orv::set_attr(orchestration, ORV_STR("agents_coordinated"), coordinated);
    orv::set_attr(orchestration, ORV_STR("environment_name"), orv::attr(record, ORV_STR("environment_name")));
    orv::set_attr(orchestration, ORV_STR("agent_to_train"), orv::attr(record, ORV_STR("agent_to_train")));

    call_method(orchestration, ORV_STR("build_graph"));
    return orchestration;
}

}  // namespace

nb::object schema_from_json(nb::object cls, nb::object data, nb::object ignore_version) {
    return with_record_stack([&] { return orchestration_of(cls, data, ignore_version); });
}

namespace {

// The older-format fields, each with its current twin, in field order (they
// are the record's last four fields).
constexpr const char *kTwins[][2] = {{"skills", "agents"},
                                     {"skills_coordinated", "agents_coordinated"},
                                     {"skill_selectors", "agent_orchestrators"},
                                     {"skill_groups", "agent_groups"}};

// A copy of a JSON-mode value: new dicts and lists, the (immutable) leaves
// shared.  Each key and item is held while it is copied: an allocation can
// run a finaliser that changes the value being copied.
nb::object copy_document(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyDict_CheckExact(v)) {
        orv::RecursionGuard guard(" while copying a document");
        nb::dict out;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item)) {
            nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
            nb::object copied = copy_document(held_item);
            if (PyDict_SetItem(out.ptr(), held_key.ptr(), copied.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyList_CheckExact(v)) {
        orv::RecursionGuard guard(" while copying a document");
        nb::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            nb::object held_item = nb::borrow(PyList_GET_ITEM(v, i));
            nb::object copied = copy_document(held_item);
            if (PyList_Append(out.ptr(), copied.ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    return nb::borrow(value);
}

// True when `a` and `b` are the same object, or lists or dicts of the same
// shape whose items are, recursively, the same objects: what validating one
// input twice gives (containers copied, the values inside shared).
bool same_content(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyList_CheckExact(x) && PyList_CheckExact(y)) {
        if (PyList_GET_SIZE(x) != PyList_GET_SIZE(y)) return false;
        orv::RecursionGuard guard(" while comparing documents");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i)
            if (!same_content(PyList_GET_ITEM(x, i), PyList_GET_ITEM(y, i))) return false;
        return true;
    }
    if (PyDict_CheckExact(x) && PyDict_CheckExact(y)) {
        if (PyDict_GET_SIZE(x) != PyDict_GET_SIZE(y)) return false;
        orv::RecursionGuard guard(" while comparing documents");
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(x, &pos, &key, &item)) {
            nb::handle other = orv::dict_get(y, key);
            if (!other || !same_content(item, other)) return false;
        }
        return true;
    }
    return false;
}

// True when every older-format field of the record holds the same content as
// its current twin, as the writer gives them.
bool twins_equal(nb::handle record) {
    for (auto &twin : kTwins) {
        nb::object older = orv::attr(record, nb::str(twin[0])), current = orv::attr(record, nb::str(twin[1]));
        if (older.is_none() || current.is_none() || !same_content(older, current)) return false;
    }
    return true;
}

}  // namespace

namespace {

// Nesting beyond which a member document is left to the record's own dump.
constexpr int kPlainDepth = 64;

// True when the JSON-mode dump gives `value` back as an equal copy: exact
// dicts with text keys and exact lists, down to texts, integers, finite
// floats, booleans and None.  Anything else (tuples, enumerations, other
// key types, non-finite floats, subclasses) is converted by the dump.
bool plain_json(PyObject *v, int depth = 0) {
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return true;
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (depth >= kPlainDepth || orv::stack_exhausted()) return false;
    if (PyDict_CheckExact(v)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item))
            if (!PyUnicode_CheckExact(key) || !plain_json(item, depth + 1)) return false;
        return true;
    }
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
            if (!plain_json(PyList_GET_ITEM(v, i), depth + 1)) return false;
        return true;
    }
    return false;
}

// The member lists of the record: the current ones with their older twins,
// then the two without.
constexpr const char *kMemberLists[][2] = {{"agents", "skills"},
                                           {"agents_coordinated", "skills_coordinated"},
                                           {"agent_orchestrators", "skill_selectors"},
                                           {"agent_groups", "skill_groups"},
                                           {"sensors", nullptr},
                                           {"perceptors", nullptr}};

// The record's dump options (JSON mode, none values left out), made once.
nb::handle dump_options() {
    return ORV_ONCE([] {
        nb::dict d;
        d[ORV_STR("mode")] = ORV_STR("json");
        d[ORV_STR("exclude_none")] = nb::handle(Py_True);
        return d;
    }());
}

// The dump options with the given field names excluded (each made once by its caller).
nb::object dump_excluding(bool members_too) {
    nb::object d = nb::steal(PyDict_Copy(dump_options().ptr()));
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!d.is_valid() || !names.is_valid()) throw nb::python_error();
    auto add = [&names](const char *text) {
        nb::object name = nb::steal(PyUnicode_InternFromString(text));
        if (!name.is_valid() || PySet_Add(names.ptr(), name.ptr()) < 0) throw nb::python_error();
    };
    for (auto &twin : kTwins) add(twin[0]);
    if (members_too)
        for (auto &list : kMemberLists) add(list[0]);
    if (PyDict_SetItemString(d.ptr(), "exclude", names.ptr()) < 0) throw nb::python_error();
    return d;
}

// Makes `container` (a plain JSON dict or list that only its caller holds)
// a part of the document: each container inside it that is held elsewhere
// too is replaced by a copy of its own; those held only here are kept and
// treated the same way, so the result shares no container with anything.
void adopt(PyObject *container) {
    orv::RecursionGuard guard(" while writing a document");
    auto own = [](PyObject *item) -> PyObject * {  // new reference or null: keep the item
        if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) return nullptr;
        if (Py_REFCNT(item) == 1) {
            adopt(item);
            return nullptr;
        }
        return copy_document(item).release().ptr();
    };
    if (PyDict_CheckExact(container)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(container, &pos, &key, &item)) {
            PyObject *copy = own(item);
            if (!copy) continue;
            int rc = PyDict_SetItem(container, key, copy);  // same key: the size stays, iteration goes on
            Py_DECREF(copy);
            if (rc < 0) throw nb::python_error();
        }
    } else {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
            PyObject *copy = own(PyList_GET_ITEM(container, i));
            if (copy) PyList_SetItem(container, i, copy);
        }
    }
}

// The document of a record whose member lists hold only plain JSON and
// whose older lists repeat their twins: the record's dump of its other
// fields with the member lists in field order, as the dump would give them.
// When nothing but this call holds the record and its lists, the current
// lists and the member mappings in them become the document's own (what is
// shared with anything else is copied); the older lists are copies.
// Otherwise every list is copied.
nb::object plain_document(nb::handle record) {
    nb::handle rest_options = ORV_ONCE(dump_excluding(true));
    nb::object rest = call_kw(orv::attr(record, ORV_STR("model_dump")), rest_options);
    bool own_record = Py_REFCNT(record.ptr()) == 1;

    nb::dict lists;  // field name -> the document's list
    for (auto &names : kMemberLists) {
        nb::object current = orv::attr(record, nb::str(names[0]));
        nb::object older = names[1] ? orv::attr(record, nb::str(names[1])) : nb::object();
        // held by the record and here only
        bool take = own_record && Py_REFCNT(current.ptr()) == 2 && (!older || Py_REFCNT(older.ptr()) == 2);
        if (!take) {
            nb::object out = copy_document(current);
            lists[names[0]] = out;
            if (older) lists[names[1]] = copy_document(out);
            continue;
        }
        Py_ssize_t n = PyList_GET_SIZE(current.ptr());
        nb::object older_out = older ? nb::steal(PyList_New(n)) : nb::object();
        if (older && !older_out) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *member = PyList_GET_ITEM(current.ptr(), i);
            if (older) {
                PyList_SET_ITEM(older_out.ptr(), i, copy_document(member).release().ptr());
                // the older list's mapping shares the member's values: drop it first
                if (PyList_SetItem(older.ptr(), i, Py_NewRef(Py_None)) < 0) throw nb::python_error();
            }
            if (Py_REFCNT(member) == 1) adopt(member);
            else PyList_SetItem(current.ptr(), i, copy_document(member).release().ptr());
        }
        lists[names[0]] = current;
        if (older) lists[names[1]] = older_out;
    }

    nb::dict document;
    for (nb::handle name : nb::handle((PyObject *) Py_TYPE(record.ptr())).attr("model_fields")) {
        nb::handle value = orv::dict_get(lists, name);
        if (!value) value = orv::dict_get(rest, name);
        if (value && PyDict_SetItem(document.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    // what the dump gives beyond the fields (extra or computed values) follows them, as in the dump
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rest.ptr(), &pos, &key, &value)) {
        int has = PyDict_Contains(document.ptr(), key);
        if (has < 0 || (!has && PyDict_SetItem(document.ptr(), key, value) < 0)) throw nb::python_error();
    }
    return document;
}

// True when every member list of the record is plain JSON (see plain_json).
bool plain_member_lists(nb::handle record) {
    for (auto &names : kMemberLists) {
        nb::object current = orv::attr(record, nb::str(names[0]));
        if (!PyList_CheckExact(current.ptr()) || !plain_json(current.ptr())) return false;
    }
    return true;
}

// The document of an orchestration.
nb::object document_of(nb::handle self) {
    nb::object record = call_method(global("OrchestrationSchema"), ORV_STR("from_orchestration"), self);
    if (!twins_equal(record)) return call_kw(orv::attr(record, ORV_STR("model_dump")), dump_options());
    if (plain_member_lists(record)) return plain_document(record);

    // The older-format lists repeat their twins: dump those once and give the
    // older keys copies of their own (the same document, with half the work).
    nb::handle twin_options = ORV_ONCE(dump_excluding(false));
    nb::object dump = orv::attr(record, ORV_STR("model_dump"));
    nb::object document = call_kw(dump, twin_options);
    for (auto &twin : kTwins) {
        nb::handle current = orv::dict_get(document, nb::str(twin[1]));
        if (!current) return call_kw(dump, dump_options());
        document[twin[0]] = copy_document(current);
    }
    return document;
}

}  // namespace

nb::object to_json(nb::object self) {
    return with_record_stack([&] { return document_of(self); });
}

nb::object from_json(nb::object data, nb::object ignore_version) {
    PyObject *r = PyObject_CallMethodObjArgs(global("OrchestrationSchema").ptr(), ORV_STR("from_json").ptr(),
                                             data.ptr(), ignore_version.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object build_schema(nb::handle module, nb::handle base) {
    orv::ClassBuilder cb(module, "OrchestrationSchema", kSchemaDoc);
    nb::module_ typing = orv::import("typing");
    nb::handle text((PyObject *) &PyUnicode_Type);
    nb::object any = typing.attr("Any");
    nb::object optional = typing.attr("Optional");
    nb::object document = subscript(typing.attr("Dict"), nb::make_tuple(text, any));
    nb::object documents = subscript(typing.attr("List"), document);
    nb::object group_documents = subscript(typing.attr("List"), documents);

    nb::dict annotations;
    annotations["id"] = text;
    for (const char *name : {"agents", "agents_coordinated", "agent_orchestrators"}) annotations[name] = documents;
    annotations["agent_groups"] = group_documents;
    annotations["sensors"] = documents;
    annotations["perceptors"] = documents;
    annotations["graph"] = subscript(optional, document);
    annotations["version"] = text;
    annotations["environment_name"] = subscript(optional, text);
    annotations["agent_to_train"] = subscript(optional, text);
    for (const char *name : {"skills", "skills_coordinated", "skill_selectors"})
        annotations[name] = subscript(optional, documents);
    annotations["skill_groups"] = subscript(optional, group_documents);
    cb.ns()["__annotations__"] = annotations;

    nb::object field = module.attr("Field");
    for (const char *name :
         {"agents", "agents_coordinated", "agent_orchestrators", "agent_groups", "sensors", "perceptors"})
        cb.attr(name, field(nb::arg("default_factory") = nb::handle((PyObject *) &PyList_Type)));
    for (const char *name : {"graph", "environment_name", "agent_to_train", "skills", "skills_coordinated",
                             "skill_selectors", "skill_groups"})
        cb.attr(name, nb::none());

    nb::object builtins = orv::import("builtins");
    nb::object classmethod = builtins.attr("classmethod");
    // A class method: the first parameter is the class.
    nb::object fn = nb::cpp_function(&normalize_v1, nb::is_method(), nb::name("_normalize_v1"), nb::scope(cb.scope()),
                                     nb::arg("data").none());
    std::vector<orv::detail::ParamSpec> params =
        orv::detail::params_of<decltype(&normalize_v1)>(true, nb::arg("data").none());
    params[0].name = "cls";
    nb::object validator = orv::method_object(fn, params, false);
    nb::object before = module.attr("model_validator")(nb::arg("mode") = "before");
    cb.attr("_normalize_v1", before(classmethod(validator)));
    cb.def_classmethod("from_orchestration", &schema_from_orchestration, nb::arg("orchestration").none());
    cb.def_classmethod("from_json", &schema_from_json, nb::arg("data").none(),
                       nb::arg("ignore_version").none() = true);
    return cb.build(base);
}

}  // namespace orch
