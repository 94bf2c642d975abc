// JSON decoding of entry texts into the objects json.loads gives: dicts in
// document order (a repeated key keeps its first place and its last value),
// lists, str, int of any size, float rounded as float() rounds, True, False,
// None and json's own NaN and infinity objects.  The parser takes only texts
// it handles exactly like json.loads; on anything else (invalid JSON, very
// deep nesting, an int too long for int()) it hands the whole text to
// json.loads, which then gives its own result or raises its own error.
#include "rowkeeper/rows/json_decode.hpp"
#include "rowkeeper/rows/compact_values.hpp"
#include "rowkeeper/rows/key_cache.hpp"
#include "rowkeeper/rows/layout_match.hpp"
#include "rowkeeper/rows/number_scan.hpp"
#include "runtime/guards.hpp"
#include "runtime/py.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace rowkeeper {

namespace {

PyObject *g_loads = nullptr;
PyObject *g_nan = nullptr;
PyObject *g_pos_inf = nullptr;
PyObject *g_neg_inf = nullptr;

// Nesting deeper than this goes to json.loads (which has its own limit).
constexpr int kMaxDepth = 256;
// Levels of recursion depth that json.loads spends before its first array or
// object (at least as many: one too many only sends a text near the limit to
// json.loads).
constexpr int kLoadsFrames = 6;
// Keys up to this length, and other strings up to the second, are kept in
// the string cache.
constexpr size_t kMaxCachedKey = 64;
constexpr size_t kMaxCachedValue = 16;

// Scratch space of one thread: finished list items waiting for their list,
// and the code points of a string with escapes.  A decode started while
// another is in progress on the same thread (a finaliser run by the garbage
// collector) works above the other's items and leaves them alone.
struct Scratch {
    std::vector<PyObject *> items;
    std::vector<Py_UCS4> chars;
    std::vector<double> doubles;
};
thread_local Scratch t_scratch;

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of four hex digits at p (p + 4 <= end), or -1.
inline long hex4(const char *p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

// Levels of the interpreter's recursion depth, counted for as long as
// this lives, as json.loads counts one for each array and object:
// `entered` is false (RecursionError set) past the interpreter's limit or
// when the thread's stack is nearly exhausted, and the text then goes to
// json.loads, which decides.
class Levels {
public:
    explicit Levels(int n) {
        if (orv::stack_exhausted()) return;
        while (count_ < n && Py_EnterRecursiveCall(" while decoding a JSON document") == 0) ++count_;
        entered = count_ == n;
    }
    Levels(const Levels &) = delete;
    Levels &operator=(const Levels &) = delete;
    ~Levels() {
        for (int i = 0; i < count_; ++i) Py_LeaveRecursiveCall();
    }
    bool entered = false;

private:
    int count_ = 0;
};

// The parser returns a new reference, or null when the text is to go to
// json.loads (a Python error may be set then; the caller clears it).
class Parser {
public:
    // `valid_utf8`: the text is known to be valid UTF-8; else non-ASCII text
    // is taken only where the strict UTF-8 decoder reads it.
    Parser(const char *text, size_t n, Scratch &scratch, bool valid_utf8, TakenSensors *sensors = nullptr)
        : p_(text), end_(text + n), s_(scratch), valid_utf8_(valid_utf8), sensors_(sensors) {}

    PyObject *document() {
        // json.loads runs a few frames of its own (its functions, the
        // scanner's call) before the first array or object: taken here in
        // advance, so that a text json.loads finds too deep is never taken.
        Levels frames(kLoadsFrames);
        if (!frames.entered) return nullptr;
        skip_space();
        PyObject *v = value();
        if (!v) return nullptr;
        skip_space();
        if (p_ != end_) {
            Py_DECREF(v);
            return nullptr;
        }
        return v;
    }

private:
    const char *p_;
    const char *end_;
    Scratch &s_;
    const bool valid_utf8_;
    int depth_ = 0;
    PyObject *last_key_ = nullptr;  // the key read last (borrowed: held by the item stack or a dict)
    // Step decoding only: where the observation values go, and the keys
    // under which the parser is at depths 1 to 3 (null in a list; compared
    // by identity with interned names, never read).
    TakenSensors *sensors_;
    PyObject *path_[4] = {};

    __attribute__((always_inline)) void skip_space() { skip_json_space(p_, end_); }

    bool literal(const char *word, size_t n) {
        if ((size_t) (end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    PyObject *value() {
        if (p_ >= end_) return nullptr;
        switch (*p_) {
        case '"':
            ++p_;
            return string(false);
        case '{':
            if (sensors_ && depth_ == 3 && at_sensors_path())
                if (PyObject *taken = take_sensors()) return taken;
            return object();
        case '[':
            if (sensors_ && depth_ >= 2 && depth_ <= 3) {
                if (at_vector_path())
                    if (PyObject *taken = take_floats()) return taken;
                if (depth_ == 3 && at_names_path())
                    if (PyObject *taken = take_names()) return taken;
            }
            return array();
        case 'n':
            return literal("null", 4) ? Py_NewRef(Py_None) : nullptr;
        case 't':
            return literal("true", 4) ? Py_NewRef(Py_True) : nullptr;
        case 'f':
            return literal("false", 5) ? Py_NewRef(Py_False) : nullptr;
        case 'N':
            return literal("NaN", 3) ? Py_NewRef(g_nan) : nullptr;
        case 'I':
            return literal("Infinity", 8) ? Py_NewRef(g_pos_inf) : nullptr;
        case '-':
            if (p_ + 1 < end_ && p_[1] == 'I') return literal("-Infinity", 9) ? Py_NewRef(g_neg_inf) : nullptr;
            return number_at(p_, end_);
        default:
            return is_digit(*p_) ? number_at(p_, end_) : nullptr;
        }
    }

    // Keys and values wait on the item stack until the object is complete,
    // so the dict is made at its final size; pairs go in in document order.
    PyObject *object() {
        Levels level(1);
        if (!level.entered || ++depth_ > kMaxDepth) return nullptr;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return PyDict_New();
        }
        const size_t base = s_.items.size();
        for (;;) {
            if (p_ >= end_ || *p_ != '"') break;
            ++p_;
            PyObject *key = key_string();
            if (!key) break;
            s_.items.push_back(key);
            skip_space();
            if (p_ >= end_ || *p_ != ':') break;
            ++p_;
            skip_space();
            PyObject *item = value();
            if (!item) break;
            s_.items.push_back(item);
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                PyObject *dict = make_dict(base);
                if (!dict) break;
                --depth_;
                return dict;
            }
            break;
        }
        drop_items(base);
        return nullptr;
    }

    // The dict of the pairs above `base` on the item stack, which it takes.
    PyObject *make_dict(size_t base) {
        const size_t n = (s_.items.size() - base) / 2;
        PyObject *dict = _PyDict_NewPresized((Py_ssize_t) n);
        if (!dict) return nullptr;
        PyObject **pair = s_.items.data() + base;
        for (size_t i = 0; i < n; ++i, pair += 2) {
            if (PyDict_SetItem(dict, pair[0], pair[1]) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        drop_items(base);
        return dict;
    }

    void drop_items(size_t base) {
        for (size_t i = base; i < s_.items.size(); ++i) Py_DECREF(s_.items[i]);
        s_.items.resize(base);
    }

    PyObject *array() {
        Levels level(1);
        if (!level.entered || ++depth_ > kMaxDepth) return nullptr;
        if (sensors_ && depth_ <= 3) path_[depth_] = nullptr;  // items have no key
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return PyList_New(0);
        }
        const size_t base = s_.items.size();
        for (;;) {
            PyObject *item = value();
            if (!item) break;
            s_.items.push_back(item);
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                const size_t n = s_.items.size() - base;
                PyObject *list = PyList_New((Py_ssize_t) n);
                if (!list) break;
                for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, (Py_ssize_t) i, s_.items[base + i]);
                s_.items.resize(base);
                --depth_;
                return list;
            }
            break;
        }
        drop_items(base);
        return nullptr;
    }

    // A mapping key whose opening quote has been read: the key that followed
    // the previous one last time when the text matches it, else read in full.
    PyObject *key_string() {
        PyObject *prev = last_key_;
        PyObject *guess = g_key_order.predict(prev, depth_);
        PyObject *key = nullptr;
        if (guess) {
            const size_t n = (size_t) PyUnicode_GET_LENGTH(guess);
            if ((size_t) (end_ - p_) > n && p_[n] == '"' && std::memcmp(p_, PyUnicode_1BYTE_DATA(guess), n) == 0) {
                p_ += n + 1;
                key = Py_NewRef(guess);
            }
        }
        if (!key) {
            bool plain = false;
            key = string(true, &plain);
            if (key && plain) g_key_order.learn(prev, depth_, key);
        }
        last_key_ = key;
        if (sensors_ && depth_ <= 3) path_[depth_] = key;
        return key;
    }

    bool at_sensors_path() const {
        return path_[1] == ORV_STR("sim_data").ptr() && path_[2] == ORV_STR("result").ptr() &&
               path_[3] == ORV_STR("sim_sensors").ptr();
    }

    // At an observation or action list of a step (depth 2 or 3).
    bool at_vector_path() const {
        PyObject *side = path_[1];
        const bool sim = side == ORV_STR("sim_data").ptr();
        if (!sim && side != ORV_STR("skill_data").ptr()) return false;
        PyObject *key = path_[depth_];
        if (depth_ == 3 && path_[2] != ORV_STR("result").ptr()) return false;
        return key == (sim ? ORV_STR("observation") : ORV_STR("action")).ptr();
    }

    // At a `sensor_names` list of a step's result (depth 3).
    bool at_names_path() const {
        return (path_[1] == ORV_STR("sim_data").ptr() || path_[1] == ORV_STR("skill_data").ptr()) &&
               path_[2] == ORV_STR("result").ptr() && path_[3] == ORV_STR("sensor_names").ptr();
    }

    // The float at p_ into `out`, as json.loads would make it; false when
    // the number there is no float (an int, NaN, anything else).
    bool float_at(double &out) { return rowkeeper::float_at(p_, end_, out); }

    // A float vector of the values read into the scratch doubles.
    PyObject *doubles_vector() {
        const std::vector<double> &d = s_.doubles;
        PyObject *vec = float_vector_new((Py_ssize_t) d.size());
        if (vec) std::memcpy(float_vector_data(vec), d.data(), d.size() * sizeof(double));
        return vec;
    }

    // A non-empty list of floats only, at its opening bracket, as a float
    // vector; else nothing is consumed (null, no error).
    PyObject *take_floats() {
        const char *const start = p_;
        std::vector<double> &d = s_.doubles;
        d.clear();
        ++p_;
        for (;;) {
            skip_space();
            double v;
            if (!float_at(v)) break;
            d.push_back(v);
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                if (PyObject *vec = doubles_vector()) return vec;
            }
            break;
        }
        PyErr_Clear();
        p_ = start;
        return nullptr;
    }

    // The first known layout whose names the list or object at p_ (its
    // opening bracket or brace) holds (see rowkeeper::layout_at).
    template <class Item>
    PyObject *layout_at(char close, Item &&item) {
        return rowkeeper::layout_at(p_, end_, sensors_->layouts, close, item);
    }

    // A list of names that is one of the known layouts, item for item, at
    // its opening bracket: that layout's list.  Else nothing is consumed.
    PyObject *take_names() {
        PyObject *names = layout_at(']', [](Py_ssize_t, Py_ssize_t) { return true; });
        return names ? Py_NewRef(names) : nullptr;
    }

    // The observation object of a step, at its opening brace: when its keys
    // are one of the known layouts, in order and written plainly, and every
    // value is a float, its values go to the sensors' vector and the
    // placeholder stands in its place.  Otherwise nothing is consumed (null,
    // no error) and the object is read as any other.
    PyObject *take_sensors() {
        const char *const start = p_;
        std::vector<double> &d = s_.doubles;
        PyObject *names = layout_at('}', [&](Py_ssize_t i, Py_ssize_t n) {
            skip_space();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (i == 0) d.resize((size_t) n);  // sized once per layout tried, then written in place
            return float_at(d[(size_t) i]);
        });
        if (!names) return nullptr;
        PyObject *vec = doubles_vector();
        if (!vec) {
            PyErr_Clear();
            p_ = start;
            return nullptr;
        }
        Py_XSETREF(sensors_->values, vec);
        sensors_->names = names;
        last_key_ = PyList_GET_ITEM(names, PyList_GET_SIZE(names) - 1);
        return Py_NewRef(taken_sensors_placeholder());
    }

    // A string whose opening quote has been read; `plain` tells whether it
    // was plain ASCII text (no escapes) kept in the key cache.
    PyObject *string(bool is_key, bool *plain = nullptr) {
        const char *start = p_;
        const char *q = p_;
        uint64_t high = 0;  // the high bits of every byte passed: non-zero for non-ASCII text
        // Eight bytes at a time up to the first that may be a quote, a
        // backslash or a control character.
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        while (end_ - q >= 8) {
            uint64_t w;
            std::memcpy(&w, q, 8);
            uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
            uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20);
            if ((special & ~w & kHighs) != 0) break;
            high |= w;
            q += 8;
        }
        for (;; ++q) {
            if (q >= end_) return nullptr;
            unsigned char c = (unsigned char) *q;
            if (c == '"') break;
            if (c == '\\') {
                p_ = q;
                return escaped_string(start);
            }
            if (c < 0x20) return nullptr;  // control characters must be escaped
            high |= c;
        }
        const size_t n = (size_t) (q - start);
        p_ = q + 1;
        if (high & kHighs) return PyUnicode_DecodeUTF8(start, (Py_ssize_t) n, "strict");
        if (is_key && n <= kMaxCachedKey) {
            if (plain) *plain = true;
            return g_key_cache.get_key(start, n);
        }
        if (!is_key && n <= kMaxCachedValue) return g_key_cache.get(start, n);
        return ascii_str(start, n);
    }

