// The orchestration's documents (the exported orchestration, a bundle's
// manifest) are published as opening the file for writing would reach it.
#include "orchestration/orchestration.hpp"

namespace orch {

void write_text_atomically(nb::handle path, nb::handle text, const char *context) {
    // Written as opening the file for writing would reach and keep it.
    orv::PublishPolicy policy;
    policy.as_opening = true;
    orv::TempFile temp = orv::open_temporary(path, "w", policy);
    try {
        call_method(temp.file, ORV_STR("write"), text);
        orv::finish_temporary(temp, policy);
    } catch (...) {
        orv::discard_temporary(temp, context);
        throw;
    }
}

}  // namespace orch
