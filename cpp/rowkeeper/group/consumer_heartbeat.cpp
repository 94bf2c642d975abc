// Each consumer's heartbeat: a key of its own that expires CONSUMER_GRACE_S
// after the loop last renewed it, and its name in the group's list of
// consumers that keep one.  A consumer counts as alive while its key is
// there, so a moment without connections (a network blip, connections
// killed on the server, a peer whose connections carry no name) never makes
// a live peer look gone; a listed consumer whose key lapsed (it stopped
// renewing it for the whole grace) is gone.  The key also keeps the consumer's name to one process:
// a start under a name whose key another process renews waits until it is
// free.
#include "rowkeeper/rowkeeper.hpp"

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

double grace_s(nb::handle self) { return nb::cast<double>(self.attr(K("CONSUMER_GRACE_S"))); }

long long grace_ms(nb::handle self) {
    long long ms = (long long) (grace_s(self) * 1000.0);
    return ms > 0 ? ms : 1;
}

double now_s() { return nb::cast<double>(B->time.attr("monotonic")()); }

// {"token": this process's token}
nb::object heartbeat_value(nb::handle self) {
    nb::dict value;
    value["token"] = self.attr(K("_heartbeat_token"));
    return B->json_dumps(value, nb::arg("separators") = nb::make_tuple(",", ":"));
}

// The token in a heartbeat's value, or none.
nb::object token_of(nb::handle raw) {
    if (raw.is_none()) return nb::none();
    try {
        nb::object value = B->json_loads(raw);
        if (PyDict_Check(value.ptr())) return get_or_none(value, K("token"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

}  // namespace

nb::object heartbeat_key(nb::handle self, nb::handle consumer) {
    nb::object group = self.attr(K("consumer_group"));
    return nb::str("{}:consumer:{}").attr("format")(group, decoded(consumer));
}

nb::object consumers_key(nb::handle self) {
    return nb::str("{}:consumers").attr("format")(self.attr(K("consumer_group")));
}

Coro claim_consumer_name(nb::object self) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::object name = self.attr(K("consumer_name"));
    nb::object key = heartbeat_key(self, name);
    bool waited = false;
    for (;;) {
        nb::object taken, err;
        try {
            nb::object aw = client.attr(K("set"))(key, heartbeat_value(self), nb::arg("nx") = true,
                                                  nb::arg("px") = grace_ms(self));
            taken = co_await std::move(aw);
            orv::raise_if_cancelling();
            if (!orv::truthy(taken)) {
                // Ours already (a start again after a stop that kept it)?
                aw = client.attr(K("get"))(key);
                nb::object raw = co_await std::move(aw);
                orv::raise_if_cancelling();
                nb::object token = token_of(raw);
                if (!token.is_none() && token.equal(self.attr(K("_heartbeat_token")))) {
                    aw = client.attr(K("set"))(key, heartbeat_value(self), nb::arg("px") = grace_ms(self));
                    co_await std::move(aw);
                    orv::raise_if_cancelling();
                    taken = nb::bool_(true);
                }
            }
        } catch (...) {
            err = orv::ordinary_error();
        }
        if (err.is_valid()) {
            // Without a heartbeat of its own the consumer is judged by its
            // idle time, as a consumer of an older processor is, and cannot
            // hold the group's reader role: it reads beside the others.
            self.attr(K("_heartbeat_ok")) = false;
            logger.warning("[Rowkeep] Could not keep a heartbeat for consumer %s: %s; reading beside any other "
                           "historian of the group",
                           name, err);
            co_return nb::none();
        }
        if (orv::truthy(taken)) break;
        if (!waited) {
            waited = true;
            logger.warning("[Rowkeep] Consumer name '%s' is in use by a live historian; waiting until it is free",
                           name);
        }
        double pause = grace_s(self) / 10.0;
        nb::object sleep = B->asyncio.attr("sleep")(pause < 0.5 ? pause : 0.5);
        co_await std::move(sleep);
        orv::raise_if_cancelling();
    }
    if (waited) logger.info("[Rowkeep] Consumer name '%s' is free; starting", name);
    self.attr(K("_heartbeat_ok")) = true;
    self.attr(K("_last_heartbeat")) = now_s();
    try {
        nb::object aw = client.attr(K("sadd"))(consumers_key(self), name);
        co_await std::move(aw);
    } catch (...) {
        nb::object err = orv::ordinary_error();
        logger.debug("[Rowkeep] Could not list consumer %s: %s", name, err);
    }
    co_return nb::none();
}

Coro renew_heartbeat(nb::object self, bool now) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok")))) co_return nb::none();
    double t = now_s();
    if (!now && t - nb::cast<double>(self.attr(K("_last_heartbeat"))) < grace_s(self) / 3.0) co_return nb::none();
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object name = self.attr(K("consumer_name"));
        nb::object pipe = client.attr(K("pipeline"))(nb::arg("transaction") = false);
        pipe.attr(K("set"))(heartbeat_key(self, name), heartbeat_value(self), nb::arg("px") = grace_ms(self));
        pipe.attr(K("sadd"))(consumers_key(self), name);
        nb::object aw = pipe.attr(K("execute"))();
        co_await std::move(aw);
        orv::raise_if_cancelling();
        self.attr(K("_last_heartbeat")) = t;
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid())
        logger.warning("[Rowkeep] Could not renew the heartbeat of consumer %s: %s", self.attr(K("consumer_name")),
                       err);
    co_return nb::none();
}

