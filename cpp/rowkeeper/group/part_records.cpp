// What a part holds, told to the consumer group before the part is
// published, so that a historian taking over a gone consumer's entries
// knows which of them a part of another folder (another machine's, maybe)
// already holds: its own folder's tables alone cannot tell.
//
// The group's hash `<group>:parts` keeps one field per part ("<consumer>
// <part path>"): a JSON object of the consumer, the writing process's
// token, the part's path, its folder's identity ("<device>:<inode>"), its
// entries (in the form a part's metadata records them) and its state:
// "publishing" from before the rename, "published" once renamed.  The field
// goes once every entry of the part is acknowledged (sent with the writer's
// next record, its periodic round or its shutdown), or once a taker has
// decided the part's fate, or once every entry of it is delivered and
// pending nowhere (a writer killed before it removed its record); so the
// hash holds only parts whose entries wait for their acknowledgement, and
// never grows with the run.
//
// A taker decides a part of another process: "published" is written, and
// all its entries are acknowledged; "publishing" is decided by the part's
// path where its folder is reachable from here (the same folder, by its
// identity): the part file there is published, none is not (its entries
// are written here); so is a part of a folder of this historian's own
// output folder that its tables do not hold (merged or not).  Otherwise
// its fate is unknown: the entries are
// written here, with a warning, and that part's rows may then be written
// twice.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/stream_ids.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// How long a flush's worker waits for the group to be told (its request
// bounded apart from the client's own time limits).
constexpr double kTellWaitS = 30.0;

// Entry ids acknowledged by one request.
constexpr Py_ssize_t kAckChunk = 10000;

// Marks a part published when its record is still there (a record removed
// meanwhile is not made again).
const char *const kMarkScript = R"lua(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v then return 0 end
local r = cjson.decode(v)
r['state'] = 'published'
redis.call('HSET', KEYS[1], ARGV[1], cjson.encode(r))
return 1
)lua";

nb::object parts_key(nb::handle self) {
    return nb::str("{}:parts").attr("format")(self.attr(K("consumer_group")));
}

nb::object consumer_text(nb::handle self) { return nb::str(decoded(self.attr(K("consumer_name")))); }

// A part's path as recorded: absolute, so that another process reads it the same.
nb::object recorded_path(nb::handle path) { return nb::str(B->os_path.attr("abspath")(path)); }

nb::object part_field(nb::handle self, nb::handle path) {
    return nb::str("{} {}").attr("format")(consumer_text(self), recorded_path(path));
}

// "<device>:<inode>" of a folder, or "" when it cannot be reached.
std::string folder_identity(const std::string &folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return std::to_string((unsigned long long) st.st_dev) + ":" + std::to_string((unsigned long long) st.st_ino);
}

bool lexists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The fields of told parts whose entries are all acknowledged: none of
// them held here any more (held until acknowledged) nor in hand (a
// training result's entry is acknowledged after its handling).
nb::list acknowledged_fields(nb::handle self) {
    nb::list done;
    nb::object told = self.attr(K("_told_parts"));
    if (length(told) == 0) return done;
    nb::object in_hand = self.attr(K("_result_entry"));
    nb::handle hand = PyList_Check(in_hand.ptr()) && PyList_GET_SIZE(in_hand.ptr()) == 2
                          ? nb::handle(PyList_GET_ITEM(in_hand.ptr(), 0))
                          : nb::handle();
    for (auto [field, keys] : nb::borrow<nb::dict>(told)) {
        bool open = false;
        for (nb::handle key : keys) {
            if (key.is_none()) continue;
            if ((hand.is_valid() && key.equal(hand)) || is_held(self, key)) {
                open = true;
                break;
            }
        }
        if (!open) done.append(field);
    }
    return done;
}

