// The pending-row drain: writes the buffer as one part file off the event
// loop, retries, re-queues a failed batch, and acknowledges the stream
// entries of the rows once their part file is closed.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <exception>
#include <vector>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// Seconds between two reports of rows dropped at the buffer bound.
constexpr double kDropReportInterval = 10.0;


// Puts a batch back in front of the buffer (its entries are still pending).
void put_back(nb::handle self, nb::handle rows, nb::handle entries) {
    self.attr("_pending_rows") = orv::concat(rows, self.attr("_pending_rows"));
    self.attr("_pending_entries") = orv::concat(entries, self.attr("_pending_entries"));
}

void delete_front(nb::handle list, Py_ssize_t k) {
    if (PySequence_DelSlice(list.ptr(), 0, k) < 0) throw nb::python_error();
}

// The entries of written rows grouped by stream, in first-seen order: per
// stream its ids and the entries themselves (the held keys).
struct StreamEntries {
    nb::object stream;
    nb::list ids, keys;
};

std::vector<StreamEntries> entries_by_stream(nb::handle entries) {
    std::vector<StreamEntries> groups;
    nb::object seq = nb::steal(PySequence_Fast(entries.ptr(), "entries must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = items[i];
        if (e == Py_None) continue;
        nb::object stream, id;
        if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2) {
            stream = nb::borrow(PyTuple_GET_ITEM(e, 0));
            id = nb::borrow(PyTuple_GET_ITEM(e, 1));
        } else {
            stream = nb::handle(e)[0];
            id = nb::handle(e)[1];
        }
        StreamEntries &g = group_of(groups, stream, [&] { return StreamEntries{stream, nb::list(), nb::list()}; });
        if (PyList_Append(g.ids.ptr(), id.ptr()) < 0 || PyList_Append(g.keys.ptr(), e) < 0) throw nb::python_error();
    }
    return groups;
}

}  // namespace

void align_entries(nb::handle rows, nb::handle entries) {
    Py_ssize_t nr = PyList_GET_SIZE(rows.ptr()), ne = PyList_GET_SIZE(entries.ptr());
    if (nr == ne) return;
    if (ne > nr) {
        delete_front(entries, ne - nr);
        return;
    }
    nb::object pad = nb::steal(PyList_New(nr - ne));
    for (Py_ssize_t i = 0; i < nr - ne; ++i) PyList_SET_ITEM(pad.ptr(), i, Py_NewRef(Py_None));
    if (PyList_SetSlice(entries.ptr(), 0, 0, pad.ptr()) < 0) throw nb::python_error();
}

namespace {

// Forgets entries whose rows left memory without being written: they stay
// pending in the group, and the periodic claim may take them up again.
void release_entries(nb::handle self, nb::handle entries, Py_ssize_t count) {
    nb::object held = self.attr(K("_held_entries"));
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject *e = PyList_GET_ITEM(entries.ptr(), i);
        if (e != Py_None && PySet_Discard(held.ptr(), e) < 0) throw nb::python_error();
    }
}

// Takes the rows whose entries are in `lost` out of the batch, and the
// entries out of those this process holds.
void leave_lost(nb::handle self, nb::object &rows, nb::object &entries, nb::handle lost) {
    nb::list kept_rows, kept_entries;
    nb::object held = self.attr(K("_held_entries"));
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyList_GET_ITEM(entries.ptr(), i);
        int gone = e == Py_None ? 0 : PySet_Contains(lost.ptr(), e);
        if (gone < 0) throw nb::python_error();
        if (gone) {
            if (PySet_Discard(held.ptr(), e) < 0) throw nb::python_error();
            continue;
        }
        kept_rows.append(nb::handle(PyList_GET_ITEM(rows.ptr(), i)));
        kept_entries.append(nb::handle(e));
    }
    rows = kept_rows;
    entries = kept_entries;
}

}  // namespace

void report_dropped_rows(nb::handle self, bool force) {
    Py_ssize_t unreported = nb::cast<Py_ssize_t>(self.attr(K("_dropped_unreported")));
    if (unreported <= 0) return;
    double now = nb::cast<double>(B->time.attr("monotonic")());
    nb::object last = self.attr(K("_last_drop_report"));
    if (!force && !last.is_none() && now - nb::cast<double>(last) < kDropReportInterval) return;
    logger.error("[Rowkeep] Historian buffer full; dropped the %d oldest rows", unreported);
    self.attr(K("_last_drop_report")) = now;
    self.attr(K("_dropped_unreported")) = 0;
}

