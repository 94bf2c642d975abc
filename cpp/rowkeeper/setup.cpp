// Constructor and output layout: the processor's fields and the names of the
// step table, the cycle summary and their parts directories.
#include "rowkeeper/rowkeeper.hpp"

#include <string>

namespace rowkeeper {

void rowkeeper_init(nb::object self, nb::object redis_url, nb::object input_topic, nb::object output_topic,
                    nb::object consumer_group, nb::object output_path, nb::object skill_name,
                    nb::object include_raw_json, nb::object training_results_topic, nb::object total_cycles,
                    nb::object callback_url, nb::object job_id, nb::object training_results_start_id) {
    B->EventBase.attr("__init__")(self, nb::arg("redis_url") = redis_url, nb::arg("input_topic") = input_topic,
                                  nb::arg("output_topic") = output_topic,
                                  nb::arg("consumer_group") = consumer_group);
    nb::object run_id = B->settings.attr("RUN_ID");

    nb::object cb_url = nb::none();
    if (!callback_url.is_none() && orv::truthy(callback_url)) cb_url = callback_url.attr("rstrip")("/");

    self.attr("output_path") = output_path;
    self.attr("skill_name") = skill_name;
    self.attr("include_raw_json") = include_raw_json;
    self.attr("run_id") = run_id;
    self.attr("training_results_topic") = training_results_topic;
    self.attr("total_cycles") = total_cycles;
    self.attr("_training_results_start_id") = training_results_start_id;
    self.attr("_callback_url") = cb_url;
    self.attr("_job_id") = job_id;
    self.attr("_is_initialized") = false;
    self.attr("_writer") = nb::none();
    self.attr("_schema") = nb::none();
    self.attr("_cycle_writer") = nb::none();
    self.attr("_cycle_schema") = nb::none();
    self.attr("_obs_dim") = nb::none();
    self.attr("_act_dim") = nb::none();
    self.attr("_obs_names") = nb::none();
    self.attr("_obs_fields") = nb::none();
    self.attr("_warned_obs_name_mismatch") = false;
    self.attr("_pending_rows") = nb::list();
    self.attr("_flush_lock") = nb::none();
    self.attr("_output_file") = nb::none();
    self.attr("_cycle_output_file") = nb::none();
    self.attr("_parts_dir") = nb::none();
    self.attr("_cycle_parts_dir") = nb::none();
    self.attr("_part_index") = 0;
    self.attr("_cycle_part_index") = 0;
    self.attr("_current_skill_name") = skill_name;
    self.attr("_cycle_indices") = nb::dict();
    self.attr("_skill_total_cycles") = nb::dict();
    // [entry id, skill key] of the training result the skill's cycle index
    // was last moved for, or none.
    self.attr("_cycle_entry") = nb::none();
    // The skill boundaries seen, [entry id, skill] in stream order (see skill_state.cpp).
    self.attr("_skill_boundaries") = nb::list();
    self.attr("_cycle_metadata_written") = false;
    self.attr("_last_cycle_average_reward") = nb::dict();
    self.attr("_last_cycle_episode_stats") = nb::dict();
    self.attr("_last_cycle_steps_per_sec") = nb::dict();
    self.attr("_last_cycle_scenario_idx") = nb::dict();
    self.attr("_callback_tasks") = nb::steal(PySet_New(nullptr));
    self.attr("_close_lock") = nb::none();
    self.attr("_closed") = false;
    // Stream entries of the buffered rows, one per row in `_pending_rows`
    // ([stream, entry id] as delivered, or none): acknowledged once written.
    self.attr("_pending_entries") = nb::list();
    // The entry whose message is being handled (set around process_message).
    self.attr("_entry_in_hand") = nb::none();
    // The entry of the training result being handled (set around its handling).
    self.attr("_result_entry") = nb::none();
    // Rows dropped at the buffer bound and not yet reported, and when the last report was.
    self.attr("_dropped_unreported") = 0;
    self.attr("_last_drop_report") = nb::none();
    // Entries held in memory until acknowledged (buffered, being written, or
    // awaiting a retried acknowledgement), those whose acknowledgement is to
    // be retried, and those whose handling failed in this process: the
    // periodic claim of idle pending entries leaves all of them alone.
    self.attr("_held_entries") = nb::steal(PySet_New(nullptr));
    self.attr("_unacked_entries") = nb::list();
    // Acknowledgements of written entries under way.
    self.attr("_acks_under_way") = 0;
    self.attr("_failed_entries") = nb::steal(PySet_New(nullptr));
    // Where the periodic claim goes on in each consumer's pending list of
    // each stream, and whether consumers are judged dead by their idle time
    // (the server's client list cannot tell; warned about once).
    self.attr("_claim_cursors") = nb::dict();
    self.attr("_consumers_judged_by_idle") = false;
    // The newest entry acknowledged, and the newest delivered to this
    // process, on each stream (by stream name).
    self.attr("_acked_upto") = nb::dict();
    self.attr("_group_oldest_pending") = nb::none();
    self.attr("_newest_delivered") = nb::dict();
    // The consumer's heartbeat: this process's token in it, whether it is
    // kept, and when it was last renewed.
    self.attr("_heartbeat_token") = B->os.attr("urandom")(8).attr("hex")();
    self.attr("_heartbeat_ok") = false;
    self.attr("_last_heartbeat") = 0.0;
    // The group's reader role (see reader_role.cpp): none until the loop
    // starts, and when the last look at it was.
    self.attr("_reader_role") = nb::none();
    self.attr("_role_checked_at") = 0.0;
    // The consumer's name as this process holds it: until when (monotonic
    // seconds) the last renewal keeps it surely, whether it was found lost
    // (not taken again yet), whether it lapsed while another historian took
    // the group over (until the loop has stood down), and the heartbeat's
    // own timer while it runs.
    self.attr("_name_held_until") = 0.0;
    self.attr("_name_lost") = false;
    self.attr("_name_lapsed") = false;
    self.attr("_heartbeat_task") = nb::none();
    // The consumer group's generation as this process last saw it (a token
    // moved by the historian that makes the group again); the entries held
    // here when the group was lost; and per stream the newest entry a lost
    // group may have delivered, which one made again may deliver again.
    self.attr("_group_generation") = nb::none();
    self.attr("_lost_group_entries") = nb::steal(PySet_New(nullptr));
    self.attr("_redelivered_upto") = nb::dict();
    // The stream entries of the batch the drain is writing (recorded in its
    // part), and what the table files of the output folder record (entries
    // that can still be delivered again), by file.
    self.attr("_writing_entries") = nb::none();
    // What the group was told of this process's parts (see
    // part_records.cpp): their entries by record, the event loop a flush's
    // worker tells it through, the parts just published and the marking of
    // them under way.
    self.attr("_told_parts") = nb::dict();
    self.attr("_writing_loop") = nb::none();
    self.attr("_parts_to_mark") = nb::list();
    self.attr("_part_marks") = nb::steal(PySet_New(nullptr));
    // The entries taken over from another consumer not written yet: their
    // part records them apart (see written_entries.cpp).
    self.attr("_taken_over_entries") = nb::steal(PySet_New(nullptr));
    self.attr("_published_index") = nb::dict();
    // The cycle writer that holds the metadata row while its part is open.
    self.attr("_cycle_metadata_writer") = nb::none();
    // The job-service callbacks' own worker pool, made on first use.
    self.attr("_callback_executor") = nb::none();
    // The read loop's task, the count of its batches in progress (0 between
    // batches), and the event a shutdown waits on for the batch in progress
    // (made only by a shutdown that has to wait; set when the batch ends).
    self.attr("_loop_task") = nb::none();
    self.attr("_loop_batch") = 0;
    self.attr("_loop_batch_done") = nb::none();
    // A read the loop started ahead and left under way (see read_remaining),
    // and entries read but held back for older ones (see in_sent_order).
    self.attr("_read_ahead") = nb::none();
    self.attr("_carried_entries") = nb::list();
    // The output names' common part, and the locks held on this processor's
    // parts folders while it writes them (see claim_parts_dir).
    self.attr("_output_base") = nb::none();
    self.attr("_parts_lock") = nb::none();
    self.attr("_cycle_parts_lock") = nb::none();
}

namespace {

// recover_earlier_runs as a function the worker pool can run.
nb::handle recover_function() {
    return ORV_ONCE(nb::cpp_function(
        [](nb::object output_path, nb::object base) { recover_earlier_runs(output_path, base); }));
}

}  // namespace

Coro init(nb::object self) {
    nb::object output_path = self.attr("output_path");
    B->os.attr("makedirs")(output_path, nb::arg("exist_ok") = true);

    std::string base = "v2_rowkeep_" + orv::to_string(sanitize_filename(self.attr("run_id")));
    nb::object skill_name = self.attr("skill_name");
    if (!skill_name.is_none() && orv::truthy(skill_name))
        base += "_" + orv::to_string(sanitize_filename(skill_name));

    // What earlier runs of this output left is finished first: parts
    // folders whose writer is gone become their own final files.
    nb::object base_text = nb::str(base.c_str(), base.size());
    nb::object loop = B->asyncio.attr("get_running_loop")();
    nb::object recovery = loop.attr("run_in_executor")(nb::none(), recover_function(), output_path, base_text);
    co_await std::move(recovery);

    // A table whose parts folder this processor already writes keeps its
    // names; otherwise each takes the first name no other run holds (no
    // final file and no parts folder under it). The parts folders appear
    // with the first part, and a name another run took meanwhile gives way
    // to the next one then.
    nb::object output_file, parts_dir, cycle_file, cycle_parts_dir;
    if (holds_parts_dir(self, false)) {
        output_file = self.attr("_output_file");
        parts_dir = self.attr("_parts_dir");
    } else {
        output_file = choose_output_file(output_path, base);
        parts_dir = output_file + nb::str(".parts");
    }
    if (holds_parts_dir(self, true)) {
        cycle_file = self.attr("_cycle_output_file");
        cycle_parts_dir = self.attr("_cycle_parts_dir");
    } else {
        cycle_file = choose_output_file(output_path, base + "_cycle_summary");
        cycle_parts_dir = cycle_file + nb::str(".parts");
    }

    self.attr("_output_base") = base_text;
    self.attr("_output_file") = output_file;
    self.attr("_parts_dir") = parts_dir;
    self.attr("_cycle_output_file") = cycle_file;
    self.attr("_cycle_parts_dir") = cycle_parts_dir;

    self.attr("_is_initialized") = true;
    logger.debug("[Rowkeep] Initialized output: %s", output_file);
    logger.debug("[Rowkeep] Initialized cycle output: %s", cycle_file);
    co_return nb::none();
}

}  // namespace rowkeeper
