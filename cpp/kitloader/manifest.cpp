#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_manifest(nb::module_ &) {}

}  // namespace kitloader
