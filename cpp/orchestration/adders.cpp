// Registering members: agents of every kind, sensors, perceptors and groups.
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// Compares the exact type, so an instance of a subclass of any member kind matches none of the
// branches in add_agent and raises "Unknown agent type".
bool is_exactly(nb::handle obj, nb::handle cls) { return (PyObject *) Py_TYPE(obj.ptr()) == cls.ptr(); }

// Each call passes a new empty dict to co.scenario.
nb::object default_scenario() { return co.scenario(nb::dict()); }

void append(nb::handle list, nb::handle item) { call_method(list, ORV_STR("append"), item); }

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// True when `group` itself (the same object) is already in agent_groups.
bool group_registered(nb::handle self, nb::handle group) {
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle registered : groups)
        if (registered.is(group)) return true;
    return false;
}

// Runs self.add_agent(item) for every item of `items`.
void add_each(nb::handle self, nb::handle items) {
    nb::object add = orv::attr(self, ORV_STR("add_agent"));
    for (nb::handle item : items) add(item);
}

}  // namespace

// Strings are skipped, and so is a name already known to has_node_with_name, so the first
// registration of a name wins. Non-group members get a default scenario when they have none. The
// member is then stored under its name by its exact type, and its sub-members are fed back through
// self.add_agent. The guard bounds how deep that recursion through orchestrators, coordinated sets
// and groups can go.
void add_agent(nb::object self, nb::object agent) {
    orv::RecursionGuard guard(" while adding a member");
    // Names stand in orchestrators' child lists; they are not members.
    if (PyUnicode_Check(agent.ptr())) return;

    nb::object name = call_method(agent, ORV_STR("get_name"));
    nb::object known = call_method(self, ORV_STR("has_node_with_name"), name);
    if (orv::truthy(known)) return;

    // Groups never receive a default scenario; only the other member kinds do.
    if (!is_exactly(agent, co.group)) {
        if (py_len(call_method(agent, ORV_STR("get_scenarios"))) == 0) {
            logger.warning("Agent '%s' was defined without any scenarios. Defaulting to an empty scenario {}",
                           orv::str(call_method(agent, ORV_STR("get_name"))));
            call_method(agent, ORV_STR("add_scenario"), default_scenario());
        }
    }

    if (is_exactly(agent, co.singular_agent)) {
        set_item(orv::attr(self, ORV_STR("agents")), call_method(agent, ORV_STR("get_name")), agent);
    } else if (is_exactly(agent, co.coordinated_set) || is_exactly(agent, co.coordinated_population)) {
        set_item(orv::attr(self, ORV_STR("agents_coordinated")), call_method(agent, ORV_STR("get_name")), agent);
        // The set is stored before its agents are added, so each agent is registered after its
        // parent.
        add_each(self, call_method(agent, ORV_STR("get_agents")));
    } else if (is_exactly(agent, co.orchestrator)) {
        set_item(orv::attr(self, ORV_STR("agent_orchestrators")), call_method(agent, ORV_STR("get_name")), agent);
        add_each(self, call_method(agent, ORV_STR("get_children")));
    } else if (is_exactly(agent, co.group)) {
        // A group registered before (by add_agent_group, or met again under
        // another orchestrator) is counted, initialised and written once.
        if (group_registered(self, agent)) return;
        append(orv::attr(self, ORV_STR("agent_groups")), agent);
        add_each(self, call_method(agent, ORV_STR("get_agents")));
    } else {
        nb::handle cls((PyObject *) Py_TYPE(agent.ptr()));
        orv::raise(PyExc_Exception, "Unknown agent type: '%S'", cls.ptr());
    }
}

