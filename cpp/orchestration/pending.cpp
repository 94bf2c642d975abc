// Operations whose behaviour has not been built yet: each refuses to run
// with NotImplementedError (coroutines when they are awaited).
#include "orchestration/pending.hpp"

namespace orch {

[[noreturn]] void not_built(const char *operation) {
    orv::raise(PyExc_NotImplementedError, "Orchestration.%s is not available in this build", operation);
}

orv::Coro init(nb::object) {
    not_built("init");
    co_return nb::none();
}

}  // namespace orch
