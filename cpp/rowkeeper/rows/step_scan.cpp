// The step scanner (see step_scan.hpp).  The kept objects sit at most three
// levels deep, so reading them calls itself at most that often; every other
// value is passed over by one loop that keeps its own stack of open brackets.
#include "rowkeeper/rows/step_scan.hpp"
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/rows/layout_match.hpp"
#include "rowkeeper/rows/number_scan.hpp"
#include "runtime/guards.hpp"

#include <cstring>

namespace rowkeeper {

namespace {

// Nesting deeper than this is left to json.loads.
constexpr int kMaxDepth = 64;

// Whether the n bytes at s are `name` (a literal: compared inline).
template <size_t N>
inline bool is(const char *s, const char (&name)[N]) {
    return std::memcmp(s, name, N - 1) == 0;
}

// The key named by the bytes [s, s + n), or kScanKeys for any other.
ScanKey key_of(const char *s, size_t n) {
    switch (n) {
    case 4:
        if (is(s, "info")) return kInfo;
        if (is(s, "type")) return kType;
        if (is(s, "done")) return kDone;
        break;
    case 6:
        if (is(s, "result")) return kResult;
        if (is(s, "sim_id")) return kSimId;
        if (is(s, "run_id")) return kRunId;
        if (is(s, "action")) return kAction;
        break;
    case 8:
        if (is(s, "sim_data")) return kSimData;
        if (is(s, "scenario")) return kScenario;
        break;
    case 9:
        if (is(s, "timestamp")) return kTimestamp;
        if (is(s, "truncated")) return kTruncated;
        if (is(s, "orvia_obs")) return kOwnObs;
        break;
    case 10:
        if (is(s, "skill_data")) return kSkillData;
        if (is(s, "agent_data")) return kAgentData;
        if (is(s, "episode_id")) return kEpisodeId;
        if (is(s, "terminated")) return kTerminated;
        break;
    case 11:
        if (is(s, "step_number")) return kStepNumber;
        if (is(s, "observation")) return kObservation;
        if (is(s, "sim_sensors")) return kSimSensors;
        break;
    case 12:
        if (is(s, "episode_step")) return kEpisodeStep;
        if (is(s, "sensor_names")) return kSensorNames;
        break;
    case 13:
        if (is(s, "_scenario_idx")) return kScenarioIdx;
        if (is(s, "sim_truncated")) return kSimTruncated;
        break;
    case 14:
        if (is(s, "teacher_reward")) return kTeacherReward;
        if (is(s, "sim_terminated")) return kSimTerminated;
        break;
    case 15:
        if (is(s, "training_result")) return kTrainingResult;
        if (is(s, "teacher_success")) return kTeacherSuccess;
        break;
    case 18:
        if (is(s, "teacher_terminated")) return kTeacherTerminated;
        break;
    default: break;
    }
    return kScanKeys;
}

// The kept object under `key` of kept object `parent`, or -1.
int8_t child_object(int8_t parent, ScanKey key) {
    switch (parent) {
    case kStepObject:
        return key == kSimData ? kSimObject : key == kSkillData ? kSkillObject : key == kAgentData ? kAgentObject : -1;
    case kSimObject:
        return key == kResult ? kSimResultObject : key == kInfo ? kSimInfoObject : -1;
    case kSkillObject: return key == kResult ? kSkillResultObject : -1;
    case kAgentObject: return key == kResult ? kAgentResultObject : -1;
    case kSimResultObject: return key == kInfo ? kSimResultInfoObject : -1;
    default: return -1;
    }
}

bool is_sim_side(int8_t o) { return o == kSimObject || o == kSimResultObject; }
bool is_skill_side(int8_t o) {
    return o == kSkillObject || o == kAgentObject || o == kSkillResultObject || o == kAgentResultObject;
}

class Scanner {
public:
    Scanner(const char *p, size_t n, PyObject *layouts, PyObject *dumped, ScannedStep &out)
        : p_(p), end_(p + n), layouts_(layouts && PyTuple_CheckExact(layouts) ? layouts : nullptr),
          dumped_(layouts_ && dumped && PyTuple_CheckExact(dumped) &&
                          PyTuple_GET_SIZE(dumped) == PyTuple_GET_SIZE(layouts_)
                      ? dumped
                      : nullptr),
          out_(out) {}

