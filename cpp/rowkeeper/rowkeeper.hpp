// Shared declarations of the historian module: the interpreter objects bound
// at import, small mapping helpers, and the operations each file defines.
//
// The module's parts, a folder each:
//   rows/    step messages decoded and flattened into pending rows
//   group/   the consumer group: membership, heartbeats, take-over, the
//            group made again, the state kept on the server (current skill)
//   tables/  the step table and cycle summary: parts, drain, merge, output
//            names, the record of entries each file holds
//   loop/    the stream loop: start, reading, training results, shutdown
// Here: set-up, job-service callbacks and the module's bindings.
#pragma once

#include "runtime/runtime.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace rowkeeper {

namespace nb = nanobind;
using orv::Coro;

// Objects bound once when the module is imported (kept for the process).
struct Bound {
    nb::object asyncio, json, json_loads, json_dumps, os, os_path, re, shutil, time, typing;
    nb::object requests, pa, pq, logger_util, EventBase, EventMessage, JsonEncoder, settings, redis;
    nb::object ResponseError, Mapping;
};
extern Bound *B;
extern orv::Logger logger;

// Mapping reads shared by the modules.
using orv::get_or_none;
using orv::is_mapping;
using orv::lookup;

// key in mapping
bool has_key(nb::handle mapping, nb::handle key);

// None stays None, anything else becomes str(value).
nb::object text_or_none(nb::handle value);

// len(obj)
Py_ssize_t length(nb::handle obj);

// Calls the method `name` of `target` when the scope ends (a lock released,
// an answer closed); a failure there is reported as unraisable, for `what`.
struct CalledAtExit {
    nb::object target;
    const char *name, *what;
    ~CalledAtExit() {
        if (!target.is_valid()) return;
        try {
            target.attr(name)();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(what);
        }
    }
};

// --- value and column-name rules (normalize.cpp) ---
nb::object sanitize_filename(nb::handle value);
nb::object normalize_vector(nb::handle value);
nb::str normalize_field_name(nb::handle value);
nb::list normalize_sensor_names(nb::handle names);
nb::object coerce_float(nb::handle value);
// The conversion behind coerce_float: true with `out` set when the value has
// a float value; `overflow` is set for an integer beyond the double range.
bool coerce_double(PyObject *value, double &out, bool &overflow);

// --- set-up (setup.cpp) ---
void rowkeeper_init(nb::object self, nb::object redis_url, nb::object input_topic, nb::object output_topic,
                    nb::object consumer_group, nb::object output_path, nb::object skill_name,
                    nb::object include_raw_json, nb::object training_results_topic, nb::object total_cycles,
                    nb::object callback_url, nb::object job_id, nb::object training_results_start_id);
Coro init(nb::object self);

