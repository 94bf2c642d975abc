// Test-only module that exercises the shared runtime: coroutine bridge,
// exceptions both ways, cancellation with RAII cleanup, class builder.
#include "runtime/runtime.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

namespace nb = nanobind;
using orv::Coro;

namespace {

orv::Logger logger;

Coro return_value(nb::object value) { co_return value; }

Coro await_one(nb::object awaitable) {
    nb::object r = co_await awaitable;
    co_return r;
}

// Awaits each awaitable of a list in turn; returns the list of results.
Coro await_all(nb::object awaitables) {
    nb::list out;
    for (nb::handle a : awaitables) {
        nb::object r = co_await nb::borrow(a);
        out.append(r);
    }
    co_return out;
}

// Awaits factory() n times; returns how many awaits completed.
Coro await_many(nb::object factory, long n) {
    long done = 0;
    for (long i = 0; i < n; ++i) {
        nb::object aw = factory();
        co_await std::move(aw);
        ++done;
    }
    co_return done;
}

Coro nested(long depth) {
    if (depth <= 0) co_return 0L;
    Coro inner = nested(depth - 1);
    nb::object r = co_await std::move(inner);
    co_return nb::cast<long>(r) + 1;
}

Coro raise_runtime(std::string text) {
    throw std::runtime_error(text);
    co_return nb::none();
}

Coro raise_value(std::string text) {
    throw nb::value_error(text.c_str());
    co_return nb::none();
}

Coro raise_generic(std::string text) {
    orv::raise_generic(text.c_str());
    co_return nb::none();
}

// Awaits `awaitable`; an ordinary error is caught and reported as
// ("caught", type name, text); anything else passes through.
Coro catch_ordinary(nb::object awaitable) {
    nb::object err;
    try {
        nb::object r = co_await awaitable;
        co_return nb::make_tuple("ok", r);
    } catch (...) {
        err = orv::ordinary_error();
    }
    co_return nb::make_tuple("caught", nb::handle((PyObject *) Py_TYPE(err.ptr())).attr("__name__"),
                             orv::str(err));
}

// Releases an asyncio.Lock when the frame unwinds.
struct LockGuard {
    nb::object lock;
    ~LockGuard() {
        if (!lock.is_valid()) return;
        try {
            lock.attr("release")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("LockGuard");
        }
    }
};

// Takes `lock`, records in `log`, awaits `awaitable` while holding it.
Coro hold_lock(nb::object lock, nb::object awaitable, nb::object log) {
    nb::object acquire = lock.attr("acquire")();
    co_await std::move(acquire);
    LockGuard guard{lock};
    log.attr("append")("acquired");
    nb::object r = co_await awaitable;
    log.attr("append")("finished");
    co_return r;
}

// Waits for `event`, counting the wakeups in `log`; catches the ordinary
// errors of the wait only, so cancellation reaches the caller.
Coro wait_event(nb::object event, nb::object log) {
    try {
        nb::object w = event.attr("wait")();
        co_await std::move(w);
    } catch (...) {
        nb::object e = orv::ordinary_error();
        log.attr("append")(orv::str(e));
    }
    log.attr("append")("woken");
    co_return true;
}

// The Condition round trip: wait_for(predicate) under the condition's lock.
Coro condition_wait(nb::object cond, nb::object predicate) {
    nb::object acquire = cond.attr("acquire")();
    co_await std::move(acquire);
    LockGuard guard{cond};
    nb::object w = cond.attr("wait_for")(predicate);
    nb::object r = co_await std::move(w);
    co_return r;
}

// Catches everything, then awaits `after` outside the handler and rethrows.
Coro cleanup_then_rethrow(nb::object awaitable, nb::object after) {
    std::exception_ptr pending;
    try {
        co_await awaitable;
    } catch (...) {
        pending = std::current_exception();
    }
    co_await after;
    if (pending) std::rethrow_exception(pending);
    co_return nb::none();
}

// A method of the built class: calls self.hook(x) and awaits what it returns.
Coro base_run(nb::object self, nb::object x) {
    PyObject *args[] = {self.ptr(), x.ptr()};
    PyObject *call = PyObject_VectorcallMethod(ORV_STR("hook").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!call) throw nb::python_error();
    nb::object r = nb::steal(call);
    nb::object value = co_await std::move(r);
    co_return nb::make_tuple(orv::attr(self, ORV_STR("name")), value);
}

Coro base_hook(nb::object /*self*/, nb::object x) { co_return x; }

Coro base_trivial(nb::object /*self*/) { co_return nb::none(); }

// Keeps a task over its own pending coroutine on the instance.
Coro base_wait_forever(nb::object self) {
    nb::object w = self.attr("event").attr("wait")();
    co_await std::move(w);
    co_return nb::none();
}

// Takes every kind of parameter; returns what it was given.
Coro base_configure(nb::object /*self*/, nb::object context, nb::object url, nb::object limit, nb::object factory) {
    co_return nb::make_tuple(context, url, limit, factory);
}

nb::object base_spread(nb::object /*self*/, nb::object first, nb::args rest, nb::kwargs options) {
    return nb::make_tuple(first, rest, options);
}

void base_init(nb::object self, nb::object name) {
    self.attr("name") = name;
    self.attr("calls") = nb::list();
}

nb::object build_class(nb::handle module, nb::handle base) {
    orv::ClassBuilder cb(module, "Probe", "A class built in C++ on a Python base.");
    cb.def("__init__", &base_init, nb::arg("name").none() = nb::none())
        .def_async("run", &base_run, nb::arg("x").none())
        .def_async("hook", &base_hook, nb::arg("x").none())
        .def_async("trivial", &base_trivial)
        .def_async("wait_forever", &base_wait_forever)
        .def_async("configure", &base_configure, nb::arg("context").none(),
                   nb::arg("redis_url").none() = "redis://localhost:6379", nb::arg("limit").none() = 3, nb::kw_only(),
                   nb::arg("factory").none() = nb::none())
        .annotate("context: Mapping[str, int], redis_url: str, factory: Optional[Callable[[str], Awaitable[int]]]",
                  "None")
        .def("spread", &base_spread)
        .def_static("twice", [](long v) { return 2 * v; }, nb::arg("v"))
        .def_classmethod("kind", [](nb::object cls) { return cls.attr("__name__"); })
        .attr("LIMIT", nb::int_(3));
    return cb.build(base);
}

}  // namespace

