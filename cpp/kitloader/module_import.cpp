#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_module_import(nb::module_ &) {}

}  // namespace kitloader