// --- stream loop (stream_loop.cpp) ---
Coro create_consumer_group_for_topic(nb::object self, nb::object topic, nb::object start_id);
Coro start(nb::object self);
// Entries asked for by each read of the loop (_read_batch's default count).
constexpr long kLoopReadCount = 10;
Coro read_batch(nb::object self, nb::object block, nb::object count);
// read_batch in two: the group read (the reply's items, each stream's
// entries a list, the newest delivered noted; None when nothing came), and
// the handling of its entries (their count); `read_started`: a read was
// just started ahead, to be let out first (see let_request_out); `count`:
// the read's count (0 for none), which tells a stream read to its end.
// Entries held back from an earlier batch (see in_sent_order) are handled
// with it; with no items, all of them are.
Coro fetch_batch(nb::object self, nb::object block, nb::object count);
Coro handle_batch(nb::object self, nb::object items, bool read_started, long count);
// True while the processor's _read_batch is the class's own.
bool uses_own_read_batch(nb::handle self);
// A group read (fetch_batch) started ahead of the handling of the batch
// before it, so that the server sends it meanwhile.  One still under way
// when it is dropped is cancelled.
class ReadAhead {
public:
    nb::object task;  // the read's task while it is under way, else null
    long count = 0;   // the entries it asks for per stream
    ReadAhead() = default;
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;
    ~ReadAhead();
    void start(nb::handle self, nb::handle block, long count);
    // The read's reply items (see fetch_batch); the read goes on if the
    // waiting task is cancelled meanwhile (it stays in `task`).
    Coro reply();
};
// A few turns of the event loop after a read is started ahead, for the
// client to send its request before the handling of a batch holds the loop.
Coro let_request_out();
Coro handle_entry(nb::object self, nb::object topic, nb::object msg_id, nb::object fields);
// Raises `err` (a Python exception object) again, traceback kept.
[[noreturn]] void raise_again(nb::handle err);
// "Not connected to Redis"
[[noreturn]] void not_connected();
// Bytes are decoded as UTF-8; anything else is used as it is.
nb::object decoded(nb::handle v);
// A stream name as text, and the key of one of its entries: (stream text, id text).
nb::object stream_text(nb::handle topic);
nb::object entry_key(nb::handle topic, nb::handle msg_id);
// The streams the processor reads: the input stream, then the training results'.
nb::list read_topics(nb::handle self);
// A tuple or list of two items.
bool is_pair(nb::handle h);
// True when this process holds the entry `key` in memory (or its handling failed here).
bool is_held(nb::handle self, nb::handle key);

// --- group membership (group_membership.cpp) ---
Coro take_over_pending(nb::object self);
// The loop's periodic round: acknowledgements retried, dropped rows
// reported, this consumer shown active, idle pending entries taken over.
Coro periodic_claim(nb::object self);
// The entries among `keys` ((stream, id) pairs; none skipped) not to write
// here, each stream's asked of the group in one request: a set of keys.
// They are those held by another consumer, those pending nowhere (unless
// held here since the group was lost and gone from the stream: this process
// has the only copy), and those a published table holds among what the
// group may have delivered again (acknowledged).  Empty when the group
// cannot tell (logged), so that what is held is written.
Coro entries_not_own(nb::object self, nb::object keys);

// --- consumer heartbeats (consumer_heartbeat.cpp) ---
nb::object heartbeat_key(nb::handle self, nb::handle consumer);
nb::object consumers_key(nb::handle self);
// Takes the consumer's name (its heartbeat), waiting while a live process
// has it (one of this machine that no longer runs has it no more); without
// the right to keep one, the consumer goes on without (judged by its idle
// time).  At start, and `again` after the name was lost: the wait then ends
// (false) once the processor stops running.  True once the name is taken.
Coro claim_consumer_name(nb::object self, bool again = false);
// Renews the heartbeat by compare-and-set on this process's token: True
// when renewed (the name held a while longer, see name_held), False when the
// name is gone (lose_consumer_name done), None when it could not be asked
// (the name stays held until the last renewal runs out) or none is kept.
Coro renew_heartbeat(nb::object self);
// At shutdown: the heartbeat goes (only while it is still this process's).
Coro release_consumer_name(nb::object self);
// (live, gone): the names (bytes) among `names` whose heartbeat is there,
// and those listed as keeping one whose heartbeat lapsed; the others keep
// none (judged by their idle time).  None when the heartbeats cannot be
// read (logged once).  `cancel_check`: a cancel of the calling task ends it
// (off for a look made from a shutdown, which may run under that cancel).
Coro judge_consumers(nb::object self, nb::list names, bool cancel_check = true);

