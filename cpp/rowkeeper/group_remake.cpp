// A consumer group made again after the server lost it (destroyed, or the
// server restarted without its data) while historians run.  The historian
// that finds it missing makes it again after the newest entry any live
// historian was delivered (its own, and what live peers' heartbeats tell),
// so that nothing a live historian wrote or holds is read again, and counts
// the group's generation up.  Every historian that holds entries makes them
// pending as its own in the new group as soon as it sees the generation
// move (or finds the group missing itself), and always before it writes
// them: an entry it holds is never pending nowhere when it dies.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// Ids of the entries of `topic` (stream text) in the key set `keys`.
void ids_of_stream(nb::handle keys, nb::handle topic, nb::list &into) {
    for (nb::handle key : keys) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) continue;
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(key.ptr(), 0), topic.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) into.append(nb::handle(PyTuple_GET_ITEM(key.ptr(), 1)));
    }
}

nb::object generation_key(nb::handle self) {
    return nb::str("{}:generation").attr("format")(self.attr(K("consumer_group")));
}

// Makes the entries this process holds on `topic` pending as its own in the
// group as it is now.
Coro repend_held(nb::object self, nb::object topic) {
    nb::object text = stream_text(topic);
    nb::list held;
    ids_of_stream(self.attr(K("_held_entries")), text, held);
    ids_of_stream(self.attr(K("_failed_entries")), text, held);
    constexpr Py_ssize_t kChunk = 10000;
    for (Py_ssize_t at = 0; at < (Py_ssize_t) held.size(); at += kChunk) {
        nb::object chunk = nb::steal(PyList_GetSlice(held.ptr(), at, at + kChunk));
        if (!chunk.is_valid()) throw nb::python_error();
        nb::object aw = self.attr(K("redis_client"))
                            .attr(K("xclaim"))(topic, self.attr(K("consumer_group")), self.attr(K("consumer_name")), 0,
                                               chunk, nb::arg("force") = true, nb::arg("justid") = true);
        co_await std::move(aw);
    }
    co_return nb::int_((Py_ssize_t) held.size());
}

