// Image reference splitting and digest matching.
#pragma once

#include <string_view>
#include <utility>

namespace images {

// (repository, tag) of a reference, registry host prefix and "library/"
// removed; the tag is "latest" when the reference names none.
std::pair<std::string_view, std::string_view> split(std::string_view ref);

}  // namespace images
