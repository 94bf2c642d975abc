// Filling an orchestration from one top member: a breadth-first walk of the
// member tree, then registration through the adders and a graph rebuild.
#include "orchestration/orchestration.hpp"

#include <vector>

namespace orch {

namespace {

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// One member met by the walk and the position of the member whose children
// or agents it came from (-1 for the top member).
struct Met {
    nb::object member;
    Py_ssize_t parent;
};

// Refuses `child` when it is the member it was reached from or one of that
// member's ancestors on the walk: a member that is its own descendant would
// otherwise keep the walk going without end.
void refuse_cycle(const std::vector<Met> &met, Py_ssize_t from, nb::handle child) {
    for (Py_ssize_t at = from; at >= 0; at = met[at].parent) {
        if (!met[at].member.is(child)) continue;
        nb::object name = orv::str(call_method(child, ORV_STR("get_name")));
        orv::raise(PyExc_Exception, "Member '%U' is its own descendant in the tree", name.ptr());
    }
}

// self.add_orchestrator_agent(orchestrator, children, fixed_order=..., needs_warmup=...)
void add_orchestrator(nb::handle self, nb::handle orchestrator, nb::handle children, nb::handle fixed_order,
                      nb::handle needs_warmup) {
    PyObject *kwnames = ORV_ONCE(nb::make_tuple(ORV_STR("fixed_order"), ORV_STR("needs_warmup"))).ptr();
    PyObject *args[] = {self.ptr(), orchestrator.ptr(), children.ptr(), fixed_order.ptr(), needs_warmup.ptr()};
    PyObject *r = PyObject_VectorcallMethod(ORV_STR("add_orchestrator_agent").ptr(), args,
                                            3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace

void create_from_tree(nb::object self, nb::object tree) {
    orv::set_attr(self, ORV_STR("graph"), co.digraph());

    std::vector<Met> met;  // every member met, in visiting order (the queue is its tail)
    std::vector<Py_ssize_t> orchestrators, agents, groups;
    met.push_back({tree, -1});
    for (size_t head = 0; head < met.size(); ++head) {
        nb::object member = met[head].member;
        nb::object children;
        if (is_instance(member, co.orchestrator)) {
            orchestrators.push_back((Py_ssize_t) head);
            children = call_method(member, ORV_STR("get_children"));
        } else if (is_instance(member, co.singular_agent)) {
            agents.push_back((Py_ssize_t) head);
        } else if (is_instance(member, co.group)) {
            groups.push_back((Py_ssize_t) head);
            children = call_method(member, ORV_STR("get_agents"));
        } else {
            nb::handle cls((PyObject *) Py_TYPE(member.ptr()));
            orv::raise(PyExc_Exception, "Unknown node type: '%S'", cls.ptr());
        }
        if (!children) continue;
        for (nb::handle child : children) {
            refuse_cycle(met, (Py_ssize_t) head, child);
            met.push_back({nb::borrow(child), (Py_ssize_t) head});
        }
    }

    for (Py_ssize_t at : agents) call_method(self, ORV_STR("add_agent"), met[at].member);
    for (Py_ssize_t at : groups) call_method(self, ORV_STR("add_agent_group"), met[at].member);
    for (Py_ssize_t at : orchestrators) {
        nb::handle orchestrator = met[at].member;
        nb::object children = call_method(orchestrator, ORV_STR("get_children"));
        nb::object fixed_order = call_method(orchestrator, ORV_STR("is_fixed_order"));
        nb::object needs_warmup = call_method(orchestrator, ORV_STR("needs_warmup"));
        add_orchestrator(self, orchestrator, children, fixed_order, needs_warmup);
    }
    call_method(self, ORV_STR("build_graph"));
}

}  // namespace orch
