#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_core_version(nb::module_ &) {}

}  // namespace kitloader