    bool document() {
        skip_space();
        if (p_ >= end_ || *p_ != '{') return false;
        ScanValue root;
        if (!object(kStepObject, 1, root)) return false;
        skip_space();
        return p_ == end_ && root.count > 0 && loads_would_nest(max_depth_);
    }

private:
    const char *p_;
    const char *const end_;
    PyObject *const layouts_;
    PyObject *const dumped_;  // the layouts' names as json.dumps writes them (bytes), or null
    ScannedStep &out_;
    int max_depth_ = 0;

    __attribute__((always_inline)) void skip_space() { skip_json_space(p_, end_); }

    bool at(char c) {
        skip_space();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void entered(int depth) {
        if (depth > max_depth_) max_depth_ = depth;
    }

    // A string at its opening quote, p_ then past its closing one: its
    // bytes and whether it holds escapes.  False for text json.loads would
    // refuse, and for any byte beyond ASCII.
    bool string(const char *&s, size_t &n, bool &escaped) {
        const char *q = ++p_;
        escaped = false;
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        for (;;) {
            // Eight bytes at a time up to the first that is a quote, a
            // backslash, a control character or beyond ASCII: the lowest
            // marked byte of a word is always one (a borrow only marks
            // bytes above the one that caused it).
            for (;;) {
                if (end_ - q < 8) {
                    while (q < end_ && *q != '"' && *q != '\\' && (unsigned char) *q >= 0x20 &&
                           (unsigned char) *q < 0x80)
                        ++q;
                    break;
                }
                uint64_t w;
                std::memcpy(&w, q, 8);
                uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
                uint64_t special = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    (w - kOnes * 0x20) | w) & kHighs;
                if (special) {
                    q += __builtin_ctzll(special) >> 3;
                    break;
                }
                q += 8;
            }
            if (q >= end_) return false;
            const unsigned char c = (unsigned char) *q;
            if (c == '"') break;
            if (c < 0x20 || c >= 0x80) return false;
            if (c == '\\') {
                if (end_ - q < 2) return false;
                const char e = q[1];
                if (e == 'u') {
                    if (end_ - q < 6) return false;
                    for (int k = 2; k < 6; ++k) {
                        const char h = q[k];
                        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
                    }
                    q += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    q += 2;
                } else {
                    return false;
                }
                escaped = true;
                continue;
            }
            ++q;
        }
        s = p_;
        n = (size_t) (q - p_);
        p_ = q + 1;
        return true;
    }

