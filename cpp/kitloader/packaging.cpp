#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_packaging(nb::module_ &) {}

}  // namespace kitloader
