// The Python side of C++ coroutines: a coroutine type with am_send, send,
// throw, close, a finalizer and GC support.
#include "runtime/coro.hpp"

#include "runtime/errors.hpp"
#include "runtime/guards.hpp"
#include "runtime/interp_private.hpp"

#include <cstdlib>
#include <optional>
#include <structmember.h>

namespace orv {

// Python object that owns one C++ coroutine frame; the promise's `owner` points back to it.
// `started` stays false until the first send, throw or close. `running` is true while the frame or
// the awaited iterator executes, so check_runnable can refuse re-entry.
struct CoroObject {
    PyObject_HEAD
    Coro::handle_type frame;  // null once finished or closed
    PyObject *qualname;       // borrowed (kept for the life of the process), or null
    PyObject *weakrefs;
    bool started;
    bool running;
};

namespace {

// Set by init_coroutines, which has to run before any coroutine is created, since
// get_return_object allocates with this type.
PyTypeObject *g_coro_type = nullptr;

// Valid only while `frame` is non-null.
inline Coro::promise_type &P(CoroObject *self) { return self->frame.promise(); }

// ---------------------------------------------------------------------------
// Frame allocation: per-size free lists of recently released frames.

constexpr std::size_t kBucketBytes = 64;
// Example: a 200-byte frame maps to bucket (200 + 63) / 64 = 4 and occupies 256 bytes. Bucket 31
// (1984 bytes) is the largest that gets recycled.
constexpr std::size_t kBuckets = 32;  // frames up to 2 KiB are recycled
// Per bucket, frames released beyond this count go back to free().
constexpr int kMaxCached = 64;
// A released frame's first bytes are reused as the list link; buckets are at least 64 bytes, so
// the pointer always fits.
struct FreeNode { FreeNode *next; };
FreeNode *g_free[kBuckets] = {};
int g_free_count[kBuckets] = {};

// Rounds up: sizes 1 to 64 map to 1, 65 to 128 map to 2.
inline std::size_t bucket_of(std::size_t size) { return (size + kBucketBytes - 1) / kBucketBytes; }

// Drops the frame (runs the destructors of its locals and parameters) and the
// Python objects the promise holds.  Keeps any pending Python error intact.
void destroy_frame(CoroObject *self) noexcept {
    // Idempotent: a null frame returns at once. The handle is nulled before destruction, so code
    // running in destructors sees the coroutine as finished.
    if (!self->frame) return;
    Coro::handle_type h = self->frame;
    self->frame = nullptr;
    auto &p = h.promise();
    // Destructors of the frame's locals may call into Python: keep any
    // pending error out of their way.
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    bool had_error = PyErr_Occurred() != nullptr;
    if (had_error) PyErr_Fetch(&t, &v, &tb);
    // Python references in the promise are dropped before the frame itself, while the promise is
    // still valid.
    Py_CLEAR(p.awaiting);
    Py_CLEAR(p.yielded);
    Py_CLEAR(p.result);
    if (p.resume.value || p.resume.exc_type) p.resume.clear();
    h.destroy();
    // Errors raised by destructors are reported as unraisable with the coroutine as context, then
    // the saved error is restored.
    if (PyErr_Occurred()) PyErr_WriteUnraisable((PyObject *) self);
    if (had_error) PyErr_Restore(t, v, tb);
}

// Drops the frame of a body that has returned: its locals are gone already,
// and nothing is pending in the promise.
inline void destroy_finished_frame(CoroObject *self) noexcept {
    // Skips the error save and the promise cleanup, since resume_frame has already taken the
    // result and error.
    Coro::handle_type h = self->frame;
    self->frame = nullptr;
    h.destroy();
}

// Resumes the C++ frame once and reports what happened.
PySendResult resume_frame(CoroObject *self, PyObject **presult) {
    // `running` brackets the resume so a nested send, throw or close on the same coroutine from
    // inside the body is refused. A suspension hands the yielded value (owned) to the caller. A
    // C++ exception becomes a Python error and destroys the frame. A return yields a new reference
    // to the result or None.
    Coro::handle_type h = self->frame;
    self->running = true;
    h.resume();
    self->running = false;
    auto &p = h.promise();
    if (!h.done()) {
        *presult = p.yielded;
        p.yielded = nullptr;
        return PYGEN_NEXT;
    }
    if (p.error) {
        std::exception_ptr ep = std::move(p.error);
        p.error = nullptr;
        set_python_error(ep);
        destroy_frame(self);
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    PyObject *res = p.result ? p.result : Py_NewRef(Py_None);
    p.result = nullptr;
    destroy_finished_frame(self);
    *presult = res;
    return PYGEN_RETURN;
}

// Resumes the frame with the interpreter's current error thrown at its co_await.
PySendResult resume_with_error(CoroObject *self, PyObject **presult) {
    // Moves the current interpreter error into the resume slot, where await_resume rethrows it at
    // the co_await as nb::python_error.
    P(self).resume.fetch_error();
    return resume_frame(self, presult);
}

bool check_runnable(CoroObject *self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// Marks the coroutine running while the awaited iterator runs, so a
// re-entrant send/throw/close is refused, and keeps that iterator alive
// across the call whatever the nested code does.
class Delegating {
public:
    // Requires a non-null `awaiting`; every caller checks it first. The extra reference keeps the
    // iterator alive even if nested code clears the promise.
    explicit Delegating(CoroObject *self) noexcept
        : self_(self), it_(Py_NewRef(self->frame.promise().awaiting)) {
        self_->running = true;
    }
    ~Delegating() { Py_XDECREF(it_); }
    Delegating(const Delegating &) = delete;
    Delegating &operator=(const Delegating &) = delete;

    PyObject *it() const noexcept { return it_; }
    // The call into the iterator is over.
    void done() noexcept { self_->running = false; }
    // Drops the finished iterator from the promise.  False (error set) when
    // the frame is gone, which nothing may do while the coroutine runs.
    bool finished() noexcept {
        if (!self_->frame) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "coroutine finished while its awaitable ran");
            return false;
        }
        auto &p = self_->frame.promise();
        // Clears only when the promise still points at this iterator, so a replacement set by
        // nested code is kept.
        if (p.awaiting == it_) Py_CLEAR(p.awaiting);
        return true;
    }

private:
    CoroObject *self_;
    PyObject *it_;
};

// Enters the interpreter's recursion guard: a chain of coroutines awaiting
// each other nests one native call per link.  False (RecursionError set)
// past the limit.
inline bool enter_level(std::optional<RecursionGuard> &guard) noexcept {
    // The guard lives in the caller's optional, so the level is held for the whole send or throw
    // and released when that optional goes out of scope.
    try {
        guard.emplace(" in a C++ coroutine");
        return true;
    } catch (nb::python_error &e) {
        e.restore();
        return false;
    }
}

PySendResult send_into(CoroObject *self, PyObject *arg, PyObject **presult) {
    if (!self->started) {
        // As with Python coroutines, the first send must be None.
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
        return resume_frame(self, presult);
    }
    // Without an awaited iterator, the value goes straight to the frame.
    if (!P(self).awaiting) return resume_frame(self, presult);
    Delegating d(self);
    PyObject *res = nullptr;
    // A value the delegate yields passes up without resuming the frame; the frame resumes only
    // once the delegate returns or raises.
    PySendResult r = PyIter_Send(d.it(), arg ? arg : Py_None, &res);
    d.done();
    if (r == PYGEN_NEXT) {
        *presult = res;
        return PYGEN_NEXT;
    }
    if (!d.finished()) {
        Py_XDECREF(res);
        return PYGEN_ERROR;
    }
    if (r == PYGEN_RETURN) {
        // The delegate's return value becomes the result of the frame's co_await.
        P(self).resume.value = res;
        return resume_frame(self, presult);
    }
    // The delegate's error is thrown into the frame at its co_await.
    return resume_with_error(self, presult);
}

// Checks run in order: a finished coroutine, re-entry, then the recursion limit, all before
// touching the frame.
PySendResult coro_am_send(PyObject *op, PyObject *arg, PyObject **presult) {
    auto *self = (CoroObject *) op;
    *presult = nullptr;
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!check_runnable(self)) return PYGEN_ERROR;
    std::optional<RecursionGuard> guard;
    if (!enter_level(guard)) return PYGEN_ERROR;
    return send_into(self, arg, presult);
}

// Converts an am_send outcome into the generator protocol's result.
PyObject *send_result(PySendResult r, PyObject *res) {
    // PYGEN_RETURN becomes StopIteration carrying the result (bare when it is None). PYGEN_ERROR
    // passes through as null with the error already set.
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) {
        if (res == Py_None) {
            Py_DECREF(res);
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            _PyGen_SetStopIterationValue(res);
            Py_DECREF(res);
        }
    }
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *res = nullptr;
    PySendResult r = coro_am_send(self, arg, &res);
    return send_result(r, res);
}

