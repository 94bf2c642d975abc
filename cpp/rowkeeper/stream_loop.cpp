// The historian's own stream loop: consumer groups, batch reads of both
// streams, per-entry handling, and the take-over of pending entries at start.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/json_decode.hpp"

#include <exception>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)
// Each use of KB expands to its own lambda, whose static bytes object is built on its first call
// and kept for the process, so looking up fields by bytes key allocates nothing per entry.
#define KB(lit)                                                       \
    ([]() -> ::nanobind::handle {                                     \
        static PyObject *b_ = PyBytes_FromString(lit);                \
        return ::nanobind::handle(b_);                                \
    }())

// Makes a caught exception object the current Python error again, with its own type and traceback
// (PyErr_Restore takes over the three references), so the caller sees the original error rather
// than a wrapper.
[[noreturn]] void rethrow(nb::handle err) {
    PyObject *tb = PyException_GetTraceback(err.ptr());
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(err.ptr())), Py_NewRef(err.ptr()), tb);
    throw nb::python_error();
}

// Checked before each use of `redis_client`, which is None while not connected.
[[noreturn]] void not_connected() {
    orv::raise(PyExc_RuntimeError, "Not connected to Redis");
}

// Bytes are decoded as UTF-8; anything else is used as it is.
nb::object decoded(nb::handle v) {
    // Strict decoding: invalid UTF-8 raises UnicodeDecodeError instead of being replaced;
    // b"1712-0" becomes "1712-0".
    if (PyBytes_Check(v.ptr())) {
        PyObject *s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()), "strict");
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    return nb::borrow(v);
}

// A missing field gives the fallback as a str; a present value comes back untouched, so bytes stay
// bytes.
nb::object field_or(nb::handle fields, nb::handle key, const char *fallback) {
    nb::object v = lookup(fields, key);
    return v.is_valid() ? v : nb::object(nb::str(fallback));
}

// Missing, empty or otherwise falsy values all become None; b"" decodes to "", which is falsy, so
// it gives None.
nb::object optional_id(nb::handle fields, nb::handle key) {
    nb::object v = lookup(fields, key);
    if (!v.is_valid()) return nb::none();
    v = decoded(v);
    return orv::truthy(v) ? v : nb::none();
}

// Clears `_entry_in_hand` on every way out when it still holds our entry.
struct EntryInHand {
    // Compared by identity, so a token that a later entry put in its place is left alone; a
    // destructor must not throw, so errors are reported as unraisable.
    nb::object self, token;
    ~EntryInHand() {
        try {
            if (self.attr(K("_entry_in_hand")).is(token)) self.attr(K("_entry_in_hand")) = nb::none();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper entry");
        }
    }
};

// Replies are checked with this before `[0]` and `[1]` are indexed.
bool is_pair(nb::handle h) {
    return (PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) && PySequence_Size(h.ptr()) == 2;
}

// xautoclaim returns the cursor "0-0", as bytes or text, once its scan has passed the end of the
// pending list.
bool is_cursor_end(nb::handle cursor) {
    nb::object text = decoded(cursor);
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), "0-0") == 0;
}

// The group is gone (the server restarted without its data).
bool is_missing_group(nb::handle err) {
    // A failed isinstance check (-1) counts as not missing.
    return PyObject_IsInstance(err.ptr(), B->ResponseError.ptr()) == 1 &&
           orv::to_string(err).find("NOGROUP") != std::string::npos;
}

// Creates the consumer groups again, with the start ids of `start`; a
// failure is logged and the loop tries again at its next failed read.
Coro recreate_groups(nb::object self) {
    // The input stream's group starts at "0", the whole stream; the results stream's group starts
    // at `_training_results_start_id`. Nothing is thrown from here, so the loop always goes on to
    // its pause and next read.
    nb::object err;
    try {
        nb::object aw = self.attr("_create_consumer_group_for_topic")(self.attr("input_topic"), "0");
        co_await std::move(aw);
        nb::object results_topic = self.attr("training_results_topic");
        if (!results_topic.is_none() && orv::truthy(results_topic)) {
            aw = self.attr("_create_consumer_group_for_topic")(results_topic,
                                                               self.attr("_training_results_start_id"));
            co_await std::move(aw);
        }
        logger.warning("[Rowkeep] Consumer group '%s' was missing; created it again", self.attr("consumer_group"));
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.error("[Rowkeep] Could not create the consumer group again: %s", err);
    co_return nb::none();
}

}  // namespace

// mkstream creates the stream when absent. BUSYGROUP counts as success, so starting again over
// existing groups works; any other error reaches the caller with its own type through rethrow.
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

