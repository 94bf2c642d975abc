// A consumer group lost while historians run: destroyed, its stream
// deleted, or the server's data lost (flushed, restarted without
// persistence).
//
// The server keeps, beside the group, where it would have to start again
// (`<group>:floor`, per stream: the oldest entry still pending in the group
// and the newest delivered), written after each acknowledgement and each
// periodic round.  The historian that finds the group missing makes it
// again just before the oldest entry not known acknowledged, so that no
// entry any historian held, living or dead, is skipped; what it delivers
// again that a published table holds is acknowledged, not written.
//
// The group's generation (`<group>:generation`) is a random token that
// moves, in one script just before the group's creation, each time a
// historian makes the group again; the server's data lost, it is gone (and
// never comes back the same).  A historian
// that sees it move (or finds the group missing itself) knows that what it
// holds may be pending nowhere for a cause other than another consumer's
// acknowledgement: an entry still in the stream is left for the group made
// again to deliver, and one the stream no longer holds is written from
// memory unless a published table holds it.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <string>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

nb::object group_key(nb::handle self, const char *suffix) {
    return nb::str("{}:{}").attr("format")(self.attr(K("consumer_group")), suffix);
}

nb::object generation_key(nb::handle self) { return group_key(self, "generation"); }
nb::object floor_key(nb::handle self) { return group_key(self, "floor"); }

// KEYS: the floor record, then the streams; ARGV[1]: the group.  Each
// stream's group, where it exists, records its oldest pending entry and the
// newest it delivered, read in one step.
const char *const kFloorScript =
    "local out = {} "
    "for i = 2, #KEYS do "
    "  out[i - 1] = false "
    "  local groups = redis.pcall('XINFO', 'GROUPS', KEYS[i]) "
    "  if type(groups) == 'table' and not groups.err then "
    "    for _, g in ipairs(groups) do "
    "      local info = {} "
    "      for j = 1, #g, 2 do info[g[j]] = g[j + 1] end "
    "      if info['name'] == ARGV[1] then "
    "        local record = {delivered = info['last-delivered-id']} "
    "        local p = redis.call('XPENDING', KEYS[i], ARGV[1]) "
    "        if p[1] > 0 then record.oldest = p[2] end "
    "        redis.call('HSET', KEYS[1], KEYS[i], cjson.encode(record)) "
    "        out[i - 1] = record.oldest or '' "
    "      end "
    "    end "
    "  end "
    "end "
    "return out";

// KEYS: the generation, then the streams; ARGV[1]: the group, ARGV[2]: the
// new generation, then each stream's start.  Makes each missing group, the
// generation moved first: a failure leaves no group made without it.  1 per
// stream whose group it made, 0 where one exists.
const char *const kCreateScript =
    "local missing, any = {}, false "
    "for i = 2, #KEYS do "
    "  missing[i - 1] = 1 "
    "  local groups = redis.pcall('XINFO', 'GROUPS', KEYS[i]) "
    "  if type(groups) == 'table' and not groups.err then "
    "    for _, g in ipairs(groups) do "
    "      for j = 1, #g, 2 do "
    "        if g[j] == 'name' and g[j + 1] == ARGV[1] then missing[i - 1] = 0 end "
    "      end "
    "    end "
    "  end "
    "  if missing[i - 1] == 1 then any = true end "
    "end "
    "if any then redis.call('SET', KEYS[1], ARGV[2]) end "
    "for i = 2, #KEYS do "
    "  if missing[i - 1] == 1 then redis.call('XGROUP', 'CREATE', KEYS[i], ARGV[1], ARGV[i + 1], 'MKSTREAM') end "
    "end "
    "return missing";

// KEYS[1]: a stream; ARGV: entry ids.  1 for each id the stream holds, else 0.
const char *const kInStreamScript =
    "local found = {} "
    "for i = 1, #ARGV do found[i] = #redis.call('XRANGE', KEYS[1], ARGV[i], ARGV[i], 'COUNT', 1) end "
    "return found";

