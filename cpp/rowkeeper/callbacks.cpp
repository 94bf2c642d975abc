// Reports to the job service: skill starts and cycle metrics, each one
// HTTP POST with retries, made on the processor's own small worker pool.
#include "rowkeeper/rowkeeper.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

// Threads of a processor's callback pool: a slow job service holds these,
// never the loop's default pool that the step-table flush uses.
constexpr int kCallbackWorkers = 4;
// Longest pause between two attempts, whatever the first pause.
constexpr double kMaxPause = 8.0;
constexpr Py_ssize_t kAnswerChars = 200;
// Bytes of an answer read at a time.
constexpr int kAnswerChunk = 1 << 16;
// The most of an answer read, in what its first reading takes: the characters
// shown and the masking's reach.
constexpr Py_ssize_t kAnswerReads = 16;

const char *const kStatKeys[] = {"reward_max",  "reward_min", "episode_count", "mean_length",
                                 "min_length",  "max_length", "success_rate",  "scenarios_mastered"};

// A copy of a JSON-like body in which every float that JSON text cannot
// hold (not-a-number, infinities) is none.
nb::object json_safe(nb::handle v) {
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        return std::isfinite(d) ? nb::borrow(v) : nb::none();
    }
    bool is_dict = PyDict_Check(v.ptr()), is_seq = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
    if (!is_dict && !is_seq) return nb::borrow(v);
    orv::RecursionGuard guard(" while preparing a callback body");
    if (is_dict) {
        nb::dict out;
        for (auto item : nb::borrow<nb::dict>(v)) out[item.first] = json_safe(item.second);
        return out;
    }
    nb::list out;
    for (nb::handle item : v) out.append(json_safe(item));
    return out;
}

// `text` with every secret of `urls` (the address posted to and the
// configured base it is made from) hidden: the client's errors quote the
// whole URL, or only its path and query, or its host part, and the service's
// answer may quote them, in whatever form.
nb::object masked_text(nb::handle text, nb::handle urls) { return orv::mask_uri_in_text(text, urls); }

// The text of (the start of) an answer's body.
nb::object answer_text(nb::handle response, nb::handle body) {
    nb::object encoding = response.attr("encoding");
    try {
        return body.attr("decode")(encoding.is_none() ? nb::str("utf-8") : encoding, "replace");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_LookupError)) throw;  // an encoding the interpreter does not know
        return body.attr("decode")("utf-8", "replace");
    }
}

// The first characters of a service's answer, its secrets hidden before it is
// cut. Only what is shown is read, with what the masking must see past the
// cut (a service may answer with megabytes): more only while hidden secrets
// leave fewer characters to show, up to a bound.
nb::object answer_shown(nb::handle response, nb::handle urls) {
    Py_ssize_t reach = (Py_ssize_t) orv::masking_reach(urls);
    Py_ssize_t most = kAnswerReads * (kAnswerChars + reach);
    nb::object read = response.attr("iter_content")(nb::arg("chunk_size") = kAnswerChunk);
    nb::object next = nb::steal(PyObject_GetIter(read.ptr()));
    if (!next.is_valid()) throw nb::python_error();
    nb::list chunks;
    Py_ssize_t size = 0;
    bool ended = false;
    for (Py_ssize_t wanted = kAnswerChars + reach;; wanted *= 2) {
        // No encoding takes more than four bytes for a character.
        while (!ended && size < 4 * wanted) {
            nb::object chunk = nb::steal(PyIter_Next(next.ptr()));
            if (!chunk.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                ended = true;
                break;
            }
            size += PyBytes_Size(chunk.ptr());
            chunks.append(chunk);
        }
        nb::object text = answer_text(response, nb::bytes("").attr("join")(chunks));
        bool whole = ended && PyUnicode_GET_LENGTH(text.ptr()) <= wanted;
        if (!whole && PyUnicode_GET_LENGTH(text.ptr()) > wanted) {
            text = nb::steal(PyUnicode_Substring(text.ptr(), 0, wanted));
            if (!text.is_valid()) throw nb::python_error();
        }
        nb::object shown = orv::mask_uri_in_text_start(text, urls, kAnswerChars, whole);
        if (whole || PyUnicode_GET_LENGTH(shown.ptr()) >= kAnswerChars || wanted * 2 > most) return shown;
    }
}

