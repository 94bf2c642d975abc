// Plain Python classes built at import from C++ functions.
//
// The namespace holds nanobind functions made methods (method descriptors
// that bind to any instance), static and class methods, and constants; the
// class is made by calling the base's metaclass, so it can subclass classes
// written in Python.  State lives in the instance __dict__.
//
// Every function the builder makes is wrapped in a thin method object that
// forwards calls straight to the nanobind function and carries what Python
// introspection reads: `__signature__` (parameter names, kinds and defaults
// from the nb::arg annotations; types from `annotate`) and, for coroutine
// functions, the marker `asyncio.iscoroutinefunction` looks for.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/errors.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv {

namespace nb = nanobind;

namespace detail {

// One parameter of a signature, as inspect.Parameter takes it.
struct ParamSpec {
    enum Kind { positional_only = 0, positional_or_keyword = 1, var_positional = 2, keyword_only = 3,
                var_keyword = 4 };
    std::string name;
    Kind kind = positional_or_keyword;
    nb::object default_;  // invalid: required
};

// Parameter types of a function pointer or a (non-generic) lambda.
template <typename... A>
struct type_list {};
template <typename T>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<T>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> { using args = type_list<A...>; };
template <typename R, typename... A>
struct fn_traits<R (*)(A...) noexcept> { using args = type_list<A...>; };
template <typename R, typename... A>
struct fn_traits<R(A...)> { using args = type_list<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> { using args = type_list<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> { using args = type_list<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) noexcept> { using args = type_list<A...>; };
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const noexcept> { using args = type_list<A...>; };

template <typename A>
constexpr int param_shape() {
    using U = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<U, nb::args>) return 1;
    else if constexpr (std::is_same_v<U, nb::kwargs>) return 2;
    else return 0;
}

// The names, defaults and the keyword-only marker given as nanobind extras.
struct ArgNotes {
    std::vector<std::pair<const char *, nb::object>> named;
    uint64_t accepts_none = 0;  // bit k: the k-th named parameter takes None
    size_t kw_only_from = static_cast<size_t>(-1);

    template <uint32_t F, bool L>
    void note(const nb::arg_t<F, L> &a) {
        mark<F>();
        named.emplace_back(a.name_, nb::object());
    }
    template <uint32_t F, bool L>
    void note(const nb::arg_v_t<F, L> &a) {
        mark<F>();
        named.emplace_back(a.name_, a.value);
    }
    template <uint32_t F>
    void mark() {
        if ((F & nb::detail::cast_flags::accepts_none) && named.size() < 64) accepts_none |= uint64_t(1) << named.size();
    }
    void note(const nb::kw_only &) { kw_only_from = named.size(); }
    template <typename T>
    void note(const T &) {}
};

std::vector<ParamSpec> build_params(bool is_method, const int *shapes, size_t n, const ArgNotes &notes);

template <typename F, typename... Extra>
std::vector<ParamSpec> params_of(bool is_method, const Extra &...extra) {
    ArgNotes notes;
    (notes.note(extra), ...);
    return [&]<typename... A>(type_list<A...>) {
        constexpr size_t n = sizeof...(A);
        constexpr int shapes[n + 1] = {param_shape<A>()..., 0};
        return build_params(is_method, shapes, n, notes);
    }(typename fn_traits<std::decay_t<F>>::args{});
}

// A direct call of a coroutine function whose parameters are all nb::object,
// for calls that pass exactly its parameters by position: the same binding
// nanobind would do, without its general dispatch.
using AnyFn = void (*)();
using DirectCall = PyObject *(*)(AnyFn fn, PyObject *const *args);

struct FastPath {
    DirectCall call = nullptr;
    AnyFn fn = nullptr;
    Py_ssize_t nargs = 0;
    uint64_t accepts_none = 0;  // bit i: positional argument i may be None
};

template <typename... Args, size_t... I>
PyObject *direct_call(AnyFn fn, PyObject *const *args, std::index_sequence<I...>) {
    try {
        Coro c = reinterpret_cast<Coro (*)(Args...)>(fn)(nb::borrow(args[I])...);
        return c.release();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

template <typename... Args>
PyObject *direct_call(AnyFn fn, PyObject *const *args) {
    return direct_call<Args...>(fn, args, std::index_sequence_for<Args...>{});
}

template <typename... Args, typename... Extra>
FastPath fast_path(Coro (*fn)(Args...), bool is_method, const Extra &...extra) {
    FastPath fp;
    if constexpr ((std::is_same_v<Args, nb::object> && ...) && sizeof...(Args) < 64) {
        ArgNotes notes;
        (notes.note(extra), ...);
        if (notes.kw_only_from != static_cast<size_t>(-1)) return fp;  // some bind by keyword only
        fp.call = &direct_call<Args...>;
        fp.fn = reinterpret_cast<AnyFn>(fn);
        fp.nargs = sizeof...(Args);
        // `self` is never None; the rest as annotated (unannotated: not None)
        fp.accepts_none = is_method ? notes.accepts_none << 1 : notes.accepts_none;
    }
    return fp;
}

}  // namespace detail

// Wraps a nanobind function in a method object: calls go straight to `fn`;
// the object binds to instances like a Python function, carries an
// `inspect.Signature` built from `params`, and is marked a coroutine
// function when `is_async`.  `coro_name` (borrowed, kept for the life of the
// process) becomes the __qualname__ of the C++ coroutines the calls return.
nb::object method_object(nb::handle fn, const std::vector<detail::ParamSpec> &params, bool is_async,
                         PyObject *coro_name = nullptr, const detail::FastPath &fast = {});

// Gives the method object `fn` annotations: `params` is a parameter list in
// Python syntax with annotations only ("context: AgentProcessorContext,
// redis_url: str"), `result` the result annotation (null: none declared).
// The expressions are evaluated in `namespace_` (a module's dict) with the
// `typing` names added; naming a parameter the function lacks is an error.
void annotate(nb::handle fn, nb::handle namespace_, const char *params, const char *result = nullptr);

class ClassBuilder {
public:
    // `module` is the module the class belongs to (its __module__).
    ClassBuilder(nb::handle module, const char *name, const char *doc = nullptr);

    // Instance method; the first C++ parameter receives `self`.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        put(name, method(name, std::forward<F>(f), extra...));
        return *this;
    }

    // Coroutine method: calling it returns a coroutine named Class.name.
    template <typename... Args, typename... Extra>
    ClassBuilder &def_async(const char *name, Coro (*fn)(Args...), const Extra &...extra) {
        nb::object f = nb::cpp_function(fn, nb::is_method(), nb::name(name), nb::scope(scope_), extra...);
        put(name, keep_last(method_object(f, detail::params_of<Coro (*)(Args...)>(true, extra...), true,
                                          qualname_for(name), detail::fast_path(fn, true, extra...))));
        return *this;
    }

    // Static method: staticmethod(function).
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(scope_), extra...);
        put(name, wrap("staticmethod", keep_last(method_object(fn, detail::params_of<F>(false, extra...), false))));
        return *this;
    }