    // Appends the code points of the UTF-8 text [from, to); false for
    // non-ASCII text of a text not known to be valid UTF-8.
    bool append_utf8(const char *from, const char *to) {
        std::vector<Py_UCS4> &out = s_.chars;
        while (from < to) {
            unsigned char c = (unsigned char) *from;
            if (c < 0x80) {
                out.push_back(c);
                ++from;
                continue;
            }
            if (!valid_utf8_) return false;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
            if (extra < 0 || to - from <= extra) return false;
            Py_UCS4 cp = c & (0x3F >> extra);
            for (int i = 1; i <= extra; ++i) {
                unsigned char cc = (unsigned char) from[i];
                if ((cc & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (cc & 0x3F);
            }
            out.push_back(cp);
            from += extra + 1;
        }
        return true;
    }

    // The rest of a string at its first backslash; `start` is its first character.
    PyObject *escaped_string(const char *start) {
        std::vector<Py_UCS4> &out = s_.chars;
        out.clear();
        if (!append_utf8(start, p_)) return nullptr;
        for (;;) {
            const char *run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
                if ((unsigned char) *p_ < 0x20) return nullptr;
                ++p_;
            }
            if (p_ >= end_ || !append_utf8(run, p_)) return nullptr;
            if (*p_ == '"') {
                ++p_;
                return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size());
            }
            ++p_;  // the backslash
            if (p_ >= end_) return nullptr;
            char e = *p_++;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (end_ - p_ < 4) return nullptr;
                long cp = hex4(p_);
                if (cp < 0) return nullptr;
                p_ += 4;
                // A high surrogate joins a low one escaped right after it; any
                // other surrogate stays as it is, alone.
                if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    long low = hex4(p_ + 2);
                    if (low < 0) return nullptr;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        p_ += 6;
                    }
                }
                out.push_back((Py_UCS4) cp);
                break;
            }
            default:
                return nullptr;
            }
        }
    }


};