// A return of None yields null with no error set, which tp_iternext callers treat as plain
// exhaustion; any other value still raises StopIteration(value).
PyObject *coro_iternext(PyObject *self) {
    PyObject *res = nullptr;
    PySendResult r = coro_am_send(self, Py_None, &res);
    if (r == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr;  // StopIteration without a value
    }
    return send_result(r, res);
}

// Looks up an attribute that may be missing: 1 found, 0 missing, -1 error.
int optional_attr(PyObject *o, const char *name, PyObject **res) {
    *res = PyObject_GetAttrString(o, name);
    if (*res) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Closes the iterator we delegate to; on failure leaves its error set.
bool close_delegate(PyObject *it) {
    // An iterator without a `close` counts as closed.
    PyObject *meth = nullptr;
    if (optional_attr(it, "close", &meth) < 0) return false;
    if (!meth) return true;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// Throws `val` into the awaited iterator (its `throw`, or `close` for
// GeneratorExit), then into the frame unless the iterator handled it.
PySendResult throw_delegated(CoroObject *self, PyObject *val, PyObject **presult) {
    // For GeneratorExit, a successful close falls through and throws GeneratorExit into the frame.
    // For other exceptions: the delegate's `throw` yielding means the frame stays suspended; no
    // `throw` method means `val` goes into the frame; StopIteration from `throw` resumes the frame
    // with its value; any other error is thrown into the frame.
    Delegating d(self);
    PyObject *it = d.it();
    if (PyErr_GivenExceptionMatches(val, PyExc_GeneratorExit)) {
        bool ok = close_delegate(it);
        d.done();
        if (!d.finished() || !ok) {  // the delegate's own error replaces GeneratorExit
            Py_DECREF(val);
            // The frame may already be gone if nested code finished it; then the error just
            // propagates.
            return self->frame ? resume_with_error(self, presult) : PYGEN_ERROR;
        }
    } else {
        PyObject *meth = nullptr;
        int found = optional_attr(it, "throw", &meth);
        PyObject *res = nullptr;
        if (meth) {
            res = PyObject_CallOneArg(meth, val);
            Py_DECREF(meth);
        }
        d.done();
        if (res) {  // the delegate handled it and yielded again
            Py_DECREF(val);
            *presult = res;
            return PYGEN_NEXT;
        }
        // The frame vanished during the call; Delegating::finished has set an error.
        if (!d.finished()) {
            Py_DECREF(val);
            return PYGEN_ERROR;
        }
        if (found < 0) {
            Py_DECREF(val);
            return resume_with_error(self, presult);
        }
        if (meth) {
            Py_DECREF(val);
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return resume_with_error(self, presult);
            // the delegate finished: its value goes to the frame
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            // A normalised StopIteration carries its return value in `.value`; with no instance
            // the value is None.
            PyObject *value = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tb);
            if (!value) return resume_with_error(self, presult);
            P(self).resume.value = value;
            return resume_frame(self, presult);
        }
    }
    PyErr_SetObject((PyObject *) Py_TYPE(val), val);
    Py_DECREF(val);
    return resume_with_error(self, presult);
}

// Throws the normalised exception `val` (new reference, consumed) into the
// coroutine, delegating first to the awaited iterator.
PySendResult throw_into(CoroObject *self, PyObject *val, PyObject **presult) {
    *presult = nullptr;
    // A finished coroutine simply re-raises the exception to the caller.
    if (!self->frame) {
        PyErr_SetObject((PyObject *) Py_TYPE(val), val);
        Py_DECREF(val);
        return PYGEN_ERROR;
    }
    if (!check_runnable(self)) {
        Py_DECREF(val);
        return PYGEN_ERROR;
    }
    // An unstarted coroutine is destroyed without running, and the exception goes straight to the
    // caller.
    if (!self->started) {
        // Raised at the very start: nothing in the body can see it.
        self->started = true;
        destroy_frame(self);
        PyErr_SetObject((PyObject *) Py_TYPE(val), val);
        Py_DECREF(val);
        return PYGEN_ERROR;
    }
    std::optional<RecursionGuard> guard;
    if (!enter_level(guard)) {
        Py_DECREF(val);
        return PYGEN_ERROR;
    }
    if (P(self).awaiting) return throw_delegated(self, val, presult);
    PyErr_SetObject((PyObject *) Py_TYPE(val), val);
    Py_DECREF(val);
    return resume_with_error(self, presult);
}

// Accepts throw(type[, value[, tb]]) or throw(instance). Example: throw(ValueError, "x")
// normalises to ValueError("x"), while throw(ValueError("x"), "y") is a TypeError. A None
// traceback counts as none.
PyObject *coro_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = val ? Py_NewRef(val) : nullptr, *tr = tb ? Py_NewRef(tb) : nullptr;
        PyErr_NormalizeException(&t, &v, &tr);
        if (v && !PyExceptionInstance_Check(v)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", t,
                         Py_TYPE(v)->tp_name);
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tr);
            return nullptr;
        }
        // Normalisation failed and left its own error set.
        if (!v) {
            Py_XDECREF(t);
            Py_XDECREF(tr);
            return nullptr;
        }
        if (tr) PyException_SetTraceback(v, tr);
        Py_XDECREF(t);
        Py_XDECREF(tr);
        exc = v;
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
        if (tb) PyException_SetTraceback(exc, tb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject *res = nullptr;
    PySendResult r = throw_into((CoroObject *) op, exc, &res);
    return send_result(r, res);
}

