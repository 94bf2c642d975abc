/*
 * Wraps nanobind functions in Python method objects and assembles plain Python classes from them.
 * `method_object` allocates a GC-tracked MethodObject whose vectorcall slot forwards to the
 * nanobind function's own vectorcall. For coroutine methods that slot first tries a direct
 * FastPath call and then names the returned coroutine. It then stores `__module__`, a
 * `__signature__` built from `build_params` output by Python helpers executed once from
 * kSignatureHelpers, and optionally the coroutine marker, all in the instance dict. ClassBuilder
 * collects such objects and constants in a namespace dict, and `build` calls the metaclass of the
 * first base with it.
 */
#include "runtime/classes.hpp"
#include "runtime/py.hpp"

#include <structmember.h>

namespace orv {

// ---------------------------------------------------------------------------
// Method objects

namespace {

// Python object layout: the type exposes `vectorcall` through __vectorcalloffset__ and `dict`
// through __dictoffset__, so the generic dict getter creates the dict lazily on first write. The
// object owns a reference to `func`; `coro_name` is never released here.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // ours: forwards to `target`
    PyObject *func;             // the nanobind function
    vectorcallfunc target;      // its vectorcall
    PyObject *coro_name;        // borrowed: __qualname__ of the coroutines it returns, or null
    detail::FastPath fast;      // direct call of the C++ function, when it has one
    PyObject *dict;             // __signature__, the coroutine marker, anything set later
};

// Created on the first call to method_type and kept for the rest of the process.
PyTypeObject *g_method_type = nullptr;

// Used when no coroutine name is given: passes `func` itself as the callable, so nanobind's
// dispatcher sees its own function object and the caller's arguments unchanged.
PyObject *method_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = (MethodObject *) op;
    return self->target(self->func, args, nargsf, kwnames);
}

// True when the call passes exactly the parameters, by position, and None
// only where a parameter takes it: nanobind would bind it the same way.
inline bool takes_directly(const detail::FastPath &fp, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Any keyword name or a wrong count sends the call to nanobind; a null `fp.call` means
    // fast_path found the signature unsuitable.
    if (!fp.call || kwnames || PyVectorcall_NARGS(nargsf) != fp.nargs) return false;
    // Example: nargs 2, accepts_none 0b10 accepts (obj, None) but rejects (None, obj) at i = 0,
    // which then goes through nanobind. fast_path limits nargs below 64, so the shift stays in
    // range.
    for (Py_ssize_t i = 0; i < fp.nargs; ++i)
        if (args[i] == Py_None && !((fp.accepts_none >> i) & 1)) return false;
    return true;
}

// Both branches return a new reference or null with an error set; only a successful result is
// renamed, and name_coroutine leaves anything that is not a C++ coroutine untouched.
PyObject *coroutine_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = (MethodObject *) op;
    PyObject *r = takes_directly(self->fast, args, nargsf, kwnames) ? self->fast.call(self->fast.fn, args)
                                                                     : self->target(self->func, args, nargsf, kwnames);
    if (r) name_coroutine(r, self->coro_name);
    return r;
}

// Binds like a Python function: looked up on an instance, a bound method.
PyObject *method_descr_get(PyObject *op, PyObject *obj, PyObject *) {
    // Null or None `obj` means lookup on the class, so Class.method yields the method object
    // itself like a plain function; on an instance PyMethod_New binds `obj` as the first
    // positional argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(op);
    return PyMethod_New(op, obj);
}

// The type is visited because instances of a heap type hold a reference to it; `coro_name` is not
// visited since the object does not own it.
int method_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = (MethodObject *) op;
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->func);
    Py_VISIT(self->dict);
    return 0;
}

int method_clear(PyObject *op) {
    auto *self = (MethodObject *) op;
    Py_CLEAR(self->dict);
    return 0;  // `func` stays: calls need it until the object goes
}

// Untracks before clearing so the collector never sees a half-torn object, and drops the type
// reference last because the instance owned it until tp_free.
void method_dealloc(PyObject *op) {
    auto *self = (MethodObject *) op;
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->func);
    tp->tp_free(op);
    Py_DECREF(tp);
}

// Returns a new reference, or null with the lookup error set. Since the getset entries have no
// setter, name, qualname and doc always mirror the nanobind function.
PyObject *forward_attr(PyObject *op, const char *name) {
    return PyObject_GetAttrString(((MethodObject *) op)->func, name);
}
PyObject *get_name(PyObject *op, void *) { return forward_attr(op, "__name__"); }
PyObject *get_qualname(PyObject *op, void *) { return forward_attr(op, "__qualname__"); }
PyObject *get_doc(PyObject *op, void *) { return forward_attr(op, "__doc__"); }

// Example: a qualname of "Agent.run" gives "<function Agent.run>"; a failing qualname lookup
// propagates its error.
PyObject *method_repr(PyObject *op) {
    PyObject *q = get_qualname(op, nullptr);
    if (!q) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<function %U>", q);
    Py_DECREF(q);
    return r;
}

PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these two special member names to fill tp_vectorcall_offset and
// tp_dictoffset.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls made via tp_call still reach the vectorcall
// pointer at the registered offset.
PyType_Slot method_slots[] = {
    {Py_tp_dealloc, (void *) method_dealloc},
    {Py_tp_traverse, (void *) method_traverse},
    {Py_tp_clear, (void *) method_clear},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) method_descr_get},
    {Py_tp_repr, (void *) method_repr},
    {Py_tp_getset, (void *) method_getset},
    {Py_tp_members, (void *) method_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call the object with the instance prepended instead of
// building a bound method; DISALLOW_INSTANTIATION leaves method_object as the only way to create
// one.
PyType_Spec method_spec = {
    "orvia_core.cpp_function",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    method_slots,
};

// Python-side helpers for signatures, compiled once.
const char *kSignatureHelpers = R"PY(
import inspect as _inspect
import typing as _typing

_P = _inspect.Parameter
_KINDS = (_P.POSITIONAL_ONLY, _P.POSITIONAL_OR_KEYWORD, _P.VAR_POSITIONAL, _P.KEYWORD_ONLY, _P.VAR_KEYWORD)


def signature(params):
    params = [_P(name, _KINDS[kind], default=default) for name, kind, default in params]
    try:
        return _inspect.Signature(params)
    except ValueError:  # an order Python would refuse (a default before a required parameter)
        return _inspect.Signature(params, __validate_parameters__=False)


def annotate(fn, namespace, params, result):
    scope = {name: getattr(_typing, name) for name in _typing.__all__}
    scope.update(namespace)
    exec("def _(%s)%s: pass" % (params, " -> " + result if result else ""), scope)
    notes = dict(scope["_"].__annotations__)
    returns = notes.pop("return", _inspect.Signature.empty)
    sig = fn.__signature__
    unknown = set(notes) - set(sig.parameters)
    if unknown:
        raise TypeError("%s has no parameter %s" % (fn.__qualname__, ", ".join(sorted(unknown))))
    fn.__signature__ = sig.replace(
        parameters=[p.replace(annotation=notes.get(p.name, p.annotation)) for p in sig.parameters.values()],
        return_annotation=returns)


def mark_coroutine_function(fn):
    import asyncio.coroutines
    fn._is_coroutine = asyncio.coroutines._is_coroutine
    if hasattr(_inspect, "markcoroutinefunction"):
        _inspect.markcoroutinefunction(fn)
)PY";

// Executes the helper source with the dict as both globals and locals, so `signature`, `annotate`,
// `mark_coroutine_function` and `_P` end up as entries of the returned dict; a failing execution
// throws python_error.
nb::object make_helpers() {
    nb::dict d;
    d["__builtins__"] = nb::module_::import_("builtins");
    PyObject *r = PyRun_String(kSignatureHelpers, Py_file_input, d.ptr(), d.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    return d;
}

nb::dict helpers() { return nb::borrow<nb::dict>(ORV_ONCE(make_helpers())); }

// A failed creation throws and leaves the pointer null, so the next call tries again.
PyTypeObject *method_type() {
    if (!g_method_type) {
        g_method_type = (PyTypeObject *) PyType_FromSpec(&method_spec);
        if (!g_method_type) throw nb::python_error();
    }
    return g_method_type;
}

}  // namespace