PyObject *parse(const char *data, size_t n, bool valid_utf8, TakenSensors *sensors = nullptr) {
    Scratch &scratch = t_scratch;
    const size_t base = scratch.items.size();
    try {
        Parser parser(data, n, scratch, valid_utf8, sensors);
        return parser.document();
    } catch (const std::bad_alloc &) {
        for (size_t i = base; i < scratch.items.size(); ++i) Py_DECREF(scratch.items[i]);
        scratch.items.resize(base);
        return nullptr;
    }
}

PyObject *fast_decode(PyObject *text) {
    const char *data;
    Py_ssize_t n;
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        data = (const char *) PyUnicode_DATA(text);
        n = PyUnicode_GET_LENGTH(text);
    } else {
        data = PyUnicode_AsUTF8AndSize(text, &n);  // fails for lone surrogates
        if (!data) return nullptr;
    }
    return parse(data, (size_t) n, true);
}

}  // namespace

void init_json_decode(nb::handle json_module) {
    nb::object decoder = json_module.attr("decoder");
    g_loads = nb::object(json_module.attr("loads")).release().ptr();
    g_nan = nb::object(decoder.attr("NaN")).release().ptr();
    g_pos_inf = nb::object(decoder.attr("PosInf")).release().ptr();
    g_neg_inf = nb::object(decoder.attr("NegInf")).release().ptr();
}