nb::object as_bytes(nb::handle text) {
    if (PyBytes_Check(text.ptr())) return nb::borrow(text);
    PyObject *b = PyUnicode_AsUTF8String(nb::str(text).ptr());
    if (!b) throw nb::python_error();
    return nb::steal(b);
}

// Calls a script with `keys` and then `args`.
nb::object run_script(nb::handle self, const char *script, nb::list keys, nb::list args) {
    nb::list call;
    call.append(nb::str(script));
    call.append(nb::int_((Py_ssize_t) keys.size()));
    call.extend(keys);
    call.extend(args);
    nb::object tuple = nb::steal(PyList_AsTuple(call.ptr()));
    if (!tuple.is_valid()) throw nb::python_error();
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    PyObject *aw = PyObject_CallObject(nb::object(client.attr(K("eval"))).ptr(), tuple.ptr());
    if (!aw) throw nb::python_error();
    return nb::steal(aw);
}

// A generation of its own: {"token": random, "upto": {stream: newest entry
// the lost group may have delivered}}.
nb::object new_generation(nb::handle upto) {
    nb::dict value;
    value["token"] = B->os.attr("urandom")(16).attr("hex")();
    value["upto"] = upto;
    return B->json_dumps(value, nb::arg("separators") = nb::make_tuple(",", ":"));
}

