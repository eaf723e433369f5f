// backend/workspace/ecosystem/adapter_table.h: a table of agent platform adapters, one factory
// per platform id in the order of registration. Each adapter registers itself into one
// (register_claude_adapter, ... of tool_adapters.h); which table the process uses and the
// lookups over it are in platform_registry.h.
//
// Threads: one thread at a time per object while it is filled; a filled table may be read
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

using AdapterFactory = std::function<std::unique_ptr<AgentPlatformAdapter>()>;

class PlatformAdapterRegistry {
 public:
  // Adds a platform; the order of registration is the order of the table. A platform id
  // registered twice keeps its first place and takes the new factory.
  void add(std::string platform_id, AdapterFactory factory);
  // A new adapter of the platform, or nullptr when it is not registered.
  std::unique_ptr<AgentPlatformAdapter> make(std::string_view platform_id) const;
  // The registered ids in table order.
  std::vector<std::string> platform_ids() const;

 private:
  std::vector<std::pair<std::string, AdapterFactory>> entries_;
};

}  // namespace quorvanel
