#include "backend/orchestration/parallel_loop.h"

#include <nlohmann/json.hpp>

namespace quorvanel {
using nlohmann::ordered_json;

std::string parallel_agent_id(int index) { return "agent_" + std::to_string(index); }

std::map<std::string, std::string> assign_milestone_agents(const std::vector<ordered_json>& available,
                                                           int max_parallel) {
  std::map<std::string, std::string> out;
  for (int index = 0; index < max_parallel && index < static_cast<int>(available.size()); ++index) {
    const ordered_json& milestone = available[static_cast<size_t>(index)];
    if (!milestone.is_object()) continue;
    auto domain = milestone.find("domain");
    if (domain != milestone.end() && domain->is_string()) out[parallel_agent_id(index)] = domain->get<std::string>();
  }
  return out;
}

}  // namespace quorvanel