// --- the consumer's name held while writing (consumer_heartbeat.cpp) ---
// The fence: whether this process may still publish and acknowledge under
// its name (the last renewal has not run out and no loss was seen).  Always
// true without a heartbeat.  No round trip; any thread holding the
// interpreter lock.
bool name_held(nb::handle self);
// Whether the name was found lost and not taken again yet.
bool name_lost(nb::handle self);
// The name is no longer this process's (`why`, for the one log line): what
// it holds is let go (left pending, unacknowledged, to the name's holder)
// and the fence shut until the name is taken again.
void lose_consumer_name(nb::handle self, const char *why);
// After a loss: waits for the name as a start does (what is pending under
// it is taken over once the group's reader role is taken again); false when
// the processor stopped meanwhile.
Coro regain_consumer_name(nb::object self);
// Where the fence is shut but the name not known lost (the last renewal ran
// out: the loop was held up, or the process paused), the server is asked
// once (a renewal now): True when the name is still (or again) this
// process's, False when it is lost (lose_consumer_name done), None when the
// server could not tell (nothing is done under the name meanwhile).  Off the
// step path: only where a fence refused.
Coro confirm_consumer_name(nb::object self);
// Has `policy` refuse a rename unless `self` still holds its name then.
void fence_publication(nb::handle self, orv::PublishPolicy &policy);
// The heartbeat's own timer on the running loop (every third of the grace,
// for as long as the processor runs), and its end (waited for).
void start_heartbeat_timer(nb::handle self);
Coro stop_heartbeat_timer(nb::object self);


// --- the group's one reader (reader_role.cpp) ---
// One historian of a group reads its streams at a time; the others stand
// by.  `_reader_role`: true while this process holds the role, false while
// it stands by (or found the role gone), none where it keeps no heartbeat
// and reads as every historian of the group does.
nb::object reader_role_key(nb::handle self);
// A compare-and-delete of a lease (a heartbeat, the reader role): the key
// KEYS[1] goes only while its value holds the token ARGV[1].
inline constexpr const char *kDeleteIfTokenScript =
    "local v = redis.call('get', KEYS[1]) "
    "if v and string.find(v, ARGV[1], 1, true) then return redis.call('del', KEYS[1]) end "
    "return 0";

// True once this process found the role gone (it reads nothing until it
// takes the role again).
bool reader_role_lost(nb::handle self);
// Takes the role, standing by (heartbeat renewed, nothing read) while a live
// historian holds it; true once taken (or where no role can be held), false
// when the processor stopped meanwhile.  Taken from another reader (or
// `again`, after this process lost it), the group's skill state is read
// again first.
Coro stand_by_for_reader_role(nb::object self, bool again);
// Whether the role is still this process's, asked of the server (true where
// it cannot tell, or where no role is held); the loss is said once.
Coro role_held(nb::object self);
// role_held, asked again only when a third of the grace has passed since
// the last time.
Coro keep_reader_role(nb::object self);
// After the role was lost: what this process holds in memory goes unwritten
// (its entries stay pending, for the reader), but for what only it has.
Coro stand_down(nb::object self);
// At shutdown, for a historian standing by: a role nobody holds (or whose
// holder is gone) is taken for the final read, so that the backlog of a group
// whose reader stopped (or never began) is read; true when taken.
Coro take_free_reader_role(nb::object self);
// At shutdown: the role goes (only while it is still this process's).
Coro release_reader_role(nb::object self);

// --- the consumer group made again (group_remake.cpp) ---
// Makes the consumer groups again after the server reported one missing
// (or, `at_start`, those lost while no historian ran): each from just
// before the oldest entry not known acknowledged (its floor record), the
// generation moved in the same step.
Coro recreate_groups(nb::object self, bool at_start);
// Remembers the newest of `ids` (entries of `stream`, as text) acknowledged
// in `_acked_upto`.
void note_acknowledged(nb::handle self, nb::handle stream, nb::handle ids);
// Remembers `id` (an entry of `stream`, as delivered) in `_newest_delivered`
// when it is the newest delivered to this process.
void note_delivered(nb::handle self, nb::handle stream, nb::handle id);
// Reads the group's generation at start (making its first one), and records
// its floor.
Coro remember_group_generation(nb::object self);
// True when the group was made again (or the server lost its data) since
// this process last looked: what it holds is then marked as held from the
// lost group (`_lost_group_entries`).
Coro check_group_generation(nb::object self);
// Records on the server where each stream's group would start again: its
// oldest pending entry and the newest it delivered (failures logged).
Coro record_floor(nb::object self);
// Whether every input-stream entry this historian acknowledged is older than
// the oldest one pending in the group, as the last floor record read it: a
// group made again then delivers none of them again.
bool acknowledged_below_group_floor(nb::handle self);
// Whether `stream` still holds each of `ids`: a list of booleans.
Coro entries_in_stream(nb::object self, nb::object stream, nb::list ids);