Coro release_consumer_name(nb::object self) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok")))) co_return nb::none();
    self.attr(K("_heartbeat_ok")) = false;
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) co_return nb::none();
        nb::object name = self.attr(K("consumer_name"));
        nb::object aw = client.attr(K("eval"))(kDeleteIfTokenScript, 1, heartbeat_key(self, name),
                                               self.attr(K("_heartbeat_token")));
        co_await std::move(aw);
        // Entries left pending (not written, or failed here) keep the name
        // listed: a consumer listed without a heartbeat is gone, and the
        // next start takes them over at once.
        if (length(self.attr(K("_held_entries"))) == 0 && length(self.attr(K("_failed_entries"))) == 0) {
            aw = client.attr(K("srem"))(consumers_key(self), name);
            co_await std::move(aw);
        }
    } catch (...) {
        err = orv::ordinary_error();
    }
    // What is not removed expires with the grace.
    if (err.is_valid()) logger.debug("[Rowkeep] Could not remove the heartbeat of consumer %s: %s",
                                     self.attr(K("consumer_name")), err);
    co_return nb::none();
}

Coro judge_consumers(nb::object self, nb::list names) {
    nb::object live = nb::steal(PySet_New(nullptr)), gone = nb::steal(PySet_New(nullptr));
    if (!live.is_valid() || !gone.is_valid()) throw nb::python_error();
    if (names.size() == 0) co_return nb::make_tuple(live, gone);
    nb::list keys;
    for (nb::handle n : names) keys.append(heartbeat_key(self, n));
    nb::object err;
    nb::object values, listed;
    try {
        nb::object pipe = self.attr(K("redis_client")).attr(K("pipeline"))(nb::arg("transaction") = false);
        pipe.attr(K("smembers"))(consumers_key(self));
        pipe.attr(K("mget"))(keys);
        nb::object aw = pipe.attr(K("execute"))();
        nb::object replies = co_await std::move(aw);
        orv::raise_if_cancelling();
        listed = nb::steal(PySet_New(nb::object(replies[0]).ptr()));
        if (!listed.is_valid()) throw nb::python_error();
        values = replies[1];
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        if (!orv::truthy(self.attr(K("_consumers_judged_by_idle")))) {
            self.attr(K("_consumers_judged_by_idle")) = true;
            logger.warning("[Rowkeep] Cannot tell live consumers from dead ones by their heartbeats (%s); a "
                           "consumer idle for %ss counts as dead",
                           err, self.attr(K("CLAIM_MIN_IDLE_S")));
        }
        co_return nb::none();
    }
    Py_ssize_t i = 0;
    for (nb::handle v : values) {
        nb::handle name = PyList_GET_ITEM(names.ptr(), i++);
        int was_listed = PySet_Contains(listed.ptr(), name.ptr());
        if (was_listed < 0) throw nb::python_error();
        nb::handle into = !v.is_none() ? live : was_listed ? gone : nb::handle();
        if (into.is_valid() && PySet_Add(into.ptr(), name.ptr()) < 0) throw nb::python_error();
    }
    co_return nb::make_tuple(live, gone);
}

}  // namespace rowkeeper