// A finished coroutine closes as a no-op. An unstarted one is destroyed outright, so its finalizer
// later finds no frame and gives no never-awaited warning. Otherwise GeneratorExit is thrown in:
// yielding again is an error, while returning or raising GeneratorExit or StopIteration counts as
// closed.
PyObject *coro_close(PyObject *op, PyObject *) {
    auto *self = (CoroObject *) op;
    if (!self->frame) Py_RETURN_NONE;
    if (!check_runnable(self)) return nullptr;
    if (!self->started) {
        self->started = true;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *res = nullptr;
    PySendResult r = throw_into(self, PyObject_CallNoArgs(PyExc_GeneratorExit), &res);
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Any error raised while warning is reported as unraisable, so the finalizer always leaves no
// error behind.
void warn_never_awaited(CoroObject *self) {
    interp::warn_never_awaited((PyObject *) self, self->qualname);
    if (PyErr_Occurred()) PyErr_WriteUnraisable((PyObject *) self);
}

// Saves and restores any pending error, since finalization can happen in the middle of other code.
// An unstarted coroutine is only warned about; a suspended one is closed, with failures reported
// as unraisable.
void coro_finalize(PyObject *op) {
    auto *self = (CoroObject *) op;
    if (!self->frame) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!self->started) {
        warn_never_awaited(self);
    } else {
        PyObject *r = coro_close(op, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(op);
    }
    PyErr_Restore(t, v, tb);
}

// Visits every Python reference held by the promise, including its tracked objects, but only while
// a frame exists.
int coro_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = (CoroObject *) op;
    Py_VISIT(Py_TYPE(op));
    if (self->frame) {
        auto &p = P(self);
        Py_VISIT(p.awaiting);
        Py_VISIT(p.yielded);
        Py_VISIT(p.result);
        Py_VISIT(p.resume.value);
        Py_VISIT(p.resume.exc_value);
        for (int i = 0; i < p.n_tracked; ++i) Py_VISIT(p.tracked[i]->ptr());
    }
    return 0;
}

// A running frame is never destroyed, since that would free the frame that is currently executing;
// the collector may still call clear during such a run.
int coro_clear(PyObject *op) {
    auto *self = (CoroObject *) op;
    if (!self->running) destroy_frame(self);
    return 0;
}

void coro_dealloc(PyObject *op) {
    auto *self = (CoroObject *) op;
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    // Takes the shortest path when the frame has already finished.
    if (!self->frame) {  // finished: nothing of the body is left to free
        if (self->weakrefs) PyObject_ClearWeakRefs(op);
        tp->tp_free(op);
        Py_DECREF(tp);
        return;
    }
    // A frame's parameters may hold the next coroutine of a long chain:
    // the trashcan defers deep deallocations instead of nesting them.
    Py_TRASHCAN_BEGIN(op, coro_dealloc)
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    if (self->frame) {
        // Unstarted or suspended: the finalizer warns or closes first.
        PyObject_GC_Track(op);
        // A nonzero result means the finalizer resurrected the object, which must then stay
        // allocated.
        if (PyObject_CallFinalizerFromDealloc(op)) goto done;  // resurrected
        PyObject_GC_UnTrack(op);
        // Frees the frame of an unstarted coroutine, or of one whose close left it alive.
        destroy_frame(self);
    }
    tp->tp_free(op);
    Py_DECREF(tp);
done:
    Py_TRASHCAN_END
}

// A coroutine is its own await iterator, driven through am_send and tp_iternext.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

// Falls back to a fixed placeholder when no qualname was set.
PyObject *get_qualname(PyObject *op, void *) {
    auto *self = (CoroObject *) op;
    if (self->qualname) return Py_NewRef(self->qualname);
    return PyUnicode_FromString("<cpp coroutine>");
}

// Takes the part after the last dot, e.g. "Agent.run" gives "run"; a name without dots is returned
// whole.
PyObject *get_name(PyObject *op, void *c) {
    PyObject *q = get_qualname(op, c);
    if (!q) return nullptr;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return q;
    PyObject *r = PyUnicode_Substring(q, dot + 1, n);
    Py_DECREF(q);
    return r;
}

PyObject *get_cr_await(PyObject *op, void *) {
    auto *self = (CoroObject *) op;
    if (self->frame && P(self).awaiting) return Py_NewRef(P(self).awaiting);
    Py_RETURN_NONE;
}

PyObject *get_cr_running(PyObject *op, void *) { return PyBool_FromLong(((CoroObject *) op)->running); }
// True only between suspensions: started, not yet finished and not executing.
PyObject *get_cr_suspended(PyObject *op, void *) {
    auto *self = (CoroObject *) op;
    return PyBool_FromLong(self->frame && self->started && !self->running);
}
// Serves cr_frame, cr_code and cr_origin, which are always None because a C++ frame has no Python
// frame or code object.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

// `throw` uses METH_FASTCALL so coro_throw can check its 1 to 3 arguments itself.
PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", (PyCFunction) (void (*)(void)) coro_throw, METH_FASTCALL,
     "throw(value) -> raise exception in coroutine"},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// am_send lets PyIter_Send and await drive the coroutine without looking up `send`.
PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void *) coro_dealloc},
    {Py_tp_traverse, (void *) coro_traverse},
    {Py_tp_clear, (void *) coro_clear},
    {Py_tp_finalize, (void *) coro_finalize},
    {Py_tp_iternext, (void *) coro_iternext},
    {Py_tp_methods, (void *) coro_methods},
    {Py_tp_getset, (void *) coro_getset},
    {Py_tp_members, (void *) coro_members},
    {Py_am_await, (void *) coro_await},
    {Py_am_send, (void *) coro_am_send},
    {Py_tp_doc, (void *) "Coroutine implemented in C++."},
    {0, nullptr},
};

// Not instantiable from Python: only get_return_object creates instances.
PyType_Spec coro_spec = {
    "orvia_core.cpp_coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// What `await o` iterates: the object itself for coroutines, else __await__().
PyObject *awaitable_iter(PyObject *o) {
    // Follows Python's await rules: C++ and native coroutines are used directly, as is an exact
    // generator whose code has the iterable-coroutine flag. Anything else needs am_await, whose
    // result must be an iterator that is not a coroutine.
    PyTypeObject *tp = Py_TYPE(o);
    if (tp == g_coro_type || PyCoro_CheckExact(o)) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        if (code) {
            // Reads co_flags from the generator's code object to find the iterable-coroutine flag.
            int flags = ((PyCodeObject *) code)->co_flags;
            Py_DECREF(code);
            if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
        } else {
            PyErr_Clear();
        }
    }
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        return nullptr;
    }
    PyObject *res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

}  // namespace

