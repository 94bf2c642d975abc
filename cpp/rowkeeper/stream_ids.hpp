// Stream entry ids ("<ms>-<seq>") read as their two numbers, for ordering; entries grouped by stream.
#pragma once

#include "rowkeeper/rowkeeper.hpp"

#include <charconv>
#include <vector>
#include <system_error>

namespace rowkeeper {

// The two numbers of a stream entry id (text or bytes); false for anything else.
inline bool parse_stream_id(nb::handle id, unsigned long long &ms, unsigned long long &seq) {
    const char *p;
    Py_ssize_t n;
    if (PyBytes_Check(id.ptr())) {
        p = PyBytes_AS_STRING(id.ptr());
        n = PyBytes_GET_SIZE(id.ptr());
    } else if (PyUnicode_Check(id.ptr())) {
        p = PyUnicode_AsUTF8AndSize(id.ptr(), &n);
        if (!p) throw nb::python_error();
    } else {
        return false;
    }
    const char *end = p + n;
    std::from_chars_result r = std::from_chars(p, end, ms);
    if (r.ec != std::errc()) return false;
    seq = 0;
    if (r.ptr == end) return true;
    if (*r.ptr != '-') return false;
    r = std::from_chars(r.ptr + 1, end, seq);
    return r.ec == std::errc() && r.ptr == end;
}

// The group of `stream` among `groups` (each with its `stream`; compared as
// Python compares them), added first by `make()` when there is none.
template <class Group, class Make>
Group &group_of(std::vector<Group> &groups, nb::handle stream, Make &&make) {
    for (Group &g : groups) {
        int same = PyObject_RichCompareBool(g.stream.ptr(), stream.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) return g;
    }
    groups.push_back(make());
    return groups.back();
}

// The newest of stream ids as they come; `newest` is kept when none is newer.
struct NewestId {
    nb::object newest;
    unsigned long long ms = 0, seq = 0;
    void offer(nb::handle id) {
        unsigned long long m, s;
        if (!parse_stream_id(id, m, s)) return;
        if (newest.is_valid() && (m < ms || (m == ms && s <= seq))) return;
        newest = nb::borrow(id);
        ms = m;
        seq = s;
    }
};

}  // namespace rowkeeper
