// Each consumer's heartbeat: a key of its own that expires CONSUMER_GRACE_S
// after it was last renewed, and its name in the group's list of consumers
// that keep one.  A consumer counts as alive while its key is there, so a
// moment without connections (a network blip, connections killed on the
// server, a peer whose connections carry no name) never makes a live peer
// look gone; a listed consumer whose key lapsed (it stopped renewing it for
// the whole grace) is gone, and so is one whose key names a process of this
// machine that no longer runs.  The key also keeps the consumer's name to
// one process: a start under a name whose key another process renews waits
// until it is free.
//
// The key is renewed by a timer of its own on the event loop for as long as
// the processor runs (a drain on a worker thread, the take-over at start or
// the final read at shutdown never outlast it), and only while it still
// holds this process's token (compare-and-set, one server-side step).  What
// was renewed gives a local "held until": the moment the renewal was sent
// plus the grace, less a margin.  Publishing a part and acknowledging
// entries check it at the moment they act (no round trip): past it, or with
// the token gone, the name is no longer this process's; it writes nothing
// more under it, leaves what it holds to the name's holder, and waits for
// the name as a start does.
#include "rowkeeper/rowkeeper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

double grace_s(nb::handle self) { return nb::cast<double>(self.attr(K("CONSUMER_GRACE_S"))); }

long long grace_ms(nb::handle self) {
    long long ms = (long long) (grace_s(self) * 1000.0);
    return ms > 0 ? ms : 1;
}

// time.monotonic(), read without the interpreter.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

// How long a renewal sent at `sent` keeps the name: the server's key lives
// the grace from when it got the request, so the name is surely held until
// a little before sent + grace.
double held_until_after(nb::handle self, double sent) {
    const double grace = grace_s(self);
    return sent + grace - grace / 5.0;
}

// --- which process a heartbeat names ---

std::string file_text(const char *path) {
    std::string text;
    FILE *f = std::fopen(path, "r");
    if (!f) return text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The start time (clock ticks since boot) and state of process `pid` of
// this pid namespace: 0 when read, else the error number.
int process_start(long long pid, unsigned long long &start, char &state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return errno ? errno : ENOENT;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "pid (name) state ppid ...": the name may hold anything, so the fields
    // are counted from the last ')'; the start time is the 22nd field.
    const char *p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return EINVAL;
    p += 2;
    state = *p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return EINVAL;
        ++p;
    }
    char *end = nullptr;
    start = std::strtoull(p, &end, 10);
    return end == p ? EINVAL : 0;
}

// This process as a heartbeat names it: its machine (host name, boot and pid
// namespace, so that a pid means one process), pid and start time.
struct ThisProcess {
    std::string host;
    long long pid = -1;
    unsigned long long start = 0;
};

