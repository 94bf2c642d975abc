#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_fetch(nb::module_ &) {}

}  // namespace kitloader
