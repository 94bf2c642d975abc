// The orchestration model: shared declarations of the module's parts.
#pragma once

#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>

namespace orch {

namespace nb = nanobind;

// Collaborators bound once at import; kept for the life of the process.
struct Collaborators {
    nb::handle uuid4;                 // uuid.uuid4
    nb::handle digraph;               // nx.DiGraph
    nb::handle topological_sort;      // nx.topological_sort
    nb::handle is_weakly_connected;   // nx.is_weakly_connected
    nb::handle bfs_layers;            // nx.bfs_layers
    nb::handle scenario;              // Scenario
    nb::handle singular_agent;        // the host's plain agent class
    nb::handle coordinated_set;       // AgentCoordinatedSet
    nb::handle coordinated_population;// AgentCoordinatedPopulation
    nb::handle orchestrator;          // AgentOrchestrator
    nb::handle group;                 // AgentGroup
    nb::handle get_node_by_name;      // the class's own look-up function
    nb::handle globals;               // the module's namespace, read at call time
};

extern Collaborators co;
extern orv::Logger logger;

// Record (constructor and accessors).
void init_record(nb::object self);
nb::object get_id(nb::object self);
nb::object get_sensors(nb::object self);

// Look-up and listing.
nb::object get_node_by_name(nb::object self, nb::object name);
bool has_node_with_name(nb::object self, nb::object name);
nb::object get_all_agents(nb::object self);
nb::object get_all_agents_names(nb::object self);

// Resolves names as self.get_node_by_name does; calls the look-up directly
// unless the instance or a derived class replaced it.
class NodeLookup {
public:
    explicit NodeLookup(nb::handle self);
    nb::object operator()(nb::handle name) const;

