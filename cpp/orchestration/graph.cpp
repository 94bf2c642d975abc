// The dependency graph over member names: building, validation, the top
// member, training order, warm-up and older siblings.
#include "orchestration/orchestration.hpp"

#include <map>

namespace orch {

namespace {

nb::object graph_of(nb::handle self) { return orv::attr(self, ORV_STR("graph")); }

long as_long(nb::handle v) {
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// Adds nodes and edges to the graph one at a time, through the graph's own
// add_node and add_edge, so every name meets the graph library's checks and
// a member called during the build sees the graph as filled so far.
class GraphFiller {
public:
    explicit GraphFiller(nb::handle graph)
        : add_node_(orv::attr(graph, ORV_STR("add_node"))), add_edge_(orv::attr(graph, ORV_STR("add_edge"))) {}
    void node(nb::handle n) {
        PyObject *args[] = {n.ptr()};
        finish(PyObject_Vectorcall(add_node_.ptr(), args, 1, nullptr));
    }
    void edge(nb::handle u, nb::handle v) {
        PyObject *args[] = {u.ptr(), v.ptr()};
        finish(PyObject_Vectorcall(add_edge_.ptr(), args, 2, nullptr));
    }

private:
    static void finish(PyObject *r) {
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    nb::object add_node_, add_edge_;
};

}  // namespace

void build_graph(nb::object self) {
    nb::object graph = co.digraph();
    orv::set_attr(self, ORV_STR("graph"), graph);
    GraphFiller fill(graph);

    nb::object agents = call_method(orv::attr(self, ORV_STR("agents")), ORV_STR("values"));
    for (nb::handle agent : agents) fill.node(call_method(agent, ORV_STR("get_name")));

    nb::object orchestrators = call_method(orv::attr(self, ORV_STR("agent_orchestrators")), ORV_STR("values"));
    for (nb::handle orchestrator : orchestrators) {
        call_method(orchestrator, ORV_STR("make_children_by_reference"));
        fill.node(call_method(orchestrator, ORV_STR("get_name")));
        nb::object children = call_method(orchestrator, ORV_STR("get_children"));
        for (nb::handle child : children) fill.edge(call_method(orchestrator, ORV_STR("get_name")), child);
    }

    nb::object coordinated = call_method(orv::attr(self, ORV_STR("agents_coordinated")), ORV_STR("values"));
    for (nb::handle agent : coordinated) fill.node(call_method(agent, ORV_STR("get_name")));
}

nb::object get_top_agent(nb::object self) {
    call_method(self, ORV_STR("build_graph"));
    nb::object order = co.topological_sort(graph_of(self));
    nb::object it = nb::steal(PyObject_GetIter(order.ptr()));
    if (!it) throw nb::python_error();
    PyObject *first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw nb::python_error();
        orv::raise_generic("Could not find a root node in the graph");
    }
    nb::object node = nb::steal(first);
    return call_method(self, ORV_STR("get_node_by_name"), node);
}

namespace {

// Answers "is this name in some batch of the training order?", each batch
// tested by the containment of its own kind.  Lists and tuples of plain
// text are indexed once into a set, which answers the same for text names.
class BatchIndex {
public:
    explicit BatchIndex(nb::handle batches) : batches_(nb::borrow(batches)) {}

