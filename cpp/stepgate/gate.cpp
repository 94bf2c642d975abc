// Per-unique-id locks, the processing gate (requests in flight) and the
// model-update barrier (the updaters' side of the gate).
#include "stepgate/common.hpp"

namespace stepgate {

namespace {

long count_of(nb::handle self) {
    nb::object c = field(self, ORV_STR("_active_processing_count"));
    long v = PyLong_AsLong(c.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

void set_count(nb::handle self, long v) {
    nb::object c = nb::steal(PyLong_FromLong(v));
    set_field(self, ORV_STR("_active_processing_count"), c);
}

nb::object cond_of(nb::handle self) { return field(self, ORV_STR("_active_processing_cond")); }

bool is_cancellation(const nb::python_error &e) { return e.matches(host.cancelled_error.ptr()); }

[[noreturn]] void raise_cancelled() {
    PyErr_SetNone(host.cancelled_error.ptr());
    throw nb::python_error();
}

// Takes the condition's lock even while the caller is being cancelled (what
// was raised must be lowered, what entered must leave); answers whether a
// cancellation arrived meanwhile, for the caller to re-raise once done.
Coro acquire_despite_cancellation(nb::object cond) {
    bool cancelled = false;
    for (;;) {
        try {
            nb::object acquire = call_method(cond, ORV_STR("acquire"));
            co_await std::move(acquire);
            break;
        } catch (nb::python_error &e) {
            if (!is_cancellation(e)) throw;
            cancelled = true;
        }
    }
    co_return cancelled;
}

// cond.notify_all() (the caller holds the condition).  A condition that
// nobody waits on has nothing to wake, and the call is skipped.
void notify_all(nb::handle cond) {
    if (interp::condition_waiter_count(cond) == 0) return;
    call_method(cond, ORV_STR("notify_all"));
}

}  // namespace

bool enter_gate_locked(nb::handle self) {
    if (orv::truthy(field(self, ORV_STR("_is_updating_model")))) return false;
    set_count(self, count_of(self) + 1);
    return true;
}

void leave_gate_locked(nb::handle self, nb::handle cond) {
    long count = count_of(self) - 1;
    if (count < 0) count = 0;
    set_count(self, count);
    if (count == 0) notify_all(cond);
}

namespace {

// self.__dict__ of a Stepgate itself (not a subclass, whose descriptors could
// run code), or null.
PyObject *own_dict(nb::handle self) {
    if ((PyObject *) Py_TYPE(self.ptr()) != host.cls.ptr()) return nullptr;
    PyObject **dp = _PyObject_GetDictPtr(self.ptr());
    return dp ? *dp : nullptr;
}

// Whether anybody waits on the condition (true when that cannot be told).
bool has_waiters(nb::handle cond) { return interp::condition_waiter_count(cond) != 0; }

}  // namespace

int enter_gate_now(nb::handle self, nb::handle cond) {
    PyObject *dict = own_dict(self);
    if (!dict || !interp::lock_is_free_now(cond)) return -1;
    PyObject *flag = PyDict_GetItemWithError(dict, ORV_STR("_is_updating_model").ptr());
    PyObject *count = flag ? PyDict_GetItemWithError(dict, ORV_STR("_active_processing_count").ptr()) : nullptr;
    if (!count) {
        PyErr_Clear();
        return -1;
    }
    if (flag == Py_True) return 0;
    if (flag != Py_False || !PyLong_CheckExact(count)) return -1;
    long v = PyLong_AsLong(count);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    set_count(self, v + 1);
    return 1;
}

bool leave_gate_now(nb::handle self, nb::handle cond) {
    PyObject *dict = own_dict(self);
    if (!dict || !interp::lock_is_free_now(cond)) return false;
    PyObject *count = PyDict_GetItemWithError(dict, ORV_STR("_active_processing_count").ptr());
    if (!count || !PyLong_CheckExact(count)) {
        PyErr_Clear();
        return false;
    }
    long v = PyLong_AsLong(count);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    v = v > 1 ? v - 1 : 0;
    // Reaching 0 wakes every waiter, which needs the condition held.
    if (v == 0 && has_waiters(cond)) return false;
    set_count(self, v);
    return true;
}

nb::object get_processing_lock(nb::object self, nb::object unique_id) {
    nb::object locks = field(self, ORV_STR("_processing_locks"));
    nb::object lock = get_or_none(locks, unique_id);
    if (lock.is_none()) {
        lock = host.lock_cls();
        if (PyObject_SetItem(locks.ptr(), unique_id.ptr(), lock.ptr()) < 0) throw nb::python_error();
    }
    return lock;
}

Coro try_begin_processing(nb::object self) {
    nb::object cond = cond_of(self);
    nb::object acquire = call_method(cond, ORV_STR("acquire"));
    co_await std::move(acquire);
    Release held(cond);
    co_return nb::handle(enter_gate_locked(self) ? Py_True : Py_False);
}

Coro leave_gate_waiting(nb::object self, nb::object cond) {
    Coro take = acquire_despite_cancellation(cond);
    bool cancelled = nb::cast<bool>(co_await std::move(take));
    {
        Release held(cond);
        leave_gate_locked(self, cond);
    }
    co_return cancelled;
}

Coro end_processing(nb::object self) {
    // The leave must happen even when the leaving request is being
    // cancelled: keep trying to take the condition, then re-raise.
    Coro leave = leave_gate_waiting(self, cond_of(self));
    if (nb::cast<bool>(co_await std::move(leave))) raise_cancelled();
    co_return nb::none();
}

Coro wait_for_model_update(nb::object self, nb::object timeout_s) {
    nb::object loop = host.get_running_loop();
    nb::object now = call_method(loop, ORV_STR("time"));
    nb::object deadline = nb::steal(PyNumber_Add(now.ptr(), timeout_s.ptr()));
    if (!deadline) throw nb::python_error();

    nb::object cond = cond_of(self);
    nb::object acquire = call_method(cond, ORV_STR("acquire"));
    co_await std::move(acquire);
    Release held(cond);
    nb::object zero = nb::int_(0);
    while (orv::truthy(field(self, ORV_STR("_is_updating_model")))) {
        nb::object t = call_method(loop, ORV_STR("time"));
        nb::object remaining = nb::steal(PyNumber_Subtract(deadline.ptr(), t.ptr()));
        if (!remaining) throw nb::python_error();
        int expired = PyObject_RichCompareBool(remaining.ptr(), zero.ptr(), Py_LE);
        if (expired < 0) throw nb::python_error();
        if (expired) co_return nb::none();
        bool timed_out = false;
        try {
            nb::object wait = call_method(cond, ORV_STR("wait"));
            nb::object bounded = host.wait_for(wait, remaining);
            co_await std::move(bounded);
        } catch (nb::python_error &e) {
            if (!e.matches(host.timeout_error.ptr())) throw;
            timed_out = true;
        }
        // wait_for may return normally although this task was cancelled.
        raise_if_cancelling();
        if (timed_out) co_return nb::none();
    }
    co_return nb::none();
}

// Raises the barrier for one holder (a model update or an agent switch) and
// drains the requests in flight.  Returns the holder's token, which
// `lower_update_barrier` takes.  The flag stays raised while any holder
// remains, so overlapping updaters never lower it under each other.
Coro raise_update_barrier(nb::object self) {
    nb::object cond = cond_of(self);
    nb::object acquire = call_method(cond, ORV_STR("acquire"));
    co_await std::move(acquire);
    Release held(cond);
    nb::object holders = field(self, ORV_STR("_model_update_holders"));
    nb::object token = nb::steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type));
    if (!token || PySet_Add(holders.ptr(), token.ptr()) < 0) throw nb::python_error();
    set_field(self, ORV_STR("_is_updating_model"), Py_True);
    std::exception_ptr failed;
    try {
        while (count_of(self) > 0) {
            nb::object wait = call_method(cond, ORV_STR("wait"));
            co_await std::move(wait);
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Cancelled while draining: this holder goes away again.
        PySet_Discard(holders.ptr(), token.ptr());
        set_field(self, ORV_STR("_is_updating_model"), PySet_Size(holders.ptr()) > 0 ? Py_True : Py_False);
        notify_all(cond);
        std::rethrow_exception(failed);
    }
    co_return token;
}

// Lowers what one holder raised, once: a second call with the same token
// changes nothing.  The flag falls when no holder remains; all waiters are
// woken in every case.
Coro lower_update_barrier(nb::object self, nb::object holder) {
    nb::object cond = cond_of(self);
    Coro take = acquire_despite_cancellation(cond);
    bool cancelled = nb::cast<bool>(co_await std::move(take));
    {
        Release held(cond);
        nb::object holders = field(self, ORV_STR("_model_update_holders"));
        if (PySet_Discard(holders.ptr(), holder.ptr()) < 0) throw nb::python_error();
        set_field(self, ORV_STR("_is_updating_model"), PySet_Size(holders.ptr()) > 0 ? Py_True : Py_False);
        notify_all(cond);
    }
    if (cancelled) raise_cancelled();
    co_return nb::none();
}

}  // namespace stepgate