// The check compares against the True and False singletons themselves, so fixed_order=0 with
// needs_warmup=1 passes, while fixed_order=False with needs_warmup=True raises.
void add_orchestrator_agent(nb::object self, nb::object orchestrator_agent, nb::object children,
                            nb::object fixed_order, nb::object repeat, nb::object needs_warmup) {
    orv::RecursionGuard guard(" while adding a member");
    if (fixed_order.ptr() == Py_False && needs_warmup.ptr() == Py_True) {
        nb::object name = orv::str(call_method(orchestrator_agent, ORV_STR("get_name")));
        orv::raise(PyExc_Exception, "A agent cannot be both fixed_order=False and needs_warm_up=True %U",
                   name.ptr());
    }

    nb::object config = orv::attr(orchestrator_agent, ORV_STR("agent_config"));
    if (py_len(orv::attr(config, ORV_STR("scenarios"))) == 0) {
        logger.warning(
            "Orchestrator Agent '%s' was defined without any scenarios. Defaulting to an empty scenario {}",
            orv::str(call_method(orchestrator_agent, ORV_STR("get_name"))));
        call_method(orchestrator_agent, ORV_STR("add_scenario"), default_scenario());
    }
    // This is read again after the default may have been added, so a promoted orchestrator also
    // receives that empty scenario.
    nb::object scenarios = orv::attr(orv::attr(orchestrator_agent, ORV_STR("agent_config")), ORV_STR("scenarios"));

    // An empty `children` argument falls back to the agent's own children when it has any.
    if (py_len(children) == 0 && py_len(call_method(orchestrator_agent, ORV_STR("get_children"))) > 0)
        children = call_method(orchestrator_agent, ORV_STR("get_children"));

    if (is_exactly(orchestrator_agent, co.singular_agent)) {
        // A plain agent with children becomes an orchestrator of the same name.
        nb::object checkpoint_uri = call_method(orchestrator_agent, ORV_STR("get_checkpoint_uri"));
        nb::object name = call_method(orchestrator_agent, ORV_STR("get_name"));
        nb::object impl_cls = call_method(orchestrator_agent, ORV_STR("get_impl_cls"));
        // Children given only as text are passed through unchanged; otherwise the list is rebuilt
        // from each child's get_name().
        bool all_names = true;
        for (nb::handle child : children) {
            if (!PyUnicode_Check(child.ptr())) {
                all_names = false;
                break;
            }
        }
        nb::object child_names = children;
        if (!all_names) {
            nb::list names;
            for (nb::handle child : children) names.append(call_method(child, ORV_STR("get_name")));
            child_names = names;
        }
        nb::dict kwargs;
        kwargs["name"] = name;
        kwargs["impl_cls"] = impl_cls;
        kwargs["fixed_order"] = fixed_order;
        kwargs["repeat"] = repeat;
        kwargs["needs_warmup"] = needs_warmup;
        kwargs["children"] = child_names;
        // The orchestrator is constructed with keyword arguments only; the checkpoint URI and
        // scenarios are copied onto it afterwards.
        PyObject *made = PyObject_Call(co.orchestrator.ptr(), nb::tuple().ptr(), kwargs.ptr());
        if (!made) throw nb::python_error();
        nb::object promoted = nb::steal(made);
        call_method(promoted, ORV_STR("set_checkpoint_uri"), checkpoint_uri);
        for (nb::handle scenario : scenarios) call_method(promoted, ORV_STR("add_scenario"), scenario);

        // The plain agent of that name is superseded: drop it from the plain
        // agents so look-ups, the graph and documents see the orchestrator.
        nb::object agents = orv::attr(self, ORV_STR("agents"));
        nb::object stale = getitem_or_null(agents, name);
        // The entry is removed only when it is still the plain agent, so an orchestrator already
        // stored under that name elsewhere is not touched.
        if (stale && is_exactly(stale, co.singular_agent)) {
            if (PyObject_DelItem(agents.ptr(), name.ptr()) < 0) throw nb::python_error();
        }
        orchestrator_agent = promoted;
    } else {
        call_method(orchestrator_agent, ORV_STR("set_children"), children);
        nb::object learning =
            orv::attr(orv::attr(orchestrator_agent, ORV_STR("agent_config")), ORV_STR("learning"));
        orv::set_attr(learning, ORV_STR("needs_warmup"), needs_warmup);
    }

    // Registration happens before the children are walked. Any child given by name is skipped by
    // add_agent's text check, so it must be registered some other way.
    set_item(orv::attr(self, ORV_STR("agent_orchestrators")), call_method(orchestrator_agent, ORV_STR("get_name")),
             orchestrator_agent);
    add_each(self, call_method(orchestrator_agent, ORV_STR("get_children")));
}

// Unlike add_agent, this only stores the set by name and does not register its agents.
void add_coordinated_agent(nb::object self, nb::object coordinated_agent) {
    set_item(orv::attr(self, ORV_STR("agents_coordinated")), call_method(coordinated_agent, ORV_STR("get_name")),
             coordinated_agent);
}

// Each sensor goes through self.add_sensor, so an override of that method applies to every item.
// Duplicates are appended without any check.
void add_sensors(nb::object self, nb::object sensors) {
    nb::object add = orv::attr(self, ORV_STR("add_sensor"));
    for (nb::handle sensor : sensors) add(sensor);
}

void add_sensor(nb::object self, nb::object sensor) { append(orv::attr(self, ORV_STR("sensors")), sensor); }

void add_perceptors(nb::object self, nb::object perceptors) {
    nb::object add = orv::attr(self, ORV_STR("add_perceptor"));
    for (nb::handle perceptor : perceptors) add(perceptor);
}

void add_perceptor(nb::object self, nb::object perceptor) {
    append(orv::attr(self, ORV_STR("perceptors")), perceptor);
}

// Unlike add_agent, this does not register the group's agents.
void add_agent_group(nb::object self, nb::object agent_group) {
    if (group_registered(self, agent_group)) return;
    append(orv::attr(self, ORV_STR("agent_groups")), agent_group);
}

// Every registered group whose first agent has the same name as `agent_group` gets `agent_group`
// as its new first agent. For example, groups led by "a", "b" and "a" plus an argument named "a"
// update the first and third groups.
void update_agent_groups(nb::object self, nb::object agent_group) {
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle group : groups) {
        nb::object first = call_method(group, ORV_STR("get_first_agent"));
        if (py_equal(call_method(first, ORV_STR("get_name")), call_method(agent_group, ORV_STR("get_name"))))
            call_method(group, ORV_STR("set_first_agent"), agent_group);
    }
}

}  // namespace orch
