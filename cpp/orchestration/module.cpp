// The orchestration model module: its collaborators, the document record
// and the Orchestration class, bound at import.
#include "orchestration/orchestration.hpp"
#include "orchestration/bundle.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

// Becomes the module's docstring; the composition routes it lists are the adders bound below,
// create_from_tree, and the member classes themselves.
constexpr const char *kModuleDoc =
    "The orchestration model: an autonomous system composed of sensors, perceptors and agents.\n"
    "\n"
    "An orchestration can be composed in three ways:\n"
    "  1. member by member, with add_agent, add_orchestrator_agent, add_coordinated_agent,\n"
    "     add_agent_group, add_sensor(s) and add_perceptor(s);\n"
    "  2. from a tree of members, with create_from_tree(top_member);\n"
    "  3. in the context-manager style offered by the member classes themselves.\n";

constexpr const char *kClassDoc =
    "One orchestration: its members registered by name, the dependency graph over their names,\n"
    "validation and training order, initialisation, its document and its exports.";

// Imports `module` and returns its attribute `name`.
nb::object from_import(const char *module, const char *name) { return orv::import(module).attr(name); }

// Adds a reference that is never released, so a handle stored in a Collaborators field stays valid
// after the module's own objects drop theirs; the handle itself is returned unchanged.
nb::handle keep(nb::handle h) {
    h.inc_ref();  // held for the life of the process
    return h;
}

// Builds the Orchestration class on module m, with object as its only base, and returns it. The
// look-up and training-order functions are made first as function objects so each can be reused:
// the first is also kept in the collaborators, and the second is wrapped by ensure_is_initialized
// before it is bound.
nb::object build_orchestration(nb::handle m, nb::handle ensure_is_initialized) {
    orv::ClassBuilder cb(m, "Orchestration", kClassDoc);
    // Parameter spec that lets Python pass None explicitly; every named parameter below is built
    // through it, so no binding refuses None before the C++ function receives it.
    auto na = [](const char *name) { return nb::arg(name).none(); };

    // Shared by every call of add_orchestrator_agent that omits `children`.
    nb::list default_children;

    // The same function object is kept in co.get_node_by_name and bound as the class attribute in
    // the chain below, so NodeLookup can compare an instance's resolved look-up against it and
    // call the C++ look-up directly when they match.
    nb::object lookup = cb.method("get_node_by_name", &orch::get_node_by_name, na("name"));
    // keep supplies the lasting reference, since a Collaborators handle owns none of its own.
    orch::co.get_node_by_name = keep(lookup);
    // Functions wrapped by a decorator carry the class in their qualified
    // name (functools.wraps copies it).
    nb::object training_order = cb.method("get_training_order", &orch::get_training_order);

    // is_initialized is a class-level default of False that instances read until their own is set.
    // get_training_order is bound as the decorator's result, so every call passes through
    // ensure_is_initialized first. Coroutine methods go through def_async, and load and from_json
    // are static, taking no instance.
    cb.attr("is_initialized", nb::bool_(false))
        .def("__init__", &orch::init_record)
        .def_async("init", &orch::init)
        .def("get_remote_loaded_modules", &orch::get_remote_loaded_modules)
        .def("get_remote_dependencies", &orch::get_remote_dependencies)
        .def("create_from_tree", &orch::create_from_tree, na("tree"))
        .def("get_all_agents", &orch::get_all_agents)
        .def("get_all_agents_names", &orch::get_all_agents_names)
        .def("get_top_agent", &orch::get_top_agent)
        .def("build_graph", &orch::build_graph)
        .def("draw", &orch::draw)
        .def("draw_text", &orch::draw_text)
        .def("__str__", &orch::text_form)
        .def("add_agent", &orch::add_agent, na("agent"))
        .def("add_orchestrator_agent", &orch::add_orchestrator_agent, na("orchestrator_agent"),
             na("children") = default_children, na("fixed_order") = false, na("repeat") = false,
             na("needs_warmup") = false)
        .def("add_coordinated_agent", &orch::add_coordinated_agent, na("coordinated_agent"))
        .def("has_node_with_name", &orch::has_node_with_name, na("name"))
        .attr("get_node_by_name", lookup)
        .attr("get_training_order", orv::decorate(ensure_is_initialized, training_order))
        .def("set_action_space", &orch::set_action_space, na("action_space"))
        .def("set_sim_sensor_space", &orch::set_sim_sensor_space, na("sim_sensor_space"))
        .def("validate_graph", &orch::validate_graph)
        .def("add_sensors", &orch::add_sensors, na("sensors"))
        .def("add_sensor", &orch::add_sensor, na("sensor"))
        .def("get_sensors", &orch::get_sensors)
        .def("add_perceptors", &orch::add_perceptors, na("perceptors"))
        .def("add_perceptor", &orch::add_perceptor, na("perceptor"))
        .def("replace_perceptor_from_local_plugin", &orch::replace_perceptor_from_local_plugin,
             na("perceptor_name"), na("plugin_root"), nb::kw_only(),
             na("rewrite_legacy_brisklet_imports") = false)
        .def("add_agent_group", &orch::add_agent_group, na("agent_group"))
        .def("set_active_directory", &orch::set_active_directory, na("active_directory"))
        .def("update_agent_groups", &orch::update_agent_groups, na("agent_group"))
        .def("export_inference", &orch::export_inference, na("name"))
        .def("export", &orch::export_document, na("name"), na("organization_id") = nb::none(), na("project_id") = nb::none())
        .def_async("_export_agents", &orch::export_agents, na("organization_id") = "", na("project_id") = "")
        .def_async("_download_entity_assets", &orch::download_entity_assets, na("entity_data"), na("base_dir"),
                   na("label"))
        .def_async("export_local", &orch::export_local, na("output_dir"))
        .def("_replace_paths_in_json", &orch::replace_paths_in_json, na("obj"), na("abs_output_dir"))
        .def_static("load", &orch::load, na("file") = "")
        .def("to_json", &orch::to_json)
        .def_static("from_json", &orch::from_json, na("data"), na("ignore_version") = true)
        .def("restore_from_checkpoint", &orch::restore_from_checkpoint, na("checkpoint_dir"))
        .def("agent_needs_warmup", &orch::agent_needs_warmup, na("agent"))
        .def("get_older_sibling_agents", &orch::get_older_sibling_agents, na("agent"))
        .def("get_id", &orch::get_id)
        .def("export_as_controller", &orch::export_as_controller, na("output_dir"), na("dir_exist_ok") = false);
    // PyBaseObject_Type is Python's object; the finished class is handed back to the module init,
    // which binds it.
    return cb.build(nb::handle((PyObject *) &PyBaseObject_Type));
}

}  // namespace

