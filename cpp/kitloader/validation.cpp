#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_validation(nb::module_ &) {}

}  // namespace kitloader
