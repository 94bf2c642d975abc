// Shared pieces of the agent node processor: the module's host bindings,
// the operations of the class (one file per concern) and small helpers.
#pragma once

#include "runtime/runtime.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace stepgate {

namespace nb = nanobind;
using orv::Coro;

// Host objects bound once at import (module.cpp).
struct Host {
    nb::object asyncio;             // the asyncio module
    nb::object lock_cls;            // asyncio.Lock
    nb::object get_running_loop;    // asyncio.get_running_loop
    nb::object wait_for;            // asyncio.wait_for
    nb::object timeout_error;       // asyncio.TimeoutError
    nb::object cancelled_error;     // asyncio.CancelledError
    nb::object condition_cls;       // asyncio.Condition
    nb::object event_cls;           // asyncio.Event
    nb::object cls;                 // the Stepgate class (for super())
};
extern Host &host;
extern orv::Logger logger;

// ---- helpers (helpers.cpp) ------------------------------------------------

// Shared helpers of the runtime, used here unqualified.
using orv::call_method;
using orv::checked;
using orv::get_or_none;
using orv::getattr_or_none;
using orv::is_mapping;
using orv::mask_uri_in_text;
using orv::masked_uri;
using orv::raise_if_cancelling;
using orv::same_text;

// The host's spaces module, bound once; its operations are read at use.
nb::handle spaces_module();

// mapping.get(key), but an object that is not a mapping reads as empty.
nb::object get_if_mapping(nb::handle mapping, nb::handle key);