// --- the group's current skill kept on the server (skill_state.cpp) ---
// Saves the current skill, the cycle indexes and total cycles (at a skill
// boundary or a training result); a failure is logged.
Coro save_skill_state(nb::object self);
// Reads them at start; a group that never saw a boundary keeps the configured skill.
// `quiet`: the look of a historian standing by, which follows the reader's
// state (nothing logged but at debug level), so that one taking the group
// over after the server lost it goes on from what it last saw.
Coro restore_skill_state(nb::object self, bool quiet = false);

// --- skills credited by stream position (skill_state.cpp) ---
// The entry id of a stream entry's token ([(stream, id), handled]); a null
// object for anything else.
nb::object entry_id_of(nb::handle token);
// The skill a row of the entry of `token` is credited to: that of the latest
// boundary logged before the entry (`result`: a training result's entry, of
// the other stream), the current skill after the newest one or without an
// entry.
nb::object skill_at_entry(nb::handle self, nb::handle token, bool result);
// Where a skill boundary (the entry of `token`) goes in the log: after every
// boundary seen (it becomes the current skill; also for a boundary without
// an entry, which is not logged), among them (an older one taken over late:
// its rows get its skill, the current skill stays), or already there
// (handled before: nothing changes again).
enum class BoundaryPlace { newest, older, seen };
BoundaryPlace log_skill_boundary(nb::handle self, nb::handle token, nb::handle skill);

// --- training results (training_results.cpp) ---
Coro handle_training_result(nb::object self, nb::object payload);

// --- cycle summary table (cycle_table.cpp) ---
void ensure_cycle_writer(nb::object self);
void write_cycle_metadata(nb::object self);
void write_cycle_summary(nb::object self, nb::object average_reward, nb::object skill_name);
void finalize_cycle_summary(nb::object self, nb::object average_reward, nb::object cycle);
// Moves the cycle index of the training result's skill (see skill_at_entry)
// on (to `cycle` + 1 when given, else by one) and returns the skill's key.  The result whose
// entry the index was last moved for (`_cycle_entry`: [entry id, key], kept in
// the saved skill state) keeps its index: handled again, it counts once.
nb::object advance_cycle_index(nb::object self, nb::object cycle);
// "part-00042.parquet"
std::string part_file_name(long n);
// Opens a writer on the next free part number of `parts_dir` (the counter
// `index_attr` of `self` moves past it first), under the part's hidden name.
nb::object open_hidden_part(nb::handle parts_dir, nb::handle index_attr, nb::handle self, nb::handle schema);
// A Parquet writer on a new hidden temporary of the part `part_path` (with
// `use_dictionary` when valid); the temporary goes when the writer cannot
// be made.
nb::object open_part_writer(nb::handle part_path, nb::handle schema, nb::handle use_dictionary);
// Closes a writer opened by open_hidden_part and publishes its file.
void seal_part(nb::handle writer, nb::handle fence_owner = nb::handle());
// The Arrow memory pool of the Parquet writes and the merge (see cycle_table.cpp).
nb::handle table_memory_pool();

// --- job-service callbacks (callbacks.cpp) ---
nb::object cycle_callback_payload(nb::object self, nb::object skill_name);
Coro fire_skill_start_callback(nb::object self, nb::object skill_name, nb::object total_cycles);
Coro fire_cycle_callback(nb::object self, nb::object skill_name, nb::object payload);
// Runs a callback coroutine as a task of the running loop, kept in `_callback_tasks` until it ends.
void start_callback_task(nb::handle self, nb::handle coro);

