// Operations whose behaviour has not been built yet: each refuses to run
// with NotImplementedError (coroutines when they are awaited).
#include "orchestration/pending.hpp"

namespace orch {

[[noreturn]] void not_built(const char *operation) {
    orv::raise(PyExc_NotImplementedError, "Orchestration.%s is not available in this build", operation);
}

orv::Coro download_entity_assets(nb::object, nb::object, nb::object, nb::object) {
    not_built("_download_entity_assets");
    co_return nb::none();
}

orv::Coro export_local(nb::object, nb::object) {
    not_built("export_local");
    co_return nb::none();
}

}  // namespace orch