// The shape of a reply mapping: its keys in order.  A reply starts as a
// copy of a template holding those keys (values none), so filling it in
// replaces values and never grows the table.  Making a layout may run Python
// (making a dict can start the garbage collector): keep one with
// ORV_ONCE_VALUE(DictLayout, "key", ...).
class DictLayout {
public:
    explicit DictLayout(std::initializer_list<const char *> keys);
    nb::object make() const {
        PyObject *d = PyDict_Copy(template_.ptr());
        if (!d) throw nb::python_error();
        return nb::steal(d);
    }
    // d[keys[i]] = value
    void set(nb::handle d, int i, nb::handle value) const {
        if (PyDict_SetItem(d.ptr(), keys_[i].ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    PyObject *key(int i) const { return keys_[i].ptr(); }
    // An empty dict sized for the keys, for replies filled in key order.
    nb::object make_empty() const {
        PyObject *d = _PyDict_NewPresized(count_);
        if (!d) throw nb::python_error();
        return nb::steal(d);
    }

private:
    nb::object template_;
    nb::object keys_[16];
    Py_ssize_t count_ = 0;
};

// str(x), but a str is kept as it is.
nb::object text_form(nb::handle x);

// An acknowledgement: type, status "success", then `key: value` when a key
// is given, then the message's message_id and correlation_id.
nb::object acknowledgement(nb::handle type, nb::handle message, const char *key = nullptr,
                           nb::handle value = nb::handle());

// The short error reply: type "error", error, message_id.
nb::object short_error_reply(nb::handle error_text, nb::handle message);

// Logs at `level` with the exception object attached (exc_info).
void log_with_exc(int level, const char *fmt, nb::handle exc, nb::handle a, nb::handle b);

// Releases an asyncio lock (or condition) when the scope ends.
struct Release {
    PyObject *lock;  // borrowed; the owner keeps it alive
    explicit Release(nb::handle l) : lock(l.ptr()) {}
    Release(const Release &) = delete;
    ~Release();
};

// Guarded reads and writes of asyncio's and logging's own fields, each with
// its public way beside it (take_lock_now, release_lock_now, event_flag...).
namespace interp = orv::interp;

// Whether the module logger writes debug lines (the host logger's own test,
// read from its level cache when that can be read).
bool debug_enabled();

// Operations that process_message runs directly when the instance uses the
// class's own implementation (neither replaced on the instance nor
// overridden in a subclass); otherwise it calls them through the instance.
enum Op { OP_NOTE, OP_GET_LOCK, OP_TRY_BEGIN, OP_END, OP_GET_OR_CREATE, OP_HANDLE_STEP, OP_COUNT };
struct OwnOps {
    unsigned mask = 0;
    explicit OwnOps(nb::handle self);
    bool has(Op op) const { return mask & (1u << op); }
};
// Records the class's function objects (module.cpp, after the class is built).
void remember_own_ops(nb::handle cls);

// A field of the processor (self.<name>).  An instance of Stepgate itself
// (not a subclass, so no descriptor can stand in the way) is read straight
// from its __dict__; anything else through attribute lookup.
inline nb::object field(nb::handle self, nb::handle name) {
    if ((PyObject *) Py_TYPE(self.ptr()) == host.cls.ptr()) {
        PyObject **dp = _PyObject_GetDictPtr(self.ptr());
        if (dp && *dp) {
            PyObject *v = PyDict_GetItemWithError(*dp, name.ptr());
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return orv::attr(self, name);
}

// self.<name> = value, the same way.
inline void set_field(nb::handle self, nb::handle name, nb::handle value) {
    if ((PyObject *) Py_TYPE(self.ptr()) == host.cls.ptr()) {
        PyObject **dp = _PyObject_GetDictPtr(self.ptr());
        if (dp && *dp) {
            if (PyDict_SetItem(*dp, name.ptr(), value.ptr()) < 0) throw nb::python_error();
            return;
        }
    }
    orv::set_attr(self, name, value);
}

// message.<name> for a stream message's fields: a slot of a plain slotted
// class (the host's message type) is read directly, anything else through
// attribute lookup.  `name` is an interned string kept for the process's life.
nb::object message_attr(nb::handle message, nb::handle name);

// event.is_set(); an asyncio.Event answers from its flag directly.
bool event_is_set(nb::handle event);

// The running loop's clock (loop.time()).
double loop_time();

// ---- operations of the class ----------------------------------------------

// set-up (setup.cpp)
void construct(nb::object self, nb::object context, nb::object agent_processor_component_cls,
               nb::object redis_url, nb::object input_topic, nb::object output_topic,
               nb::object consumer_group, nb::object consumer_name, nb::object processor_idle_timeout,
               nb::object assigned_sim_id, nb::object context_factory);
Coro init(nb::object self);

// processing gate and update barrier (gate.cpp)
nb::object get_processing_lock(nb::object self, nb::object unique_id);
Coro try_begin_processing(nb::object self);
Coro wait_for_model_update(nb::object self, nb::object timeout_s);
Coro end_processing(nb::object self);
Coro raise_update_barrier(nb::object self);
Coro lower_update_barrier(nb::object self, nb::object holder);

// error replies and the fatal-error latch (error_replies.cpp)
nb::object record_fatal_error(nb::object self, nb::object context, nb::object error);
nb::object error_reply(nb::object self, nb::object error, nb::object request_data, nb::object message,
                       nb::object unique_id, nb::object fatal);

// observation schema state (schema_state.cpp)
nb::object flat_shape(nb::object self, nb::object space);
bool schema_is_complete(nb::object self);
void lock_schema(nb::object self, nb::object bundle);
void fail_schema(nb::object self, nb::object error);

// components per unique id (components.cpp)
Coro get_or_create_agent_processor(nb::object self, nb::object unique_id);

// dispatch (dispatch.cpp)
Coro process_message(nb::object self, nb::object message);
void note_policy_less_step(nb::object self, nb::object unique_id);
// The stream loop's queue key of a message (see EventBase._queue_key): for a
// gated type its unique id, or "default" without one; none otherwise.
nb::object queue_key(nb::object self, nb::object message);

// reset and step (episodes.cpp)
Coro handle_reset_request(nb::object self, nb::object request_data, nb::object message,
                          nb::object agent_processor, nb::object unique_id);
Coro handle_step_request(nb::object self, nb::object request_data, nb::object message,
                         nb::object agent_processor, nb::object unique_id);

// The step handler in three pieces, so process_message can run it without a
// coroutine of its own: `begin_step` reads the request and calls
// compute_step (the result is awaited by the caller), `finish_step` shapes
// the StepResult, `failed_step` logs a failure and gives the short error reply.
struct StepCall {
    nb::object awaitable;    // what compute_step returned
    nb::object step_number;  // the request's step number
    double start = 0.0;      // loop clock at the start (debug only)
    bool debug = false;
};
StepCall begin_step(nb::handle self, nb::handle request_data, nb::handle message, nb::handle component,
                    bool debug);
nb::object finish_step(nb::handle self, const StepCall &call, nb::object out, nb::handle request_data,
                       nb::handle unique_id);
nb::object failed_step(nb::handle failure, nb::handle message);

// Leaves the gate through its condition `cond`, taking the condition's lock
// even while the caller is being cancelled (what entered must leave);
// answers whether a cancellation arrived meanwhile, for the caller to
// re-raise once done.
Coro leave_gate_waiting(nb::object self, nb::object cond);

// The gate's two sides without the condition's lock (the caller holds it).
bool enter_gate_locked(nb::handle self);
void leave_gate_locked(nb::handle self, nb::handle cond);
// The same sides when the condition's lock is free and nobody queues for it:
// taking it, changing the count and releasing it, with no other code running
// in between, is then the change alone.  `enter_gate_now` gives 1 (entered),
// 0 (refused: an update runs) or -1 (the caller takes the condition);
// `leave_gate_now` false when the caller must take the condition (a waiter
// is to be woken, or the state is not of the plain kinds).
int enter_gate_now(nb::handle self, nb::handle cond);
bool leave_gate_now(nb::handle self, nb::handle cond);

// agent switching (agent_switch.cpp)
nb::object apply_checkpoint_uris(nb::object self, nb::object orchestration, nb::object checkpoint_uris);
void reset_per_agent_state(nb::object self);
Coro activate_agent(nb::object self, nb::object agent_name, nb::object checkpoint_uris);
Coro handle_skill_training_started_request(nb::object self, nb::object request_data, nb::object message);

// perceptor space discovery (perceptor_discovery.cpp)
Coro handle_sensor_space_info_response(nb::object self, nb::object request_data, nb::object message);
Coro set_discovered_brisklet_sensor_space(nb::object self, nb::object brisklet_sensor_space);

// training observation space info and broadcast (info_exchange.cpp)
Coro handle_training_observation_space_info_request(nb::object self, nb::object request_data, nb::object message);
Coro respond_training_observation_space_info(nb::object self, nb::object request_data, nb::object message);
nb::object missing_filter_keys_error(nb::object self);
Coro handle_training_observation_space_broadcast(nb::object self, nb::object request_data, nb::object message);

// accessors and completion queries (accessors.cpp)
nb::object get_agent_processor_for_unique_id(nb::object self, nb::object unique_id);
nb::object get_all_agent_processors(nb::object self);
nb::object get_name(nb::object self);
nb::object get_agent_name(nb::object self);
nb::object get_action_space(nb::object self);
nb::object get_agent_sensor_space(nb::object self);
nb::object get_brisklet_sensor_space(nb::object self);
nb::object get_teacher(nb::object self);
nb::object get_agent(nb::object self);
bool is_done(nb::object self);
Coro is_compute_done(nb::object self);
Coro reset(nb::object self);

}  // namespace stepgate
