// The group's one reader: of the historians of a consumer group, one reads
// the streams at a time, so that one process sees every entry of both
// streams in the order they were sent (a skill boundary and the steps and
// results around it cannot reach two processes that each see only part).
// The others stand by: they keep their heartbeat, read nothing, and take
// the role over once its holder is gone.
//
// The role is a key of the group ("<group>:reader") naming the holder's
// consumer and its heartbeat token; it has no expiry of its own: it is held
// while the holder's heartbeat lives and holds that token.  A historian
// that keeps no heartbeat reads as every historian of the group did before
// (its warning says so).
#include "rowkeeper/rowkeeper.hpp"

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

double grace_s(nb::handle self) { return nb::cast<double>(self.attr(K("CONSUMER_GRACE_S"))); }

double now_s() { return nb::cast<double>(B->time.attr("monotonic")()); }

// Takes the role when it still has the value the caller saw (none: "") and
// its holder's heartbeat no longer holds the holder's token (unless the
// caller knows the holder's process gone), while the caller's own heartbeat
// holds the caller's token.  The role's holder that finds both the role and
// its own heartbeat gone ("1": the server forgot them) takes it again.
// KEYS: role, holder's heartbeat, own heartbeat.
// ARGV: new value, value seen, holder's token, holder known gone ("1"), own
// token, the role's holder ("1").
const char *const kTakeScript =
    "local cur = redis.call('get', KEYS[1]) or '' "
    "if cur ~= ARGV[2] then return 0 end "
    "local mine = redis.call('get', KEYS[3]) "
    "if mine then "
    "  if not string.find(mine, ARGV[5], 1, true) then return 0 end "
    "elseif cur ~= '' or ARGV[6] ~= '1' then return 0 end "
    "if ARGV[3] ~= '' and ARGV[4] ~= '1' then "
    "  local beat = redis.call('get', KEYS[2]) "
    "  if beat and string.find(beat, ARGV[3], 1, true) then return 0 end "
    "end "
    "redis.call('set', KEYS[1], ARGV[1]) "
    "return 1";

nb::object role_value(nb::handle self) {
    nb::dict value;
    value["consumer"] = self.attr(K("consumer_name"));
    value["token"] = self.attr(K("_heartbeat_token"));
    return B->json_dumps(value, nb::arg("separators") = nb::make_tuple(",", ":"));
}

// The role's holder as read from its value: (consumer, token) as text;
// both empty when the value is not the role's form.
struct Holder {
    nb::object consumer, token;
    bool valid() const { return consumer.is_valid() && token.is_valid(); }
};

