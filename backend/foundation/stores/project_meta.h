// backend/foundation/stores/project_meta.h: the project's architecture record and milestones.
//
// `.kelvory/project-meta.json` is written by agents (the architect run, product conversion)
// and only read here. Milestone progress lives in `.kelvory/milestone-status.json`
// ({"passed_domains": [...], "pending_review_domain": text or null}).
//
// Threads: any thread but the event loop (they read and write the project's files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvanel {

// "fpga-sim", "fpga-board", "embedded-qemu", "embedded-board", "ios", "docker", "android",
// "harmony", "hardware".
const std::vector<std::string>& valid_runtime_target_kinds();

// The metadata object; nullopt when the file is missing, unreadable or not valid JSON.
// The project's metadata file: <project_dir>/.kelvory/project-meta.json.
std::filesystem::path project_meta_path(const std::filesystem::path& project_dir);
std::optional<nlohmann::ordered_json> load_project_meta(const std::filesystem::path& project_dir);
// `runtime_targets` when it is a list, else an empty list.
nlohmann::ordered_json get_runtime_targets(const std::filesystem::path& project_dir);
// `seed_data`, or nullopt.
std::optional<nlohmann::ordered_json> get_seed_data_config(const std::filesystem::path& project_dir);

// The milestone due for acceptance: the first, in list order, whose domain has not passed
// and whose tasks (`milestone_domain` equal to the domain; at least one) are all finished
// (`passes` true or status failed, wontfix or cancelled).
std::optional<nlohmann::ordered_json> get_triggered_milestone(
    const std::filesystem::path& project_dir, const nlohmann::ordered_json& features,
    const std::set<std::string>& passed_domains);
// The first milestone not passed whose `depends_on` have all passed.
std::optional<nlohmann::ordered_json> get_active_milestone(const std::filesystem::path& project_dir,
                                                           const std::set<std::string>& passed_domains);
// All such milestones, in list order.
std::vector<nlohmann::ordered_json> get_available_milestones(
    const std::filesystem::path& project_dir, const std::set<std::string>& passed_domains);
// The first available milestone whose domain no agent has claimed (agent id -> domain).
std::optional<nlohmann::ordered_json> get_next_unclaimed_milestone(
    const std::filesystem::path& project_dir, const std::set<std::string>& passed_domains,
    const std::map<std::string, std::string>& claimed_domains);

struct MilestoneStatus {
  std::vector<std::string> passed_domains;
  std::optional<std::string> pending_review_domain;
};
// A missing or damaged file reads as nothing passed and nothing pending.
MilestoneStatus load_milestone_status(const std::filesystem::path& project_dir);
std::set<std::string> get_passed_domains(const std::filesystem::path& project_dir);
// Writes the progress file (repeats dropped, order kept).
void save_milestone_status(const std::filesystem::path& project_dir,
                           const std::vector<std::string>& passed_domains,
                           const std::optional<std::string>& pending_review_domain);
// Adds the domain to the passed ones and clears the pending review.
void mark_milestone_passed(const std::filesystem::path& project_dir, const std::string& domain);
// Sets the pending review, keeping the passed domains.
void set_pending_review(const std::filesystem::path& project_dir, const std::string& domain);

struct MetaValidation {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  nlohmann::ordered_json to_json() const;  // {"valid", "errors", "warnings"}
};
MetaValidation validate_project_meta(const std::filesystem::path& project_dir);
// The same checks on metadata already loaded (nullopt: no file).
MetaValidation validate_project_meta_object(const std::optional<nlohmann::ordered_json>& meta);
std::vector<std::string> validate_milestone_structure(const nlohmann::ordered_json& milestone);

}  // namespace quorvanel