// Queues the removal of `done` (fields of told parts) in `pipe`.
void queue_forget(nb::handle self, nb::handle pipe, nb::handle done) {
    if (length(done) == 0) return;
    nb::object args = nb::steal(PyList_AsTuple(done.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    pipe.attr(K("hdel"))(parts_key(self), *args);
}

void forgotten(nb::handle self, nb::handle done) {
    nb::object told = self.attr(K("_told_parts"));
    for (nb::handle field : done)
        if (PyDict_DelItem(told.ptr(), field.ptr()) < 0) PyErr_Clear();
}

}  // namespace

Coro tell_part(nb::object self, nb::object path, nb::object keys) {
    nb::object err;
    // Without a server there is no group to tell.
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) co_return nb::none();
    try {
        nb::object field = part_field(self, path);
        std::string where = fs_path(path);
        nb::dict value;
        value["consumer"] = consumer_text(self);
        value["token"] = self.attr(K("_heartbeat_token"));
        value["path"] = recorded_path(path);
        value["folder"] = nb::str(folder_identity(dir_of(where)).c_str());
        value["state"] = "publishing";
        value["entries"] = entries_by_stream_text(keys);
        nb::list done = acknowledged_fields(self);
        nb::object pipe = client.attr(K("pipeline"))(nb::arg("transaction") = false);
        queue_forget(self, pipe, done);
        pipe.attr(K("hset"))(parts_key(self), field, B->json_dumps(value, nb::arg("separators") = nb::make_tuple(",", ":")));
        nb::object aw = pipe.attr(K("execute"))();
        co_await std::move(aw);
        forgotten(self, done);
        nb::object held = nb::steal(PySequence_Tuple(keys.ptr()));
        if (!held.is_valid()) throw nb::python_error();
        if (PyDict_SetItem(nb::object(self.attr(K("_told_parts"))).ptr(), field.ptr(), held.ptr()) < 0)
            throw nb::python_error();
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid())
        logger.warning("[Rowkeep] Could not tell the consumer group what part %s holds before publishing it: %s; a "
                       "historian taking its entries over finds them only in its own folder",
                       path, err);
    co_return nb::none();
}

nb::object tell_part_from_worker(nb::handle self, nb::handle path, nb::handle keys) {
    nb::object loop = self.attr(K("_writing_loop"));
    if (loop.is_none() || keys.is_none() || length(keys) == 0 || self.attr(K("redis_client")).is_none())
        return nb::none();
    // A flush run on the loop's own thread cannot wait for it.
    if (B->asyncio.attr("_get_running_loop")().is(loop)) return nb::none();
    Coro tell = tell_part(nb::borrow(self), nb::borrow(path), nb::borrow(keys));
    nb::object coro = std::move(tell).object();
    try {
        return B->asyncio.attr("run_coroutine_threadsafe")(coro, loop);
    } catch (nb::python_error &e) {
        // A loop closed meanwhile: nothing waits for the group any more.
        if (!e.matches(PyExc_Exception)) throw;
        coro.attr("close")();
        logger.warning("[Rowkeep] Could not tell the consumer group what part %s holds before publishing it: %s",
                       path, nb::borrow(e.value()));
        return nb::none();
    }
}

void forget_told_parts_here(nb::handle self) { self.attr(K("_told_parts")) = nb::dict(); }

void wait_told(nb::handle told) {
    if (told.is_none()) return;
    try {
        told.attr("result")(nb::arg("timeout") = kTellWaitS);
    } catch (nb::python_error &e) {
        // The part is published all the same: its rows are safe in its folder.
        if (!e.matches(PyExc_Exception)) throw;
        told.attr("cancel")();
        logger.warning("[Rowkeep] Could not tell the consumer group what a part holds before publishing it: %s",
                       nb::borrow(e.value()));
    }
}

Coro tell_cycle_part(nb::object self, nb::object key) {
    if (self.attr(K("redis_client")).is_none()) co_return nb::none();
    bool opened = true;
    try {
        self.attr("_ensure_cycle_writer")();
    } catch (...) {
        // Writing the row fails the same way, and says so.
        orv::ordinary_error();
        opened = false;
    }
    nb::object writer = self.attr("_cycle_writer");
    if (!opened || writer.is_none()) co_return nb::none();
    std::string target = orv::temporary_target(fs_path(writer.attr("where")));
    if (target.empty()) co_return nb::none();
    nb::list keys;
    keys.append(key);
    Coro tell = tell_part(self, py_path(target), keys);
    co_await std::move(tell);
    co_return nb::none();
}