Holder holder_of(nb::handle raw) {
    Holder h;
    if (raw.is_none()) return h;
    try {
        nb::object value = B->json_loads(raw);
        if (!PyDict_Check(value.ptr())) return h;
        nb::object consumer = get_or_none(value, K("consumer")), token = get_or_none(value, K("token"));
        if (PyUnicode_Check(consumer.ptr()) && PyUnicode_Check(token.ptr())) {
            h.consumer = consumer;
            h.token = token;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return h;
}

bool is_own(nb::handle self, const Holder &h) {
    return h.valid() && h.consumer.equal(nb::str(decoded(self.attr(K("consumer_name"))))) &&
           h.token.equal(self.attr(K("_heartbeat_token")));
}

// One look at the role: taken now (or already this process's): true.
// `holder_out` is set to the name it held (none: nobody held it).  `standby`: the
// look of a historian standing by, which a cancel of its task ends; else
// that of the role's holder (which the shutdown makes too).
Coro try_take(nb::object self, nb::object *holder_out, bool standby) {
    auto cancel_check = [standby] {
        if (standby) orv::raise_if_cancelling();
    };
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::object key = reader_role_key(self);
    nb::object aw = client.attr(K("get"))(key);
    nb::object raw = co_await std::move(aw);
    cancel_check();
    Holder h = holder_of(raw);
    *holder_out = h.valid() ? h.consumer : raw.is_none() ? nb::none() : nb::object(nb::str("?"));
    // A name lost meanwhile no longer holds the role it names.
    if (is_own(self, h) && !name_lost(self)) co_return nb::bool_(true);
    nb::object seen = raw.is_none() ? nb::object(nb::str("")) : decoded(raw);
    nb::object holder_key = key, holder_token = nb::str("");
    bool gone = false;
    if (h.valid()) {
        holder_key = heartbeat_key(self, h.consumer);
        holder_token = h.token;
        nb::list names;
        PyObject *b = PyUnicode_AsUTF8String(h.consumer.ptr());
        if (!b) throw nb::python_error();
        names.append(nb::steal(b));
        Coro judge = judge_consumers(self, names, standby);
        nb::object judged = co_await std::move(judge);
        cancel_check();
        gone = !judged.is_none() && PySet_Contains(nb::object(judged[1]).ptr(), names[0].ptr()) == 1;
    }
    aw = client.attr(K("eval"))(kTakeScript, 3, key, holder_key, heartbeat_key(self, self.attr(K("consumer_name"))),
                                role_value(self), seen, holder_token, gone ? "1" : "0",
                                self.attr(K("_heartbeat_token")), standby ? "0" : "1");
    nb::object taken = co_await std::move(aw);
    cancel_check();
    co_return nb::bool_(orv::truthy(taken));
}

}  // namespace

nb::object reader_role_key(nb::handle self) {
    return nb::str("{}:reader").attr("format")(self.attr(K("consumer_group")));
}

bool reader_role_lost(nb::handle self) {
    nb::object role = self.attr(K("_reader_role"));
    return !role.is_none() && !orv::truthy(role);
}

Coro stand_by_for_reader_role(nb::object self, bool again) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok")))) {
        // Without a heartbeat of its own no role can be held: read as before.
        self.attr(K("_reader_role")) = nb::none();
        co_return nb::bool_(true);
    }
    self.attr(K("_reader_role")) = false;
    bool waited = false;
    nb::object failure;
    while (orv::truthy(self.attr(K("_is_running")))) {
        // A consumer name another process took is waited for first, as a
        // start does: no role is held under a name that is not this process's.
        if (name_lost(self)) {
            Coro regain = regain_consumer_name(self);
            if (!orv::truthy(co_await std::move(regain))) break;
            orv::raise_if_cancelling();
        }
        nb::object holder = nb::none(), err;
        bool taken = false;
        try {
            Coro look = try_take(self, &holder, true);
            taken = orv::truthy(co_await std::move(look));
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (err.is_valid()) {
            // A server that refuses the role's commands leaves the historian
            // reading as one without the role; other failures are waited out.
            if (PyObject_IsInstance(err.ptr(), B->ResponseError.ptr()) == 1) {
                logger.warning("[Rowkeep] Could not take the reader role of group '%s': %s; reading beside any "
                               "other historian of the group",
                               self.attr(K("consumer_group")), err);
                self.attr(K("_reader_role")) = nb::none();
                co_return nb::bool_(true);
            }
            if (!failure.is_valid())
                logger.warning("[Rowkeep] Could not look at the reader role of group '%s': %s",
                               self.attr(K("consumer_group")), err);
            failure = err;
        } else {
            failure = nb::object();
        }
        if (taken) {
            self.attr(K("_reader_role")) = true;
            self.attr(K("_role_checked_at")) = now_s();
            if (waited || again) {
                logger.info("[Rowkeep] Consumer %s now reads group '%s'", self.attr(K("consumer_name")),
                            self.attr(K("consumer_group")));
                // Where the reader before it left the group's skill and cycles.
                Coro skill = restore_skill_state(self);
                co_await std::move(skill);
            }
            co_return nb::bool_(true);
        }
        if (!waited && !err.is_valid()) {
            waited = true;
            logger.info("[Rowkeep] Consumer %s stands by: consumer %s reads group '%s'", self.attr(K("consumer_name")),
                        holder.is_none() ? nb::object(nb::str("nobody")) : holder, self.attr(K("consumer_group")));
        }
        // The group's skill state as the reader leaves it: should the server
        // lose it, the one that takes the group over goes on from here.
        if (!err.is_valid()) {
            Coro follow = restore_skill_state(self, true);
            co_await std::move(follow);
        }
        double pause = grace_s(self) / 10.0;
        nb::object sleep = B->asyncio.attr("sleep")(pause < 0.5 ? pause : 0.5);
        co_await std::move(sleep);
        orv::raise_if_cancelling();
    }
    co_return nb::bool_(false);
}