// One POST of a JSON body, on a worker thread: (status code, the start of the
// answer when it is no delivery), or (None, the client's failure), every text
// free of the secrets of `urls`. Redirects are answers, not followed.
nb::object post_once(nb::object url, nb::object data, nb::object timeout, nb::object urls) {
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    try {
        nb::object response = B->requests.attr("post")(url, nb::arg("data") = data, nb::arg("headers") = headers,
                                                       nb::arg("timeout") = timeout,
                                                       nb::arg("allow_redirects") = false, nb::arg("stream") = true);
        CalledAtExit closed{response, "close", "closing a job service answer"};
        nb::object status = response.attr("status_code");
        long code = nb::cast<long>(status);
        if (code >= 200 && code < 300) return nb::make_tuple(status, nb::str(""));
        return nb::make_tuple(status, answer_shown(response, urls));
    } catch (...) {
        nb::object error = orv::ordinary_error();
        return nb::make_tuple(nb::none(), orv::url_error_text(error, urls));
    }
}

// Made once and kept for the life of the process (never released at exit,
// after the interpreter is gone).
nb::handle post_function() {
    return ORV_ONCE(nb::cpp_function(&post_once, nb::arg("url"), nb::arg("data"), nb::arg("timeout"),
                                     nb::arg("urls")));
}

nb::handle mask_function() {
    return ORV_ONCE(nb::cpp_function(&masked_text, nb::arg("text"), nb::arg("urls")));
}

nb::object callback_pool(nb::handle self) {
    nb::object pool = self.attr("_callback_executor");
    if (pool.is_none()) {
        pool = orv::import("concurrent.futures")
                   .attr("ThreadPoolExecutor")(nb::arg("max_workers") = kCallbackWorkers,
                                               nb::arg("thread_name_prefix") = "rowkeep-callback");
        self.attr("_callback_executor") = pool;
    }
    return pool;
}

nb::object callback_url(nb::handle self, const char *suffix) {
    nb::handle quote = ORV_ONCE(orv::import("urllib.parse").attr("quote"));
    nb::object job = nb::handle(quote)(orv::str(self.attr("_job_id")), nb::arg("safe") = "");
    return orv::str(self.attr("_callback_url")) + nb::str("/internal/jobs/") + job + nb::str(suffix);
}

// `text` with the secrets of `urls` hidden, masked on the callback pool: with
// many secrets the masking takes time the loop must not wait.
Coro masked_on_pool(nb::object self, nb::object text, nb::object urls) {
    nb::object loop = B->asyncio.attr("get_running_loop")();
    nb::object masking = loop.attr("run_in_executor")(callback_pool(self), mask_function(), text, urls);
    nb::object masked = co_await std::move(masking);
    co_return masked;
}

// The delivery procedure: (True, "") once accepted, else (False, error text),
// that text free of the secrets of `urls`.
Coro deliver(nb::object self, nb::object url, nb::object body, nb::object urls) {
    nb::object data;
    {
        nb::object err;
        try {
            data = B->json_dumps(json_safe(body), nb::arg("allow_nan") = false).attr("encode")("utf-8");
        } catch (...) {
            err = orv::ordinary_error();
        }
        // A body that cannot be written as JSON fails the same way at every
        // attempt: it is reported at once.
        if (err.is_valid()) {
            Coro masking = masked_on_pool(self, orv::str(err), urls);
            nb::object text = co_await std::move(masking);
            co_return nb::make_tuple(false, text);
        }
    }
    long attempts = nb::cast<long>(self.attr("CALLBACK_ATTEMPTS"));
    nb::object timeout = self.attr("CALLBACK_TIMEOUT_S");
    double first_pause = nb::cast<double>(self.attr("CALLBACK_RETRY_DELAY_S"));
    nb::object error_text = nb::str("");
    nb::object pool = callback_pool(self);
    nb::object loop = B->asyncio.attr("get_running_loop")();
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        nb::object answer, err;
        try {
            nb::object fut = loop.attr("run_in_executor")(pool, post_function(), url, data, timeout, urls);
            answer = co_await std::move(fut);
        } catch (...) {
            err = orv::ordinary_error();  // the pool refused the work
        }
        if (err.is_valid()) {
            error_text = masked_text(orv::str(err), urls);
        } else if (answer[0].is_none()) {
            error_text = answer[1];
        } else {
            long status = nb::cast<long>(answer[0]);
            if (status >= 200 && status < 300) co_return nb::make_tuple(true, nb::str(""));
            error_text = nb::str(("HTTP " + std::to_string(status) + ": ").c_str()) + answer[1];
            // A refusal, or an answer that sends us elsewhere, is final.
            if (status < 500) break;
        }
        if (attempt < attempts) {
            double pause = std::min(first_pause * std::ldexp(1.0, (int) std::min(attempt - 1, 60L)), kMaxPause);
            nb::object aw = B->asyncio.attr("sleep")(pause);
            co_await std::move(aw);
        }
    }
    co_return nb::make_tuple(false, error_text);
}

}  // namespace

