// The Parquet step table: schema, part files, and the columns of a batch of
// buffered rows built straight from the rows.
#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/rows/compact_values.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace rowkeeper {

namespace {

#define K(name) ORV_STR(name)

const char *const kFixedNames[] = {"run_id",     "sim_id", "episode_id", "step_number", "timestamp",
                                   "skill_name", "scenario", "reward",   "episode_end", "termination_reason"};
enum ColKind { TEXT, INT, FLOAT };
const ColKind kFixedKinds[] = {TEXT, TEXT, TEXT, INT, FLOAT, TEXT, TEXT, FLOAT, TEXT, TEXT};

std::string part_name(long n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "part-%05ld.parquet", n);
    return buf;
}

// True when a str holds a lone surrogate (which UTF-8 cannot encode); only
// the two- and four-byte kinds can.
bool has_surrogate(PyObject *s) {
    int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The str with every lone surrogate replaced by U+FFFD.
nb::object without_surrogates(PyObject *s) {
    int kind = PyUnicode_KIND(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        out[(size_t) i] = c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
    }
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A text cell that UTF-8 can encode (a new reference): unencodable
// characters become U+FFFD, counted in `replaced`; other values unchanged.
PyObject *writable_text(PyObject *v, Py_ssize_t &replaced) {
    if (!PyUnicode_Check(v) || !has_surrogate(v)) return Py_NewRef(v);
    ++replaced;
    return without_surrogates(v).release().ptr();
}

// str(value) as UTF-8, with unencodable characters replaced by U+FFFD.
std::string writable_name(nb::handle value, bool &replaced) {
    nb::str text = orv::str(value);
    if (!has_surrogate(text.ptr())) return orv::to_string(text);
    replaced = true;
    return orv::to_string(without_surrogates(text.ptr()));
}

void warn_replaced(const char *column, Py_ssize_t count) {
    logger.warning("[Rowkeep] %d value(s) of column '%s' cannot be encoded as UTF-8; unencodable characters "
                   "written as U+FFFD",
                   count, column);
}

long dim_of(nb::handle v) {
    if (v.is_none()) return 0;
    long d = nb::cast<long>(v);
    return d > 0 ? d : 0;
}

// Observation column names: the sensor names when they fit the width, else
// s_<i>; each made distinct from every other column of the table.
std::vector<std::string> observation_fields(nb::handle obs_names, long obs_dim, long act_dim, bool raw_json) {
    std::vector<std::string> names;
    if (!obs_names.is_none() && orv::truthy(obs_names) && length(obs_names) == obs_dim) {
        bool replaced = false;
        for (nb::handle n : obs_names) names.push_back(writable_name(n, replaced));
        if (replaced)
            logger.warning("[Rowkeep] Sensor names cannot be encoded as UTF-8; unencodable characters written "
                           "as U+FFFD in the column names");
    } else {
        for (long i = 0; i < obs_dim; ++i) names.push_back("s_" + std::to_string(i));
    }
    std::unordered_set<std::string> used(std::begin(kFixedNames), std::end(kFixedNames));
    for (long i = 0; i < act_dim; ++i) used.insert("a_" + std::to_string(i));
    if (raw_json) {
        used.insert("sim_data_json");
        used.insert("skill_data_json");
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        if (used.count(name)) {
            std::string base = name + "_" + std::to_string(i);
            name = base;
            for (long k = 1; used.count(name); ++k) name = base + "_" + std::to_string(k);
        }
        used.insert(name);
        names[i] = name;
    }
    return names;
}

// A float64 or int64 column filled in C++ and handed to Arrow as buffers.
template <typename T>
struct NumColumn {
    nb::object data, validity;  // bytes objects
    T *values = nullptr;
    uint8_t *bits = nullptr;
    Py_ssize_t nulls = 0;

    explicit NumColumn(Py_ssize_t n) {
        data = nb::steal(PyBytes_FromStringAndSize(nullptr, n * (Py_ssize_t) sizeof(T)));
        validity = nb::steal(PyBytes_FromStringAndSize(nullptr, (n + 7) / 8));
        if (!data.is_valid() || !validity.is_valid()) throw nb::python_error();
        values = reinterpret_cast<T *>(PyBytes_AS_STRING(data.ptr()));
        bits = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(validity.ptr()));
        // Valid unless marked null: most cells are.
        std::memset(bits, 0xFF, (size_t) (n + 7) / 8);
    }
    void set(Py_ssize_t i, T v) { values[i] = v; }
    void set_null(Py_ssize_t i) {
        values[i] = 0;
        bits[i >> 3] &= (uint8_t) ~(1u << (i & 7));
        ++nulls;
    }
    nb::object array(nb::handle type, Py_ssize_t n) const {
        nb::object py_buffer = B->pa.attr("py_buffer");
        nb::object valid = nulls ? py_buffer(validity) : nb::none();
        nb::list buffers;
        buffers.append(valid);
        buffers.append(py_buffer(data));
        return B->pa.attr("Array").attr("from_buffers")(type, n, buffers, nb::arg("null_count") = nulls);
    }
};

// A utf8 column.  Its cells are kept (new references) as the rows give
// them; when every cell is a str or none, the column is built straight into
// Arrow's offset and data buffers, else it goes through pa.array, which
// converts (or refuses) the other values as it always has.
struct TextColumn {
    std::vector<PyObject *> cells;
    TextColumn() = default;
    void reserve(Py_ssize_t n) { cells.reserve((size_t) n); }
    TextColumn(const TextColumn &) = delete;
    TextColumn &operator=(const TextColumn &) = delete;
    ~TextColumn() {
        for (PyObject *c : cells) Py_DECREF(c);
    }
    // Takes a new reference.
    void push(PyObject *v) { cells.push_back(v); }

    // The cells that UTF-8 cannot encode as they are (see writable_text).
    Py_ssize_t unencodable() const {
        Py_ssize_t count = 0;
        for (PyObject *c : cells)
            if (c != Py_None && PyUnicode_Check(c) && !PyUnicode_IS_COMPACT_ASCII(c) && has_surrogate(c)) ++count;
        return count;
    }

    nb::object array(nb::handle type) const {
        const Py_ssize_t n = (Py_ssize_t) cells.size();
        Py_ssize_t replaced = 0;
        bool plain = true;
        for (PyObject *c : cells)
            if (c != Py_None && !PyUnicode_Check(c)) {
                plain = false;
                break;
            }
        if (plain) {
            nb::object a = from_buffers(type, n);
            if (a.is_valid()) return a;
        }
        nb::object list = nb::steal(PyList_New(n));
        if (!list.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, writable_text(cells[(size_t) i], replaced));
        return B->pa.attr("array")(list, nb::arg("type") = type);
    }

private:
    // Null when the text does not fit 32-bit offsets.
    nb::object from_buffers(nb::handle type, Py_ssize_t n) const {
        nb::object offsets = nb::steal(PyBytes_FromStringAndSize(nullptr, (n + 1) * (Py_ssize_t) sizeof(int32_t)));
        nb::object validity = nb::steal(PyBytes_FromStringAndSize(nullptr, (n + 7) / 8));
        if (!offsets.is_valid() || !validity.is_valid()) throw nb::python_error();
        int32_t *off = reinterpret_cast<int32_t *>(PyBytes_AS_STRING(offsets.ptr()));
        uint8_t *bits = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(validity.ptr()));
        std::memset(bits, 0xFF, (size_t) (n + 7) / 8);
        std::string data;
        Py_ssize_t nulls = 0, fixed = 0;  // replacements are counted by unencodable()
        off[0] = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *c = cells[(size_t) i];
            if (c == Py_None) {
                bits[i >> 3] &= (uint8_t) ~(1u << (i & 7));
                ++nulls;
            } else if (PyUnicode_IS_COMPACT_ASCII(c)) {
                data.append((const char *) PyUnicode_DATA(c), (size_t) PyUnicode_GET_LENGTH(c));
            } else {
                nb::object text = nb::steal(writable_text(c, fixed));
                Py_ssize_t len = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
                if (!utf8) throw nb::python_error();
                data.append(utf8, (size_t) len);
            }
            if (data.size() > (size_t) INT32_MAX) return nb::object();
            off[i + 1] = (int32_t) data.size();
        }
        nb::object values = nb::steal(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t) data.size()));
        if (!values.is_valid()) throw nb::python_error();
        nb::object py_buffer = B->pa.attr("py_buffer");
        nb::list buffers;
        buffers.append(nulls ? py_buffer(validity) : nb::none());
        buffers.append(py_buffer(offsets));
        buffers.append(py_buffer(values));
        return B->pa.attr("Array").attr("from_buffers")(type, n, buffers, nb::arg("null_count") = nulls);
    }
};