Coro role_held(nb::object self) {
    nb::object role = self.attr(K("_reader_role"));
    if (role.is_none()) co_return nb::bool_(true);
    if (!orv::truthy(role)) co_return nb::bool_(false);
    // Asked as a take: the role is this process's, or held by nobody (the
    // server forgot it) and taken again as any historian standing by would
    // take it.  No cancel check here: the shutdown (started by the loop's
    // cancel) asks too, and the loop checks after it.
    nb::object held, err, holder = nb::none();
    try {
        Coro look = try_take(self, &holder, false);
        held = co_await std::move(look);
    } catch (...) {
        err = orv::ordinary_error();
    }
    // Where the server cannot tell, the check of the pending list before
    // writing remains the guard.
    if (err.is_valid()) {
        logger.debug("[Rowkeep] Could not look at the reader role of group '%s': %s", self.attr(K("consumer_group")),
                     err);
        co_return nb::bool_(true);
    }
    self.attr(K("_role_checked_at")) = now_s();
    if (orv::truthy(held)) {
        // Taken again after the server forgot it: the heartbeat too, at
        // once (but not from a shutdown, whose cancel it would take).
        nb::object task = B->asyncio.attr("current_task")();
        if (holder.is_none() && !task.is_none() && nb::cast<long>(task.attr("cancelling")()) == 0) {
            Coro beat = renew_heartbeat(self);
            co_await std::move(beat);
        }
        co_return nb::bool_(true);
    }
    // Found lost meanwhile by the heartbeat's renewal, which said so.
    if (!reader_role_lost(self))
        logger.warning("[Rowkeep] Consumer %s no longer reads group '%s' (now %s); leaving what it holds unwritten "
                       "to the reader and standing by",
                       self.attr(K("consumer_name")), self.attr(K("consumer_group")),
                       holder.is_none() ? nb::object(nb::str("nobody")) : holder);
    self.attr(K("_reader_role")) = false;
    co_return nb::bool_(false);
}

Coro keep_reader_role(nb::object self) {
    nb::object role = self.attr(K("_reader_role"));
    if (role.is_none()) co_return nb::bool_(true);
    if (!orv::truthy(role)) co_return nb::bool_(false);
    if (now_s() - nb::cast<double>(self.attr(K("_role_checked_at"))) < grace_s(self) / 3.0) co_return nb::bool_(true);
    Coro check = role_held(self);
    nb::object held = co_await std::move(check);
    co_return held;
}

Coro stand_down(nb::object self) {
    // The buffer is drained: what the group still knows is left pending to
    // the reader, what only this process has (the server forgot it) is
    // written.  The entries held back are left unhandled.  (A heartbeat
    // that lapsed meanwhile held every write back until now: the drain
    // checks again what is still its own.)
    self.attr(K("_name_lapsed")) = false;
    forget_told_parts_here(self);
    nb::object drain = self.attr(K("_drain_pending"))();
    co_await std::move(drain);
    nb::object held = self.attr(K("_held_entries"));
    for (nb::handle c : nb::object(self.attr(K("_carried_entries")))) {
        nb::object key = entry_key(nb::object(c[0]), nb::object(nb::object(c[1])[0]));
        if (PySet_Discard(held.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    self.attr(K("_carried_entries")) = nb::list();
    nb::object taken = self.attr(K("_taken_over_entries"));
    nb::object kept = nb::steal(PyNumber_InPlaceAnd(taken.ptr(), held.ptr()));
    if (!kept.is_valid()) throw nb::python_error();
    co_return nb::none();
}

Coro take_free_reader_role(nb::object self) {
    if (!reader_role_lost(self) || name_lost(self)) co_return nb::bool_(false);
    // Asked as the role's holder would (no cancel check: the shutdown that
    // asks may run under the loop's cancel).
    nb::object holder = nb::none(), err;
    bool taken = false;
    try {
        Coro look = try_take(self, &holder, false);
        taken = orv::truthy(co_await std::move(look));
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        logger.debug("[Rowkeep] Could not look at the reader role of group '%s': %s", self.attr(K("consumer_group")),
                     err);
        co_return nb::bool_(false);
    }
    if (!taken) co_return nb::bool_(false);
    self.attr(K("_reader_role")) = true;
    self.attr(K("_role_checked_at")) = now_s();
    logger.info("[Rowkeep] Consumer %s now reads group '%s' for its final read", self.attr(K("consumer_name")),
                self.attr(K("consumer_group")));
    // Where the reader before it left the group's skill and cycles.
    Coro skill = restore_skill_state(self);
    co_await std::move(skill);
    co_return nb::bool_(true);
}

Coro release_reader_role(nb::object self) {
    nb::object role = self.attr(K("_reader_role"));
    if (role.is_none() || !orv::truthy(role)) co_return nb::none();
    self.attr(K("_reader_role")) = false;
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) co_return nb::none();
        nb::object aw = client.attr(K("eval"))(kDeleteIfTokenScript, 1, reader_role_key(self),
                                               self.attr(K("_heartbeat_token")));
        co_await std::move(aw);
    } catch (...) {
        err = orv::ordinary_error();
    }
    // A role not let go passes on once this process's heartbeat lapses.
    if (err.is_valid())
        logger.debug("[Rowkeep] Could not let go of the reader role of group '%s': %s", self.attr(K("consumer_group")),
                     err);
    co_return nb::none();
}

}  // namespace rowkeeper
