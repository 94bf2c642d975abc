// The historian's own stream loop: consumer groups, batch reads of both
// streams and per-entry handling; who holds which entry of the group is
// group_membership.cpp's, the order of a batch's entries
// sent_order.cpp's.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/rows/scanned_rows.hpp"
#include "rowkeeper/rows/sensor_layouts.hpp"
#include "rowkeeper/loop/sent_order.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>


namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)
#define KB(lit)                                                       \
    ([]() -> ::nanobind::handle {                                     \
        static PyObject *b_ = PyBytes_FromString(lit);                \
        return ::nanobind::handle(b_);                                \
    }())

[[noreturn]] void rethrow(nb::handle err) {
    PyObject *tb = PyException_GetTraceback(err.ptr());
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(err.ptr())), Py_NewRef(err.ptr()), tb);
    throw nb::python_error();
}

nb::object field_or(nb::handle fields, nb::handle key, const char *fallback) {
    nb::object v = lookup(fields, key);
    return v.is_valid() ? v : nb::object(nb::str(fallback));
}

nb::object optional_id(nb::handle fields, nb::handle key) {
    nb::object v = lookup(fields, key);
    if (!v.is_valid()) return nb::none();
    v = decoded(v);
    return orv::truthy(v) ? v : nb::none();
}

// float() of an entry's timestamp field: plain decimal ASCII bytes (as
// peers write them) are converted directly, with the same correct rounding;
// anything else is decoded as UTF-8 and handed to float().
nb::object timestamp_value(nb::handle field) {
    if (PyBytes_CheckExact(field.ptr())) {
        const char *p = PyBytes_AS_STRING(field.ptr());
        const Py_ssize_t n = PyBytes_GET_SIZE(field.ptr());
        bool plain = n > 0 && n <= 40;
        for (Py_ssize_t i = 0; plain && i < n; ++i) {
            char c = p[i];
            plain = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E';
        }
        double d;
        if (plain) {
            std::from_chars_result r = std::from_chars(p, p + n, d);
            if (r.ec == std::errc() && r.ptr == p + n) return nb::steal(PyFloat_FromDouble(d));
        }
    }
    nb::object text = decoded(field);
    PyObject *ts = PyUnicode_Check(text.ptr()) ? PyFloat_FromString(text.ptr()) : PyNumber_Float(text.ptr());
    if (!ts) throw nb::python_error();
    return nb::steal(ts);
}

