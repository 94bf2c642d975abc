// Making an orchestration ready: the graph rebuild and the members' own
// initialisations gathered on the caller's loop, and handing the action and
// the simulator's sensor space to the members that act on the simulator.
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// Calls `visit` with every agent of every registered group, in order.
template <typename F>
void each_grouped_agent(nb::handle self, F &&visit) {
    // Each group's `get_agents()` result is walked fully before the next group, so `visit` sees
    // the grouped agents group by group in registry order.
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle group : groups) {
        nb::object agents = call_method(group, ORV_STR("get_agents"));
        for (nb::handle agent : agents) visit(agent);
    }
}

// Only `member.init()` is called here, and its awaitable is kept for gathering later; an exception
// raised by `init()` itself escapes before anything is gathered.
void append_init(nb::handle pending, nb::handle member) {
    nb::object awaitable = call_method(member, ORV_STR("init"));
    if (PyList_Append(pending.ptr(), awaitable.ptr()) < 0) throw nb::python_error();
}

// asyncio.gather(*pending): the member initialisations, obtained in order.
nb::object gather_member_inits(nb::handle self) {
    // `build_graph` runs first because it calls `make_children_by_reference` on every orchestrator
    // before any member is asked for its initialisation.
    call_method(self, ORV_STR("build_graph"));
    nb::list pending;
    logger.info("- Initializing Perceptors");
    nb::object perceptors = orv::attr(self, ORV_STR("perceptors"));
    for (nb::handle perceptor : perceptors) append_init(pending, perceptor);
    logger.info("- Initializing Agents");
    for (nb::handle agent : registry_values(self, ORV_STR("agents"))) append_init(pending, agent);
    logger.info("- Initializing Agents - Orchestrators");
    for (nb::handle agent : registry_values(self, ORV_STR("agent_orchestrators"))) append_init(pending, agent);
    logger.info("- Initializing Agents - Coordinated");
    for (nb::handle agent : registry_values(self, ORV_STR("agents_coordinated"))) append_init(pending, agent);
    each_grouped_agent(self, [&](nb::handle agent) { append_init(pending, agent); });

    nb::object gather = orv::attr(global("asyncio"), ORV_STR("gather"));
    // `gather` takes the awaitables as positional arguments, so the list becomes a tuple passed as
    // `*pending`; with no members, `gather()` is called with no arguments.
    nb::object args = nb::steal(PyList_AsTuple(pending.ptr()));
    if (!args) throw nb::python_error();
    PyObject *r = PyObject_Call(gather.ptr(), args.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

// `_is_initialized` is set only once every gathered initialisation has finished; if one raises,
// the await raises and the flag is left as it was.
orv::Coro init(nb::object self) {
    nb::object gathered = gather_member_inits(self);
    co_await std::move(gathered);
    orv::set_attr(self, ORV_STR("_is_initialized"), nb::handle(Py_True));
    co_return nb::none();
}

// Only plain agents and grouped agents receive the action space; orchestrators and coordinated
// agents do not, unlike in `set_sim_sensor_space`.
void set_action_space(nb::object self, nb::object action_space) {
    for (nb::handle agent : registry_values(self, ORV_STR("agents")))
        call_method(agent, ORV_STR("set_action_space"), action_space);
    each_grouped_agent(self, [&](nb::handle agent) { call_method(agent, ORV_STR("set_action_space"), action_space); });
}

void set_sim_sensor_space(nb::object self, nb::object sim_sensor_space) {
    // The three registries are visited in this fixed order, and the grouped agents come after
    // them.
    for (nb::handle registry : {ORV_STR("agents"), ORV_STR("agent_orchestrators"), ORV_STR("agents_coordinated")}) {
        for (nb::handle agent : registry_values(self, registry))
            call_method(agent, ORV_STR("set_sim_sensor_space"), sim_sensor_space);
    }
    each_grouped_agent(self,
                       [&](nb::handle agent) { call_method(agent, ORV_STR("set_sim_sensor_space"), sim_sensor_space); });
}

}  // namespace orch
