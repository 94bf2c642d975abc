// C++20 coroutines that are Python coroutine objects.
//
// A function returning `orv::Coro` is a C++ coroutine.  Calling it creates a
// Python coroutine object (lazy start, like `async def`); `co_await` takes any
// Python awaitable and delegates to it the way `yield from` does, so the
// event loop talks straight to the inner awaitable while the C++ frame stays
// suspended.  Python exceptions arrive at the `co_await` as `nb::python_error`
// (type, value and traceback kept); exceptions leaving the body become Python
// exceptions.
//
// Rules for coroutine bodies:
//  * take parameters by value (the body runs after the call has returned);
//  * never `co_await` inside a `catch` block: keep the error, leave the
//    handler, await, then rethrow;
//  * Python objects that must stay visible to the garbage collector belong in
//    the parameters (they are recorded in the promise), not in locals;
//  * build an awaitable in its own statement before awaiting it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace orv {

namespace nb = nanobind;

struct CoroObject;  // the Python-side object, defined in coro.cpp

// The object returned by a C++ coroutine function: owns one reference to the
// Python coroutine object.
class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    Coro() = default;
    explicit Coro(PyObject *obj) noexcept : obj_(obj) {}
    Coro(Coro &&o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    Coro &operator=(Coro &&o) noexcept {
        if (this != &o) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(o.obj_, nullptr);
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() { Py_XDECREF(obj_); }

    // Gives the Python coroutine object to the caller.
    nb::object object() && { return nb::steal(std::exchange(obj_, nullptr)); }
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    PyObject *ptr() const noexcept { return obj_; }

    // Sets `__qualname__` (and the `__name__` derived from it); `qualname`
    // is borrowed: an interned str kept for the life of the process.
    Coro &&named(PyObject *qualname) &&;

private:
    PyObject *obj_ = nullptr;
};

// Resumption state handed from the Python side to the C++ frame.
struct ResumeSlot {
    PyObject *value = nullptr;  // owned; set when the awaited object finished
    PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;  // owned
    bool has_error() const noexcept { return exc_type != nullptr; }
    void clear() noexcept {
        Py_CLEAR(value);
        Py_CLEAR(exc_type);
        Py_CLEAR(exc_value);
        Py_CLEAR(exc_tb);
    }
    // Takes the interpreter's current error.
    void fetch_error() noexcept { PyErr_Fetch(&exc_type, &exc_value, &exc_tb); }
};

// Awaiter for any Python awaitable (see coro.cpp).
struct PyAwaiter {
    PyObject *awaitable;  // owned
    Coro::promise_type *promise = nullptr;

    explicit PyAwaiter(PyObject *a) noexcept : awaitable(a) {}
    PyAwaiter(PyAwaiter &&o) noexcept
        : awaitable(std::exchange(o.awaitable, nullptr)), promise(o.promise) {}
    PyAwaiter(const PyAwaiter &) = delete;
    ~PyAwaiter() { Py_XDECREF(awaitable); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(Coro::handle_type h) noexcept;
    nb::object await_resume();
};

struct Coro::promise_type {
    // Frame parameters that are Python objects: the GC sees them through the
    // coroutine object.  Pointers into the frame's parameter copies.
    static constexpr int kInlineTracked = 6;
    nb::handle *tracked[kInlineTracked];  // the first n_tracked are set
    int n_tracked = 0;

    CoroObject *owner = nullptr;     // borrowed back-pointer
    PyObject *awaiting = nullptr;    // owned: the iterator we delegate to
    PyObject *yielded = nullptr;     // owned: value to hand up after suspending
    PyObject *result = nullptr;      // owned: the returned value
    std::exception_ptr error;        // exception that left the body
    ResumeSlot resume;               // what the next resumption delivers

    promise_type() = default;
    template <typename... Args>
    explicit promise_type(Args &...args) noexcept {
        (track(args), ...);
    }

    Coro get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    void return_value(nb::object v) noexcept { result = v.release().ptr(); }
    void return_value(nb::handle v) noexcept { result = Py_NewRef(v.ptr()); }
    template <typename T>
        requires(!std::is_convertible_v<T, nb::handle>)
    void return_value(T &&v) {
        result = nb::cast(std::forward<T>(v)).release().ptr();
    }

    PyAwaiter await_transform(nb::object o) noexcept { return PyAwaiter(o.release().ptr()); }
    PyAwaiter await_transform(nb::handle o) noexcept { return PyAwaiter(Py_NewRef(o.ptr())); }
    PyAwaiter await_transform(Coro &&c) noexcept { return PyAwaiter(c.release()); }

    // Frame allocation goes through a small free list: coroutine frames are
    // short-lived and allocated on every call.
    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size) noexcept;

private:
    template <typename T>
    void track(T &arg) noexcept {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_base_of_v<nb::object, U>) {
            if (n_tracked < kInlineTracked)
                tracked[n_tracked++] = static_cast<nb::handle *>(&arg);
        }
    }
};

// Registers the coroutine type (called from every module's init).
void init_coroutines(nb::module_ &m);

// True when `o` is a C++ coroutine object of this module.
bool is_cpp_coroutine(PyObject *o) noexcept;

// Sets the __qualname__ of `o` when it is a C++ coroutine object (see Coro::named).
void name_coroutine(PyObject *o, PyObject *qualname) noexcept;

}  // namespace orv

namespace nanobind::detail {
// A C++ coroutine returned to Python is its coroutine object.
template <>
struct type_caster<orv::Coro> {
    NB_TYPE_CASTER(orv::Coro, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }
    static handle from_cpp(orv::Coro &&c, rv_policy, cleanup_list *) noexcept {
        return handle(c.release());
    }
    static handle from_cpp(orv::Coro &c, rv_policy, cleanup_list *) noexcept {
        return handle(c.release());
    }
};
}  // namespace nanobind::detail
