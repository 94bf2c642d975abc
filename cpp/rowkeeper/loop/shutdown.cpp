// The ordered shutdown, run once: final backlog read, final drain, bounded
// wait for callbacks, writers closed, parts merged, stream base closed.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/loop/sent_order.hpp"

#include <utility>

namespace rowkeeper {

namespace {

// Entries asked for by each read of the shutdown's final read.
constexpr long kFinalReadCount = 500;

#define K(name) ORV_STR(name)

nb::object current_task() { return B->asyncio.attr("current_task")(); }

long cancel_requests() {
    nb::object task = current_task();
    return task.is_none() ? 0 : nb::cast<long>(task.attr("cancelling")());
}

// One cancel ends the final read even where the client absorbed it; a
// cancel that started the shutdown (the read loop's own) does not.
void raise_if_cancelled_since(long before) {
    if (cancel_requests() > before) {
        PyErr_SetNone(B->asyncio.attr("CancelledError").ptr());
        throw nb::python_error();
    }
}

// Distinct stream entries of the rows still buffered.
Py_ssize_t buffered_entries(nb::handle self) {
    nb::object entries = self.attr("_pending_entries");
    nb::object seen = nb::steal(PySet_New(nullptr));
    for (nb::handle e : entries) {
        if (e.is_none()) continue;
        nb::object key = nb::make_tuple(nb::object(e[0]), nb::object(e[1]));
        if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return PySet_GET_SIZE(seen.ptr());
}

// Rows the final drain could not write stay unacknowledged, so the next
// start takes their entries over; say so once.
void report_left_rows(nb::handle self) {
    report_dropped_rows(self, true);
    Py_ssize_t rows = length(self.attr("_pending_rows"));
    if (rows == 0) return;
    logger.error("[Rowkeep] %d buffered row(s) were not written at shutdown; their %d stream entries stay "
                 "pending for the next start",
                 rows, buffered_entries(self));
}

// Lets go of the parts folders when the shutdown ends, however it ends: a
// folder still there is then the next start's to finish.
struct PartsLocksRelease {
    nb::object self;
    ~PartsLocksRelease() {
        try {
            release_parts_locks(self);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper parts locks");
        }
    }
};

// Ends the heartbeat's timer when the shutdown ends before its release of
// the name (a failure on the way): no timer outlives the processor.
struct HeartbeatTimerEnd {
    nb::object self;
    ~HeartbeatTimerEnd() {
        try {
            nb::object task = self.attr(K("_heartbeat_task"));
            if (task.is_none()) return;
            self.attr(K("_heartbeat_task")) = nb::none();
            task.attr("cancel")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper heartbeat");
        }
    }
};

// Runs one merge of parts on the worker pool and waits for its end, through
// any cancel: the parts folder's lock is let go only once the merge is over,
// so no other start takes the folder over while this one still writes or
// removes it. A cancel goes on once the merge has ended. A folder is merged
// only under its lock: one another running historian holds (when this one
// never wrote that table, its folder name is still the other's) is left to
// that historian's own merge.
Coro compact_to_end(nb::object self, bool cycle) {
    nb::object lock = parts_dir_merge_lock(self, cycle);
    if (lock.is_none()) co_return nb::none();
    nb::object parts_dir = self.attr(cycle ? "_cycle_parts_dir" : "_parts_dir");
    nb::object final_path = self.attr(cycle ? "_cycle_output_file" : "_output_file");
    nb::object loop = B->asyncio.attr("get_running_loop")();
    nb::object fut = loop.attr("run_in_executor")(nb::none(), self.attr("_compact_parts"), parts_dir, final_path);
    Coro wait = await_to_end(fut);
    nb::object cancel = co_await std::move(wait);
    if (!cancel.is_none()) raise_again(cancel);
    co_return nb::object(fut.attr("result")());
}

}  // namespace

LoopBatch::LoopBatch(nb::handle self, nb::handle task) : self_(nb::borrow(self)) {
    self_.attr(K("_loop_task")) = task;
    Py_ssize_t batches = nb::cast<Py_ssize_t>(self_.attr(K("_loop_batch")));
    self_.attr(K("_loop_batch")) = batches + 1;
}

LoopBatch::~LoopBatch() {
    try {
        Py_ssize_t batches = nb::cast<Py_ssize_t>(self_.attr(K("_loop_batch"))) - 1;
        self_.attr(K("_loop_batch")) = batches > 0 ? batches : 0;
        if (batches > 0) return;
        // A shutdown waiting for this batch goes on.
        nb::object done = self_.attr(K("_loop_batch_done"));
        if (done.is_none()) return;
        self_.attr(K("_loop_batch_done")) = nb::none();
        done.attr("set")();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("rowkeeper loop batch");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(self_.ptr());
    }
}

Coro disconnect(nb::object self) {
    if (self.attr("_close_lock").is_none()) self.attr("_close_lock") = B->asyncio.attr("Lock")();
    nb::object lock = self.attr("_close_lock");
    nb::object acquire = lock.attr("acquire")();
    co_await std::move(acquire);
    CalledAtExit release{lock, "release", "rowkeeper close lock"};
    if (orv::truthy(self.attr("_closed"))) co_return nb::none();
    self.attr("_closed") = true;
    nb::object close = self.attr("_close")();
    co_await std::move(close);
    co_return nb::none();
}

Coro close(nb::object self) {
    self.attr("_is_running") = false;
    PartsLocksRelease release_locks{self};
    HeartbeatTimerEnd timer_end{self};

    // A read loop still inside a batch (shutdown started from another task)
    // finishes it first: no row is buffered after the final drain, and no
    // flush of that batch writes into parts being merged.
    if (nb::cast<Py_ssize_t>(self.attr(K("_loop_batch"))) > 0 && !self.attr("_loop_task").is(current_task())) {
        nb::object done = self.attr(K("_loop_batch_done"));
        if (done.is_none()) {
            done = B->asyncio.attr("Event")();
            self.attr(K("_loop_batch_done")) = done;
        }
        nb::object wait = done.attr("wait")();
        co_await std::move(wait);
    }

    nb::object aw = self.attr("_read_remaining")();
    co_await std::move(aw);
    // Entries held back for older ones of another stream are handled now,
    // however the final read ended.
    Coro carried = handle_batch(self, nb::none(), false, 0);
    co_await std::move(carried);
    aw = self.attr("_drain_pending")();
    co_await std::move(aw);
    // Written rows whose acknowledgement failed get one more try; what still
    // fails stays pending and is written again by the next start.
    Coro acks = retry_acknowledgements(self);
    co_await std::move(acks);
    Coro told = forget_told_parts(self);
    co_await std::move(told);
    report_left_rows(self);
    // Everything read is written: a historian standing by reads on at once.
    Coro role = release_reader_role(self);
    co_await std::move(role);

    nb::object tasks = self.attr("_callback_tasks");
    if (length(tasks) > 0) {
        nb::object copy = nb::steal(PySet_New(tasks.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        nb::object wait = B->asyncio.attr("wait")(copy, nb::arg("timeout") = self.attr("CALLBACK_SHUTDOWN_WAIT_S"));
        nb::object outcome = co_await std::move(wait);
        Py_ssize_t unfinished = length(outcome[1]);
        if (unfinished > 0)
            logger.error("[Rowkeep] %d cycle-metrics callback(s) still unsent at shutdown", unfinished);
    }

    nb::object writer = self.attr("_writer");
    if (!writer.is_none()) {
        writer.attr("close")();
        self.attr("_writer") = nb::none();
    }
    nb::object cycle_writer = self.attr("_cycle_writer");
    if (!cycle_writer.is_none()) {
        seal_part(cycle_writer);
        self.attr("_cycle_writer") = nb::none();
    }

    Coro compact = compact_to_end(self, false);
    co_await std::move(compact);
    compact = compact_to_end(self, true);
    co_await std::move(compact);

    Coro name = release_consumer_name(self);
    co_await std::move(name);
    aw = B->EventBase.attr("disconnect")(self);
    co_await std::move(aw);
    co_return nb::none();
}

namespace {

// After a read of the final read: whether it is over, because the read
// failed (said here) or nothing more came.  A cancel since `cancels` goes on.
bool final_read_over(nb::handle err, bool nothing_more, long cancels) {
    raise_if_cancelled_since(cancels);
    if (err.is_valid()) {
        logger.warning("[Rowkeep] Final read before shutdown failed: %s", err);
        return true;
    }
    return nothing_more;
}

}  // namespace

Coro read_remaining(nb::object self) {
    // A read the loop started ahead and left under way comes first.
    ReadAhead ahead;
    nb::object left = self.attr(K("_read_ahead"));
    self.attr(K("_read_ahead")) = nb::none();
    if (!left.is_none()) ahead.task = left, ahead.count = kLoopReadCount;
    nb::object client = self.attr("redis_client");
    if (client.is_none() || !orv::truthy(client)) co_return nb::none();
    // Nothing is read under a name no longer this process's.
    if (name_lost(self)) co_return nb::none();
    // Only the group's reader reads: a historian standing by (or one whose
    // role has passed to another) leaves the backlog to the reader, unless
    // nobody reads the group any more.
    if (reader_role_lost(self)) {
        Coro take = take_free_reader_role(self);
        co_await std::move(take);
    }
    Coro role = role_held(self);
    if (!orv::truthy(co_await std::move(role))) {
        if (ahead.task.is_valid()) std::exchange(ahead.task, nb::object()).attr("cancel")();
        Coro down = stand_down(self);
        co_await std::move(down);
        co_return nb::none();
    }
    nb::object monotonic = B->time.attr("monotonic");
    nb::object limit = self.attr("FINAL_READ_TIMEOUT_S");
    double deadline = nb::cast<double>(monotonic()) + nb::cast<double>(limit);
    long cancels = cancel_requests();
    const bool own = uses_own_read_batch(self);
    // With the class's own read, the next batch is read while this one is
    // handled: the server sends it meanwhile.
    if (own && !ahead.task.is_valid() && nb::cast<double>(monotonic()) < deadline)
        ahead.start(self, nb::none(), kFinalReadCount);
    while (ahead.task.is_valid()) {
        nb::object err;
        bool done = false;
        try {
            // A read that left out a stream for entries held back is not
            // the last: that stream is read once they are handled.
            const bool waiting = length(self.attr(K("_carried_entries"))) > 0;
            Coro reply = ahead.reply();
            nb::object items = co_await std::move(reply);
            const bool nothing = items.is_none() || length(items) == 0;
            done = nothing && !waiting;
            if (!done) {
                const bool next = own && nb::cast<double>(monotonic()) < deadline;
                ReplyEntries batch = in_sent_order(self, nothing ? nb::none() : items, nothing ? 0 : ahead.count);
                if (next) ahead.start(self, nb::none(), kFinalReadCount);
                Coro handle = handle_entries(self, std::move(batch), next);
                done = !orv::truthy(co_await std::move(handle)) && !waiting;
            }
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (final_read_over(err, own && done, cancels) || name_lost(self)) co_return nb::none();
    }
    if (!own) {
        while (nb::cast<double>(monotonic()) < deadline) {
            nb::object got, err;
            const bool waiting = length(self.attr(K("_carried_entries"))) > 0;
            try {
                nb::object read =
                    self.attr(K("_read_batch"))(nb::arg("block") = nb::none(), nb::arg("count") = kFinalReadCount);
                got = co_await std::move(read);
            } catch (...) {
                err = orv::ordinary_error();
            }
            if (final_read_over(err, (!got.is_valid() || !orv::truthy(got)) && !waiting, cancels)) co_return nb::none();
        }
    }
    // (With the class's own read, the reads above end here only once the time is up.)
    logger.warning("[Rowkeep] Stopped reading the backlog after %ss at shutdown; later entries are not in the historian",
                   limit);
    co_return nb::none();
}

}  // namespace rowkeeper