NB_MODULE(_rtprobe, m) {
    orv::init_coroutines(m);
    logger.init("orvia_core._testing._rtprobe");
    m.attr("return_value") = orv::async_function("return_value", &return_value, nb::arg("value").none());
    m.attr("await_one") = orv::async_function("await_one", &await_one, nb::arg("awaitable").none());
    m.attr("await_all") = orv::async_function("await_all", &await_all, nb::arg("awaitables"));
    m.attr("await_many") = orv::async_function("await_many", &await_many, nb::arg("factory"), nb::arg("n"));
    m.attr("nested") = orv::async_function("nested", &nested, nb::arg("depth"));
    m.attr("raise_runtime") = orv::async_function("raise_runtime", &raise_runtime, nb::arg("text"));
    m.attr("raise_value") = orv::async_function("raise_value", &raise_value, nb::arg("text"));
    m.attr("raise_generic") = orv::async_function("raise_generic", &raise_generic, nb::arg("text"));
    m.attr("catch_ordinary") = orv::async_function("catch_ordinary", &catch_ordinary, nb::arg("awaitable"));
    m.attr("hold_lock") = orv::async_function("hold_lock", &hold_lock, nb::arg("lock"), nb::arg("awaitable"),
                                              nb::arg("log"));
    m.attr("wait_event") = orv::async_function("wait_event", &wait_event, nb::arg("event"), nb::arg("log"));
    m.attr("condition_wait") =
        orv::async_function("condition_wait", &condition_wait, nb::arg("cond"), nb::arg("predicate"));
    m.attr("cleanup_then_rethrow") = orv::async_function("cleanup_then_rethrow", &cleanup_then_rethrow,
                                                         nb::arg("awaitable"), nb::arg("after"));
    m.def("build_class", [m](nb::handle base) { return build_class(m, base); }, nb::arg("base"));
    m.def("annotate",
          [](nb::handle fn, nb::handle ns, const char *params, nb::object result) {
              std::string r = result.is_none() ? std::string() : nb::cast<std::string>(result);
              orv::annotate(fn, ns, params, result.is_none() ? nullptr : r.c_str());
          },
          nb::arg("fn"), nb::arg("namespace"), nb::arg("params"), nb::arg("result").none() = nb::none());
    m.def("log", [](int level, std::string text, nb::object arg) { logger.log(level, text.c_str(), arg); },
          nb::arg("level"), nb::arg("text"), nb::arg("arg").none());
    m.def("truthy", [](nb::handle h) { return orv::truthy(h); }, nb::arg("value").none());
    m.attr("scale") = orv::function(m, "scale", [](double v, double by) { return v * by; }, nb::arg("value"),
                                    nb::arg("by") = 2.0);
    m.def("to_str", [](nb::handle h) { return orv::str(h); }, nb::arg("value").none());
    m.def("raise_if_cancelling", [] { orv::raise_if_cancelling(); });
    m.def("lookup", [](nb::handle mapping, nb::handle key) -> nb::object {
        nb::object v = orv::lookup(mapping, key);
        return v.is_valid() ? nb::make_tuple(true, v) : nb::make_tuple(false, nb::none());
    }, nb::arg("mapping"), nb::arg("key").none());
    m.def("is_mapping", [](nb::handle obj) { return orv::is_mapping(obj); }, nb::arg("obj").none());
    m.def("temporary_target", [](nb::handle path) { return orv::py_path(orv::temporary_target(orv::fs_path(path))); },
          nb::arg("path"));
    // fn() where the stack has `need` bytes left (here, or on a thread of its own).
    m.def("with_stack", [](std::uintptr_t need, nb::object fn) { return orv::with_stack(need, [&] { return fn(); }); },
          nb::arg("need"), nb::arg("fn"));
    m.def("recurse", [](int depth) {
        struct Deep {
            // Each level keeps a buffer on the stack, so the depth a stack
            // holds does not depend on how the compiler lays out the frame.
            static int go(int n) {
                orv::RecursionGuard guard(" in a test recursion");
                volatile char frame[256];
                frame[n % sizeof frame] = 1;
                return n == 0 ? 0 : frame[n % sizeof frame] + go(n - 1);
            }
        };
        return Deep::go(depth);
    }, nb::arg("depth"));
}
