// A JSON decoder for the entry texts of the stream loop: it builds the same
// Python objects as json.loads and leaves every text it does not take on its
// own (invalid JSON among them) to json.loads itself, so results and errors
// are always the standard library's.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace rowkeeper {

namespace nb = nanobind;

// Binds json.loads (the fallback) and json's NaN and infinity constants.
void init_json_decode(nb::handle json_module);

// json.loads(text): a str text is decoded directly when the parser takes it;
// anything else goes to json.loads.
nb::object json_loads(nb::handle text);

// json_loads of a value read from a stream entry: bytes are UTF-8 text
// (decoded strictly, as bytes.decode does), anything else is used as it is.
nb::object json_loads_utf8(nb::handle value);

}  // namespace rowkeeper