// Runs at import. Order matters: every imported name is bound on the module before the
// collaborators read it from m, and the schema is built before the class, whose binding then
// replaces the imported Agent.
NB_MODULE(orchestration, m) {
    // Prepares coroutine support for the def_async methods; the helper type it binds on the module
    // is removed on the next line.
    orv::init_coroutines(m);
    nb::delattr(m, "_CppCoroutine");  // the module binds only its own names
    m.doc() = kModuleDoc;

    // Standard modules become module attributes because module code reads names through co.globals
    // at call time, for example global("os") in remote.cpp.
    for (const char *name : {"asyncio", "json", "os", "shutil", "tempfile", "uuid"}) m.attr(name) = orv::import(name);
    nb::module_ typing = orv::import("typing");
    for (const char *name : {"Dict", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("plt") = orv::import("matplotlib.pyplot");
    nb::module_ nx = orv::import("networkx");
    m.attr("nx") = nx;
    m.attr("debug_util") = orv::import("orvia_core.utils.debug");
    nb::module_ logger_util = orv::import("orvia_core.utils.logger");
    m.attr("logger_util") = logger_util;
    m.attr("Perceptor") = from_import("orvia_core.orchestration.perceptor.perceptor", "Perceptor");
    m.attr("Scenario") = from_import("orvia_core.orchestration.scenario.scenario", "Scenario");
    m.attr("Sensor") = from_import("orvia_core.orchestration.sensors.sensor", "Sensor");
    // The imported agent class is kept under two names: Agent is rebound to the Orchestration
    // class at the end, while _SingularAgent and co.singular_agent go on naming the imported
    // class.
    nb::object singular_agent = from_import("orvia_core.orchestration.agent.agent", "Agent");
    m.attr("Agent") = singular_agent;
    m.attr("_SingularAgent") = singular_agent;
    nb::module_ coordinated = orv::import("orvia_core.orchestration.agent.agent_coordinated");
    m.attr("AgentCoordinated") = coordinated.attr("AgentCoordinated");
    m.attr("AgentCoordinatedPopulation") = coordinated.attr("AgentCoordinatedPopulation");
    m.attr("AgentCoordinatedSet") = coordinated.attr("AgentCoordinatedSet");
    m.attr("AgentGroup") = from_import("orvia_core.orchestration.agent.agent_group", "AgentGroup");
    m.attr("AgentOrchestrator") = from_import("orvia_core.orchestration.agent.agent_orchestrator", "AgentOrchestrator");
    m.attr("AgentDirector") = from_import("orvia_core.config", "AgentDirector");
    nb::object ensure_is_initialized =
        from_import("orvia_core.decorators.ensure_is_initialized", "ensure_is_initialized");
    m.attr("ensure_is_initialized") = ensure_is_initialized;
    // Importing the submodule binds it as an attribute of its package, which the attribute read on
    // the next line relies on.
    orv::import("orvia_core.networking.network_util");
    m.attr("network_util") = from_import("orvia_core.networking", "network_util");
    m.attr("SerializerJson") = from_import("orvia_core.networking.serializer_json", "SerializerJson");
    nb::object base_schema = from_import("orvia_core.schemas.base_schema", "BaseSchema");
    m.attr("BaseSchema") = base_schema;
    m.attr("telemetry_historian") =
        from_import("orvia_core.singletons.telemetry_historian", "telemetry_historian");
    m.attr("async_to_sync") = from_import("orvia_core.utils.async_util", "async_to_sync");
    m.attr("resolve_base_dir_placeholder") =
        from_import("orvia_core.utils.path_util", "resolve_base_dir_placeholder");
    nb::module_ pydantic = orv::import("pydantic");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("model_validator") = pydantic.attr("model_validator");
    nb::module_ v1 = orv::import("orvia_core.utils.v1_compat");
    m.attr("is_v1") = v1.attr("is_v1");
    m.attr("normalize_v1_keys") = v1.attr("normalize_v1_keys");
    // The logger is named after the Python module path, and the same object is exposed as the
    // module's logger attribute.
    orch::logger.init("orvia_core.orchestration.orchestration");
    m.attr("logger") = orch::logger.obj();

    orch::Collaborators &co = orch::co;
    // uuid4 is read from the module attribute just bound, so init_record calls the function a
    // module-level name would find.
    co.uuid4 = keep(m.attr("uuid").attr("uuid4"));
    co.digraph = keep(nx.attr("DiGraph"));
    co.topological_sort = keep(nx.attr("topological_sort"));
    co.is_weakly_connected = keep(nx.attr("is_weakly_connected"));
    co.bfs_layers = keep(nx.attr("bfs_layers"));
    co.scenario = keep(m.attr("Scenario"));
    co.singular_agent = keep(singular_agent);
    co.coordinated_set = keep(m.attr("AgentCoordinatedSet"));
    co.coordinated_population = keep(m.attr("AgentCoordinatedPopulation"));
    co.orchestrator = keep(m.attr("AgentOrchestrator"));
    co.group = keep(m.attr("AgentGroup"));

    // The namespace dict itself is kept, not a snapshot, so global(name) sees bindings made after
    // this line, including the ones at the end of this function.
    co.globals = keep(m.attr("__dict__"));

    // The schema class is built on BaseSchema and bound under two names, OrchestrationSchema and
    // AgentSchema.
    nb::object schema = orch::build_schema(m, base_schema);
    m.attr("OrchestrationSchema") = schema;
    nb::object orchestration = build_orchestration(m, ensure_is_initialized);
    m.attr("Orchestration") = orchestration;
    // Agent now names the Orchestration class, just as AgentSchema names the schema class.
    m.attr("Agent") = orchestration;
    m.attr("AgentSchema") = schema;
}