// The JSON mapping in `raw` (bytes or text); an empty one when it is none
// or no mapping.
nb::dict json_mapping(nb::handle raw) {
    if (raw.is_none()) return nb::dict();
    try {
        nb::object value = B->json_loads(raw);
        if (PyDict_Check(value.ptr())) return nb::borrow<nb::dict>(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::dict();
}

// Whether stream id `a` comes after `b` (false when either is no id).
bool is_after(nb::handle a, nb::handle b) {
    unsigned long long am, as, bm, bs;
    if (!parse_stream_id(a, am, as) || !parse_stream_id(b, bm, bs)) return false;
    return am > bm || (am == bm && as > bs);
}

// The id just before `id` (a group made at it delivers `id` first).
nb::object id_before(nb::handle id) {
    unsigned long long ms, seq;
    if (!parse_stream_id(id, ms, seq)) return nb::str("0");
    std::string text;
    if (seq > 0) text = std::to_string(ms) + "-" + std::to_string(seq - 1);
    else if (ms > 0) text = std::to_string(ms - 1) + "-18446744073709551615";
    else text = "0";
    return nb::str(text.c_str());
}

// Keeps in `into` ({stream: id}) the newer of its id and `id` for `stream`.
void keep_newest(nb::handle into, nb::handle stream, nb::handle id) {
    nb::object have = lookup(into, stream);
    if (!have.is_valid() || is_after(id, have)) into[stream] = nb::borrow(id);
}

// What this process holds now is what it held when the group was lost: an
// entry of it pending nowhere is no longer known acknowledged.  The newest
// entries the lost group may have delivered, `upto`, are checked against the
// published tables when they come again.
void note_group_lost(nb::handle self, nb::handle upto) {
    nb::object lost = self.attr(K("_lost_group_entries"));
    if (_PySet_Update(lost.ptr(), nb::object(self.attr(K("_held_entries"))).ptr()) < 0) throw nb::python_error();
    nb::object horizon = self.attr(K("_redelivered_upto"));
    nb::object acked = self.attr(K("_acked_upto")), delivered = self.attr(K("_newest_delivered"));
    for (nb::handle known : {upto, nb::handle(acked), nb::handle(delivered)}) {
        if (!PyDict_Check(known.ptr())) continue;
        for (auto [stream, id] : nb::borrow<nb::dict>(known))
            if (PyUnicode_Check(stream.ptr())) keep_newest(horizon, stream, decoded(id));
    }
}

// Where the group of `topic` starts again, from its floor record (raw JSON,
// or invalid when there is none) and the stream's newest id (invalid when
// the stream is missing): just before the oldest entry pending, else after
// the newest delivered; from the stream's start without a record, or when
// the stream was made anew (its ids all before the record's).
nb::object start_from(nb::handle record, nb::handle last_generated) {
    if (!record.is_valid() || !last_generated.is_valid()) return nb::str("0");
    nb::dict floor = json_mapping(record);
    nb::object oldest = get_or_none(floor, K("oldest")), delivered = get_or_none(floor, K("delivered"));
    nb::object start = !oldest.is_none() ? id_before(oldest) : !delivered.is_none() ? nb::object(delivered) : nb::object();
    if (!start.is_valid() || is_after(start, last_generated)) return nb::str("0");
    return start;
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

Coro record_floor(nb::object self) {
    nb::object err;
    // Each stream's oldest entry pending in the group (None: none pending)
    // as this record read it; unknown until it is read.
    self.attr(K("_group_oldest_pending")) = nb::none();
    try {
        nb::list keys, args;
        keys.append(floor_key(self));
        nb::list topics = read_topics(self);
        keys.extend(topics);
        args.append(self.attr(K("consumer_group")));
        nb::object aw = run_script(self, kFloorScript, keys, args);
        nb::object out = co_await std::move(aw);
        nb::dict oldest;
        for (size_t i = 0; i < topics.size() && i < (size_t) length(out); ++i) {
            nb::object v = out[i];
            if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) continue;  // no group
            v = decoded(v);
            oldest[stream_text(topics[i])] = orv::truthy(v) ? v : nb::none();
        }
        self.attr(K("_group_oldest_pending")) = oldest;
    } catch (...) {
        err = orv::ordinary_error();
    }
    // An older record only makes a group made again deliver more again.
    if (err.is_valid()) logger.debug("[Rowkeep] Could not record where the consumer group would start again: %s", err);
    co_return nb::none();
}

bool acknowledged_below_group_floor(nb::handle self) {
    nb::object floors = self.attr(K("_group_oldest_pending"));
    if (floors.is_none()) return false;
    nb::object input = stream_text(self.attr(K("input_topic")));
    nb::object oldest = lookup(floors, input);
    if (!oldest.is_valid()) return false;  // the group was not found
    if (oldest.is_none()) return true;
    unsigned long long om, os;
    if (!parse_stream_id(oldest, om, os)) return false;
    for (auto [stream, id] : nb::cast<nb::dict>(self.attr(K("_acked_upto")))) {
        if (!stream_text(stream).equal(input)) continue;
        unsigned long long am, as;
        if (!parse_stream_id(id, am, as)) return false;
        return am < om || (am == om && as < os);
    }
    return true;
}

Coro remember_group_generation(nb::object self) {
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        nb::object key = generation_key(self);
        nb::object aw = client.attr(K("get"))(key);
        nb::object value = co_await std::move(aw);
        if (value.is_none()) {
            // The group's first generation (or the first since the server lost its data).
            aw = client.attr(K("set"))(key, new_generation(nb::dict()), nb::arg("nx") = true);
            co_await std::move(aw);
            aw = client.attr(K("get"))(key);
            value = co_await std::move(aw);
        }
        self.attr(K("_group_generation")) = decoded(value);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.debug("[Rowkeep] Could not read or make the consumer group's generation: %s", err);
    orv::raise_if_cancelling();
    Coro floor = record_floor(self);
    co_await std::move(floor);
    co_return nb::none();
}

Coro check_group_generation(nb::object self) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::object aw = client.attr(K("get"))(generation_key(self));
    nb::object value = co_await std::move(aw);
    value = decoded(value);
    if (value.equal(self.attr(K("_group_generation")))) co_return nb::bool_(false);
    nb::dict generation = json_mapping(value);
    note_group_lost(self, get_or_none(generation, K("upto")));
    self.attr(K("_group_generation")) = value;
    logger.warning("[Rowkeep] Consumer group '%s' was made again, or the server lost its data; of the %d entries "
                   "this historian holds, those still in the stream are left for the group to deliver again",
                   self.attr(K("consumer_group")), length(self.attr(K("_held_entries"))));
    co_return nb::bool_(true);
}

Coro entries_in_stream(nb::object self, nb::object stream, nb::list ids) {
    nb::list found;
    constexpr Py_ssize_t kChunk = 10000;
    for (Py_ssize_t at = 0; at < (Py_ssize_t) ids.size(); at += kChunk) {
        nb::list keys, chunk;
        keys.append(stream);
        for (Py_ssize_t i = at; i < at + kChunk && i < (Py_ssize_t) ids.size(); ++i) chunk.append(ids[i]);
        nb::object aw = run_script(self, kInStreamScript, keys, chunk);
        nb::object flags = co_await std::move(aw);
        for (nb::handle f : flags) found.append(nb::bool_(orv::truthy(f)));
    }
    co_return found;
}

// Each missing group is made again where its floor record says (see
// start_from), and the generation moves with it.  At start, only groups
// with a record are looked at (the others are made as for a new stream).
// A failure is logged and the loop tries again at its next failed read.
Coro recreate_groups(nb::object self, bool at_start) {
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object group = self.attr(K("consumer_group"));
        nb::list topics;
        nb::object aw = client.attr(K("hgetall"))(floor_key(self));
        nb::object floors = co_await std::move(aw);
        orv::raise_if_cancelling();
        nb::list keys, starts;
        nb::dict upto;
        keys.append(generation_key(self));
        for (nb::handle topic : read_topics(self)) {
            nb::object text = stream_text(topic);
            nb::object record = lookup(floors, as_bytes(text));
            if (at_start && !record.is_valid()) continue;
            nb::object last;
            if (record.is_valid()) {
                nb::object delivered = get_or_none(json_mapping(record), K("delivered"));
                if (!delivered.is_none()) upto[text] = delivered;
                nb::object info_err;
                try {
                    nb::object info = client.attr(K("xinfo_stream"))(topic);
                    nb::object reply = co_await std::move(info);
                    last = decoded(get_or_none(reply, K("last-generated-id")));
                } catch (...) {
                    info_err = orv::ordinary_error();  // no stream: made anew, from its start
                }
                orv::raise_if_cancelling();
            }
            topics.append(topic);
            starts.append(start_from(record, last));
        }
        if (topics.size() == 0) co_return nb::none();
        keys.extend(topics);
        // What this process holds is what it held when the group was lost.
        if (!at_start) note_group_lost(self, upto);
        nb::object generation = new_generation(upto);
        nb::list args;
        args.append(group);
        args.append(generation);
        args.extend(starts);
        aw = run_script(self, kCreateScript, keys, args);
        nb::object made = co_await std::move(aw);
        orv::raise_if_cancelling();
        bool any = false;
        Py_ssize_t i = 0;
        for (nb::handle m : made) {
            if (orv::truthy(m)) {
                any = true;
                logger.warning("[Rowkeep] Consumer group '%s' was missing on '%s'; created it again from %s", group,
                               nb::handle(topics[i]), nb::handle(starts[i]));
            }
            ++i;
        }
        if (any) {
            if (at_start) note_group_lost(self, upto);
            self.attr(K("_group_generation")) = generation;
        } else if (!at_start) {
            logger.info("[Rowkeep] Consumer group '%s' was missing; another historian created it again", group);
            // The maker's generation.
            Coro look = check_group_generation(self);
            co_await std::move(look);
        }
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid() && at_start)
        logger.warning("[Rowkeep] Could not look for consumer groups lost while no historian ran: %s", err);
    else if (err.is_valid())
        logger.error("[Rowkeep] Could not create the consumer group again: %s", err);
    co_return nb::none();
}

}  // namespace rowkeeper