// ---------------------------------------------------------------------------

void *Coro::promise_type::operator new(std::size_t size) {
    // A request reuses a cached frame of its bucket when one is available. A new block is rounded
    // up to the bucket size so it can later enter that bucket's list; larger sizes are allocated
    // exactly.
    std::size_t b = bucket_of(size);
    if (b < kBuckets && g_free[b]) {
        FreeNode *n = g_free[b];
        g_free[b] = n->next;
        --g_free_count[b];
        return n;
    }
    std::size_t alloc = b < kBuckets ? b * kBucketBytes : size;
    void *p = std::malloc(alloc);
    if (!p) throw std::bad_alloc();
    return p;
}

void Coro::promise_type::operator delete(void *p, std::size_t size) noexcept {
    // Recomputes the bucket from the size the frame was allocated with; when the bucket's cache is
    // full, the block is freed.
    std::size_t b = bucket_of(size);
    if (b < kBuckets && g_free_count[b] < kMaxCached) {
        auto *n = static_cast<FreeNode *>(p);
        n->next = g_free[b];
        g_free[b] = n;
        ++g_free_count[b];
        return;
    }
    std::free(p);
}

Coro Coro::promise_type::get_return_object() {
    // Runs when the coroutine function is called: creates the Python object tracked by the GC from
    // the start, links promise and object both ways, and leaves `started` false until the first
    // send.
    auto *obj = PyObject_GC_New(CoroObject, g_coro_type);
    if (!obj) throw nb::python_error();
    obj->frame = Coro::handle_type::from_promise(*this);
    obj->qualname = nullptr;
    obj->weakrefs = nullptr;
    obj->started = false;
    obj->running = false;
    owner = obj;
    PyObject_GC_Track(obj);
    return Coro((PyObject *) obj);
}