    bool literal(const char *word, size_t n) {
        if ((size_t) (end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // A number, as json.loads reads it: an int of 18 digits or fewer, a
    // longer one, or a float.
    bool number(ScanValue &v) {
        double d;
        if (const char *past = plain_decimal(p_, end_, d)) {
            p_ = past;
            v.kind = ScanValue::real;
            v.d = d;
            return true;
        }
        NumberText t;
        if (!scan_number(p_, end_, t)) return false;
        if (!t.is_float) {
            const bool negative = *t.start == '-';
            const char *digits = t.start + (negative ? 1 : 0);
            if (t.int_end - digits > 18) {
                v.kind = ScanValue::big;
                return true;
            }
            const int64_t i = (int64_t) append_digits(0, digits, t.int_end);
            v.kind = ScanValue::integer;
            v.i = negative ? -i : i;
            return true;
        }
        if (!float_value(t, d)) {
            PyErr_Clear();
            return false;
        }
        v.kind = ScanValue::real;
        v.d = d;
        return true;
    }

    // A float at p_ into out, p_ then past it; else p_ is left where it was.
    bool float_at(double &out) {
        const char *start = p_;
        if (rowkeeper::float_at(p_, end_, out)) return true;
        p_ = start;
        return false;
    }

    // A list of floats only at its opening bracket: its values appended to
    // the doubles (`floats` and `count` set).  Else nothing is consumed.
    bool floats_list(ScanValue &v) {
        const char *start = p_;
        std::vector<double> &d = out_.doubles;
        const size_t base = d.size();
        ++p_;
        if (at(']')) {
            p_ = start;
            return false;
        }
        for (;;) {
            skip_space();
            double x;
            if (!float_at(x)) break;
            d.push_back(x);
            if (at(',')) continue;
            if (at(']')) {
                v.kind = ScanValue::array;
                v.count = (uint32_t) (d.size() - base);
                v.floats = (int32_t) base;
                return true;
            }
            break;
        }
        d.resize(base);
        p_ = start;
        return false;
    }

    // The first kept layout whose names the list (`sensors` false) or the
    // object of floats (`sensors` true) at p_ holds, in order and each
    // written plainly: `layout` and `count` set, the object's values
    // appended to the doubles.  Else nothing is consumed.
    bool layout_at(bool sensors, ScanValue &v) {
        std::vector<double> &d = out_.doubles;
        const size_t base = d.size();
        PyObject *names = nullptr;
        // As json.dumps writes it, mostly: compared piece by piece.  Any
        // other spacing is matched name by name below.
        for (Py_ssize_t k = 0; dumped_ && !names && k < PyTuple_GET_SIZE(layouts_); ++k)
            if (dumped_layout_at(sensors, PyTuple_GET_ITEM(layouts_, k), PyTuple_GET_ITEM(dumped_, k)))
                names = PyTuple_GET_ITEM(layouts_, k);
        auto item = [&](Py_ssize_t i, Py_ssize_t) {
            if (!sensors) return true;
            if (i == 0) d.resize(base);  // a layout tried before left its values
            double x;
            if (!at(':')) return false;
            skip_space();
            if (!float_at(x)) return false;
            d.push_back(x);
            return true;
        };
        if (!names) names = rowkeeper::layout_at(p_, end_, layouts_, sensors ? '}' : ']', item);
        if (!names) {
            d.resize(base);
            return false;
        }
        v.kind = sensors ? ScanValue::object : ScanValue::array;
        v.count = (uint32_t) PyList_GET_SIZE(names);
        v.layout = names;
        v.floats = sensors ? (int32_t) base : -1;
        return true;
    }

    // Whether the object of floats (`sensors` true) or the list of names at
    // p_ (its opening bracket) is layout `names` written with json.dumps'
    // default separators, its names compared with `dumped` (see
    // dumped_names) a piece at a time: p_ then past it, the object's values
    // appended to the doubles.  Else nothing is consumed.
    bool dumped_layout_at(bool sensors, PyObject *names, PyObject *dumped) {
        const char *const start = p_;
        std::vector<double> &d = out_.doubles;
        const size_t base = d.size();
        const char *piece = PyBytes_AS_STRING(dumped);
        const Py_ssize_t n = PyList_GET_SIZE(names);
        ++p_;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // `"name": ` (after `, ` from the second on); a list's item ends at its quote.
            const size_t name = (size_t) PyUnicode_GET_LENGTH(PyList_GET_ITEM(names, i)) + (i ? 4 : 2);
            const size_t len = name + (sensors ? 2 : 0);
            if ((size_t) (end_ - p_) < len || !same_bytes(p_, piece, len)) goto other;
            p_ += len;
            piece += name + 2;
            if (sensors) {
                double x;
                if (!float_at(x)) goto other;
                d.push_back(x);
            }
        }
        if (p_ < end_ && *p_ == (sensors ? '}' : ']')) {
            ++p_;
            return true;
        }
    other:
        d.resize(base);
        p_ = start;
        return false;
    }

    // Passes over any value at p_ (after its leading space), counting the
    // items of an array or object: one loop with its own stack of open
    // brackets, so that nesting costs no C++ stack.  Only a value that is
    // `read` has its number converted.
    bool skip(int depth, bool read, ScanValue &v) {
        char open[kMaxDepth];
        int top = 0;
        uint32_t items = 0;
    value:
        skip_space();
        if (p_ >= end_) return false;
        switch (*p_) {
        case '{':
        case '[': {
            const char c = *p_++;
            if (depth + top + 1 > kMaxDepth) return false;
            entered(depth + top + 1);
            if (at(c == '{' ? '}' : ']')) break;
            open[top++] = c;
            if (c == '[') goto value;
            goto key;
        }
        case '"': {
            const char *s;
            size_t n;
            bool escaped;
            if (!string(s, n, escaped)) return false;
            if (top == 0) {
                v.kind = ScanValue::text;
                v.s = s;
                v.count = (uint32_t) n;
                v.escaped = escaped;
                return true;
            }
            break;
        }
        case 't':
            if (!literal("true", 4)) return false;
            if (top == 0) return v.kind = ScanValue::yes, true;
            break;
        case 'f':
            if (!literal("false", 5)) return false;
            if (top == 0) return v.kind = ScanValue::no, true;
            break;
        case 'n':
            if (!literal("null", 4)) return false;
            if (top == 0) return v.kind = ScanValue::null, true;
            break;
        default:
            if (*p_ != '-' && !is_digit(*p_)) return false;
            if (top == 0 && read) return number(v);
            {
                NumberText t;
                if (!scan_number(p_, end_, t)) return false;
            }
            if (top == 0) return v.kind = ScanValue::big, true;  // never read
            break;
        }
        // A value ended inside the open brackets (or an empty one at the top).
        for (;;) {
            if (top == 0) {
                // The passed value was an empty array or object.
                v.kind = p_[-1] == '}' ? ScanValue::object : ScanValue::array;
                v.count = 0;
                return true;
            }
            if (top == 1) ++items;
            if (at(',')) {
                if (open[top - 1] == '[') goto value;
                goto key;
            }
            if (!at(open[top - 1] == '{' ? '}' : ']')) return false;
            if (--top == 0) {
                v.kind = p_[-1] == '}' ? ScanValue::object : ScanValue::array;
                v.count = items;
                return true;
            }
        }
    key:
        skip_space();
        if (p_ >= end_ || *p_ != '"') return false;
        {
            const char *s;
            size_t n;
            bool escaped;
            if (!string(s, n, escaped) || !at(':')) return false;
        }
        goto value;
    }

    // The value under `key` of kept object `parent` at p_ (after its
    // leading space), at nesting `depth` (its own, when it opens one).
    bool value(int8_t parent, ScanKey key, int depth, ScanValue &v) {
        v.escaped = false;
        v.obj = -1;
        v.floats = -1;
        v.layout = nullptr;
        if (p_ >= end_) return false;
        const char c = *p_;
        if (c == '{') {
            const int8_t child = key == kScanKeys ? -1 : child_object(parent, key);
            if (child >= 0) {
                v.obj = child;
                return object(child, depth, v);
            }
            if (key == kSimSensors && is_sim_side(parent)) {
                // Sensors of no kept layout (new names, names written
                // with escapes, values not all floats): the row is made
                // from the decoded message, so the scan ends here.
                if (!layout_at(true, v)) return false;
                entered(depth);
                return true;
            }
        } else if (c == '[') {
            if ((key == kObservation && is_sim_side(parent)) || (key == kAction && is_skill_side(parent))) {
                if (floats_list(v)) return entered(depth), true;
            } else if (key == kSensorNames && parent != kStepObject && layout_at(false, v)) {
                return entered(depth), true;
            }
        }
        return skip(depth - 1, key != kScanKeys, v);
    }

    // Kept object `index` at its opening brace, nesting `depth`.
    bool object(int8_t index, int depth, ScanValue &v) {
        if (orv::stack_exhausted()) return false;
        entered(depth);
        ScannedObject &o = out_.objects[index];
        o.present = 0;
        ++p_;
        v.kind = ScanValue::object;
        v.count = 0;
        if (at('}')) return true;
        for (;;) {
            skip_space();
            if (p_ >= end_ || *p_ != '"') return false;
            const char *s;
            size_t n;
            bool escaped;
            // A key written with escapes may be one of those read: left to json.loads.
            if (!string(s, n, escaped) || escaped || !at(':')) return false;
            const ScanKey key = key_of(s, n);
            skip_space();
            if (key == kScanKeys) {
                ScanValue ignored;
                if (!value(index, key, depth + 1, ignored)) return false;
            } else {
                // A key given twice keeps its first place and its last value: left to json.loads.
                if (o.has(key)) return false;
                if (!value(index, key, depth + 1, o.v[key])) return false;
                o.present |= 1u << key;
            }
            ++v.count;
            if (at(',')) continue;
            if (at('}')) return true;
            return false;
        }
    }
};

}  // namespace

bool scan_step(const char *p, size_t n, PyObject *layouts, PyObject *dumped, ScannedStep &out) {
    out.doubles.clear();
    for (ScannedObject &o : out.objects) o.present = 0;
    Scanner scanner(p, n, layouts, dumped, out);
    return scanner.document();
}

}  // namespace rowkeeper
