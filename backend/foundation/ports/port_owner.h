// backend/foundation/ports/port_owner.h: whose a record of the port index is. The index
// (port_manager.h) and its Compose checks (compose_ports.h) both ask it.
//
// Threads: any thread (pure functions).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace quorvanel {

// Whether an owner belongs to the project: the project id, any "<project id>-..." owner
// (other parts register "<project id>-<compose service>"), or one of the exact
// "<folder>-<service>" owners. A folder prefix alone is not enough: folder "shop" must not
// claim the records of "shop-admin".
bool is_project_owner(const std::string& owner, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& folder);

// Whether a record's owner (its "project_id") belongs to the project, as is_project_owner;
// false for a record that is not an object or has no text owner.
bool port_record_owned_by(const nlohmann::ordered_json& record, const std::optional<std::string>& project_id,
                          const std::optional<std::string>& project_dir_name);

}  // namespace quorvanel