// Order: connect, create groups, set `_is_running`, start the cleanup thread, take over pending
// entries, then read until `_is_running` goes false. disconnect runs on every way out.
Coro start(nb::object self) {
    nb::object aw = self.attr("connect")();
    co_await std::move(aw);
    aw = self.attr("_create_consumer_group_for_topic")(self.attr("input_topic"), "0");
    co_await std::move(aw);
    nb::object results_topic = self.attr("training_results_topic");
    if (!results_topic.is_none() && orv::truthy(results_topic)) {
        aw = self.attr("_create_consumer_group_for_topic")(results_topic, self.attr("_training_results_start_id"));
        co_await std::move(aw);
    }
    self.attr("_is_running") = true;
    logger.debug("[Rowkeep] Started event processing for consumer '%s'", self.attr("consumer_name"));
    self.attr("_start_cleanup_thread")();

    // Holds any exception, Python or not, so disconnect runs before the exception is thrown again.
    std::exception_ptr ending;
    try {
        // Entries a previous process read but never saw through come first.
        nb::object err;
        try {
            LoopBatch in_batch{self};
            // A failed take-over is only logged; new entries are still read.
            nb::object take = self.attr("_take_over_pending")();
            co_await std::move(take);
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (err.is_valid()) logger.error("[Rowkeep] Could not take over pending entries: %s", err);

        // Checked between reads, so setting `_is_running` false ends the loop after the current
        // batch.
        while (orv::truthy(self.attr(K("_is_running")))) {
            LoopBatch in_batch{self};
            // The error is kept and handled after the try block because co_await may not appear in
            // a catch handler.
            nb::object read_err;
            try {
                // The block time is in milliseconds, so an idle read returns almost at once and
                // `_is_running` is checked again soon.
                nb::object read = self.attr(K("_read_batch"))(nb::arg("block") = 1);
                co_await std::move(read);
            } catch (...) {
                read_err = orv::ordinary_error();
            }
            if (read_err.is_valid()) {
                logger.error("[Rowkeep] Error reading messages: %s", read_err);
                // After NOGROUP the groups are created again, and the next pass of the loop
                // retries the read.
                if (is_missing_group(read_err)) {
                    Coro again = recreate_groups(self);
                    co_await std::move(again);
                }
                // Each failed read waits 0.1 s, so a lasting failure does not make the loop spin.
                nb::object pause = B->asyncio.attr("sleep")(0.1);
                co_await std::move(pause);
            }
        }
    } catch (...) {
        ending = std::current_exception();
    }
    self.attr("_is_running") = false;
    nb::object stop = self.attr("disconnect")();
    co_await std::move(stop);
    if (ending) std::rethrow_exception(ending);
    co_return nb::none();
}

// Reads only never-delivered entries (">") of both streams for this consumer, hands them to
// `_handle_entry` one at a time in reply order, and returns how many it handed over. A None reply,
// the block timing out, gives 0.
Coro read_batch(nb::object self, nb::object block, nb::object count) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::dict streams;
    streams[self.attr(K("input_topic"))] = ">";
    nb::object results_topic = self.attr(K("training_results_topic"));
    if (!results_topic.is_none() && orv::truthy(results_topic)) streams[results_topic] = ">";
    nb::object aw = client.attr(K("xreadgroup"))(self.attr(K("consumer_group")), self.attr(K("consumer_name")),
                                                 streams, nb::arg("count") = count, nb::arg("block") = block);
    nb::object reply = co_await std::move(aw);
    long n = 0;
    if (reply.is_none()) co_return n;
    // A reply keyed by stream (a dict) is turned into a list of (stream, entries) pairs, the same
    // shape as a list reply.
    if (PyDict_Check(reply.ptr())) reply = nb::steal(PySequence_List(nb::object(reply.attr("items")()).ptr()));
    nb::object items = nb::steal(PySequence_List(reply.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
        // A malformed item raises and ends the batch; entries already handled stay handled.
        if (!is_pair(item)) orv::raise(PyExc_ValueError, "malformed stream reply item: %R", item.ptr());
        nb::object stream = item[0];
        nb::object entries = nb::steal(PySequence_List(nb::object(item[1]).ptr()));
        if (!entries.is_valid()) throw nb::python_error();
        for (nb::handle entry : entries) {
            if (!is_pair(entry)) orv::raise(PyExc_ValueError, "malformed stream entry: %R", entry.ptr());
            // Counted before handling, so two entries on each of two streams give 4 even when some
            // fail.
            ++n;
            nb::object handle = self.attr(K("_handle_entry"))(stream, entry[0], entry[1]);
            co_await std::move(handle);
        }
    }
    co_return n;
}

// Errors never leave here: they are logged, and an entry that failed before its xack is not
// acknowledged, so it stays pending for `_take_over_pending` at the next start.
Coro handle_entry(nb::object self, nb::object topic, nb::object msg_id, nb::object fields) {
    nb::object err;
    try {
        // A missing data field reads as "{}", an empty dict.
        nb::object data = json_loads_utf8(field_or(fields, KB("data"), "{}"));
        nb::object ts_text = decoded(field_or(fields, KB("timestamp"), "0"));
        // Text goes through float(text), anything else through float(); b"1712.5" becomes "1712.5"
        // and then 1712.5, and a missing field gives 0.0.
        PyObject *ts = PyUnicode_Check(ts_text.ptr()) ? PyFloat_FromString(ts_text.ptr()) : PyNumber_Float(ts_text.ptr());
        if (!ts) throw nb::python_error();
        nb::object timestamp = nb::steal(ts);
        nb::object correlation_id = optional_id(fields, KB("correlation_id"));
        nb::object unique_id = optional_id(fields, KB("unique_id"));
        nb::object message_id = decoded(msg_id);

        nb::object message = B->EventMessage(
            nb::arg("message_id") = message_id, nb::arg("timestamp") = timestamp, nb::arg("data") = data,
            nb::arg("correlation_id") = correlation_id, nb::arg("unique_id") = unique_id);

        // The entry travels with its message: a step that becomes a buffered
        // row takes it, and is acknowledged once the row is written.
        nb::object token = nb::steal(PyList_New(3));
        PyList_SET_ITEM(token.ptr(), 0, Py_NewRef(topic.ptr()));
        PyList_SET_ITEM(token.ptr(), 1, Py_NewRef(msg_id.ptr()));
        PyList_SET_ITEM(token.ptr(), 2, Py_NewRef(Py_False));
        // Set before process_message runs so that code it calls can find the entry; EntryInHand
        // clears it on every way out.
        self.attr(K("_entry_in_hand")) = token;
        EntryInHand in_hand{self, token};

        nb::object aw = self.attr(K("process_message"))(message);
        nb::object reply = co_await std::move(aw);
        if (!reply.is_none()) {
            nb::object uid = unique_id;
            // Without an entry unique_id, a dict reply's "sim_id" is used.
            if (uid.is_none() && PyDict_Check(reply.ptr())) uid = get_or_none(reply, K("sim_id"));
            nb::object pub = self.attr("publish_message")(reply, nb::arg("correlation_id") = correlation_id,
                                                          nb::arg("unique_id") = uid);
            co_await std::move(pub);
        }
        // Only the True object itself defers; any other value in the third slot leaves the entry
        // to be acknowledged here.
        bool deferred = PyList_GET_ITEM(token.ptr(), 2) == Py_True;
        if (!deferred) {
            nb::object client = self.attr(K("redis_client"));
            if (client.is_none()) not_connected();
            // Acknowledged only after processing and publishing both succeeded.
            nb::object ack = client.attr(K("xack"))(topic, self.attr(K("consumer_group")), msg_id);
            co_await std::move(ack);
        }
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.error("[Rowkeep] Error processing message %s: %s", msg_id, err);
    co_return nb::none();
}

// Claims every pending entry of the group, whatever consumer held it (minimum idle 0), 100 at a
// time from cursor "0-0", following each returned cursor until it comes back to "0-0". Claimed
// entries go through `_handle_entry` like new ones.
Coro take_over_pending(nb::object self) {
    nb::object client = self.attr("redis_client");
    if (client.is_none()) not_connected();
    nb::list topics;
    topics.append(self.attr("input_topic"));
    nb::object results_topic = self.attr("training_results_topic");
    if (!results_topic.is_none() && orv::truthy(results_topic)) topics.append(results_topic);
    nb::object group = self.attr("consumer_group"), consumer = self.attr("consumer_name");
    for (nb::handle topic_h : topics) {
        nb::object topic = nb::borrow(topic_h);
        nb::object cursor = nb::str("0-0");
        long taken = 0;
        for (;;) {
            nb::object aw = client.attr("xautoclaim")(topic, group, consumer, 0, nb::arg("start_id") = cursor,
                                                      nb::arg("count") = 100);
            nb::object reply = co_await std::move(aw);
            nb::object next = reply[0];
            nb::object entries = nb::steal(PySequence_List(nb::object(reply[1]).ptr()));
            if (!entries.is_valid()) throw nb::python_error();
            for (nb::handle entry : entries) {
                // Unlike read_batch, a malformed entry here is skipped rather than raised.
                if (!is_pair(entry)) continue;
                nb::object fields = entry[1];
                if (fields.is_none()) continue;  // deleted from the stream meanwhile
                ++taken;
                nb::object handle = self.attr("_handle_entry")(topic, entry[0], fields);
                co_await std::move(handle);
            }
            if (is_cursor_end(next)) break;
            cursor = next;
        }
        // Logged only when at least one entry was taken over.
        if (taken) logger.info("[Rowkeep] Took over %d pending entries of '%s'", taken, topic);
    }
    co_return nb::none();
}

// Outside the unnamed namespace, so other files can throw a kept error object again with its type
// and traceback.
void raise_again(nb::handle err) { rethrow(err); }

}  // namespace rowkeeper