Coro &&Coro::named(PyObject *qualname) && {
    // Only C++ coroutines take the name, which is stored borrowed.
    if (obj_ && Py_TYPE(obj_) == g_coro_type) {
        ((CoroObject *) obj_)->qualname = qualname;
    }
    return std::move(*this);
}

// Turns the awaitable into an iterator and sends None once. A yield records the iterator (owned)
// and the value, then suspends, so resume_frame reports that value. An immediate return or error
// goes into the resume slot, and returning false resumes the frame at once.
bool PyAwaiter::await_suspend(Coro::handle_type h) noexcept {
    auto &p = h.promise();
    promise = &p;
    PyObject *awaited = awaitable;
    awaitable = nullptr;
    PyObject *it = awaitable_iter(awaited);
    Py_DECREF(awaited);
    if (!it) {
        p.resume.fetch_error();
        return false;
    }
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        p.awaiting = it;
        p.yielded = res;
        return true;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN) p.resume.value = res;
    else p.resume.fetch_error();
    return false;
}

nb::object PyAwaiter::await_resume() {
    ResumeSlot &s = promise->resume;
    // A stored error is restored to the interpreter and thrown into the frame as nb::python_error.
    // Each value is consumed once because the slot is emptied; a missing value becomes None.
    if (s.has_error()) {
        PyErr_Restore(s.exc_type, s.exc_value, s.exc_tb);
        s.exc_type = s.exc_value = s.exc_tb = nullptr;
        throw nb::python_error();
    }
    PyObject *v = s.value;
    s.value = nullptr;
    return nb::steal(v ? v : Py_NewRef(Py_None));
}

// Always false before init_coroutines has run.
bool is_cpp_coroutine(PyObject *o) noexcept { return g_coro_type && Py_TYPE(o) == g_coro_type; }

void name_coroutine(PyObject *o, PyObject *qualname) noexcept {
    if (Py_TYPE(o) == g_coro_type) ((CoroObject *) o)->qualname = qualname;
}

void init_coroutines(nb::module_ &m) {
    // Creates the type only on the first call; later calls re-export the same type.
    if (!g_coro_type) {
        g_coro_type = (PyTypeObject *) PyType_FromSpec(&coro_spec);
        if (!g_coro_type) throw nb::python_error();
    }
    nb::handle tp((PyObject *) g_coro_type);
    m.attr("_CppCoroutine") = tp;
    // Registration makes isinstance checks against collections.abc.Coroutine succeed for C++
    // coroutines.
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(tp);
}

}  // namespace orv
