// Plain Python classes built at import from C++ functions.
//
// The namespace holds nanobind functions made methods (method descriptors
// that bind to any instance), static and class methods, and constants; the
// class is made by calling the base's metaclass, so it can subclass classes
// written in Python.  State lives in the instance __dict__.
#pragma once

#include "runtime/coro.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace orv {

namespace nb = nanobind;

class ClassBuilder {
public:
    // `module` is the module the class belongs to (its __module__).
    ClassBuilder(nb::handle module, const char *name, const char *doc = nullptr);

    // Instance method; the first C++ parameter receives `self`.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        put(name, nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::scope(scope_),
                                   extra...));
        return *this;
    }

    // Coroutine method: calling it returns a coroutine named Class.name.
    template <typename... Args, typename... Extra>
    ClassBuilder &def_async(const char *name, Coro (*fn)(Args...), const Extra &...extra) {
        PyObject *qn = qualname_for(name);
        put(name, nb::cpp_function(
                      [fn, qn](Args... args) -> Coro {
                          Coro c = fn(std::move(args)...);
                          return std::move(c).named(qn);
                      },
                      nb::is_method(), nb::name(name), nb::scope(scope_), extra...));
        return *this;
    }

    // Static method: staticmethod(function).
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(scope_), extra...);
        put(name, wrap("staticmethod", fn));
        return *this;
    }

    // Class method: classmethod(function); the first C++ parameter is `cls`.
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn =
            nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::scope(scope_), extra...);
        put(name, wrap("classmethod", fn));
        return *this;
    }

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
    PyObject *qualname_for(const char *name);

    nb::dict ns_;
    nb::handle scope_;  // namespace carrying __qualname__/__module__; lives as long as the process
    std::string name_, qualname_;
};

// Applies a decorator: returns decorator(obj).
nb::object decorate(nb::handle decorator, nb::handle obj);

// A module-level coroutine function named `qualname`.
template <typename... Args, typename... Extra>
nb::object async_function(const char *name, Coro (*fn)(Args...), const Extra &...extra) {
    PyObject *qn = PyUnicode_InternFromString(name);
    return nb::cpp_function(
        [fn, qn](Args... args) -> Coro {
            Coro c = fn(std::move(args)...);
            return std::move(c).named(qn);
        },
        nb::name(name), extra...);
}

}  // namespace orv