    // The member a graph node names: the look-up's answer or, when the
    // look-up fails with an ordinary error, the first registered group of
    // that name (groups are no members of their own, yet orchestrators may
    // list them as children).  The look-up's error passes on when no group
    // has the name either.
    nb::object member_or_group(nb::handle name) const;

private:
    nb::object self_, bound_;
    bool own_;
};

// One-off form of NodeLookup(self).member_or_group(name).
nb::object member_for_node(nb::handle self, nb::handle name);

// The name rule for a member name used as one path component (checkpoint
// paths and URIs, export folders, package archives): a name whose text form
// holds a path separator, or is "." or "..", is refused with `kind` (the
// generic exception unless a caller's contract names another).  The empty
// name passes.
void check_path_component(nb::handle name, PyObject *kind = PyExc_Exception);
bool is_path_component(nb::handle name);

// Adders.
void add_agent(nb::object self, nb::object agent);
void add_orchestrator_agent(nb::object self, nb::object orchestrator_agent, nb::object children,
                            nb::object fixed_order, nb::object repeat, nb::object needs_warmup);
void add_coordinated_agent(nb::object self, nb::object coordinated_agent);
void add_sensors(nb::object self, nb::object sensors);
void add_sensor(nb::object self, nb::object sensor);
void add_perceptors(nb::object self, nb::object perceptors);
void add_perceptor(nb::object self, nb::object perceptor);
void add_agent_group(nb::object self, nb::object agent_group);
void update_agent_groups(nb::object self, nb::object agent_group);

// Dependency graph, validation and training order.
void build_graph(nb::object self);
nb::object get_top_agent(nb::object self);
bool validate_graph(nb::object self);
nb::object get_training_order(nb::object self);
bool agent_needs_warmup(nb::object self, nb::object agent);
nb::object get_older_sibling_agents(nb::object self, nb::object agent);

// Building from a member tree.
void create_from_tree(nb::object self, nb::object tree);

// Initialisation and space propagation.
orv::Coro init(nb::object self);
void set_action_space(nb::object self, nb::object action_space);
void set_sim_sensor_space(nb::object self, nb::object sim_sensor_space);

// Checkpoint paths.
void set_active_directory(nb::object self, nb::object active_directory);
void restore_from_checkpoint(nb::object self, nb::object checkpoint_dir);

// Text summary and drawing.
nb::object text_form(nb::object self);
nb::object draw_text(nb::object self);
void draw(nb::object self);

// The document: record class, writer and reader.
nb::object build_schema(nb::handle module, nb::handle base);

// The stack the record library's work on a document may take: its dumps
// recurse over the data without a guard of their own and refuse it past 255
// levels.  Its deepest dump was measured at 1.9 MiB where every level runs a
// model's own serializer and 2.8 MiB where a field serializer runs too (1.2
// to 1.9 KiB a level for containers and dataclasses, 5.3 KiB for models),
// the same with AddressSanitizer (neither the library nor the interpreter is
// instrumented); about twice the deepest is kept.
inline constexpr std::uintptr_t kRecordStack = 6 * 1024 * 1024;

// Runs `fn` (returning nb::object) where the stack has kRecordStack left:
// on this thread, or on a thread of its own when this one's stack is short.
template <class F>
nb::object with_record_stack(F &&fn) {
    return orv::with_stack(kRecordStack, std::forward<F>(fn));
}

nb::object to_json(nb::object self);
nb::object from_json(nb::object data, nb::object ignore_version);

// Load and export.
nb::object load(nb::object file);
void export_document(nb::object self, nb::object name, nb::object organization_id, nb::object project_id);
void export_inference(nb::object self, nb::object name);
orv::Coro export_agents(nb::object self, nb::object organization_id, nb::object project_id);

// Remote members and local perceptor plugins.
nb::object get_remote_loaded_modules(nb::object self);
nb::object get_remote_dependencies(nb::object self);
void replace_perceptor_from_local_plugin(nb::object self, nb::object perceptor_name, nb::object plugin_root,
                                         nb::object rewrite_legacy_brisklet_imports);

// Opens `path` as UTF-8 text in `mode` (with `newline` when given), runs `use`
// on the file and closes it in every case (after a failure, a failing close
// adds no second error: see orv::close_quietly).
template <typename F>
nb::object with_open_file(nb::handle path, const char *mode, const char *context, F &&use,
                          const char *newline = nullptr) {
    nb::object open = orv::import("builtins").attr("open");
    nb::object f = newline ? open(path, mode, nb::arg("encoding") = "utf-8", nb::arg("newline") = newline)
                           : open(path, mode, nb::arg("encoding") = "utf-8");
    nb::object result;
    try {
        result = use(f);
    } catch (...) {
        orv::close_quietly(f, context);
        throw;
    }
    orv::call_method(f, ORV_STR("close"));
    return result;
}

// Writes `text` to `path` as opening it for writing would reach and keep it:
// through a temporary file beside it, flushed to disk and renamed into place
// wherever the rename keeps all that writing in place keeps (so a crash
// never leaves a torn file; on failure the temporary file is removed and an
// existing file stays as it was), in place everywhere else (a device, a
// FIFO, a file of several links or of an owner this writer cannot give).
void write_text_atomically(nb::handle path, nb::handle text, const char *context);

// Small shared helpers.
nb::object global(const char *name);                                      // a module-level name, read now
nb::object call_method(nb::handle obj, nb::handle name);                  // obj.name(), plain getters read directly
PyObject *call_no_args(PyObject *obj, PyObject *name);                    // the same: a new reference, or null
int equal_names(PyObject *a, PyObject *b);                                // bool(a == b), or -1 with the error set
nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg);  // obj.name(arg)
nb::object call_kw(nb::handle fn, nb::handle kwargs);                     // fn(**kwargs)
bool py_equal(nb::handle a, nb::handle b);                                // bool(a == b)
Py_ssize_t py_len(nb::handle o);
nb::object registry_values(nb::handle self, nb::handle registry);    // list(self.<registry>.values())
// Calls `visit(item)` for each item of an iterable, in order, until it
// answers true; answers whether one did.  Lists are read by index (each item
// held while it is visited, the length read afresh as a list iterator does).
template <typename F>
bool each_item(nb::handle items, F &&visit) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (visit(nb::handle(item))) return true;
        }
        return false;
    }
    for (nb::handle item : items)
        if (visit(item)) return true;
    return false;
}
inline nb::object getitem_or_null(nb::handle mapping, nb::handle key) { return orv::lookup(mapping, key); }

}  // namespace orch