Py_ssize_t bound_buffer(nb::handle self, nb::handle rows, nb::handle entries) {
    Py_ssize_t limit = nb::cast<Py_ssize_t>(self.attr(K("MAX_PENDING_ROWS")));
    Py_ssize_t overflow = PyList_GET_SIZE(rows.ptr()) - limit;
    if (overflow <= 0) return 0;
    // The dropped rows' entries stay pending in the group, so a restart
    // reads them again.
    delete_front(rows, overflow);
    Py_ssize_t extra = PyList_GET_SIZE(entries.ptr()) - PyList_GET_SIZE(rows.ptr());
    if (extra > 0) {
        release_entries(self, entries, extra);
        delete_front(entries, extra);
    }
    // While the buffer stays full every new step drops one row: the count is
    // reported at most once per interval, as the total since the last line.
    self.attr(K("_dropped_unreported")) = nb::cast<Py_ssize_t>(self.attr(K("_dropped_unreported"))) + overflow;
    report_dropped_rows(self, false);
    return overflow;
}

void hold_for_ack_retry(nb::handle self, nb::handle key) {
    if (PySet_Add(nb::object(self.attr(K("_held_entries"))).ptr(), key.ptr()) < 0) throw nb::python_error();
    if (PyList_Append(nb::object(self.attr(K("_unacked_entries"))).ptr(), key.ptr()) < 0)
        throw nb::python_error();
}

// Counts an acknowledgement under way for as long as it lives.
struct AckUnderWay {
    nb::object self;
    explicit AckUnderWay(nb::handle s) : self(nb::borrow(s)) { step(1); }
    ~AckUnderWay() {
        try {
            step(-1);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("rowkeeper acknowledgement");
        }
    }
    void step(long d) { self.attr(K("_acks_under_way")) = nb::cast<long>(self.attr(K("_acks_under_way"))) + d; }
};

// Acknowledges the entries of written rows, with those whose acknowledgement
// failed before; what fails now is kept for the next acknowledgement.
static Coro acknowledge_written(nb::object self, nb::object written) {
    // Only under a name still this process's: a name lost leaves the
    // entries to its holder; where the server cannot tell, they wait for
    // the next acknowledgement.
    if (!name_held(self)) {
        nb::object held;
        std::exception_ptr cancelled;
        try {
            Coro confirm = confirm_consumer_name(self);
            held = co_await std::move(confirm);
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled || (!orv::truthy(held) && !name_lost(self))) {
            nb::object retry = self.attr(K("_unacked_entries"));
            for (nb::handle e : written)
                if (!e.is_none() && PyList_Append(retry.ptr(), e.ptr()) < 0) throw nb::python_error();
        }
        if (cancelled) std::rethrow_exception(cancelled);
        if (!orv::truthy(held)) co_return nb::none();
    }
    AckUnderWay under_way(self);
    nb::object entries = written;
    nb::object retry = self.attr(K("_unacked_entries"));
    if (length(retry) > 0) {
        self.attr(K("_unacked_entries")) = nb::list();
        entries = orv::concat(retry, written);
    }
    std::vector<StreamEntries> groups = entries_by_stream(entries);
    if (groups.empty()) co_return nb::none();
    nb::object client = self.attr(K("redis_client"));
    nb::object held = self.attr(K("_held_entries"));
    nb::object group = self.attr(K("consumer_group"));
    constexpr Py_ssize_t kChunk = 10000;
    nb::object err;
    std::exception_ptr cancelled;
    size_t w = 0;
    Py_ssize_t at = 0;
    for (; w < groups.size(); ++w) {
        const StreamEntries &g = groups[w];
        Py_ssize_t n = (Py_ssize_t) g.ids.size();
        for (at = 0; at < n; at += kChunk) {
            Py_ssize_t end = at + kChunk < n ? at + kChunk : n;
            try {
                if (client.is_none()) not_connected();
                nb::object args = nb::steal(PyTuple_New(2 + end - at));
                if (!args.is_valid()) throw nb::python_error();
                PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(g.stream.ptr()));
                PyTuple_SET_ITEM(args.ptr(), 1, Py_NewRef(group.ptr()));
                // Ids as UTF-8 bytes: the client passes bytes through as they are.
                for (Py_ssize_t j = at; j < end; ++j) {
                    PyObject *id = PyList_GET_ITEM(g.ids.ptr(), j);
                    PyObject *arg = PyUnicode_CheckExact(id) ? PyUnicode_AsUTF8String(id) : Py_NewRef(id);
                    if (!arg) throw nb::python_error();
                    PyTuple_SET_ITEM(args.ptr(), 2 + j - at, arg);
                }
                nb::object xack = client.attr(K("xack"));
                PyObject *r = PyObject_CallObject(xack.ptr(), args.ptr());
                if (!r) throw nb::python_error();
                nb::object aw = nb::steal(r);
                co_await std::move(aw);
            } catch (...) {
                try {
                    err = orv::ordinary_error();
                } catch (...) {
                    // Cancelled: what is not known acknowledged is kept
                    // for the next acknowledgement, then the cancel goes on.
                    cancelled = std::current_exception();
                    err = nb::none();
                }
            }
            if (err.is_valid()) break;
            nb::object acked = nb::steal(PyList_GetSlice(g.ids.ptr(), at, end));
            if (!acked.is_valid()) throw nb::python_error();
            note_acknowledged(self, g.stream, acked);
            for (Py_ssize_t j = at; j < end; ++j)
                if (PySet_Discard(held.ptr(), PyList_GET_ITEM(g.keys.ptr(), j)) < 0) throw nb::python_error();
        }
        if (err.is_valid()) break;
    }
    if (!err.is_valid()) {
        // Where a group made again would start has moved on.
        Coro floor = record_floor(self);
        co_await std::move(floor);
        co_return nb::none();
    }
    // This chunk and everything after it stays held until acknowledged.
    nb::list left;
    for (size_t i = w; i < groups.size(); ++i) {
        nb::object rest = nb::steal(PyList_GetSlice(groups[i].keys.ptr(), i == w ? at : 0, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) throw nb::python_error();
        left.extend(rest);
    }
    self.attr(K("_unacked_entries")) = orv::concat(left, self.attr(K("_unacked_entries")));
    if (cancelled) std::rethrow_exception(cancelled);
    logger.warning("[Rowkeep] Could not acknowledge %d written entries: %s", (Py_ssize_t) left.size(), err);
    co_return nb::none();
}

