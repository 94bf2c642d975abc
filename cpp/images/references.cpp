/*
 * Normalises a container image reference into (repository, tag). At most one public registry host
 * prefix is stripped, then a "library/" namespace, then the text is split at its last colon. The
 * returned views point into the caller's text, which must outlive them.
 */
#include "images/references.hpp"

namespace images {

namespace {
// The public registry's host in its three forms, tried in this order.
constexpr std::string_view kRegistryHosts[] = {
    "docker.io/",
    "index.docker.io/",
    "registry-1.docker.io/",
};
constexpr std::string_view kOfficialNamespace = "library/";
}  // namespace

std::pair<std::string_view, std::string_view> split(std::string_view ref) {
    for (std::string_view host : kRegistryHosts) {
        if (ref.starts_with(host)) {
            ref.remove_prefix(host.size());
            break;
        }
    }
    if (ref.starts_with(kOfficialNamespace)) ref.remove_prefix(kOfficialNamespace.size());
    // A last colon followed by a '/' belongs to a registry port, not a tag. For example,
    // "host:5000/app" gives ("host:5000/app", "latest").
    size_t colon = ref.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view tag = ref.substr(colon + 1);
        if (tag.find('/') == std::string_view::npos) return {ref.substr(0, colon), tag};
    }
    return {ref, "latest"};
}

}  // namespace images
