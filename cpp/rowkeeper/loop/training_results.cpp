// Training results: which are accepted, what is recorded per skill, and the
// cycle boundary they make (cycle row, step flush, cycle-metrics report).
#include "rowkeeper/rowkeeper.hpp"

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

const char *const kStatKeys[] = {"reward_max",  "reward_min", "episode_count", "mean_length",
                                 "min_length",  "max_length", "success_rate",  "scenarios_mastered"};

bool accepted(nb::handle payload) {
    nb::object result = get_or_none(payload, K("training_result"));
    if (result.is_none() || !is_mapping(result)) return true;
    nb::object status = get_or_none(result, K("status"));
    if (!orv::truthy(status)) return true;
    return PyUnicode_Check(status.ptr()) && PyUnicode_CompareWithASCIIString(status.ptr(), "success") == 0;
}

// _finalize_cycle_summary run on a worker thread (the row's file is flushed
// to disk there), so that the loop goes on meanwhile, the consumer's
// heartbeat among what it runs; a cancel waits for its end, then goes on.
// Its failure (an ordinary exception), or none.
Coro finalize_off_loop(nb::object self, nb::object mean_reward, nb::object cycle) {
    nb::object loop = B->asyncio.attr("get_running_loop")();
    nb::object fut = loop.attr("run_in_executor")(nb::none(), self.attr("_finalize_cycle_summary"), mean_reward, cycle);
    Coro wait = await_to_end(fut);
    nb::object cancel = co_await std::move(wait);
    nb::object failure = fut.attr("exception")();
    if (!failure.is_none() && !PyObject_IsInstance(failure.ptr(), PyExc_Exception)) raise_again(failure);
    if (!cancel.is_none()) raise_again(cancel);
    co_return failure;
}

}  // namespace

Coro handle_training_result(nb::object self, nb::object payload) {
    if (!accepted(payload)) co_return nb::none();

    // A result whose entry another consumer took over meanwhile is that
    // consumer's to write; its entry is left pending to it.  So is every
    // entry the group still knows, once the group's reader role is lost.
    Coro role = role_held(self);
    co_await std::move(role);
    nb::object token = self.attr(K("_result_entry"));
    if (PyList_Check(token.ptr()) && PyList_GET_SIZE(token.ptr()) == 2) {
        nb::list keys;
        keys.append(nb::handle(PyList_GET_ITEM(token.ptr(), 0)));
        Coro check = entries_not_own(self, keys);
        nb::object lost = co_await std::move(check);
        if (length(lost) > 0) {
            PyList_SetItem(token.ptr(), 1, Py_NewRef(Py_True));
            co_return nb::none();
        }
    }

    // The skill is fixed before any await: the whole result belongs to it,
    // the skill of the latest boundary sent before it.
    nb::object current = skill_at_entry(self, token, true);
    nb::object key = orv::truthy(current) ? current : nb::object(nb::str(""));
    self.attr("_last_cycle_steps_per_sec")[key] = get_or_none(payload, K("steps_per_sec"));
    self.attr("_last_cycle_scenario_idx")[key] = get_or_none(payload, K("scenario_idx"));
    nb::dict stats;
    for (const char *name : kStatKeys) stats[name] = get_or_none(payload, nb::str(name));
    self.attr("_last_cycle_episode_stats")[key] = stats;

    // A cycle row that cannot be written does not hold back the cycle's
    // step rows: they are drained all the same, and the failure then
    // reaches the entry's handling (logged there, the entry left pending).
    //
    // A result read from the stream moves the cycle index on, and the index
    // is saved with the result's entry, before its row is published: killed
    // before the save, a restart counts the result again from the saved
    // index; after it, the result handled again keeps its index, and one
    // found already published is acknowledged with its count saved.
    nb::object cycle = get_or_none(payload, K("cycle"));
    bool from_stream = PyList_Check(token.ptr()) && PyList_GET_SIZE(token.ptr()) == 2;
    if (from_stream) {
        advance_cycle_index(self, cycle);
        Coro save = save_skill_state(self);
        co_await std::move(save);
    }
    nb::object cycle_error;
    for (bool again = false;; again = true) {
        if (from_stream) {
            // The group learns what the row's part holds before it is published.
            Coro tell = tell_cycle_part(self, nb::borrow(PyList_GET_ITEM(token.ptr(), 0)));
            co_await std::move(tell);
        }
        Coro finalize = finalize_off_loop(self, get_or_none(payload, K("mean_reward")), cycle);
        cycle_error = co_await std::move(finalize);
        // Refused at its publication (the name's last renewal ran out): a name
        // lost leaves the result to its holder; one still (or again) this
        // process's writes the row once more (the result keeps its index).
        if (again || cycle_error.is_none() || name_held(self)) break;
        Coro confirm = confirm_consumer_name(self);
        nb::object held = co_await std::move(confirm);
        if (name_lost(self)) co_return nb::none();
        if (!orv::truthy(held)) break;
    }
    Coro mark = mark_parts_published(self);
    co_await std::move(mark);
    if (!from_stream) {
        Coro save = save_skill_state(self);
        co_await std::move(save);
    }

    nb::object drain = self.attr("_drain_pending")();
    co_await std::move(drain);

    if (!cycle_error.is_none()) raise_again(cycle_error);

    if (orv::truthy(self.attr("_callback_url")) && orv::truthy(self.attr("_job_id"))) {
        nb::object body = self.attr("_cycle_callback_payload")(key);
        nb::object coro = self.attr("_fire_cycle_callback")(key, body);
        start_callback_task(self, coro);
    }
    co_return nb::none();
}

}  // namespace rowkeeper