    bool contains(nb::handle name) {
        if (!built_) build();
        if (names_ && PyUnicode_CheckExact(name.ptr())) {
            int r = PySet_Contains(names_.ptr(), name.ptr());
            if (r < 0) throw nb::python_error();
            return r != 0;
        }
        // Every batch is tested, in order, without stopping at a hit.
        bool found = false;
        for (nb::handle batch : batches_) {
            int r = PySequence_Contains(batch.ptr(), name.ptr());
            if (r < 0) throw nb::python_error();
            found = found || r != 0;
        }
        return found;
    }

private:
    void build() {
        built_ = true;
        nb::object names = nb::steal(PySet_New(nullptr));
        if (!names) throw nb::python_error();
        for (nb::handle batch : batches_) {
            if (!PyList_CheckExact(batch.ptr()) && !PyTuple_CheckExact(batch.ptr())) return;
            for (nb::handle item : batch) {
                if (!PyUnicode_CheckExact(item.ptr())) return;
                if (PySet_Add(names.ptr(), item.ptr()) < 0) throw nb::python_error();
            }
        }
        names_ = names;
    }
    nb::object batches_;
    nb::object names_;
    bool built_ = false;
};

}  // namespace

bool validate_graph(nb::object self) {
    nb::object graph = graph_of(self);
    Py_ssize_t count = py_len(graph);

    // 1. Weak connectivity; a graph without nodes is not a connected structure.
    bool connected = count > 0 && orv::truthy(co.is_weakly_connected(graph));

    // 2. No node with exactly one successor.
    bool successors_ok = true;
    nb::object out_degrees = orv::attr(graph, ORV_STR("out_degree"));
    for (nb::handle pair : out_degrees) {
        if (as_long(nb::borrow<nb::tuple>(pair)[1]) == 1) successors_ok = false;
    }

    // 3. Exactly one node without predecessors.
    Py_ssize_t with_predecessors = 0;
    nb::object in_degrees = orv::attr(graph, ORV_STR("in_degree"));
    for (nb::handle pair : in_degrees) {
        if (as_long(nb::borrow<nb::tuple>(pair)[1]) > 0) ++with_predecessors;
    }
    bool single_root = with_predecessors == count - 1;

    // 4. Every teaching plain agent appears in some batch of the training order.
    bool teachers_covered = true;
    nb::object agents = orv::attr(self, ORV_STR("agents"));
    BatchIndex batches(orv::attr(self, ORV_STR("agent_training_order")));
    for (nb::handle node : graph) {
        nb::object agent = getitem_or_null(agents, node);
        if (!agent) continue;  // not a plain agent: nothing to train here
        if (!orv::truthy(call_method(agent, ORV_STR("is_teacher")))) continue;
        if (!batches.contains(node)) teachers_covered = false;
    }

    return connected && successors_ok && single_root && teachers_covered;
}

nb::object get_training_order(nb::object self) {
    nb::object graph = graph_of(self);
    nb::object order = nb::steal(PySequence_List(co.topological_sort(graph).ptr()));
    if (!order) throw nb::python_error();
    if (PyList_GET_SIZE(order.ptr()) == 0)
        orv::raise_generic("Could not generate a training order for the agents. Have any agents be defined?");

    // The level of a node is its smallest distance from any root: one
    // breadth-first search from all roots at once gives the same minimum
    // as one search per root, in time linear in the graph.
    nb::list frontier;
    nb::dict level_of;
    nb::object zero = nb::int_(0);
    nb::object in_degrees = orv::attr(graph, ORV_STR("in_degree"));
    for (nb::handle pair : in_degrees) {
        nb::tuple entry = nb::borrow<nb::tuple>(pair);
        if (as_long(entry[1]) == 0) {
            frontier.append(entry[0]);
            level_of[entry[0]] = zero;
        }
    }
    nb::object successors = orv::attr(graph, ORV_STR("successors"));
    for (long depth = 1; PyList_GET_SIZE(frontier.ptr()) > 0; ++depth) {
        nb::object level = nb::int_(depth);
        nb::list next;
        for (nb::handle node : frontier) {
            nb::object children = successors(node);
            for (nb::handle child : children) {
                if (orv::dict_get(level_of, child)) continue;
                level_of[child] = level;
                next.append(child);
            }
        }
        frontier = std::move(next);
    }

    std::map<long, nb::list> by_level;
    NodeLookup lookup(self);
    for (nb::handle node : order) {
        // A node naming a registered group resolves to that group, which
        // offers no is_teacher and so is not trained.
        nb::object member = lookup.member_or_group(node);
        PyObject *is_teacher = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        if (PyObject_GetOptionalAttr(member.ptr(), ORV_STR("is_teacher").ptr(), &is_teacher) < 0)
#else
        if (_PyObject_LookupAttr(member.ptr(), ORV_STR("is_teacher").ptr(), &is_teacher) < 0)
#endif
            throw nb::python_error();
        if (!is_teacher) continue;  // members without is_teacher are not trained
        nb::object method = nb::steal(is_teacher);
        PyObject *answer = PyObject_CallNoArgs(method.ptr());
        if (!answer) throw nb::python_error();
        if (!orv::truthy(nb::steal(answer))) continue;
        nb::handle level = orv::dict_get(level_of, node);
        if (!level) orv::raise(PyExc_KeyError, "%R", node.ptr());
        by_level[as_long(level)].append(node);
    }

    nb::list result;
    bool deepest = true;
    for (auto it = by_level.rbegin(); it != by_level.rend(); ++it) {
        if (deepest) {
            result.append(it->second);
            deepest = false;
        } else {
            nb::list reversed;
            Py_ssize_t n = PyList_GET_SIZE(it->second.ptr());
            for (Py_ssize_t i = n - 1; i >= 0; --i) reversed.append(nb::handle(PyList_GET_ITEM(it->second.ptr(), i)));
            result.append(reversed);
        }
    }
    return result;
}

bool agent_needs_warmup(nb::object self, nb::object agent) {
    if (PyUnicode_Check(agent.ptr())) agent = call_method(self, ORV_STR("get_node_by_name"), agent);
    nb::object predecessors =
        call_method(graph_of(self), ORV_STR("predecessors"), call_method(agent, ORV_STR("get_name")));
    for (nb::handle parent : predecessors) {
        nb::object member = call_method(self, ORV_STR("get_node_by_name"), parent);
        if (orv::truthy(call_method(member, ORV_STR("needs_warmup")))) return true;
    }
    return false;
}

nb::object get_older_sibling_agents(nb::object self, nb::object agent) {
    if (PyUnicode_Check(agent.ptr())) agent = call_method(self, ORV_STR("get_node_by_name"), agent);
    nb::list siblings;
    nb::object predecessors =
        call_method(graph_of(self), ORV_STR("predecessors"), call_method(agent, ORV_STR("get_name")));
    for (nb::handle parent : predecessors) {
        nb::object member = call_method(self, ORV_STR("get_node_by_name"), parent);
        nb::object children = call_method(member, ORV_STR("get_children"));
        for (nb::handle child : children) siblings.append(child);
        nb::object position = call_method(siblings, ORV_STR("index"), call_method(agent, ORV_STR("get_name")));
        PyObject *head = PyList_GetSlice(siblings.ptr(), 0, as_long(position));
        if (!head) throw nb::python_error();
        siblings = nb::steal<nb::list>(head);
    }
    return siblings;
}

}  // namespace orch
