// A step's row made from its scanned text, without decoding its message.
#pragma once

#include "rowkeeper/rowkeeper.hpp"
#include "rowkeeper/rows/step_scan.hpp"

namespace rowkeeper {

class SensorLayouts;

enum class ScannedRow {
    made,        // the row is in the buffer, holding the entry of `token`
    not_a_step,  // a skill's start or a training result: handled as any other entry
    unsure,      // some value the row reads is left to the decoded message's rules; nothing was changed
};

// The row of a plain step from its scan `s` (made with the processor's
// kept layouts, `layouts`), as flattening its decoded message makes it
// without the raw JSON columns.  `message_timestamp`: the entry's own, for
// a step without one.
ScannedRow row_from_scan(nb::handle self, const ScannedStep &s, SensorLayouts &layouts, nb::handle message_timestamp,
                         nb::handle token);

}  // namespace rowkeeper
