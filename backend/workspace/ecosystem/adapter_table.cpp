/*
 * Searches a vector of id and factory pairs from the front, so listing follows first registration
 * and a lookup runs the factory given last.
 */
#include "backend/workspace/ecosystem/adapter_table.h"

namespace quorvanel {

void PlatformAdapterRegistry::add(std::string platform_id, AdapterFactory factory) {
  for (auto& entry : entries_) {
    if (entry.first == platform_id) {
      // Replacing in place keeps ids unique, which lets make() stop at its first match.
      entry.second = std::move(factory);
      return;
    }
  }
  entries_.emplace_back(std::move(platform_id), std::move(factory));
}

std::unique_ptr<AgentPlatformAdapter> PlatformAdapterRegistry::make(std::string_view platform_id) const {
  for (const auto& entry : entries_) {
    if (entry.first == platform_id) return entry.second();
  }
  return nullptr;
}

std::vector<std::string> PlatformAdapterRegistry::platform_ids() const {
  std::vector<std::string> ids;
  for (const auto& entry : entries_) ids.push_back(entry.first);
  return ids;
}

}  // namespace quorvanel
