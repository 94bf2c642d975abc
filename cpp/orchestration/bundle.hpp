// The offline bundle and the controller packages: shared declarations.
#pragma once

#include "orchestration/orchestration.hpp"

namespace orch {

// Offline bundle.
orv::Coro export_local(nb::object self, nb::object output_dir);
nb::object replace_paths_in_json(nb::object self, nb::object obj, nb::object abs_output_dir);

// Member assets.
orv::Coro download_entity_assets(nb::object self, nb::object entity_data, nb::object base_dir, nb::object label);
// Downloads an agent's assets once per name of one bundle: `localized` maps
// each name met so far to its (implementation, checkpoint) locations.
orv::Coro localize_agent(nb::object self, nb::object localized, nb::object agents_dir, nb::object agent_data,
                         nb::object label);

// Controller packages.
void export_as_controller(nb::object self, nb::object output_dir, nb::object dir_exist_ok);

// Helpers of the exports.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback);  // mapping.get(key, fallback)
void set_item(nb::handle mapping, nb::handle key, nb::handle value);         // mapping[key] = value
bool qualifies_for_download(nb::handle location);  // non-empty text beginning with "http"
nb::object path_join(nb::handle a, nb::handle b);  // os.path.join(a, b)
nb::object abspath(nb::handle path);               // os.path.abspath(path)
void make_dirs(nb::handle path);                   // os.makedirs(path, exist_ok=True)
nb::object download_and_extract(nb::handle location, nb::handle folder);  // the download's awaitable

}  // namespace orch