nb::object call_event_message(PyObject *message_id, PyObject *timestamp, PyObject *data, PyObject *correlation_id,
                              PyObject *unique_id, PyObject *kwnames) {
    PyObject *args[5] = {message_id, timestamp, data, correlation_id, unique_id};
    PyObject *m = PyObject_Vectorcall(B->EventMessage.ptr(), args, 0, kwnames);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

// EventMessage(message_id, timestamp, data, correlation_id, unique_id):
// while the class keeps the __init__ it had at import, the instance is made
// and filled here as that __init__ fills it; otherwise the class is called.
nb::object event_message(PyObject *message_id, PyObject *timestamp, PyObject *data, PyObject *correlation_id,
                         PyObject *unique_id) {
    PyObject *kwnames =
        ORV_ONCE(nb::steal(Py_BuildValue("(sssss)", "message_id", "timestamp", "data", "correlation_id", "unique_id")))
            .ptr();
    static PyObject *own_init = nullptr;
    PyTypeObject *type = (PyTypeObject *) B->EventMessage.ptr();
    if (!own_init) {
        // The class's own __init__ (never one put in its place before the first entry).
        PyObject *init = _PyType_Lookup(type, K("__init__").ptr());
        if (!init || !PyFunction_Check(init)) return call_event_message(message_id, timestamp, data, correlation_id, unique_id, kwnames);
        PyObject *qualname = ((PyFunctionObject *) init)->func_qualname;
        PyObject *module = ((PyFunctionObject *) init)->func_module;
        if (!PyUnicode_Check(qualname) || PyUnicode_CompareWithASCIIString(qualname, "EventMessage.__init__") != 0 ||
            !module || !PyUnicode_Check(module) ||
            PyUnicode_CompareWithASCIIString(module, "orvia_core.networking.event_base") != 0)
            return call_event_message(message_id, timestamp, data, correlation_id, unique_id, kwnames);
        own_init = Py_NewRef(init);
    }
    if (own_init && _PyType_Lookup(type, K("__init__").ptr()) == own_init && type->tp_new == PyBaseObject_Type.tp_new) {
        nb::object m = nb::steal(type->tp_alloc(type, 0));
        if (!m.is_valid()) throw nb::python_error();
        nb::object empty;
        if (data == Py_None) {
            empty = nb::steal(PyDict_New());
            if (!empty.is_valid()) throw nb::python_error();
            data = empty.ptr();
        }
        PyObject *values[5] = {message_id, timestamp, data, correlation_id, unique_id};
        for (int i = 0; i < 5; ++i)
            if (PyObject_GenericSetAttr(m.ptr(), PyTuple_GET_ITEM(kwnames, i), values[i]) < 0)
                throw nb::python_error();
        return m;
    }
    return call_event_message(message_id, timestamp, data, correlation_id, unique_id, kwnames);
}

// Clears `_entry_in_hand` on every way out when it still holds our entry.
struct EntryInHand {
    nb::object self, token;
    ~EntryInHand() {
        try {
            if (self.attr(K("_entry_in_hand")).is(token)) self.attr(K("_entry_in_hand")) = nb::none();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper entry");
        }
    }
};

double monotonic() { return nb::cast<double>(B->time.attr("monotonic")()); }

// The group is gone (the server restarted without its data).
bool is_missing_group(nb::handle err) {
    return PyObject_IsInstance(err.ptr(), B->ResponseError.ptr()) == 1 &&
           orv::to_string(err).find("NOGROUP") != std::string::npos;
}

}  // namespace

[[noreturn]] void not_connected() {
    orv::raise(PyExc_RuntimeError, "Not connected to Redis");
}

// Bytes are decoded as UTF-8; anything else is used as it is.
nb::object decoded(nb::handle v) {
    if (PyBytes_Check(v.ptr())) {
        PyObject *s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()), "strict");
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    return nb::borrow(v);
}

bool is_pair(nb::handle h) {
    return (PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) && PySequence_Size(h.ptr()) == 2;
}