// The newest entry of each stream delivered to the live peers, as their
// heartbeats tell: {stream: NewestId}, offered into `newest`.
Coro peers_newest(nb::object self, nb::dict newest_by_stream) {
    nb::object client = self.attr(K("redis_client"));
    nb::object aw = client.attr(K("smembers"))(consumers_key(self));
    nb::object listed = co_await std::move(aw);
    nb::list names, keys;
    for (nb::handle n : listed) {
        names.append(n);
        keys.append(heartbeat_key(self, n));
    }
    if (keys.size() == 0) co_return nb::none();
    aw = client.attr(K("mget"))(keys);
    nb::object values = co_await std::move(aw);
    for (nb::handle v : values) {
        if (v.is_none()) continue;
        nb::object beat;
        try {
            beat = B->json_loads(v);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        nb::object newest = PyDict_Check(beat.ptr()) ? get_or_none(beat, K("newest")) : nb::none();
        if (!PyDict_Check(newest.ptr())) continue;
        for (auto [stream, id] : nb::borrow<nb::dict>(newest)) {
            nb::object have = lookup(newest_by_stream, stream);
            if (!have.is_valid()) {
                have = nb::list();
                newest_by_stream[stream] = have;
            }
            nb::borrow<nb::list>(have).append(id);
        }
    }
    co_return nb::none();
}

// Creates the group of `topic` at `start_id`; false when it exists already
// (another historian made it first).
Coro create_group(nb::object self, nb::object topic, nb::object start_id) {
    nb::object err;
    try {
        nb::object aw = self.attr(K("redis_client"))
                            .attr(K("xgroup_create"))(topic, self.attr(K("consumer_group")), nb::arg("id") = start_id,
                                                      nb::arg("mkstream") = true);
        co_await std::move(aw);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (!err.is_valid()) co_return nb::bool_(true);
    if (PyObject_IsInstance(err.ptr(), B->ResponseError.ptr()) == 1 &&
        orv::to_string(err).find("BUSYGROUP") != std::string::npos)
        co_return nb::bool_(false);
    raise_again(err);
}

}  // namespace

void note_acknowledged(nb::handle self, nb::handle stream, nb::handle ids) {
    NewestId newest;
    nb::object upto = self.attr(K("_acked_upto"));
    nb::object known = lookup(upto, stream);
    if (known.is_valid()) newest.offer(known);
    nb::object before = newest.newest;
    for (nb::handle id : ids) newest.offer(id);
    if (newest.newest.is_valid() && !newest.newest.is(before)) upto[stream] = decoded(newest.newest);
}

void note_delivered(nb::handle self, nb::handle stream, nb::handle id) {
    nb::object text = stream_text(stream);
    nb::object seen = self.attr(K("_newest_delivered"));
    NewestId newest;
    nb::object known = lookup(seen, text);
    if (known.is_valid()) newest.offer(known);
    nb::object before = newest.newest;
    newest.offer(id);
    if (newest.newest.is_valid() && !newest.newest.is(before)) seen[text] = decoded(newest.newest);
}

Coro remember_group_generation(nb::object self) {
    nb::object err;
    try {
        nb::object aw = self.attr(K("redis_client")).attr(K("get"))(generation_key(self));
        nb::object value = co_await std::move(aw);
        self.attr(K("_group_generation")) = value;
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.debug("[Rowkeep] Could not read the consumer group's generation: %s", err);
    co_return nb::none();
}

Coro check_group_generation(nb::object self) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::object aw = client.attr(K("get"))(generation_key(self));
    nb::object value = co_await std::move(aw);
    if (value.equal(self.attr(K("_group_generation")))) co_return nb::bool_(false);
    Py_ssize_t count = 0;
    for (nb::handle t : read_topics(self)) {
        Coro again = repend_held(self, nb::borrow(t));
        nb::object n = co_await std::move(again);
        count += nb::cast<Py_ssize_t>(n);
    }
    self.attr(K("_group_generation")) = value;
    logger.warning("[Rowkeep] Consumer group '%s' was made again; %d held entries made pending as this consumer's",
                   self.attr(K("consumer_group")), count);
    co_return nb::bool_(true);
}

// Each group starts just after the newest entry of its stream that this
// process or a live peer was delivered or acknowledged, from the stream's
// start when there is none: what they wrote or hold is not read again, and
// what came later (a stream lost with the server's data and made anew
// included) is.  A failure is logged and the loop tries again at its next
// failed read.
Coro recreate_groups(nb::object self) {
    nb::object err;
    try {
        nb::dict peers;
        nb::object peers_err;
        try {
            Coro ask = peers_newest(self, peers);
            co_await std::move(ask);
        } catch (...) {
            peers_err = orv::ordinary_error();
        }
        if (peers_err.is_valid())
            logger.warning("[Rowkeep] Could not read what live peers were delivered: %s", peers_err);
        bool created = false;
        nb::list topics = read_topics(self);
        for (nb::handle t : topics) {
            nb::object topic = nb::borrow(t), text = stream_text(t);
            nb::list held;
            ids_of_stream(self.attr(K("_held_entries")), text, held);
            ids_of_stream(self.attr(K("_failed_entries")), text, held);
            NewestId newest;
            for (const char *attr : {"_acked_upto", "_newest_delivered"}) {
                nb::object id = lookup(self.attr(nb::str(attr)), text);
                if (id.is_valid()) newest.offer(id);
            }
            for (nb::handle id : held) newest.offer(id);
            nb::object theirs = lookup(peers, text);
            if (theirs.is_valid())
                for (nb::handle id : theirs) newest.offer(id);
            nb::object start_id = newest.newest.is_valid() ? decoded(newest.newest) : nb::object(nb::str("0"));
            Coro create = create_group(self, topic, start_id);
            nb::object made = co_await std::move(create);
            orv::raise_if_cancelling();
            created = created || orv::truthy(made);
            Coro again = repend_held(self, topic);
            co_await std::move(again);
            orv::raise_if_cancelling();
        }
        // The generation moves once per making: the other historians then
        // make what they hold pending again.
        nb::object client = self.attr(K("redis_client"));
        nb::object aw = created ? client.attr(K("incr"))(generation_key(self)) : client.attr(K("get"))(generation_key(self));
        nb::object value = co_await std::move(aw);
        if (created && PyLong_Check(value.ptr())) value = nb::str(value).attr("encode")();
        self.attr(K("_group_generation")) = value;
        logger.warning("[Rowkeep] Consumer group '%s' was missing; created it again", self.attr("consumer_group"));
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.error("[Rowkeep] Could not create the consumer group again: %s", err);
    co_return nb::none();
}

}  // namespace rowkeeper