namespace detail {

// Example: is_method, shapes {0,0,0,1}, named x and y (y with a default) gives self, x, y (both
// positional-or-keyword), then "args" as var-positional. `k` counts parameters after self,
// matching the order of the nb::arg notes. Parameters beyond the named notes get names "argK" or
// "args"/"kwargs".
std::vector<ParamSpec> build_params(bool is_method, const int *shapes, size_t n, const ArgNotes &notes) {
    std::vector<ParamSpec> out;
    size_t first = 0;
    // A method with no C++ parameters gets no self entry.
    if (is_method && n > 0) {
        out.push_back({"self", ParamSpec::positional_or_keyword, nb::object()});
        first = 1;
    }
    bool named = !notes.named.empty();
    bool keyword_only = false;
    for (size_t i = first; i < n; ++i) {
        size_t k = i - first;
        ParamSpec p;
        if (named && k < notes.named.size()) {
            p.name = notes.named[k].first;
            p.default_ = notes.named[k].second;
        } else {
            p.name = shapes[i] == 1 ? "args" : shapes[i] == 2 ? "kwargs" : "arg" + std::to_string(k);
        }
        // kw_only_from is the number of named notes seen before nb::kw_only, so parameter k and
        // all later ones become keyword-only; its default of size_t(-1) never matches.
        if (k == notes.kw_only_from) keyword_only = true;
        if (shapes[i] == 1) {
            p.kind = ParamSpec::var_positional;
            keyword_only = true;  // what follows *args binds by keyword
        } else if (shapes[i] == 2) {
            p.kind = ParamSpec::var_keyword;
        } else if (keyword_only) {
            p.kind = ParamSpec::keyword_only;
        } else {
            // Without names from nb::arg, the invented argK names are not usable keywords, so such
            // parameters are positional-only.
            p.kind = named ? ParamSpec::positional_or_keyword : ParamSpec::positional_only;
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace detail

// Throws type_error when `fn` has no vectorcall. Every field is assigned before GC tracking
// because PyObject_GC_New leaves them uninitialised. Stealing into `m` means a later throw frees
// the object through method_dealloc.
nb::object method_object(nb::handle fn, const std::vector<detail::ParamSpec> &params, bool is_async,
                         PyObject *coro_name, const detail::FastPath &fast) {
    PyTypeObject *tp = method_type();
    vectorcallfunc target = PyVectorcall_Function(fn.ptr());
    if (!target) throw nb::type_error("method_object: the function has no vectorcall");
    auto *obj = PyObject_GC_New(MethodObject, tp);
    if (!obj) throw nb::python_error();
    // `fast` is only consulted by coroutine_vectorcall, so it takes effect only when a coroutine
    // name is given.
    obj->vectorcall = coro_name ? coroutine_vectorcall : method_vectorcall;
    obj->coro_name = coro_name;
    obj->fast = fast;
    obj->func = Py_NewRef(fn.ptr());
    obj->target = target;
    obj->dict = nullptr;
    PyObject_GC_Track(obj);
    nb::object m = nb::steal((PyObject *) obj);

    // __module__ lives in the instance dict: the type's own name sits in the type's.
    m.attr("__module__") = nb::borrow(fn).attr("__module__");
    // A ParamSpec with an invalid default maps to Parameter.empty, meaning required. The int kind
    // indexes `_KINDS`, whose order matches the ParamSpec enum values 0 to 4.
    nb::object empty = helpers()["_P"].attr("empty");
    nb::list specs;
    for (const detail::ParamSpec &p : params)
        specs.append(nb::make_tuple(nb::str(p.name.c_str()), int(p.kind),
                                    p.default_.is_valid() ? p.default_ : empty));
    m.attr("__signature__") = helpers()["signature"](specs);
    // The marker attributes land in the instance dict, next to __signature__.
    if (is_async) helpers()["mark_coroutine_function"](m);
    return m;
}

// Must follow method_object, since the helper reads and replaces the existing __signature__. A
// null `result` passes None, so no return annotation is set. An unknown parameter name raises
// TypeError in Python, which surfaces here as nb::python_error.
void annotate(nb::handle fn, nb::handle namespace_, const char *params, const char *result) {
    helpers()["annotate"](fn, namespace_, params, result ? nb::object(nb::str(result)) : nb::object(nb::none()));
}

// ---------------------------------------------------------------------------
// Class builder

ClassBuilder::ClassBuilder(nb::handle module, const char *name, const char *doc)
    : module_(module), name_(name), qualname_(name) {
    // type() reads __module__, __qualname__ and __doc__ from the namespace, so they are seeded
    // before any member is added.
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = nb::str(name);
    ns_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    // nanobind names a function after its scope's __qualname__ and
    // __module__, and keeps only a borrowed pointer to the scope.
    nb::object scope = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("__qualname__") = name, nb::arg("__module__") = module.attr("__name__"));
    // The released reference is never dropped, which keeps the borrowed scope valid for every
    // function made with it.
    scope_ = scope.release();
}

// Throws before any def, method or def_* call, since only keep_last sets `last_`. Names are
// resolved in the module's dict, so classes defined there can appear in annotations.
ClassBuilder &ClassBuilder::annotate(const char *params, const char *result) {
    if (!last_.is_valid()) throw nb::type_error("annotate: no function defined yet");
    orv::annotate(last_, module_.attr("__dict__"), params, result);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    put(name, value);
    return *this;
}

// Assigning an existing key replaces it, so a later definition of the same name wins.
void ClassBuilder::put(const char *name, nb::handle value) {
    ns_[name] = value;
}

// Looks the builtin up by name, e.g. "staticmethod" gives staticmethod(fn).
nb::object ClassBuilder::wrap(const char *builtin, nb::handle fn) {
    return nb::module_::import_("builtins").attr(builtin)(fn);
}

// Example: class "Agent" and name "run" give the interned "Agent.run". The returned new reference
// is never released, which keeps the borrowed coro_name alive.
PyObject *ClassBuilder::qualname_for(const char *name) {
    std::string q = qualname_ + "." + name;
    return PyUnicode_InternFromString(q.c_str());  // kept for the life of the process
}

// A single class becomes a one-element tuple. The metaclass is the type of the first base, e.g.
// ABCMeta for an abstract base, and plain `type` for an empty tuple.
nb::object ClassBuilder::build(nb::handle bases) {
    nb::tuple b = PyTuple_Check(bases.ptr()) ? nb::borrow<nb::tuple>(bases) : nb::make_tuple(bases);
    nb::handle meta = b.size() ? nb::handle((PyObject *) Py_TYPE(b[0].ptr()))
                               : nb::handle((PyObject *) &PyType_Type);
    return meta(nb::str(name_.c_str()), b, ns_);
}

// Returns the decorator's result; an exception from the decorator is thrown as nb::python_error.
nb::object decorate(nb::handle decorator, nb::handle obj) { return decorator(obj); }

}  // namespace orv