// Every part written so far holds only acknowledged entries when none
// waits for its acknowledgement and no drain is between writing its part
// and acknowledging it (`in_drain`: the caller is that drain); none of them
// can be delivered again once every entry still pending in the group is
// newer (a group made again starts at its oldest pending entry).  A merge
// then leaves their records out (see written_entries.cpp).
static void mark_acknowledged_parts(nb::handle self, bool in_drain) {
    if (length(self.attr(K("_unacked_entries"))) != 0 || nb::cast<long>(self.attr(K("_acks_under_way"))) != 0) return;
    if (!acknowledged_below_group_floor(self)) return;
    nb::object lock = self.attr("_flush_lock");
    if (!in_drain && !lock.is_none() && orv::truthy(lock.attr("locked")())) return;
    note_parts_acknowledged(self.attr("_parts_dir"), nb::cast<long long>(self.attr("_part_index")));
}

Coro retry_acknowledgements(nb::object self) {
    if (length(self.attr(K("_unacked_entries"))) == 0) co_return nb::none();
    Coro ack = acknowledge_written(self, nb::list());
    co_await std::move(ack);
    mark_acknowledged_parts(self, false);
    co_return nb::none();
}

Coro await_to_end(nb::object fut) {
    nb::object cancel = nb::none();
    while (!orv::truthy(fut.attr("done")())) {
        try {
            nb::object shielded = B->asyncio.attr("shield")(fut);
            co_await std::move(shielded);
        } catch (nb::python_error &e) {
            // The future's own failure is the caller's to read.
            if (orv::truthy(fut.attr("done")())) break;
            if (!e.matches(B->asyncio.attr("CancelledError").ptr())) throw;
            if (cancel.is_none()) cancel = nb::borrow(e.value());
        }
    }
    co_return cancel;
}