void note_part_published(nb::handle self, nb::handle temporary_path) {
    std::string target = orv::temporary_target(fs_path(temporary_path));
    if (target.empty()) return;
    nb::object field = part_field(self, py_path(target));
    if (!has_key(self.attr(K("_told_parts")), field)) return;
    if (PyList_Append(nb::object(self.attr(K("_parts_to_mark"))).ptr(), field.ptr()) < 0) throw nb::python_error();
}

Coro mark_parts_published(nb::object self) {
    nb::object fields = self.attr(K("_parts_to_mark"));
    if (length(fields) == 0) co_return nb::none();
    self.attr(K("_parts_to_mark")) = nb::list();
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object pipe = client.attr(K("pipeline"))(nb::arg("transaction") = false);
        for (nb::handle field : fields) pipe.attr(K("eval"))(kMarkScript, 1, parts_key(self), field);
        nb::object aw = pipe.attr(K("execute"))();
        co_await std::move(aw);
    } catch (...) {
        err = orv::ordinary_error();
    }
    // Until its entries are acknowledged, a taker finds the part by its path.
    if (err.is_valid()) logger.debug("[Rowkeep] Could not mark parts published: %s", err);
    co_return nb::none();
}

void start_marking_published(nb::handle self) {
    if (length(self.attr(K("_parts_to_mark"))) == 0) return;
    Coro mark = mark_parts_published(nb::borrow(self));
    nb::object task = B->asyncio.attr("ensure_future")(std::move(mark).object());
    nb::object marks = self.attr(K("_part_marks"));
    if (PySet_Add(marks.ptr(), task.ptr()) < 0) throw nb::python_error();
    task.attr("add_done_callback")(marks.attr("discard"));
}