const ThisProcess &this_process() {
    static ThisProcess me;
    const long long pid = (long long) ::getpid();
    if (me.pid == pid) return me;  // made again in a forked child
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    std::string boot = file_text("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    struct stat st;
    unsigned long long ns = ::stat("/proc/self/ns/pid", &st) == 0 ? (unsigned long long) st.st_ino : 0;
    me.host = std::string(name) + "/" + boot + "/" + std::to_string(ns);
    char state = 0;
    if (process_start(pid, me.start, state) != 0) me.start = 0;
    me.pid = pid;
    return me;
}

// {"token": this process's token, "host", "pid", "start"}
nb::object heartbeat_value(nb::handle self) {
    const ThisProcess &me = this_process();
    nb::dict value;
    value["token"] = self.attr(K("_heartbeat_token"));
    value["host"] = nb::str(me.host.c_str(), me.host.size());
    value["pid"] = nb::int_(me.pid);
    value["start"] = nb::steal(PyLong_FromUnsignedLongLong(me.start));
    return B->json_dumps(value, nb::arg("separators") = nb::make_tuple(",", ":"));
}

// A heartbeat's value as a dict, or none (older processes kept the token
// alone; anything else is unknown).
nb::object value_of(nb::handle raw) {
    if (raw.is_none()) return nb::none();
    try {
        nb::object value = B->json_loads(raw);
        if (PyDict_Check(value.ptr())) return value;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

// The token in a heartbeat's value, or none.
nb::object token_of(nb::handle raw) {
    nb::object value = value_of(raw);
    return value.is_none() ? value : get_or_none(value, K("token"));
}

// Whether a heartbeat's value names a process of this machine that no
// longer runs (or a pid that another process took since).
bool names_ended_process(nb::handle raw) {
    nb::object value = value_of(raw);
    if (value.is_none()) return false;
    nb::object host = get_or_none(value, K("host")), pid = get_or_none(value, K("pid")),
               start = get_or_none(value, K("start"));
    if (!PyUnicode_Check(host.ptr()) || !PyLong_CheckExact(pid.ptr()) || !PyLong_CheckExact(start.ptr()))
        return false;
    const ThisProcess &me = this_process();
    if (me.host.empty() || orv::to_string(host) != me.host) return false;
    long long their_pid = PyLong_AsLongLong(pid.ptr());
    unsigned long long their_start = PyLong_AsUnsignedLongLong(start.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (their_pid <= 0) return false;
    unsigned long long running_start = 0;
    char state = 0;
    int err = process_start(their_pid, running_start, state);
    if (err == ENOENT || err == ESRCH) return true;
    if (err) return false;
    return state == 'Z' || state == 'X' || running_start != their_start;
}

// A compare-and-set: the key is set again (value ARGV[2], for ARGV[3] ms)
// while it holds the token ARGV[1] (1), or taken again when it is gone and no
// other process took the name meanwhile (2), and the consumer ARGV[4] stays
// listed; 0 when it holds another token.  Taken again while the group's
// reader role (KEYS[3], when given) names another token: 3 (that reader
// judged this consumer gone, and may have taken its entries over).
const char *const kRenewScript =
    "local v = redis.call('get', KEYS[1]) "
    "local how = 1 "
    "if v then "
    "  local ok, d = pcall(cjson.decode, v) "
    "  if not ok or type(d) ~= 'table' or d['token'] ~= ARGV[1] then return 0 end "
    "else "
    "  how = 2 "
    "  local r = KEYS[3] and redis.call('get', KEYS[3]) "
    "  if r and not string.find(r, ARGV[1], 1, true) then how = 3 end "
    "end "
    "redis.call('set', KEYS[1], ARGV[2], 'PX', ARGV[3]) "
    "redis.call('sadd', KEYS[2], ARGV[4]) "
    "return how";

// Removes the heartbeat `key` of a process of this machine that no longer
// runs, while it still holds `raw` (its token): the name is free.
Coro remove_ended_heartbeat(nb::object self, nb::object key, nb::object raw) {
    nb::object token = token_of(raw);
    if (token.is_none()) co_return nb::none();
    nb::object aw = self.attr(K("redis_client")).attr(K("eval"))(kDeleteIfTokenScript, 1, key, token);
    co_await std::move(aw);
    co_return nb::none();
}

}  // namespace

nb::object heartbeat_key(nb::handle self, nb::handle consumer) {
    nb::object group = self.attr(K("consumer_group"));
    return nb::str("{}:consumer:{}").attr("format")(group, decoded(consumer));
}

nb::object consumers_key(nb::handle self) {
    return nb::str("{}:consumers").attr("format")(self.attr(K("consumer_group")));
}

bool name_held(nb::handle self) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok")))) return true;
    if (orv::truthy(self.attr(K("_name_lost"))) || orv::truthy(self.attr(K("_name_lapsed")))) return false;
    return now_s() < nb::cast<double>(self.attr(K("_name_held_until")));
}

bool name_lost(nb::handle self) { return orv::truthy(self.attr(K("_name_lost"))); }

void lose_consumer_name(nb::handle self, const char *why) {
    self.attr(K("_name_held_until")) = 0.0;
    if (name_lost(self)) return;
    self.attr(K("_name_lost")) = true;
    logger.warning("[Rowkeep] Consumer name '%s' is no longer this historian's (%s); it writes nothing more under "
                   "it, leaves what it holds to the name's holder and waits for the name",
                   self.attr(K("consumer_name")), nb::str(why));
    // What it holds stays pending in the group, unacknowledged: the name's
    // holder takes it over.
    self.attr(K("_pending_rows")) = nb::list();
    self.attr(K("_pending_entries")) = nb::list();
    self.attr(K("_unacked_entries")) = nb::list();
    self.attr(K("_carried_entries")) = nb::list();
    for (const char *set : {"_held_entries", "_failed_entries", "_taken_over_entries", "_lost_group_entries"})
        if (PySet_Clear(nb::object(self.attr(set)).ptr()) < 0) throw nb::python_error();
    forget_told_parts_here(self);
}

namespace {

// Whether the fence's owner (a processor) still holds its name; asked
// without the interpreter lock just before a part's rename.
bool fence_allows(void *owner) {
    nb::gil_scoped_acquire locked;
    try {
        return name_held(nb::handle((PyObject *) owner));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("rowkeeper consumer name");
        return false;
    }
}

}  // namespace

void fence_publication(nb::handle self, orv::PublishPolicy &policy) {
    policy.may_place = &fence_allows;
    policy.may_place_arg = self.ptr();
}

Coro claim_consumer_name(nb::object self, bool again) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) not_connected();
    nb::object name = self.attr(K("consumer_name"));
    nb::object key = heartbeat_key(self, name);
    bool waited = false;
    double sent = 0.0;
    for (;;) {
        nb::object taken, err;
        bool ended = false;
        try {
            sent = now_s();
            nb::object aw = client.attr(K("set"))(key, heartbeat_value(self), nb::arg("nx") = true,
                                                  nb::arg("px") = grace_ms(self));
            taken = co_await std::move(aw);
            orv::raise_if_cancelling();
            if (!orv::truthy(taken)) {
                // Ours already (a start again after a stop that kept it)?
                // Renewed as the timer renews it, by compare-and-set.
                sent = now_s();
                aw = client.attr(K("eval"))(kRenewScript, 2, key, consumers_key(self),
                                            self.attr(K("_heartbeat_token")), heartbeat_value(self), grace_ms(self),
                                            name);
                taken = co_await std::move(aw);
                orv::raise_if_cancelling();
            }
            if (!orv::truthy(taken)) {
                aw = client.attr(K("get"))(key);
                nb::object raw = co_await std::move(aw);
                orv::raise_if_cancelling();
                nb::object token = token_of(raw);
                if (!token.is_none() && names_ended_process(raw)) {
                    // Its process on this machine is gone: the name is free now.
                    Coro remove = remove_ended_heartbeat(self, key, raw);
                    co_await std::move(remove);
                    orv::raise_if_cancelling();
                    ended = true;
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
            self.attr(K("_name_lost")) = false;
            logger.warning("[Rowkeep] Could not keep a heartbeat for consumer %s: %s; reading beside any other "
                           "historian of the group",
                           name, err);
            co_return nb::bool_(true);
        }
        if (orv::truthy(taken)) break;
        if (ended) continue;
        if (again && !orv::truthy(self.attr(K("_is_running")))) co_return nb::bool_(false);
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
    self.attr(K("_name_lost")) = false;
    self.attr(K("_name_held_until")) = held_until_after(self, sent);
    self.attr(K("_last_heartbeat")) = sent;
    try {
        nb::object aw = client.attr(K("sadd"))(consumers_key(self), name);
        co_await std::move(aw);
    } catch (...) {
        nb::object err = orv::ordinary_error();
        logger.debug("[Rowkeep] Could not list consumer %s: %s", name, err);
    }
    co_return nb::bool_(true);
}

Coro renew_heartbeat(nb::object self) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok"))) || name_lost(self)) co_return nb::none();
    double sent = now_s();
    nb::object err, renewed;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object name = self.attr(K("consumer_name"));
        nb::object aw = client.attr(K("eval"))(kRenewScript, 3, heartbeat_key(self, name), consumers_key(self),
                                               reader_role_key(self), self.attr(K("_heartbeat_token")),
                                               heartbeat_value(self), grace_ms(self), name);
        renewed = co_await std::move(aw);
        orv::raise_if_cancelling();
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) {
        // The name stays held until what the last renewal gave runs out.
        logger.warning("[Rowkeep] Could not renew the heartbeat of consumer %s: %s", self.attr(K("consumer_name")),
                       err);
        co_return nb::none();
    }
    if (!orv::truthy(renewed)) {
        lose_consumer_name(self, "its heartbeat holds another historian's token");
        co_return nb::bool_(false);
    }
    if (name_lost(self)) co_return nb::bool_(false);
    const long how = PyLong_Check(renewed.ptr()) ? PyLong_AsLong(renewed.ptr()) : 1;
    self.attr(K("_last_heartbeat")) = sent;
    self.attr(K("_name_held_until")) = held_until_after(self, sent);
    nb::object role = self.attr(K("_reader_role"));
    if (how == 3 && !role.is_none() && orv::truthy(role)) {
        // The reader's heartbeat lapsed while another historian took the
        // group over: what it holds may be that one's now, and what it checked
        // before (a part or a cycle row under way) is published no more.  It
        // writes nothing until the loop has stood down, which checks again
        // what is still its own.
        self.attr(K("_name_lapsed")) = true;
        self.attr(K("_reader_role")) = false;
        logger.warning("[Rowkeep] Consumer %s no longer reads group '%s' (its heartbeat lapsed while another "
                       "historian took the group over); leaving what it holds unwritten to the reader and standing by",
                       self.attr(K("consumer_name")), self.attr(K("consumer_group")));
        co_return nb::bool_(false);
    }
    if (how == 2 || how == 3)
        logger.info("[Rowkeep] The heartbeat of consumer %s had lapsed; it is kept again", self.attr(K("consumer_name")));
    co_return nb::bool_(true);
}

Coro confirm_consumer_name(nb::object self) {
    if (!orv::truthy(self.attr(K("_heartbeat_ok")))) co_return nb::bool_(true);
    if (name_lost(self) || orv::truthy(self.attr(K("_name_lapsed")))) co_return nb::bool_(false);
    if (name_held(self)) co_return nb::bool_(true);
    Coro renew = renew_heartbeat(self);
    nb::object renewed = co_await std::move(renew);
    co_return renewed;
}

namespace {

// The heartbeat's timer: renews it every third of the grace until cancelled.
Coro keep_heartbeat(nb::object self) {
    for (;;) {
        double pause = grace_s(self) / 3.0;
        nb::object sleep = B->asyncio.attr("sleep")(pause > 0.001 ? pause : 0.001);
        co_await std::move(sleep);
        orv::raise_if_cancelling();
        Coro renew = renew_heartbeat(self);
        co_await std::move(renew);
        orv::raise_if_cancelling();
    }
}

}  // namespace

void start_heartbeat_timer(nb::handle self) {
    if (!self.attr(K("_heartbeat_task")).is_none()) return;
    Coro timer = keep_heartbeat(nb::borrow(self));
    self.attr(K("_heartbeat_task")) = B->asyncio.attr("ensure_future")(std::move(timer).object());
}

Coro stop_heartbeat_timer(nb::object self) {
    nb::object task = self.attr(K("_heartbeat_task"));
    if (task.is_none()) co_return nb::none();
    self.attr(K("_heartbeat_task")) = nb::none();
    if (orv::truthy(task.attr("done")())) {
        if (!orv::truthy(task.attr("cancelled")())) task.attr("exception")();  // read, so never reported
        co_return nb::none();
    }
    task.attr("cancel")();
    // Waited for (a cancel of this task goes on once it is over), so that
    // none is left behind.
    nb::object wait = B->asyncio.attr("wait")(nb::make_tuple(task));
    std::exception_ptr cancelled;
    try {
        co_await std::move(wait);
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        nb::object again = B->asyncio.attr("wait")(nb::make_tuple(task));
        co_await std::move(again);
        std::rethrow_exception(cancelled);
    }
    if (!orv::truthy(task.attr("cancelled")())) task.attr("exception")();
    co_return nb::none();
}

Coro regain_consumer_name(nb::object self) {
    if (!name_lost(self)) co_return nb::bool_(true);
    // What is pending under the name and not held here (left by the holder
    // that went) is taken over as at a start, once the group's reader role
    // is this process's again.
    Coro claim = claim_consumer_name(self, true);
    nb::object got = co_await std::move(claim);
    co_return got;
}

Coro release_consumer_name(nb::object self) {
    Coro timer = stop_heartbeat_timer(self);
    co_await std::move(timer);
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
        // next start takes them over at once.  A name lost meanwhile is its
        // holder's to leave.
        if (!name_lost(self) && length(self.attr(K("_held_entries"))) == 0 &&
            length(self.attr(K("_failed_entries"))) == 0) {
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

Coro judge_consumers(nb::object self, nb::list names, bool cancel_check) {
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
        if (cancel_check) orv::raise_if_cancelling();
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
    nb::list ended_keys, ended_values;
    for (nb::handle v : values) {
        Py_ssize_t at = i++;
        nb::handle name = PyList_GET_ITEM(names.ptr(), at);
        int was_listed = PySet_Contains(listed.ptr(), name.ptr());
        if (was_listed < 0) throw nb::python_error();
        nb::handle into;
        if (v.is_none()) {
            if (was_listed) into = gone;
        } else if (names_ended_process(v)) {
            // Its process on this machine no longer runs: gone at once.
            into = gone;
            ended_keys.append(nb::handle(PyList_GET_ITEM(keys.ptr(), at)));
            ended_values.append(v);
        } else {
            into = live;
        }
        if (into.is_valid() && PySet_Add(into.ptr(), name.ptr()) < 0) throw nb::python_error();
    }
    // Their keys go (while they hold what was read), so that their names are free.
    for (size_t j = 0; j < ended_keys.size(); ++j) {
        nb::object failed;
        try {
            Coro remove = remove_ended_heartbeat(self, ended_keys[j], ended_values[j]);
            co_await std::move(remove);
        } catch (...) {
            failed = orv::ordinary_error();
        }
        if (failed.is_valid())
            logger.debug("[Rowkeep] Could not remove the heartbeat %s: %s", nb::object(ended_keys[j]), failed);
    }
    co_return nb::make_tuple(live, gone);
}

}  // namespace rowkeeper
