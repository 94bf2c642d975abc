// Showing an orchestration to a person: the framed text summary, the
// one-level listing of the dependency graph, and a drawing of the graph.
#include "orchestration/orchestration.hpp"

namespace orch {

namespace {

// Width of the full rule line and of each centred title line.
constexpr Py_ssize_t kWidth = 80;

// Collects text pieces and joins them once.
class Text {
public:
    Text &operator<<(nb::handle piece) {
        // Pieces that are not already str are converted with orv::str, so handles such as ids and
        // counts can be streamed directly.
        nb::object text = PyUnicode_Check(piece.ptr()) ? nb::borrow(piece) : nb::object(orv::str(piece));
        if (PyList_Append(parts_.ptr(), text.ptr()) < 0) throw nb::python_error();
        return *this;
    }
    Text &operator<<(const char *piece) { return *this << nb::str(piece); }
    Text &operator<<(Py_ssize_t n) { return *this << nb::str(nb::int_(n)); }
    nb::object str() const {
        // Joining once with an empty separator avoids building a new string for every appended
        // piece.
        PyObject *r = PyUnicode_Join(ORV_STR("").ptr(), parts_.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

private:
    nb::list parts_;
};

nb::object repeat(char c, Py_ssize_t n) {
    // A zero or negative count gives an empty string instead of a negative size.
    std::string s((size_t) (n > 0 ? n : 0), c);
    return nb::str(s.data(), s.size());
}

// `title` centred in 80 characters with "=", the odd one on the right.
void centred(Text &out, nb::handle title) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(title.ptr());
    // A title of 80 or more characters is written as it is, without any fill.
    if (length >= kWidth) {
        out << title;
        return;
    }
    // For example, a 21-character title gives fill 59, so 29 '=' go on the left and 30 on the
    // right.
    Py_ssize_t fill = kWidth - length;
    out << repeat('=', fill / 2) << title << repeat('=', fill - fill / 2);
}

Py_ssize_t count(nb::handle self, nb::handle registry) { return py_len(orv::attr(self, registry)); }

// name + " (id: " + id + ")" of the member a graph node names.
void member_line(Text &out, const NodeLookup &lookup, nb::handle node) {
    nb::object member = lookup.member_or_group(node);
    out << call_method(member, ORV_STR("get_name")) << " (id: " << orv::attr(member, ORV_STR("id")) << ")\n";
}

}  // namespace

nb::object draw_text(nb::object self) {
    nb::object graph = orv::attr(self, ORV_STR("graph"));
    nb::object order = co.topological_sort(graph);
    nb::object successors = orv::attr(graph, ORV_STR("successors"));
    NodeLookup lookup(self);
    Text out;
    // The listing is only one level deep: each successor is printed under its node here, and again
    // later as its own heading line in topological order.
    for (nb::handle node : order) {
        member_line(out, lookup, node);
        nb::object next = successors(node);
        for (nb::handle successor : next) {
            out << "\u251c\u2500\u2500 ";
            member_line(out, lookup, successor);
        }
    }
    return out.str();
}

nb::object text_form(nb::object self) {
    nb::object rule = repeat('=', kWidth);
    Text out;
    out << rule << "\n";
    // The title is built separately so that centred can measure its complete length.
    Text title;
    title << " Orchestration '" << orv::attr(self, ORV_STR("id")) << "' ";
    centred(out, title.str());
    out << "\n" << rule << "\n";
    out << "# Sensors: " << count(self, ORV_STR("sensors")) << "\n";
    out << "# Perceptors: " << count(self, ORV_STR("perceptors")) << "\n";
    out << "# Agents: " << count(self, ORV_STR("agents")) << "\n";
    out << "# AgentGroups: " << count(self, ORV_STR("agent_groups")) << "\n";
    out << "# Orchestrators: " << count(self, ORV_STR("agent_orchestrators")) << "\n";
    out << "# Coordinated Agents: " << count(self, ORV_STR("agents_coordinated")) << "\n";
    centred(out, nb::str(" GRAPH: "));
    // draw_text is reached through the method on self, not called directly. Its text ends with a
    // newline, so the closing rule starts on its own line.
    out << "\n" << call_method(self, ORV_STR("draw_text")) << rule << "\n";
    return out.str();
}

void draw(nb::object self) {
    nb::object graph = orv::attr(self, ORV_STR("graph"));
    nb::dict kwargs;
    kwargs["with_labels"] = true;
    kwargs["font_weight"] = "bold";
    nb::object draw_graph = global("nx").attr("draw");
    PyObject *r = PyObject_Call(draw_graph.ptr(), nb::make_tuple(graph).ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    // PyObject_Call returns a new reference, and the drawing's result is not used.
    Py_DECREF(r);
    call_method(global("plt"), ORV_STR("show"));
}

}  // namespace orch
