// Operations whose behaviour has not been built yet.
#pragma once

#include "orchestration/orchestration.hpp"

namespace orch {

[[noreturn]] void not_built(const char *operation);

orv::Coro download_entity_assets(nb::object self, nb::object entity_data, nb::object base_dir, nb::object label);
orv::Coro export_local(nb::object self, nb::object output_dir);

}  // namespace orch