// Values of a fixed float column: numbers only (the step path stores floats).
void put_fixed_float(NumColumn<double> &col, Py_ssize_t i, PyObject *v, const char *name, Py_ssize_t &misfits) {
    if (!v || v == Py_None) return col.set_null(i);
    if (PyFloat_Check(v)) return col.set(i, PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            ++misfits;
            return col.set_null(i);
        }
        return col.set(i, d);
    }
    orv::raise(PyExc_TypeError, "column '%s' expects a number, got %s", name, Py_TYPE(v)->tp_name);
}

void put_fixed_int(NumColumn<int64_t> &col, Py_ssize_t i, PyObject *v, const char *name, Py_ssize_t &misfits) {
    if (!v || v == Py_None) return col.set_null(i);
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) {
            ++misfits;
            return col.set_null(i);
        }
        return col.set(i, (int64_t) x);
    }
    orv::raise(PyExc_TypeError, "column '%s' expects an integer, got %s", name, Py_TYPE(v)->tp_name);
}

// The raw JSON text of a payload side (a row made while the raw JSON columns
// were off holds the empty mapping: "{}").
nb::object json_text(PyObject *side, nb::handle dumps, nb::handle encoder) {
    if (side == empty_mapping()) return nb::str("{}");
    return dumps(nb::handle(side), nb::arg("cls") = encoder);
}

