// Operations whose behaviour has not been built yet.
#pragma once

#include "orchestration/orchestration.hpp"

namespace orch {

[[noreturn]] void not_built(const char *operation);

orv::Coro init(nb::object self);

}  // namespace orch