nb::object cycle_callback_payload(nb::object self, nb::object skill_name) {
    nb::object key = skill_name;
    nb::dict body;
    nb::object index = lookup(self.attr("_cycle_indices"), key);
    body["iteration"] = index.is_valid() ? index - nb::int_(1) : nb::int_(0);
    nb::object reward = lookup(self.attr("_last_cycle_average_reward"), key);
    body["mean_reward"] = reward.is_valid() ? reward : nb::float_(0.0);
    body["skill_name"] = orv::truthy(key) ? key : nb::none();
    nb::object total = lookup(self.attr("_skill_total_cycles"), key);
    body["total_iterations"] = total.is_valid() ? total : self.attr("total_cycles");
    body["steps_per_sec"] = get_or_none(self.attr("_last_cycle_steps_per_sec"), key);
    body["scenario_idx"] = get_or_none(self.attr("_last_cycle_scenario_idx"), key);
    nb::object stats = lookup(self.attr("_last_cycle_episode_stats"), key);
    bool have_stats = stats.is_valid() && !stats.is_none() && is_mapping(stats);
    for (const char *name : kStatKeys) body[name] = have_stats ? get_or_none(stats, nb::str(name)) : nb::none();
    return body;
}

// The delivery of `body` to the endpoint `suffix`: (delivered, error text).
// An address that cannot be made or sent (a job id or a base that is no valid
// text) is a delivery that failed, at once: every attempt would fail alike.
static Coro deliver_to(nb::object self, const char *suffix, nb::object body) {
    nb::object base = self.attr("_callback_url");
    nb::object url, err;
    try {
        url = callback_url(self, suffix);
        url.attr("encode")("utf-8");
    } catch (...) {
        err = orv::ordinary_error();
    }
    nb::object urls = url.is_valid() ? nb::make_tuple(url, base) : nb::make_tuple(base);
    if (err.is_valid()) {
        Coro masking = masked_on_pool(self, orv::str(err), urls);
        nb::object text = co_await std::move(masking);
        co_return nb::make_tuple(false, text);
    }
    Coro delivery = deliver(self, url, body, urls);
    nb::object result = co_await std::move(delivery);
    co_return result;
}

Coro fire_skill_start_callback(nb::object self, nb::object skill_name, nb::object total_cycles) {
    nb::dict body;
    body["skill_name"] = skill_name;
    body["total_cycles"] = total_cycles;
    Coro delivery = deliver_to(self, "/skill-start", body);
    nb::object result = co_await std::move(delivery);
    if (orv::truthy(result[0])) co_return true;
    logger.error("[Rowkeep] Skill start for %s was not delivered: %s", skill_name, result[1]);
    co_return false;
}

Coro fire_cycle_callback(nb::object self, nb::object skill_name, nb::object payload) {
    if (payload.is_none()) payload = self.attr("_cycle_callback_payload")(skill_name);
    Coro delivery = deliver_to(self, "/cycle-metrics", payload);
    nb::object result = co_await std::move(delivery);
    if (orv::truthy(result[0])) co_return true;
    nb::object iteration = is_mapping(payload) ? get_or_none(payload, K("iteration")) : nb::none();
    logger.error("[Rowkeep] Cycle %s metrics for skill %s were not delivered: %s", iteration, skill_name, result[1]);
    co_return false;
}

void start_callback_task(nb::handle self, nb::handle coro) {
    nb::object task = B->asyncio.attr("get_running_loop")().attr("create_task")(coro);
    nb::object tasks = self.attr("_callback_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

}  // namespace rowkeeper