// The stream entries this process holds in memory: buffered or being written
// (`_held_entries`), awaiting an acknowledgement retry (also held), or whose
// handling failed here (`_failed_entries`, read again only by the next start).
bool is_held(nb::handle self, nb::handle key) {
    int r = PySet_Contains(nb::object(self.attr(K("_held_entries"))).ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    if (r) return true;
    r = PySet_Contains(nb::object(self.attr(K("_failed_entries"))).ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

Coro create_consumer_group_for_topic(nb::object self, nb::object topic, nb::object start_id) {
    nb::object client = self.attr("redis_client");
    if (client.is_none()) not_connected();
    nb::object group = self.attr("consumer_group");
    nb::object err;
    try {
        nb::object aw = client.attr("xgroup_create")(topic, group, nb::arg("id") = start_id,
                                                     nb::arg("mkstream") = true);
        co_await std::move(aw);
        logger.debug("[Rowkeep] Created consumer group '%s' for topic '%s'", group, topic);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        if (PyObject_IsInstance(err.ptr(), B->ResponseError.ptr()) == 1 &&
            orv::to_string(err).find("BUSYGROUP") != std::string::npos) {
            logger.debug("[Rowkeep] Consumer group '%s' already exists for topic '%s'", group, topic);
            co_return nb::none();
        }
        rethrow(err);
    }
    co_return nb::none();
}

// The stream name as text: the last one decoded is kept, so the keys of one
// stream share one str.
nb::object stream_text(nb::handle topic) {
    static PyObject *last_raw = nullptr, *last_text = nullptr;
    if (!PyBytes_CheckExact(topic.ptr())) return decoded(topic);
    if (last_raw && (last_raw == topic.ptr() || (PyBytes_GET_SIZE(last_raw) == PyBytes_GET_SIZE(topic.ptr()) &&
                                                 std::memcmp(PyBytes_AS_STRING(last_raw), PyBytes_AS_STRING(topic.ptr()),
                                                             (size_t) PyBytes_GET_SIZE(last_raw)) == 0)))
        return nb::borrow(last_text);
    nb::object text = decoded(topic);
    Py_XSETREF(last_raw, Py_NewRef(topic.ptr()));
    Py_XSETREF(last_text, Py_NewRef(text.ptr()));
    return text;
}

nb::object entry_key(nb::handle topic, nb::handle msg_id) {
    nb::object t = stream_text(topic), i = decoded(msg_id);
    return nb::make_tuple(t, i);
}

// The streams the processor reads: the input stream, then the training
// results' when one is configured.
nb::list read_topics(nb::handle self) {
    nb::list topics;
    topics.append(self.attr(K("input_topic")));
    nb::object results_topic = self.attr(K("training_results_topic"));
    if (!results_topic.is_none() && orv::truthy(results_topic)) topics.append(results_topic);
    return topics;
}

Coro start(nb::object self) {
    nb::object aw = self.attr("connect")();
    co_await std::move(aw);
    // One process per consumer name: a live one's name is waited for.
    Coro name = claim_consumer_name(self);
    co_await std::move(name);
    // Kept alive from now on, whatever the loop is busy with.
    if (orv::truthy(self.attr(K("_heartbeat_ok")))) start_heartbeat_timer(self);
    // A group lost while no historian ran starts where it would have.
    Coro lost = recreate_groups(self, true);
    co_await std::move(lost);
    aw = self.attr("_create_consumer_group_for_topic")(self.attr("input_topic"), "0");
    co_await std::move(aw);
    nb::object results_topic = self.attr("training_results_topic");
    if (!results_topic.is_none() && orv::truthy(results_topic)) {
        aw = self.attr("_create_consumer_group_for_topic")(results_topic, self.attr("_training_results_start_id"));
        co_await std::move(aw);
    }
    Coro generation = remember_group_generation(self);
    co_await std::move(generation);
    Coro skill = restore_skill_state(self);
    co_await std::move(skill);
    self.attr("_is_running") = true;
    logger.debug("[Rowkeep] Started event processing for consumer '%s'", self.attr("consumer_name"));
    self.attr("_start_cleanup_thread")();

    nb::object loop_task = B->asyncio.attr("current_task")();
    std::exception_ptr ending;
    ReadAhead ahead;
    std::optional<LoopBatch> in_batch;
    try {
        // One historian of the group reads at a time: the others stand by,
        // and one that loses the role stands by again.
        for (bool again = false;; again = true) {
            Coro role = stand_by_for_reader_role(self, again);
            if (!orv::truthy(co_await std::move(role))) break;
            // Entries a previous process (or a reader gone) read but never saw
            // through come first.
            nb::object err;
            try {
                LoopBatch in_batch{self, loop_task};
                nb::object take = self.attr("_take_over_pending")();
                co_await std::move(take);
            } catch (...) {
                err = orv::ordinary_error();
            }
            // A failed take-over is made good by the periodic claim below.
            if (err.is_valid()) logger.error("[Rowkeep] Could not take over pending entries: %s", err);
            orv::raise_if_cancelling();

            double last_claim = monotonic();
            bool reading = !reader_role_lost(self);
            // The next batch is read while this one is handled; a batch read
            // ahead is handled before the loop ends, and the loop counts as
            // inside a batch (see LoopBatch) until it is.
            while (reading && (orv::truthy(self.attr(K("_is_running"))) || ahead.task.is_valid())) {
                if (!in_batch) in_batch.emplace(self, loop_task);
                const double claim_interval = nb::cast<double>(self.attr(K("CLAIM_INTERVAL_S")));
                nb::object read_err;
                try {
                    if (ahead.task.is_valid() || uses_own_read_batch(self)) {
                        if (!ahead.task.is_valid()) ahead.start(self, nb::int_(1), kLoopReadCount);
                        Coro reply = ahead.reply();
                        nb::object items = co_await std::move(reply);
                        // A reader back from a pause past a third of the
                        // grace looks at its role before it handles what
                        // it read: lost, the batch is left pending.
                        Coro keep = keep_reader_role(self);
                        reading = orv::truthy(co_await std::move(keep)) && !name_lost(self);
                        orv::raise_if_cancelling();
                        if (!reading) break;
                        // The periodic claim runs with no read under way, so
                        // that it never takes an entry a read is delivering for
                        // one whose reply was lost.
                        const bool claim_due = monotonic() - last_claim >= claim_interval;
                        const bool next =
                            !claim_due && orv::truthy(self.attr(K("_is_running"))) && uses_own_read_batch(self);
                        // Put in order first: the next read leaves out a
                        // stream whose newer entries this batch holds back.
                        ReplyEntries batch = in_sent_order(self, items, items.is_none() ? 0 : ahead.count);
                        if (next) ahead.start(self, nb::int_(1), kLoopReadCount);
                        Coro handle = handle_entries(self, std::move(batch), next);
                        co_await std::move(handle);
                    } else {
                        nb::object read = self.attr(K("_read_batch"))(nb::arg("block") = 1);
                        co_await std::move(read);
                    }
                } catch (...) {
                    read_err = orv::ordinary_error();
                }
                orv::raise_if_cancelling();
                if (read_err.is_valid()) {
                    logger.error("[Rowkeep] Error reading messages: %s", read_err);
                    if (is_missing_group(read_err)) {
                        Coro again = recreate_groups(self, false);
                        co_await std::move(again);
                    }
                    nb::object pause = B->asyncio.attr("sleep")(0.1);
                    co_await std::move(pause);
                    orv::raise_if_cancelling();
                }
                // The role, looked at every third of the grace (and found
                // gone by a drain at once): a reader that lost it, or its
                // consumer name, reads no more.
                if (!reader_role_lost(self) && !name_lost(self) && !uses_own_read_batch(self)) {
                    Coro keep = keep_reader_role(self);
                    reading = orv::truthy(co_await std::move(keep));
                    orv::raise_if_cancelling();
                }
                if (reader_role_lost(self) || name_lost(self)) reading = false;
                if (!reading) break;
                double now = monotonic();
                if (!ahead.task.is_valid() && now - last_claim >= claim_interval) {
                    last_claim = now;
                    Coro claim = periodic_claim(self);
                    co_await std::move(claim);
                    orv::raise_if_cancelling();
                }
                // The batch ends with no read under way.
                if (!ahead.task.is_valid()) in_batch.reset();
            }
            if (reading) break;
            // The role (or the consumer's name) was lost: what the loop holds
            // is left to the reader; the name, when lost, is waited for
            // while standing by.
            if (ahead.task.is_valid()) std::exchange(ahead.task, nb::object()).attr("cancel")();
            in_batch.reset();
            Coro down = stand_down(self);
            co_await std::move(down);
            orv::raise_if_cancelling();
        }
    } catch (...) {
        ending = std::current_exception();
    }
    // A read still under way (the loop was cancelled meanwhile) is the
    // final read's to handle first.
    if (ahead.task.is_valid()) self.attr(K("_read_ahead")) = std::exchange(ahead.task, nb::object());
    in_batch.reset();
    self.attr("_is_running") = false;
    // The count of rows dropped since the last report is not left untold.
    report_dropped_rows(self, true);
    nb::object stop = self.attr("disconnect")();
    std::exception_ptr stop_failed;
    try {
        co_await std::move(stop);
    } catch (...) {
        stop_failed = std::current_exception();
    }
    // The heartbeat's timer ends with the processor (the shutdown, which it
    // outlives, is over).
    Coro timer = stop_heartbeat_timer(self);
    co_await std::move(timer);
    if (stop_failed) std::rethrow_exception(stop_failed);
    if (ending) std::rethrow_exception(ending);
    co_return nb::none();
}

namespace {

// The class's own methods as built: the read loop handles a step entry
// itself, without the coroutines, only while the processor uses them (none
// replaced on its class or instance, attribute access the default one).
// Slot kReadBatch: the class's own _read_batch, which the loop and the
// shutdown's final read split into its read and its handling.
constexpr int kOwnMethods = 4, kReadBatch = 3;
PyObject *g_own_methods[kOwnMethods] = {};
PyObject *g_own_method_names[kOwnMethods] = {};

// Whether methods [first, last) of the slots are the class's own on `self`.
bool uses_own(nb::handle self, int first, int last) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    for (int i = first; i < last; ++i) {
        PyObject *name = g_own_method_names[i];
        if (!g_own_methods[i] || _PyType_Lookup(type, name) != g_own_methods[i]) return false;
        if (dict && *dict) {
            if (PyDict_GetItemWithError(*dict, name)) return false;
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return true;
}

bool uses_own_methods(nb::handle self) { return uses_own(self, 0, kReadBatch); }

enum class Taken { no, done, ack };

// The scan of the step entry being handled on this thread; a handling that
// starts while another is under way (from a finaliser) decodes its entry.
thread_local ScannedStep t_scan;

class ScanInHand {
public:
    ScanInHand() {
        if (!t_scan.in_use) {
            t_scan.in_use = true;
            scan_ = &t_scan;
        }
    }
    ~ScanInHand() {
        if (scan_) scan_->in_use = false;
    }
    ScanInHand(const ScanInHand &) = delete;
    ScanInHand &operator=(const ScanInHand &) = delete;
    // The scan of a step entry's text `text` (bytes), or null when it was not
    // scanned or the scanner does not take it.
    ScannedStep *scan(nb::handle text, PyObject *layouts, PyObject *dumped) {
        if (!scan_ || !PyBytes_CheckExact(text.ptr())) return nullptr;
        const bool taken =
            scan_step(PyBytes_AS_STRING(text.ptr()), (size_t) PyBytes_GET_SIZE(text.ptr()), layouts, dumped, *scan_);
        return taken ? scan_ : nullptr;
    }

private:
    ScannedStep *scan_ = nullptr;
};

// An entry that process_message would flatten as a step, handled as
// _handle_entry handles it: its row made from its scanned text, or from its
// decoded message, into the buffer where the row holds the entry
// (acknowledged once written), or logged and left pending when the step
// cannot be flattened.  `no` (nothing done) for every other entry, and for
// one that cannot be decoded: _handle_entry then handles it.
Taken take_step_entry(nb::object self, nb::handle topic, nb::handle msg_id, nb::handle fields, nb::object &key) {
    nb::object text, data, timestamp;
    // Without the raw JSON columns nothing reads a step's message after its
    // row is made: the row may be made from the text's scan, and the decoder
    // may take the observation values out.
    PyObject *layouts, *dumped_layouts;
    cached_dumped_layouts(self, layouts, dumped_layouts);
    TakenSensors sensors(layouts);
    nb::object dumped = nb::borrow(dumped_layouts);
    ScanInHand in_hand;
    ScannedStep *scan = nullptr;
    try {
        text = field_or(fields, KB("data"), "{}");
        const bool raw_json = orv::truthy(self.attr(K("include_raw_json")));
        if (!raw_json) scan = in_hand.scan(text, sensors.layouts, dumped.ptr());
        if (raw_json) data = json_loads_utf8(text);
        else if (!scan) data = json_loads_step(text, sensors);
        timestamp = timestamp_value(field_or(fields, KB("timestamp"), "0"));
        optional_id(fields, KB("correlation_id"));
        optional_id(fields, KB("unique_id"));
        nb::object message_id = decoded(msg_id);
        if (scan ? !orv::truthy(self.attr(K("_is_initialized"))) : !is_plain_step(self, data)) return Taken::no;
        key = nb::make_tuple(stream_text(topic), message_id);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Taken::no;
    }
    nb::object token = nb::steal(PyList_New(2));
    if (!token.is_valid()) throw nb::python_error();
    PyList_SET_ITEM(token.ptr(), 0, Py_NewRef(key.ptr()));
    PyList_SET_ITEM(token.ptr(), 1, Py_NewRef(Py_False));
    nb::object err;
    try {
        ScannedRow made = ScannedRow::unsure;
        if (scan) {
            nb::object held;
            made = row_from_scan(self, *scan, sensor_layouts(self, held), timestamp, token);
            if (made == ScannedRow::not_a_step) return Taken::no;
            if (made == ScannedRow::unsure) {
                data = json_loads_step(text, sensors);
                if (!is_plain_step(self, data)) return Taken::no;
            }
        }
        if (made != ScannedRow::made) flatten_entry_step(self, data, timestamp, token, &sensors);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        logger.error("[Rowkeep] Error processing message %s: %s", msg_id, err);
        // Left pending; this process does not take it up again.
        if (PySet_Add(nb::object(self.attr(K("_failed_entries"))).ptr(), key.ptr()) < 0) throw nb::python_error();
        return Taken::done;
    }
    return PyList_GET_ITEM(token.ptr(), 1) == Py_True ? Taken::done : Taken::ack;
}

}  // namespace

void remember_own_methods(nb::handle cls) {
    const char *names[kOwnMethods] = {"_handle_entry", "process_message", "_is_training_result_payload",
                                      "_read_batch"};
    PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
    for (int i = 0; i < kOwnMethods; ++i) {
        g_own_method_names[i] = PyUnicode_InternFromString(names[i]);
        if (!g_own_method_names[i]) throw nb::python_error();
        g_own_methods[i] = Py_XNewRef(PyDict_GetItemWithError(dict, g_own_method_names[i]));
        if (!g_own_methods[i] && PyErr_Occurred()) throw nb::python_error();
    }
}

// Acknowledges a handled entry that no buffered row holds; a failed
// acknowledgement is kept for the next one.
static Coro acknowledge_entry(nb::object self, nb::object topic, nb::object msg_id, nb::object key) {
    // Only under a name still this process's (see name_held); where the
    // server cannot tell, the acknowledgement waits for the next one.
    if (!name_held(self)) {
        Coro confirm = confirm_consumer_name(self);
        nb::object held = co_await std::move(confirm);
        if (!orv::truthy(held)) {
            if (!name_lost(self)) hold_for_ack_retry(self, key);
            co_return nb::none();
        }
    }
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object ack = client.attr(K("xack"))(topic, self.attr(K("consumer_group")), msg_id);
        co_await std::move(ack);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (!err.is_valid()) {
        nb::object one = nb::make_tuple(key[1]);
        note_acknowledged(self, key[0], one);
        // A training result moves where a group made again starts (the
        // input stream's entries move it with the drain that writes them).
        if (!nb::object(key[0]).equal(stream_text(self.attr(K("input_topic"))))) {
            Coro floor = record_floor(self);
            co_await std::move(floor);
        }
    } else {
        logger.error("[Rowkeep] Error processing message %s: %s", msg_id, err);
        // Handled: only the acknowledgement is owed, and retried.
        hold_for_ack_retry(self, key);
    }
    co_return nb::none();
}

Coro fetch_batch(nb::object self, nb::object block, nb::object count) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::dict streams = streams_to_read(self);
    nb::object aw = client.attr(K("xreadgroup"))(self.attr(K("consumer_group")), self.attr(K("consumer_name")),
                                                 streams, nb::arg("count") = count, nb::arg("block") = block);
    nb::object reply = co_await std::move(aw);
    if (reply.is_none()) co_return nb::none();
    if (PyDict_Check(reply.ptr())) reply = nb::steal(PySequence_List(nb::object(reply.attr("items")()).ptr()));
    nb::object items = nb::steal(PySequence_List(reply.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    // Each stream's entries as a list, the newest delivered noted as soon as
    // the reply is here; handle_batch reports a malformed item when it
    // reaches it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        if (!is_pair(item)) break;
        nb::object stream = item[0];
        nb::object entries = nb::steal(PySequence_List(nb::object(item[1]).ptr()));
        if (!entries.is_valid()) throw nb::python_error();
        // Entries come in stream order: the last is the newest delivered.
        Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
        if (count > 0) {
            PyObject *last = PyList_GET_ITEM(entries.ptr(), count - 1);
            if (is_pair(last)) note_delivered(self, stream, nb::object(nb::handle(last)[0]));
        }
        PyList_SetItem(items.ptr(), i, nb::make_tuple(stream, entries).release().ptr());
    }
    co_return items;
}

Coro handle_batch(nb::object self, nb::object items, bool read_started, long count) {
    if (items.is_none() && length(self.attr(K("_carried_entries"))) == 0) co_return 0L;
    Coro handle = handle_entries(self, in_sent_order(self, items, items.is_none() ? 0 : count), read_started);
    nb::object n = co_await std::move(handle);
    co_return n;
}

Coro handle_entries(nb::object self, ReplyEntries reply, bool read_started) {
    const long n = reply.delivered;
    if (reply.entries.empty() && !reply.malformed) co_return n;
    // The read started ahead is let out first; a cancel meanwhile still
    // lets this batch, whose entries are delivered, be handled, and goes on
    // after it.
    std::exception_ptr interrupted;
    if (read_started) {
        try {
            Coro out = let_request_out();
            co_await std::move(out);
        } catch (...) {
            interrupted = std::current_exception();
        }
    }
    // The rest is the name's holder's once the name is lost (found only
    // across an await: the step path looks at a flag).
    bool lost = name_lost(self);
    for (const ReplyEntry &e : reply.entries) {
        if (lost) break;
        nb::object id = e.entry[0], fields = e.entry[1];
        if (uses_own_methods(self)) {
            nb::object key;
            Taken taken = take_step_entry(self, e.stream, id, fields, key);
            if (taken == Taken::done) continue;
            if (taken == Taken::ack) {
                Coro ack = acknowledge_entry(self, e.stream, id, key);
                co_await std::move(ack);
                lost = name_lost(self);
                continue;
            }
        }
        nb::object handle = orv::call_method(self, K("_handle_entry"), e.stream, id, fields);
        co_await std::move(handle);
        lost = name_lost(self);
    }
    if (reply.malformed) orv::raise(PyExc_ValueError, reply.malformed, reply.bad.ptr());
    if (interrupted) std::rethrow_exception(interrupted);
    co_return n;
}

Coro read_batch(nb::object self, nb::object block, nb::object count) {
    Coro fetch = fetch_batch(self, block, count);
    nb::object items = co_await std::move(fetch);
    long asked = 0;
    if (PyLong_Check(count.ptr())) {
        asked = PyLong_AsLong(count.ptr());
        if (asked == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    Coro handle = handle_batch(self, items, false, asked > 0 ? asked : 0);
    nb::object n = co_await std::move(handle);
    co_return n;
}

void ReadAhead::start(nb::handle self, nb::handle block, long count) {
    this->count = count;
    Coro fetch = fetch_batch(nb::borrow(self), nb::borrow(block), nb::int_(count));
    task = B->asyncio.attr("ensure_future")(std::move(fetch).object());
}

Coro ReadAhead::reply() {
    // Shielded: a cancel of the waiting task leaves the read to its end, so
    // that what it delivers is still handled (see read_remaining).
    nb::object shielded = B->asyncio.attr("shield")(task);
    nb::object items;
    try {
        items = co_await std::move(shielded);
    } catch (...) {
        // A read that failed is over.  One the waiter was cancelled from
        // goes on, or has its reply, which stays to be taken.
        if (orv::truthy(task.attr("done")()) &&
            (orv::truthy(task.attr("cancelled")()) || !task.attr("exception")().is_none()))
            task = nb::object();
        throw;
    }
    task = nb::object();
    co_return items;
}

ReadAhead::~ReadAhead() {
    if (!task.is_valid()) return;
    try {
        if (!orv::truthy(task.attr("done")())) task.attr("cancel")();
        else if (!orv::truthy(task.attr("cancelled")())) task.attr("exception")();  // read, so never reported
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("rowkeeper read ahead");
    }
}

Coro let_request_out() {
    // redis-py takes three turns to take its connection and send; any
    // later, the read only overlaps less.
    constexpr int kTurns = 4;
    for (int turn = 0; turn < kTurns; ++turn) {
        nb::object yield = B->asyncio.attr("sleep")(0);
        co_await std::move(yield);
    }
    co_return nb::none();
}

bool uses_own_read_batch(nb::handle self) { return uses_own(self, kReadBatch, kReadBatch + 1); }

Coro handle_entry(nb::object self, nb::object topic, nb::object msg_id, nb::object fields) {
    nb::object err;
    bool deferred = false;
    nb::object key;
    try {
        nb::object data = json_loads_utf8(field_or(fields, KB("data"), "{}"));
        nb::object timestamp = timestamp_value(field_or(fields, KB("timestamp"), "0"));
        nb::object correlation_id = optional_id(fields, KB("correlation_id"));
        nb::object unique_id = optional_id(fields, KB("unique_id"));
        nb::object message_id = decoded(msg_id);
        key = nb::make_tuple(stream_text(topic), message_id);

        nb::object message = event_message(message_id.ptr(), timestamp.ptr(), data.ptr(), correlation_id.ptr(),
                                           unique_id.ptr());

        // The entry travels with its message: a step that becomes a buffered
        // row takes it, and is acknowledged once the row is written.
        nb::object token = nb::steal(PyList_New(2));
        PyList_SET_ITEM(token.ptr(), 0, Py_NewRef(key.ptr()));
        PyList_SET_ITEM(token.ptr(), 1, Py_NewRef(Py_False));
        self.attr(K("_entry_in_hand")) = token;
        EntryInHand in_hand{self, token};

        nb::object aw = orv::call_method(self, K("process_message"), message);
        nb::object reply = co_await std::move(aw);
        if (!reply.is_none()) {
            nb::object uid = unique_id;
            if (uid.is_none() && PyDict_Check(reply.ptr())) uid = get_or_none(reply, K("sim_id"));
            nb::object pub = self.attr("publish_message")(reply, nb::arg("correlation_id") = correlation_id,
                                                          nb::arg("unique_id") = uid);
            co_await std::move(pub);
        }
        deferred = PyList_GET_ITEM(token.ptr(), 1) == Py_True;
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        logger.error("[Rowkeep] Error processing message %s: %s", msg_id, err);
        // Left pending; this process does not take it up again.
        nb::object k = key.is_valid() ? key : entry_key(topic, msg_id);
        if (PySet_Add(nb::object(self.attr(K("_failed_entries"))).ptr(), k.ptr()) < 0) throw nb::python_error();
        co_return nb::none();
    }
    if (deferred) co_return nb::none();
    Coro ack = acknowledge_entry(self, topic, msg_id, key);
    co_await std::move(ack);
    co_return nb::none();
}

void raise_again(nb::handle err) { rethrow(err); }

}  // namespace rowkeeper