// --- shutdown (shutdown.cpp) ---
Coro disconnect(nb::object self);
Coro close(nb::object self);
Coro read_remaining(nb::object self);
// Marks the read loop (running as `task`) as inside a batch for as long as it
// lives, so that a shutdown started from another task waits for the batch to end.
class LoopBatch {
public:
    LoopBatch(nb::handle self, nb::handle task);
    ~LoopBatch();
    LoopBatch(const LoopBatch &) = delete;
    LoopBatch &operator=(const LoopBatch &) = delete;

private:
    nb::object self_;
};

// --- compaction (compaction.cpp) ---
// Part number of "part-<digits>.parquet", or -1 for any other name.
long long part_number(const std::string &name);
void compact_parts(nb::object parts_dir, nb::object final_path);
struct CompactOutcome {
    Py_ssize_t parts = 0;      // part files found
    nb::object target;         // the final file written (or found, for `residue`); none when none
    bool residue = false;      // the parts were compacted before; only their folder was left
    bool failed = false;       // logged; the parts stay
    bool left = false;         // published, but the folder could not be removed whole (logged)
};
// The merge behind _compact_parts: never replaces a final file it did not
// write (the table then goes to the next free name), and finishes a folder
// whose merge was published before its removal ended. A folder of one part
// publishes that part as the final file (renamed, not written again). A
// merged folder goes part files first and its record of the merge last, so
// that whatever a kill or a failure leaves of it is known as merged.
CompactOutcome compact_directory(nb::handle parts_dir, nb::handle final_path);

// --- output files (output_files.cpp) ---
// Paths, descriptors and temporaries come from the runtime (runtime/publish.hpp).
using orv::base_of;
using orv::dir_of;
using orv::FdClose;
using orv::fs_path;
using orv::os_error;
using orv::py_path;
using orv::raise_os_error;
using orv::ends_with;
// A name is taken when its final file or its parts folder exists.
bool output_name_taken(const std::string &dir, const std::string &name);
// The first free "<stem>_<n>.parquet" beside `final_path`.
std::string counter_name(const std::string &final_path);
// output_path / the stem's free name: stem.parquet, else with the wall-clock
// seconds, else with the seconds and a counter.
nb::object choose_output_file(nb::handle output_path, const std::string &stem);
// Part files are written under a temporary of their own (an empty file made
// for the write, which the writer opens by name) and published when complete.
nb::object part_temporary_path(nb::handle final_path);
// The historian's publication: never replaces a file (FileExistsError), and
// flushes the folder after the rename. Once renamed, the file is published:
// a failure to flush the folder is logged as a warning (the file may not
// survive a power loss), never raised.
void publish_output_file(const std::string &tmp, const std::string &final_path);
void publish_output_file(const std::string &tmp, const std::string &final_path, nb::handle fence_owner);
// With `fence_owner` (a processor), the rename is made only while it holds
// its consumer name (see fence_publication).
void publish_part(nb::handle temporary_path, nb::handle fence_owner = nb::handle());
// Makes sure the processor holds the parts folder of its step table (or
// cycle summary): creates it with its lock taken, moving to the next free
// output name when another run holds this one.
void claim_parts_dir(nb::handle self, bool cycle);
bool holds_parts_dir(nb::handle self, bool cycle);
void release_parts_locks(nb::handle self);
// The lock under which the shutdown merges the parts folder of its step table
// (or cycle summary): its own, or that of a folder no running historian
// holds (taken now, let go with the object). None when another running
// historian holds the folder (that one merges it) or there is none.
nb::object parts_dir_merge_lock(nb::handle self, bool cycle);
// Finishes what earlier runs of `base` left in `output_path`: parts folders
// whose writer is gone are compacted into their own final files, and
// unfinished temporaries removed. Blocking.
void recover_earlier_runs(nb::handle output_path, nb::handle base);

