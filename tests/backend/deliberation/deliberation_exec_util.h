// tests/backend/deliberation/deliberation_exec_util.h: what the tests of a deliberation's
// execution share: a project registered as "p1" with one claude provider "cl-1", and stored
// sessions made by the real service and then given an adoption and a ledger in their file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/deliberation/deliberation_service.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace qvtest {

// What each fake agent start recorded into `dir`, of the tool named `tool`.
inline std::vector<nlohmann::ordered_json> fake_start_records(const std::filesystem::path& dir, const std::string& tool) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto rec = nlohmann::ordered_json::parse(read_file(e.path()), nullptr, false);
    if (rec.is_object() && rec["name"] == tool) out.push_back(rec);
  }
  return out;
}

struct DeliberationProject {
  explicit DeliberationProject(std::filesystem::path folder = home() / "proj") : dir(std::move(folder)) {
    std::filesystem::create_directories(dir);
    quorvanel::project_data::save_projects(
        nlohmann::ordered_json{{"p1", {{"name", "P"}, {"path", dir.string()}}}});
    use_offline_prices();
    set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "Claude A"}}}), "cl-1");
  }

  std::filesystem::path session_file(const std::string& id) const {
    return dir / ".kelvory/deliberation" / (id + ".json");
  }

  // A session of the service (no round sent), evicted from its cache and stored again with
  // `changes` over its file form.
  std::string stored_session(const nlohmann::ordered_json& changes) {
    auto& svc = quorvanel::deliberation_service();
    nlohmann::ordered_json s =
        svc.create_session(dir, {.session_type = "plan", .question = " ", .provider_ids = {"cl-1"}});
    const std::string id = s["session_id"];
    svc.flush();
    svc.evict_idle_sessions(true);
    nlohmann::ordered_json stored = nlohmann::ordered_json::parse(read_file(session_file(id)));
    for (const auto& [key, value] : changes.items()) stored[key] = value;
    write_file(session_file(id), stored.dump());
    return id;
  }

  // The ledger as stored now (the service's cache written out first).
  nlohmann::ordered_json ledger(const std::string& id) {
    quorvanel::deliberation_service().flush();
    return nlohmann::ordered_json::parse(read_file(session_file(id)))["decision_ledger"];
  }

  EnvGuard resources{"KELVORY_RESOURCES_PATH", (source_dir() / "resources").string()};
  std::filesystem::path dir;
};

inline nlohmann::ordered_json ledger_entry(const std::string& entry_id, nlohmann::ordered_json fields = {}) {
  nlohmann::ordered_json entry{{"entry_id", entry_id}, {"created_at", 1.0}, {"selected_provider", "cl-1"}};
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) entry[key] = value;
  return entry;
}

}  // namespace qvtest
