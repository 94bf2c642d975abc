#include "kitloader/kitloader.hpp"

namespace kitloader {

void bind_directory_loading(nb::module_ &) {}

}  // namespace kitloader