// The row's value under `key` (borrowed; null when absent).
PyObject *row_value(PyObject *row, nb::handle key, nb::object &keep) {
    if (PyDict_Check(row)) {
        PyObject *v = PyDict_GetItemWithError(row, key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    keep = lookup(nb::handle(row), key);
    return keep.is_valid() ? keep.ptr() : nullptr;
}

// The values of a dict that holds exactly the 14 keys of a buffered row in
// their order (borrowed); false for any other row.
bool row_in_order(PyObject *row, PyObject *(&values)[14]) {
    static PyObject *keys[14] = {};
    if (!keys[0]) {
        const char *names[14] = {"run_id",      "sim_id",   "episode_id",         "step_number", "timestamp",
                                 "skill_name",  "scenario", "reward",             "episode_end",
                                 "termination_reason", "_obs_vec", "_action_vec", "_sim_data",   "_skill_data"};
        for (int k = 0; k < 14; ++k) keys[k] = PyUnicode_InternFromString(names[k]);
    }
    if (!PyDict_CheckExact(row) || PyDict_GET_SIZE(row) != 14) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (int k = 0; PyDict_Next(row, &pos, &key, &value); ++k) {
        if (key != keys[k]) return false;
        values[k] = value;
    }
    return true;
}

PyObject *required(PyObject *row, nb::handle key, nb::object &keep) {
    PyObject *v = row_value(row, key, keep);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return v;
}

// A row's vector of doubles (none when `data` is null).
struct DoubleRun {
    const double *data = nullptr;
    Py_ssize_t size = 0;
};

// The columns of a batch of buffered rows, filled row by row.
struct BatchColumns {
    const Py_ssize_t n;
    const long od, ad;  // the observation and action widths of the schema
    const bool raw_json;
    TextColumn text[7];
    NumColumn<int64_t> step;
    NumColumn<double> ts, reward;
    std::vector<NumColumn<double>> obs, act;
    TextColumn sim_json, skill_json;
    nb::object dumps, encoder;
    // Vectors of doubles of the rows, read at the end: in the rows, or in a
    // vector held in `held` where the row gave one it does not hold itself.
    std::vector<DoubleRun> compact[2];
    std::vector<nb::object> held;
    Py_ssize_t misfits = 0;

    BatchColumns(Py_ssize_t rows, long obs_dim, long act_dim, bool with_json)
        : n(rows), od(obs_dim), ad(act_dim), raw_json(with_json), step(rows), ts(rows), reward(rows),
          compact{std::vector<DoubleRun>((size_t) rows), std::vector<DoubleRun>((size_t) rows)} {
        for (TextColumn &c : text) c.reserve(n);
        obs.reserve((size_t) od);
        act.reserve((size_t) ad);
        for (long j = 0; j < od; ++j) obs.emplace_back(n);
        for (long j = 0; j < ad; ++j) act.emplace_back(n);
        if (raw_json) {
            sim_json.reserve(n);
            skill_json.reserve(n);
            dumps = B->json_dumps;
            encoder = B->JsonEncoder;
        }
    }
};

// The values of a row that go to the vector and raw JSON columns (borrowed
// from the row, or held by `keep`).
struct RowSides {
    PyObject *obs, *act, *sim, *skill;
    nb::object keep[4];
    DoubleRun in_row[2];  // vectors a compact row holds in place (then obs or act is null)
};

// The fixed values of a compact row, by position.
void put_compact_row(BatchColumns &c, Py_ssize_t i, StepRowObject *r, RowSides &sides) {
    for (int k = 0; k < 7; ++k) c.text[k].push(Py_NewRef(r->text[k]));
    put_fixed_int(c.step, i, r->step_number, "step_number", c.misfits);
    if (r->no_timestamp) c.ts.set_null(i);
    else c.ts.set(i, r->timestamp);
    c.reward.set(i, r->reward);
    const double *at = r->items;
    PyObject **vecs[2] = {&sides.obs, &sides.act};
    for (int w = 0; w < 2; ++w) {
        *vecs[w] = r->vec[w];
        if (!r->vec[w]) sides.in_row[w] = DoubleRun{at, r->n_vec[w]};
        at += r->n_vec[w];
    }
    // Held: the raw JSON columns run Python on them while the row may be written to.
    sides.keep[2] = nb::borrow(r->sim), sides.keep[3] = nb::borrow(r->skill);
    sides.sim = r->sim, sides.skill = r->skill;
}

// The fixed columns' values of row i; its vectors and payload sides into `sides`.
void put_fixed_values(BatchColumns &c, Py_ssize_t i, PyObject *row, RowSides &sides) {
    if (is_compact_row(row)) {
        StepRowObject *r = as_compact_row(row);
        if (!r->pinned) return put_compact_row(c, i, r, sides);
        row = r->pinned;  // written to: the row is its dict
    }
    PyObject *in_order[14];
    if (row_in_order(row, in_order)) {
        // A row as the step path builds it: its values by position.
        static const int text_at[7] = {0, 1, 2, 5, 6, 8, 9};
        for (int k = 0; k < 7; ++k) c.text[k].push(Py_NewRef(in_order[text_at[k]]));
        put_fixed_int(c.step, i, in_order[3], "step_number", c.misfits);
        put_fixed_float(c.ts, i, in_order[4], "timestamp", c.misfits);
        put_fixed_float(c.reward, i, in_order[7], "reward", c.misfits);
        sides.obs = in_order[10], sides.act = in_order[11], sides.sim = in_order[12], sides.skill = in_order[13];
        // Held as a compact row's are: the raw JSON columns run Python while the row may be written to.
        sides.keep[2] = nb::borrow(sides.sim), sides.keep[3] = nb::borrow(sides.skill);
        return;
    }
    if (!is_mapping(nb::handle(row)))
        orv::raise(PyExc_TypeError, "a buffered row must be a mapping, not %s", Py_TYPE(row)->tp_name);
    sides.obs = required(row, K("_obs_vec"), sides.keep[0]);
    sides.act = required(row, K("_action_vec"), sides.keep[1]);
    sides.sim = required(row, K("_sim_data"), sides.keep[2]);
    sides.skill = required(row, K("_skill_data"), sides.keep[3]);
    nb::handle text_keys[] = {K("run_id"), K("sim_id"), K("episode_id"), K("skill_name"), K("scenario"),
                              K("episode_end"), K("termination_reason")};
    nb::object keep;
    for (int k = 0; k < 7; ++k) {
        PyObject *v = row_value(row, text_keys[k], keep);
        c.text[k].push(Py_NewRef(v ? v : Py_None));
    }
    put_fixed_int(c.step, i, row_value(row, K("step_number"), keep), "step_number", c.misfits);
    put_fixed_float(c.ts, i, row_value(row, K("timestamp"), keep), "timestamp", c.misfits);
    put_fixed_float(c.reward, i, row_value(row, K("reward"), keep), "reward", c.misfits);
}

// Vectors brought to the schema widths: compact ones are only noted (see
// copy_compact_vectors), others are converted value by value.
void put_vectors(BatchColumns &c, Py_ssize_t i, RowSides &sides) {
    PyObject *vecs[2] = {sides.obs, sides.act};
    std::vector<NumColumn<double>> *cols[2] = {&c.obs, &c.act};
    const char *labels[2] = {"obs", "action"};
    for (int w = 0; w < 2; ++w) {
        long dim = w == 0 ? c.od : c.ad;
        DoubleRun run = sides.in_row[w];
        if (!vecs[w] || is_float_vector(vecs[w])) {
            // Copied into the columns below, a block of rows at a time.
            if (vecs[w]) run = DoubleRun{float_vector_data(vecs[w]), float_vector_size(vecs[w])};
            if (run.size > dim)
                logger.warning("[Rowkeep] %s vector length %d exceeds schema %d; truncating", labels[w], run.size, dim);
            // An empty vector still marks the row's cells null.
            static const double kNoValues[1] = {0.0};
            if (!run.data) run.data = kNoValues;
            c.compact[w][(size_t) i] = run;
            // Its values are read when the block is copied, after Python may
            // have run (an encoder, a log handler) and replaced the row's
            // vector: the batch holds the vector until then.
            if (sides.keep[w].is_valid()) c.held.push_back(std::move(sides.keep[w]));
            else if (vecs[w]) c.held.push_back(nb::borrow(vecs[w]));
            continue;
        }
        nb::object seq = nb::steal(PySequence_Fast(vecs[w], "vector must be iterable"));
        if (!seq.is_valid()) throw nb::python_error();
        Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
        if (len > dim) logger.warning("[Rowkeep] %s vector length %d exceeds schema %d; truncating", labels[w], len, dim);
        PyObject **vals = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<NumColumn<double>> &cs = *cols[w];
        for (long j = 0; j < dim; ++j) {
            double d;
            bool overflow = false;
            if (j < len && coerce_double(vals[j], d, overflow)) cs[(size_t) j].set(i, d);
            else {
                cs[(size_t) j].set_null(i);
                if (overflow) ++c.misfits;
            }
        }
    }
}

void put_row(BatchColumns &c, Py_ssize_t i, PyObject *row) {
    RowSides sides;
    put_fixed_values(c, i, row, sides);
    put_vectors(c, i, sides);
    if (c.raw_json) {
        nb::object s = json_text(sides.sim, c.dumps, c.encoder);
        nb::object k = json_text(sides.skill, c.dumps, c.encoder);
        c.sim_json.push(s.release().ptr());
        c.skill_json.push(k.release().ptr());
    }
}

// Compact vectors into the columns: each column written in runs over a
// block of rows whose vectors stay in cache.
void copy_compact_vectors(BatchColumns &c) {
    constexpr Py_ssize_t kBlock = 64;
    for (int w = 0; w < 2; ++w) {
        long dim = w == 0 ? c.od : c.ad;
        std::vector<NumColumn<double>> &cs = w == 0 ? c.obs : c.act;
        for (Py_ssize_t b0 = 0; b0 < c.n; b0 += kBlock) {
            Py_ssize_t b1 = b0 + kBlock < c.n ? b0 + kBlock : c.n;
            for (long j = 0; j < dim; ++j) {
                NumColumn<double> &col = cs[(size_t) j];
                for (Py_ssize_t i = b0; i < b1; ++i) {
                    const DoubleRun &v = c.compact[w][(size_t) i];
                    if (!v.data) continue;
                    if (j < v.size) col.set(i, v.data[j]);
                    else col.set_null(i);
                }
            }
        }
    }
}

// One value no column can hold never fails the batch: it is written with
// its unencodable characters replaced, and reported once per column.
void report_unwritable(const BatchColumns &c) {
    static const char *const text_names[] = {"run_id",     "sim_id",      "episode_id",        "skill_name",
                                             "scenario",   "episode_end", "termination_reason"};
    Py_ssize_t replaced[7] = {}, json_replaced[2] = {};
    for (int k = 0; k < 7; ++k) replaced[k] = c.text[k].unencodable();
    if (c.raw_json) json_replaced[0] = c.sim_json.unencodable(), json_replaced[1] = c.skill_json.unencodable();
    for (int k = 0; k < 7; ++k)
        if (replaced[k]) warn_replaced(text_names[k], replaced[k]);
    if (json_replaced[0]) warn_replaced("sim_data_json", json_replaced[0]);
    if (json_replaced[1]) warn_replaced("skill_data_json", json_replaced[1]);
    if (c.misfits)
        logger.warning("[Rowkeep] %d value(s) in a batch of %d rows do not fit their column; stored as null",
                       c.misfits, c.n);
}

// The Arrow arrays of the columns, in schema order.
nb::list column_arrays(const BatchColumns &c, nb::handle pa) {
    nb::object utf8 = pa.attr("utf8")(), int64 = pa.attr("int64")(), float64 = pa.attr("float64")();
    nb::list arrays;
    // Fixed columns in schema order.
    arrays.append(c.text[0].array(utf8));
    arrays.append(c.text[1].array(utf8));
    arrays.append(c.text[2].array(utf8));
    arrays.append(c.step.array(int64, c.n));
    arrays.append(c.ts.array(float64, c.n));
    arrays.append(c.text[3].array(utf8));
    arrays.append(c.text[4].array(utf8));
    arrays.append(c.reward.array(float64, c.n));
    arrays.append(c.text[5].array(utf8));
    arrays.append(c.text[6].array(utf8));
    for (auto &col : c.obs) arrays.append(col.array(float64, c.n));
    for (auto &col : c.act) arrays.append(col.array(float64, c.n));
    if (c.raw_json) {
        arrays.append(c.sim_json.array(utf8));
        arrays.append(c.skill_json.array(utf8));
    }
    return arrays;
}

}  // namespace

nb::object utf8_writable(nb::handle text, bool &replaced) {
    Py_ssize_t count = 0;
    nb::object writable = nb::steal(writable_text(text.ptr(), count));
    if (count) replaced = true;
    return writable;
}

void warn_unencodable(const char *column, Py_ssize_t count) { warn_replaced(column, count); }

void ensure_writer(nb::object self) {
    if (!self.attr("_writer").is_none()) return;
    nb::object obs_dim = self.attr("_obs_dim"), act_dim = self.attr("_act_dim");
    nb::object parts_dir = self.attr("_parts_dir");
    if (obs_dim.is_none() || act_dim.is_none() || parts_dir.is_none() || !orv::truthy(parts_dir))
        orv::raise(PyExc_RuntimeError, "Historian schema not initialized");
    nb::object pa = B->pa;
    if (self.attr("_schema").is_none()) {
        bool raw_json = orv::truthy(self.attr("include_raw_json"));
        nb::object field = pa.attr("field");
        nb::object utf8 = pa.attr("utf8")(), int64 = pa.attr("int64")(), float64 = pa.attr("float64")();
        nb::list fields;
        for (size_t i = 0; i < 10; ++i)
            fields.append(field(kFixedNames[i], kFixedKinds[i] == TEXT ? utf8 : kFixedKinds[i] == INT ? int64 : float64));
        long od = dim_of(obs_dim), ad = dim_of(act_dim);
        std::vector<std::string> names = observation_fields(self.attr("_obs_names"), od, ad, raw_json);
        nb::list obs_fields;
        for (const std::string &n : names) {
            obs_fields.append(nb::str(n.c_str()));
            fields.append(field(nb::str(n.c_str()), float64));
        }
        for (long i = 0; i < ad; ++i) fields.append(field(nb::str(("a_" + std::to_string(i)).c_str()), float64));
        if (raw_json) {
            fields.append(field("sim_data_json", utf8));
            fields.append(field("skill_data_json", utf8));
        }
        nb::object schema = pa.attr("schema")(fields);
        self.attr("_obs_fields") = obs_fields;
        self.attr("_schema") = schema;
    }
    // The parts folder is this run's alone (made with its lock held).
    claim_parts_dir(self, false);
    parts_dir = self.attr("_parts_dir");
    long index = nb::cast<long>(self.attr("_part_index"));
    nb::object path;
    // A part number is used once: an existing file is never overwritten.
    for (;;) {
        path = B->os_path.attr("join")(parts_dir, nb::str(part_name(index).c_str()));
        ++index;
        if (!orv::truthy(B->os_path.attr("lexists")(path))) break;
    }
    self.attr("_part_index") = index;
    // Dictionary encoding only where values repeat (the text columns): trying
    // it on every float column costs most of the write time for nothing.
    nb::list dictionary_columns;
    for (size_t i = 0; i < 10; ++i)
        if (kFixedKinds[i] == TEXT) dictionary_columns.append(kFixedNames[i]);
    // The part is written under a hidden name of its own that dataset
    // readers skip, and takes its part name only once complete and on disk
    // (see publish_part).
    self.attr("_writer") = open_part_writer(path, self.attr("_schema"), dictionary_columns);
}

void flush_rows(nb::object self, nb::object rows_in) {
    nb::object rows = nb::steal(PySequence_Fast(rows_in.ptr(), "rows must be a sequence"));
    if (!rows.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
    if (n == 0) return;
    self.attr("_ensure_writer")();

    nb::object pa = B->pa;
    nb::object schema = self.attr("_schema");
    long od = dim_of(self.attr("_obs_dim")), ad = dim_of(self.attr("_act_dim"));
    bool raw_json = orv::truthy(self.attr("include_raw_json"));
    PyObject **items = PySequence_Fast_ITEMS(rows.ptr());

    BatchColumns columns(n, od, ad, raw_json);
    for (Py_ssize_t i = 0; i < n; ++i) put_row(columns, i, items[i]);
    copy_compact_vectors(columns);
    report_unwritable(columns);
    nb::list arrays = column_arrays(columns, pa);
    nb::object table = pa.attr("Table").attr("from_arrays")(arrays, nb::arg("schema") = schema);
    nb::object writer = self.attr("_writer");
    // The stream entries of the rows, when the drain writes them, go into
    // the part's key-value metadata: published with the rows, by one rename.
    // The group is told of them meanwhile, before the rename.
    nb::object entries = nb::steal(PyObject_GetAttrString(self.ptr(), "_writing_entries"));
    if (!entries.is_valid()) PyErr_Clear();
    nb::object told = nb::none();
    if (entries.is_valid() && !entries.is_none()) {
        std::string target = orv::temporary_target(fs_path(writer.attr("where")));
        if (!target.empty()) told = tell_part_from_worker(self, py_path(target), entries);
    }
    writer.attr("write_table")(table);
    if (entries.is_valid()) {
        record_entries(writer, entries);
        record_taken_over(self, writer, entries);
    }
    record_acknowledged_parts(writer, self.attr("_parts_dir"));
    writer.attr("close")();
    wait_told(told);
    // Published only while the consumer's name is still this process's.
    publish_part(writer.attr("where"), self);
    note_part_published(self, writer.attr("where"));
    self.attr("_writer") = nb::none();
}

void discard_writer(nb::object self) {
    nb::object writer = self.attr("_writer");
    self.attr("_writer") = nb::none();
    if (writer.is_none()) return;
    nb::object path = nb::none();
    PyObject *where = PyObject_GetAttr(writer.ptr(), K("where").ptr());
    if (where) path = nb::steal(where);
    else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    try {
        writer.attr("close")();
    } catch (...) {
        orv::ordinary_error();
    }
    if (!PyUnicode_Check(path.ptr()) || !orv::truthy(B->os_path.attr("isfile")(path))) return;
    try {
        B->os.attr("remove")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        logger.warning("[Rowkeep] Could not remove failed part %s: %s", path, e.value());
    }
}

nb::list coerce_vector(nb::object /*self*/, nb::object vector, Py_ssize_t target_len, nb::object label) {
    nb::object items = nb::steal(PySequence_List(vector.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t len = PyList_GET_SIZE(items.ptr());
    if (target_len < 0) target_len = 0;
    if (len > target_len)
        logger.warning("[Rowkeep] %s vector length %d exceeds schema %d; truncating", label, len, target_len);
    nb::list out;
    for (Py_ssize_t i = 0; i < target_len; ++i)
        out.append(i < len ? coerce_float(nb::handle(PyList_GET_ITEM(items.ptr(), i))) : nb::none());
    return out;
}

nb::object materialize_row(nb::object self, nb::object row) {
    nb::object obs = row[K("_obs_vec")], act = row[K("_action_vec")];
    nb::object sim = row[K("_sim_data")], skill = row[K("_skill_data")];
    nb::dict flat;
    for (nb::handle key : row) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0 &&
            PyUnicode_READ_CHAR(key.ptr(), 0) == '_')
            continue;
        flat[key] = row[key];
    }
    long od = dim_of(self.attr("_obs_dim")), ad = dim_of(self.attr("_act_dim"));
    nb::list obs_vals = nb::borrow<nb::list>(self.attr("_coerce_vector")(obs, od, "obs"));
    nb::list act_vals = nb::borrow<nb::list>(self.attr("_coerce_vector")(act, ad, "action"));
    nb::object names = self.attr("_obs_fields");
    Py_ssize_t n_names = (names.is_none() || !orv::truthy(names)) ? 0 : length(names);
    for (size_t i = 0; i < obs_vals.size(); ++i) {
        nb::object name = (Py_ssize_t) i < n_names ? nb::object(names[i])
                                                   : nb::object(nb::str(("s_" + std::to_string(i)).c_str()));
        flat[name] = obs_vals[i];
    }
    for (size_t i = 0; i < act_vals.size(); ++i) flat[nb::str(("a_" + std::to_string(i)).c_str())] = act_vals[i];
    if (orv::truthy(self.attr("include_raw_json"))) {
        flat["sim_data_json"] = json_text(sim.ptr(), B->json_dumps, B->JsonEncoder);
        flat["skill_data_json"] = json_text(skill.ptr(), B->json_dumps, B->JsonEncoder);
    }
    return flat;
}

}  // namespace rowkeeper