// --- step flattening (step_rows.cpp) ---
struct TakenSensors;  // json_decode.hpp
Coro process_message(nb::object self, nb::object message);
bool is_training_result_payload(nb::object self, nb::object payload);
// True when process_message would flatten `data` as a step (a non-empty
// dict, the processor initialised, neither a skill boundary nor a training
// result); no side effects.
bool is_plain_step(nb::handle self, nb::handle data);
// process_message's step path for an entry of the read loop: the row holds
// the entry of `token` ([key, False], set to True); `timestamp` is the entry's.
// `taken`: what the step decoder took out of `data`.
void flatten_entry_step(nb::object self, nb::handle data, nb::handle timestamp, nb::handle token,
                        const TakenSensors *taken);
// Remembers the class's own methods the read loop may bypass (at class build).
void remember_own_methods(nb::handle cls);

// --- step table (step_table.cpp) ---
void ensure_writer(nb::object self);
void flush_rows(nb::object self, nb::object rows);
void discard_writer(nb::object self);
nb::object materialize_row(nb::object self, nb::object row);
nb::list coerce_vector(nb::object self, nb::object vector, Py_ssize_t target_len, nb::object label);
// `text` with unencodable characters (lone surrogates) replaced by U+FFFD,
// `replaced` set when there were any; other values unchanged.
nb::object utf8_writable(nb::handle text, bool &replaced);
// The warning for `count` values of `column` written with U+FFFD.
void warn_unencodable(const char *column, Py_ssize_t count);

// --- entries kept with the data (written_entries.cpp) ---
// Stream entry ids ms-seq .. ms-(seq + count - 1).
struct IdRun {
    unsigned long long ms, seq, count;
};
using EntryRanges = std::vector<IdRun>;  // in id order, runs joined
struct StreamRanges {
    std::string stream;
    EntryRanges ranges;
};
using EntryRecord = std::vector<StreamRanges>;
// Records the stream entries `keys` ((stream, id) pairs; none skipped) in
// the key-value metadata of the file `writer` writes; nothing for none.
void record_entries(nb::handle writer, nb::handle keys);
// Records, besides, those of `keys` this process took over from another
// consumer (`_taken_over_entries`), whose former holder may still hold them:
// a part holding any keeps their record through merges and is read by the
// lookup however far its folder's acknowledged mark has moved.  Nothing
// when none was taken over (the common case).
void record_taken_over(nb::handle self, nb::handle writer, nb::handle keys);
// Forgets those of `keys` that were taken over, once written.
void forget_taken_over(nb::handle self, nb::handle keys);
// The records of a merge's parts that can still be delivered again (those
// of parts after the acknowledged mark, and the entries taken over of
// every part), written into the merged file.
struct MergedRecord {
    explicit MergedRecord(nb::handle parts_dir);
    // Adds a part's record (its file's key-value metadata); `part_number`
    // -1 for a part of another name.
    void add(long long part_number, nb::handle file_metadata);
    void write(nb::handle writer);

private:
    struct PartRecord {
        long long number;
        EntryRecord record;
    };
    long long acknowledged_below;
    std::vector<PartRecord> parts;  // those after the mark so far
    EntryRecord taken_over;         // the entries taken over, of every part
    bool unreadable = false;
};
// The acknowledged mark of a parts folder this process writes: every part
// numbered below it holds only acknowledged entries (0 when none).
long long parts_acknowledged(nb::handle parts_dir);
// Moves the mark on (after an acknowledgement that left none waiting).
void note_parts_acknowledged(nb::handle parts_dir, long long below);
// Records the folder's mark in the key-value metadata of the part `writer` writes.
void record_acknowledged_parts(nb::handle writer, nb::handle parts_dir);
// The entries among `keys` ((stream, id) pairs) that a table file of the
// processor's output folder (final files and published parts) records, as
// a set; each file read once while it stays the same.
nb::object published_among(nb::handle self, nb::handle keys);
// Every entry those files record, as a set of keys.
nb::object published_entries(nb::handle self);
// Adds every entry of `record` to the set `keys`, as (stream, id) keys.
void add_keys_of(const EntryRecord &record, nb::handle keys);
// The entries `keys` in the record's form, {stream: ranges} (see
// written_entries.cpp), and that form read back into `record` (false when
// it is not one).
nb::dict entries_by_stream_text(nb::handle keys);
bool read_entries_by_stream(nb::handle parsed, EntryRecord &record);
// Whether `record` holds the entry `key` ((stream, id)).
bool record_holds(const EntryRecord &record, nb::handle key);