Coro drain_pending(nb::object self) {
    if (self.attr("_obs_dim").is_none() || self.attr("_act_dim").is_none()) co_return nb::none();
    if (self.attr("_flush_lock").is_none()) self.attr("_flush_lock") = B->asyncio.attr("Lock")();
    nb::object lock = self.attr("_flush_lock");
    nb::object acquire = lock.attr("acquire")();
    co_await std::move(acquire);
    CalledAtExit release{lock, "release", "rowkeeper flush lock"};

    nb::object rows = self.attr("_pending_rows");
    if (length(rows) == 0 || name_lost(self)) co_return nb::none();
    nb::object entries = self.attr("_pending_entries");
    align_entries(rows, entries);
    self.attr("_pending_rows") = nb::list();
    self.attr("_pending_entries") = nb::list();
    {
        // Only what is still this consumer's in the group is written: an
        // entry another consumer took over meanwhile is left to it.
        // Once the group's reader role is lost, that is only what no
        // consumer holds any more (see entries_not_own).
        nb::object lost;
        std::exception_ptr cancelled;
        try {
            Coro role = role_held(self);
            co_await std::move(role);
            Coro check = entries_not_own(self, entries);
            lost = co_await std::move(check);
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled) {
            put_back(self, rows, entries);
            std::rethrow_exception(cancelled);
        }
        if (length(lost) > 0) leave_lost(self, rows, entries, lost);
        // The name lost meanwhile: what it held is its holder's now.
        if (name_lost(self)) co_return nb::none();
    }
    Py_ssize_t batch = length(rows);
    if (batch == 0) co_return nb::none();

    nb::object loop = B->asyncio.attr("get_running_loop")();
    long attempts = nb::cast<long>(self.attr("FLUSH_ATTEMPTS"));
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        nb::object err;
        std::exception_ptr cancelled;
        // The write runs to its end on its worker thread whatever happens
        // to this task: a cancel is held until it is over, so that no other
        // flush touches the writer meanwhile and the batch is put back only
        // when it was not written.
        // The part records the entries of its rows (see _flush_rows).
        self.attr(K("_writing_entries")) = entries;
        self.attr(K("_writing_loop")) = loop;
        nb::object fut = loop.attr("run_in_executor")(nb::none(), self.attr("_flush_rows"), rows);
        Coro wait = await_to_end(fut);
        nb::object cancel = co_await std::move(wait);
        self.attr(K("_writing_entries")) = nb::none();
        self.attr(K("_writing_loop")) = nb::none();
        if (!cancel.is_none()) {
            try {
                raise_again(cancel);
            } catch (...) {
                cancelled = std::current_exception();
            }
        }
        nb::object failure = fut.attr("exception")();
        if (!failure.is_none()) {
            if (!PyObject_IsInstance(failure.ptr(), PyExc_Exception)) raise_again(failure);
            err = failure;
        }
        // Refused at its publication (the name's last renewal ran out): a
        // name lost leaves the batch to its holder; one still (or again)
        // this process's keeps it for the next drain, which checks again
        // which entries are still its own.
        if (err.is_valid() && !name_held(self)) {
            self.attr("_discard_writer")();
            nb::object held;
            if (!cancelled) {
                try {
                    Coro confirm = confirm_consumer_name(self);
                    held = co_await std::move(confirm);
                } catch (...) {
                    cancelled = std::current_exception();
                }
            }
            if (!name_lost(self)) {
                put_back(self, rows, entries);
                logger.warning("[Rowkeep] %d rows were not published: the heartbeat of consumer %s ran out "
                               "meanwhile; kept for the next flush",
                               batch, self.attr("consumer_name"));
            }
            if (cancelled) std::rethrow_exception(cancelled);
            co_return nb::none();
        }
        if (cancelled) {
            if (err.is_valid()) {
                self.attr("_discard_writer")();
                put_back(self, rows, entries);
            } else {
                // Written: its entries are acknowledged with the next
                // acknowledgement (they stay held until then).
                forget_taken_over(self, entries);
                for (nb::handle e : entries)
                    if (!e.is_none() && PyList_Append(nb::object(self.attr("_unacked_entries")).ptr(), e.ptr()) < 0)
                        throw nb::python_error();
            }
            std::rethrow_exception(cancelled);
        }
        if (!err.is_valid()) {
            forget_taken_over(self, entries);
            // The group's record of the part says published (beside the acknowledgement).
            start_marking_published(self);
            Coro ack = acknowledge_written(self, entries);
            co_await std::move(ack);
            mark_acknowledged_parts(self, true);
            co_return nb::none();
        }
        self.attr("_discard_writer")();
        logger.warning("[Rowkeep] Parquet flush of %d rows failed (attempt %d/%d): %s", batch, attempt, attempts,
                       err);
        if (attempt < attempts) {
            double delay = nb::cast<double>(self.attr("FLUSH_RETRY_DELAY_S")) * (double) attempt;
            try {
                nb::object aw = B->asyncio.attr("sleep")(delay);
                co_await std::move(aw);
            } catch (...) {
                cancelled = std::current_exception();
            }
            if (cancelled) {
                put_back(self, rows, entries);
                std::rethrow_exception(cancelled);
            }
        }
    }
    nb::object newer_rows = self.attr("_pending_rows");
    nb::object newer_entries = self.attr("_pending_entries");
    align_entries(newer_rows, newer_entries);
    nb::list requeued(orv::concat(rows, newer_rows));
    nb::list requeued_entries(orv::concat(entries, newer_entries));
    self.attr("_pending_rows") = requeued;
    self.attr("_pending_entries") = requeued_entries;
    Py_ssize_t limit = nb::cast<Py_ssize_t>(self.attr("MAX_PENDING_ROWS"));
    Py_ssize_t overflow = (Py_ssize_t) requeued.size() - limit;
    if (overflow > 0) {
        delete_front(requeued, overflow);
        release_entries(self, requeued_entries, overflow);
        delete_front(requeued_entries, overflow);
        logger.error("[Rowkeep] Historian buffer full; dropped the %d oldest rows", overflow);
    }
    logger.error("[Rowkeep] Parquet flush of %d rows failed; kept for the next flush", batch);
    co_return nb::none();
}

}  // namespace rowkeeper