nb::object json_loads(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        if (PyObject *r = fast_decode(text.ptr())) return nb::steal(r);
        PyErr_Clear();
    }
    PyObject *r = PyObject_CallOneArg(g_loads, text.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool loads_would_nest(int depth) {
    Levels levels(kLoadsFrames + depth);
    if (!levels.entered) PyErr_Clear();
    return levels.entered;
}

PyObject *taken_sensors_placeholder() {
    return ORV_ONCE(nb::steal(Py_BuildValue("{s:d}", "", 0.0))).ptr();
}

namespace {

// json_loads_utf8, the step decoder's when `sensors` is given: the bytes are
// parsed as they are (outside strings JSON is ASCII, and strings are decoded
// strictly, so invalid UTF-8 never parses); anything the parser leaves is
// decoded strictly, which raises the standard error, and handed to json_loads.
nb::object loads_entry_value(nb::handle value, TakenSensors *sensors) {
    if (!PyBytes_Check(value.ptr())) return json_loads(value);
    const char *data = PyBytes_AS_STRING(value.ptr());
    const size_t n = (size_t) PyBytes_GET_SIZE(value.ptr());
    if (PyObject *r = parse(data, n, false, sensors)) return nb::steal(r);
    PyErr_Clear();
    if (sensors) Py_CLEAR(sensors->values);
    PyObject *text = PyUnicode_DecodeUTF8(data, (Py_ssize_t) n, "strict");
    if (!text) throw nb::python_error();
    return json_loads(nb::steal(text));
}

}  // namespace

nb::object json_loads_step(nb::handle value, TakenSensors &sensors) {
    Py_CLEAR(sensors.values);
    return loads_entry_value(value, &sensors);
}

nb::object json_loads_utf8(nb::handle value) { return loads_entry_value(value, nullptr); }

}  // namespace rowkeeper