// --- what a part holds, told to the group before it is published (part_records.cpp) ---
// Tells the group that the part at `path` (its final name) holds the
// entries `keys`, before it is published; records of this process's parts
// whose entries are all acknowledged go in the same request.  A failure is
// logged: the part is published all the same.
Coro tell_part(nb::object self, nb::object path, nb::object keys);
// tell_part from a flush's worker thread, sent to the drain's event loop
// (`_writing_loop`) at once: its concurrent future, or none when there is
// nothing to tell; wait_told waits for it (bounded) before the rename.
nb::object tell_part_from_worker(nb::handle self, nb::handle path, nb::handle keys);
void wait_told(nb::handle told);
// Opens the cycle writer and tells the group that its part holds `key`.
Coro tell_cycle_part(nb::object self, nb::object key);
// Notes a told part as just published (its temporary's path), for
// mark_parts_published (awaited) or start_marking_published (a task).
void note_part_published(nb::handle self, nb::handle temporary_path);
Coro mark_parts_published(nb::object self);
void start_marking_published(nb::handle self);
// Removes the records of this process's parts whose entries are all acknowledged.
Coro forget_told_parts(nb::object self);
// After the name or the reader role was lost: the parts told so far are no
// longer this process's to forget (their entries, left unacknowledged, are
// whoever takes them over's).  Their records stay for the taker to find;
// the sweep removes them once their entries are pending nowhere.
void forget_told_parts_here(nb::handle self);
// Of `keys` ((stream, id) pairs about to be written after a take-over or a
// delivery again), those a part told by another process holds and that is
// published (their whole part acknowledged), as a set; the records met
// are decided and removed (see part_records.cpp).  `what` says how the
// entries came, in the log lines.
Coro parts_published_elsewhere(nb::object self, nb::list keys, const char *what);
// Removes the records of other processes' parts whose entries are all
// acknowledged: delivered by the group, and pending nowhere.
Coro forget_handled_parts(nb::object self);

// --- drain (drain.cpp) ---
Coro drain_pending(nb::object self);
// Awaits the executor future `fut` to its end through any cancel of this
// task, so that no work left running on a worker thread still holds what
// the caller shares; the first cancel caught (to raise again once the
// caller has settled its state), or none.
Coro await_to_end(nb::object fut);
// Keeps `_pending_entries` the same length as `_pending_rows` (entries of rows
// put in the buffer by other code are unknown: none).
void align_entries(nb::handle rows, nb::handle entries);
// Applies MAX_PENDING_ROWS to the buffer (oldest rows first); returns how many were dropped.
Py_ssize_t bound_buffer(nb::handle self, nb::handle rows, nb::handle entries);
// Logs the rows dropped at the bound since the last such line, when the next
// line is due (or at once with `force`).
void report_dropped_rows(nb::handle self, bool force);
// Keeps a handled entry whose acknowledgement failed, for the next one.
void hold_for_ack_retry(nb::handle self, nb::handle key);
// Acknowledges the entries whose acknowledgement failed before.
Coro retry_acknowledgements(nb::object self);

}  // namespace rowkeeper