    // Class method: classmethod(function); the first C++ parameter is `cls`.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn =
            nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::scope(scope_), extra...);
        std::vector<detail::ParamSpec> params = detail::params_of<F>(true, extra...);
        if (!params.empty()) params[0].name = "cls";
        put(name, wrap("classmethod", keep_last(method_object(fn, params, false))));
        return *this;
    }

    // An instance method object named after the class, not put in the
    // namespace (for one that a decorator wraps first: `attr(name, decorate(d,
    // cb.method(name, f)))`).  Becomes the target of `annotate`.
    template <typename F, typename... Extra>
    nb::object method(const char *name, F &&f, const Extra &...extra) {
        nb::object fn =
            nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::scope(scope_), extra...);
        return keep_last(method_object(fn, detail::params_of<F>(true, extra...), false));
    }

    // Annotates the function defined last (see orv::annotate), e.g.
    // cb.def("__init__", &init, nb::arg("context").none(), nb::arg("redis_url").none() = "...")
    //   .annotate("context: AgentProcessorContext, redis_url: str");
    ClassBuilder &annotate(const char *params, const char *result = nullptr);

    // Class attribute (constant or any object).
    ClassBuilder &attr(const char *name, nb::handle value);

    const std::string &qualname() const { return qualname_; }
    // The scope to give functions made outside the builder (nb::scope(cb.scope())),
    // so their __qualname__ and __module__ name the class, as functools.wraps expects.
    nb::handle scope() const { return scope_; }
    nb::dict &ns() { return ns_; }

    // type(base)(name, bases, namespace); `bases` is a class or a tuple.
    nb::object build(nb::handle bases);

private:
    void put(const char *name, nb::handle value);
    static nb::object wrap(const char *builtin, nb::handle fn);
    nb::object keep_last(nb::object m) {
        last_ = m;
        return m;
    }
    PyObject *qualname_for(const char *name);

    nb::handle module_;
    nb::dict ns_;
    nb::handle scope_;  // namespace carrying __qualname__/__module__; lives as long as the process
    nb::object last_;   // the method object made last
    std::string name_, qualname_;
};

// Applies a decorator: returns decorator(obj).
nb::object decorate(nb::handle decorator, nb::handle obj);

// A module-level function with a readable signature (what m.def makes,
// wrapped): m.attr("name") = orv::function(m, "name", &f, nb::arg("x"));
template <typename F, typename... Extra>
nb::object function(nb::handle module, const char *name, F &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(module), extra...);
    return method_object(fn, detail::params_of<F>(false, extra...), false);
}

// A module-level coroutine function named `qualname`.
template <typename... Args, typename... Extra>
nb::object async_function(const char *name, Coro (*fn)(Args...), const Extra &...extra) {
    nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
    return method_object(f, detail::params_of<Coro (*)(Args...)>(false, extra...), true,
                         PyUnicode_InternFromString(name), detail::fast_path(fn, false, extra...));
}

}  // namespace orv