Coro forget_told_parts(nb::object self) {
    nb::list done = acknowledged_fields(self);
    if (done.size() == 0) co_return nb::none();
    nb::object err;
    try {
        nb::object client = self.attr(K("redis_client"));
        if (client.is_none()) not_connected();
        nb::object pipe = client.attr(K("pipeline"))(nb::arg("transaction") = false);
        queue_forget(self, pipe, done);
        nb::object aw = pipe.attr(K("execute"))();
        co_await std::move(aw);
        forgotten(self, done);
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.debug("[Rowkeep] Could not remove the group's records of acknowledged parts: %s", err);
    co_return nb::none();
}

namespace {

enum class Fate { published, not_published, unknown };

// A part told to the group by another process.
struct ToldPart {
    nb::object field;
    std::string consumer, token, path, folder, state;
    EntryRecord entries;
    nb::list covered;  // of the keys asked about, those it holds
};

// What the group's record of a part holds; false when it is not one.
bool read_told(nb::handle field, nb::handle raw, ToldPart &part) {
    nb::object value;
    try {
        value = B->json_loads(raw);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!PyDict_Check(value.ptr())) return false;
    auto text = [&](const char *name, std::string &out) {
        nb::object v = get_or_none(value, nb::str(name));
        if (!PyUnicode_Check(v.ptr())) return false;
        out = orv::to_string(v);
        return true;
    };
    if (!text("consumer", part.consumer) || !text("path", part.path) || !text("state", part.state) ||
        !text("token", part.token))
        return false;
    text("folder", part.folder);
    nb::object entries = get_or_none(value, nb::str("entries"));
    if (!read_entries_by_stream(entries, part.entries)) return false;
    part.field = decoded(field);
    return true;
}

// Where a part still "publishing" stands, seen from here.  `own_output`:
// the identity of this historian's output folder, whose tables (merged
// ones too) were looked at before: a part of a folder there that they do
// not hold was not published.
Fate fate_by_path(const ToldPart &part, const std::string &own_output) {
    std::string folder = dir_of(part.path);
    bool reachable = !part.folder.empty() && folder_identity(folder) == part.folder;
    if (reachable && lexists(part.path)) return Fate::published;
    if (!own_output.empty() && folder_identity(dir_of(folder)) == own_output) return Fate::not_published;
    // A folder merged since may hold the part in its merged file.
    if (!reachable || lexists(folder + "/.compacted")) return Fate::unknown;
    return Fate::not_published;
}

}  // namespace

Coro parts_published_elsewhere(nb::object self, nb::list keys, const char *what) {
    nb::object found = nb::steal(PySet_New(nullptr));
    if (!found.is_valid()) throw nb::python_error();
    nb::object client = self.attr(K("redis_client"));
    if (keys.size() == 0 || client.is_none()) co_return found;
    nb::object aw = client.attr(K("hgetall"))(parts_key(self));
    nb::object records = co_await std::move(aw);
    orv::raise_if_cancelling();
    if (length(records) == 0) co_return found;
    const std::string me = orv::to_string(consumer_text(self));
    const std::string my_token = orv::to_string(self.attr(K("_heartbeat_token")));
    std::vector<ToldPart> parts;
    for (auto [field, raw] : nb::borrow<nb::dict>(records)) {
        ToldPart part;
        // This process's own parts are its own to finish.
        if (!read_told(field, raw, part) || (part.consumer == me && part.token == my_token)) continue;
        for (nb::handle key : keys)
            if (!PySet_Contains(found.ptr(), key.ptr()) && record_holds(part.entries, key)) part.covered.append(key);
        if (part.covered.size() > 0) parts.push_back(std::move(part));
    }
    if (parts.empty()) co_return found;
    nb::object pipe = client.attr(K("pipeline"))(nb::arg("transaction") = false);
    nb::object group = self.attr(K("consumer_group"));
    struct Acked {
        nb::object stream;
        nb::list ids;
    };
    std::vector<Acked> acked;
    nb::object output_path = self.attr(K("output_path"));
    const std::string own_output = output_path.is_none() ? std::string() : folder_identity(fs_path(output_path));
    for (ToldPart &part : parts) {
        Fate fate = part.state == "published" ? Fate::published : fate_by_path(part, own_output);
        Py_ssize_t n = (Py_ssize_t) part.covered.size();
        if (fate == Fate::published) {
            // Every entry of a published part is written: all are acknowledged.
            nb::object all = nb::steal(PySet_New(nullptr));
            if (!all.is_valid()) throw nb::python_error();
            add_keys_of(part.entries, all);
            for (nb::handle key : all) {
                nb::object stream = key[0];
                Acked *into = nullptr;
                for (Acked &a : acked)
                    if (a.stream.equal(stream)) into = &a;
                if (!into) {
                    acked.push_back({stream, nb::list()});
                    into = &acked.back();
                }
                into->ids.append(nb::object(key[1]));
            }
            for (nb::handle key : part.covered)
                if (PySet_Add(found.ptr(), key.ptr()) < 0) throw nb::python_error();
            logger.info("[Rowkeep] %d entries %s are in a part another historian published (%s, consumer %s); "
                        "acknowledged its entries",
                        n, nb::str(what), nb::str(part.path.c_str()), nb::str(part.consumer.c_str()));
        } else if (fate == Fate::not_published) {
            logger.info("[Rowkeep] Part %s of consumer %s was not published; written here: %d entries %s",
                        nb::str(part.path.c_str()), nb::str(part.consumer.c_str()), n, nb::str(what));
        } else {
            logger.warning("[Rowkeep] %d entries %s are in part %s of consumer %s, whose folder cannot be reached "
                           "from here: whether it was published is unknown; written here, so that part's rows may "
                           "be written twice",
                           n, nb::str(what), nb::str(part.path.c_str()), nb::str(part.consumer.c_str()));
        }
    }
    for (const Acked &a : acked) {
        for (Py_ssize_t at = 0; at < (Py_ssize_t) a.ids.size(); at += kAckChunk) {
            nb::object chunk = nb::steal(PyList_GetSlice(a.ids.ptr(), at, at + kAckChunk));
            if (!chunk.is_valid()) throw nb::python_error();
            nb::object args = nb::steal(PyList_AsTuple(chunk.ptr()));
            if (!args.is_valid()) throw nb::python_error();
            pipe.attr(K("xack"))(a.stream, group, *args);
        }
    }
    // Decided: the records go (after the acknowledgements, in order).
    nb::list fields;
    for (const ToldPart &part : parts) fields.append(part.field);
    queue_forget(self, pipe, fields);
    aw = pipe.attr(K("execute"))();
    co_await std::move(aw);
    orv::raise_if_cancelling();
    for (const Acked &a : acked) note_acknowledged(self, a.stream, a.ids);
    co_return found;
}

namespace {

// The id a stream's group last delivered, as numbers; false when it has none.
bool last_delivered(nb::handle groups, nb::handle group, unsigned long long &ms, unsigned long long &seq) {
    nb::object name = decoded(group);
    for (nb::handle g : groups) {
        if (!decoded(get_or_none(g, K("name"))).equal(name)) continue;
        return parse_stream_id(get_or_none(g, nb::str("last-delivered-id")), ms, seq);
    }
    return false;
}

bool before_or_at(unsigned long long ms, unsigned long long seq, unsigned long long upto_ms,
                  unsigned long long upto_seq) {
    return ms < upto_ms || (ms == upto_ms && seq <= upto_seq);
}

}  // namespace

Coro forget_handled_parts(nb::object self) {
    nb::object client = self.attr(K("redis_client"));
    if (client.is_none()) co_return nb::none();
    nb::object err;
    try {
        nb::object aw = client.attr(K("hgetall"))(parts_key(self));
        nb::object records = co_await std::move(aw);
        orv::raise_if_cancelling();
        const std::string me = orv::to_string(consumer_text(self));
        const std::string my_token = orv::to_string(self.attr(K("_heartbeat_token")));
        nb::object group = self.attr(K("consumer_group"));
        nb::dict groups_of;  // each stream's groups, asked once
        nb::list handled;
        for (auto [field, raw] : nb::borrow<nb::dict>(records)) {
            ToldPart part;
            // This process's own parts go by its own count of what it holds.
            if (!read_told(field, raw, part) || (part.consumer == me && part.token == my_token)) continue;
            bool open = false;
            for (const StreamRanges &s : part.entries) {
                if (s.ranges.empty()) continue;
                nb::str stream(s.stream.data(), s.stream.size());
                if (!has_key(groups_of, stream)) {
                    aw = client.attr(K("xinfo_groups"))(stream);
                    groups_of[stream] = co_await std::move(aw);
                    orv::raise_if_cancelling();
                }
                const IdRun &first = s.ranges.front(), &last = s.ranges.back();
                unsigned long long dm, ds;
                // Not delivered yet (a group made again delivers it again): still to come.
                if (!last_delivered(nb::object(groups_of[stream]), group, dm, ds) ||
                    !before_or_at(last.ms, last.seq + last.count - 1, dm, ds)) {
                    open = true;
                    break;
                }
                // Delivered and pending nowhere: acknowledged.  A page full of
                // other entries keeps the record.
                const Py_ssize_t page = 1000;
                nb::str lo = nb::str((std::to_string(first.ms) + "-" + std::to_string(first.seq)).c_str());
                nb::str hi =
                    nb::str((std::to_string(last.ms) + "-" + std::to_string(last.seq + last.count - 1)).c_str());
                aw = client.attr(K("xpending_range"))(stream, group, lo, hi, page);
                nb::object listed = co_await std::move(aw);
                orv::raise_if_cancelling();
                if (length(listed) >= page) open = true;
                for (nb::handle e : listed) {
                    if (open) break;
                    open = record_holds(part.entries, nb::make_tuple(stream, decoded(get_or_none(e, K("message_id")))));
                }
                if (open) break;
            }
            if (!open) handled.append(part.field);
        }
        if (handled.size() > 0) {
            nb::object args = nb::steal(PyList_AsTuple(handled.ptr()));
            if (!args.is_valid()) throw nb::python_error();
            aw = client.attr(K("hdel"))(parts_key(self), *args);
            co_await std::move(aw);
        }
    } catch (...) {
        err = orv::ordinary_error();
    }
    if (err.is_valid()) logger.debug("[Rowkeep] Could not remove the group's records of handled parts: %s", err);
    co_return nb::none();
}

}  // namespace rowkeeper
