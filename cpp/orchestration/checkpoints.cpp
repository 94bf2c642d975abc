// Where members keep their checkpoints: handing checkpoint URIs below one
// directory to the members that train, and restoring agents and orchestrator
// agents from their subdirectories of a checkpoint directory.
#include "orchestration/orchestration.hpp"

#include <utility>
#include <vector>

namespace orch {

namespace {

// True when `role` equals one of the given AgentDirector roles, tested in
// order; the roles are read from AgentDirector at each comparison.
bool has_role(nb::handle role, std::initializer_list<const char *> roles) {
    for (const char *name : roles) {
        nb::object wanted = global("AgentDirector").attr(name);
        if (py_equal(role, wanted)) return true;
    }
    return false;
}

nb::object role_of(nb::handle member) {
    return orv::attr(orv::attr(member, ORV_STR("config")), ORV_STR("type"));
}

// directory + "/" + name, with the name checked as one path component.
nb::object below(nb::handle directory, nb::handle member) {
    nb::object name = call_method(member, ORV_STR("get_name"));
    check_path_component(name);
    return orv::concat(orv::concat(directory, ORV_STR("/")), name);
}

using Handout = std::vector<std::pair<nb::object, nb::object>>;  // member, what it is given

}  // namespace

void set_active_directory(nb::object self, nb::object active_directory) {
    // Every URI is worked out (and every name checked) before the first is
    // handed out.
    Handout handout;
    auto give = [&](nb::handle member, nb::object uri) { handout.emplace_back(nb::borrow(member), std::move(uri)); };

    for (nb::handle agent : registry_values(self, ORV_STR("agents"))) {
        if (has_role(role_of(agent), {"TEACHER", "TEACHER_GOAL"}))
            give(agent, orv::concat(below(active_directory, agent), ORV_STR("/")));
    }
    for (nb::handle agent : registry_values(self, ORV_STR("agent_orchestrators"))) {
        if (has_role(role_of(agent), {"ORCHESTRATOR", "ORCHESTRATOR_GOAL"}))
            give(agent, orv::concat(below(active_directory, agent), ORV_STR("/")));
    }
    for (nb::handle agent : registry_values(self, ORV_STR("agents_coordinated")))
        give(agent, orv::concat(below(active_directory, agent), ORV_STR("/")));
    nb::object groups = orv::attr(self, ORV_STR("agent_groups"));
    for (nb::handle group : groups) {
        nb::object agents = call_method(group, ORV_STR("get_agents"));
        for (nb::handle agent : agents) {
            if (has_role(role_of(agent), {"TEACHER", "TEACHER_GOAL", "ORCHESTRATOR", "ORCHESTRATOR_GOAL"}))
                give(agent, active_directory);
        }
    }

    for (auto &[member, uri] : handout) call_method(member, ORV_STR("set_checkpoint_uri"), uri);
}

void restore_from_checkpoint(nb::object self, nb::object checkpoint_dir) {
    Handout handout;
    for (nb::handle registry : {ORV_STR("agents"), ORV_STR("agent_orchestrators")}) {
        for (nb::handle agent : registry_values(self, registry))
            handout.emplace_back(nb::borrow(agent), below(checkpoint_dir, agent));
    }
    for (auto &[member, path] : handout) call_method(member, ORV_STR("restore_from_checkpoint"), path);
}

}  // namespace orch
