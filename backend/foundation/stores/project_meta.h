// backend/foundation/stores/project_meta.h: the project's architecture record and milestones.
//
// `.kelvory/project-meta.json` is written by agents (the architect run), by the product
// conversion, by the runtime target edits and by the import confirmation. Every writer in the
// backend goes through modify_project_meta() or save_project_meta(): under the file's lock
// (`project-meta.json.lock`, one per project, shared by threads and processes), written
// atomically (temporary file, fsync, rename). A stored file that is not a JSON object is never
// replaced by what a writer made of it. Milestone progress lives in
// `.kelvory/milestone-status.json` ({"passed_domains": [...], "pending_review_domain": text or
// null}).
//
// Threads: any thread but the event loop (they read and write the project's files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/utils/error_kinds.h"

namespace quorvanel {

class SystemPath;

// "fpga-sim", "fpga-board", "embedded-qemu", "embedded-board", "ios", "docker", "android",
// "harmony", "hardware".
const std::vector<std::string>& valid_runtime_target_kinds();

// The metadata object; nullopt when the file is missing, unreadable or not valid JSON.
// The project's metadata file: <project_dir>/.kelvory/project-meta.json.
SystemPath project_meta_file(const std::filesystem::path& project_dir);
// The same checked now, for callers not yet on the file layer (never to be extended).
std::filesystem::path project_meta_path(const std::filesystem::path& project_dir);
std::optional<nlohmann::ordered_json> load_project_meta(const std::filesystem::path& project_dir);

// A writer refused to change a metadata file that exists but holds no JSON object.
class ProjectMetaDamagedError : public ConflictError {
 public:
  using ConflictError::ConflictError;
};

struct ProjectMetaChangeOptions {
  // A damaged file is renamed aside ("project-meta.json.broken-<time>", damaged_file.h) and
  // `change` starts from an empty object, instead of the call throwing.
  bool set_damaged_aside = false;
};

// One read-modify-write under the file's lock: `change` gets the stored object (an empty one
// when the file is missing) and answers whether to write it back. Answers the object as
// `change` left it, written or not. Throws ProjectMetaDamagedError for a damaged file (nothing
// written, `change` not called) unless `set_damaged_aside`, LockTimeoutError when the lock
// stays taken for 30 s, std::system_error when the write fails (the old file is kept), and
// whatever `change` throws (nothing written). `change` must not throw after a partial edit it
// wants kept: nothing is written then.
nlohmann::ordered_json modify_project_meta(const std::filesystem::path& project_dir,
                                           const std::function<bool(nlohmann::ordered_json& meta)>& change,
                                           const ProjectMetaChangeOptions& options = {});
// Replaces the whole file with `meta` under the file's lock; a damaged stored file is set
// aside first, so what it held stays on disk.
void save_project_meta(const std::filesystem::path& project_dir, const nlohmann::ordered_json& meta);

// The service objects of a `runtime_services` value as the import confirmation stores it, an
// object keyed by service id (its values), or as a list (its objects; a list of service names
// holds none). With `lone_object`, an object whose own `kind` is a text is one service itself.
std::vector<nlohmann::ordered_json> runtime_service_objects(const nlohmann::ordered_json& services,
                                                            bool lone_object = false);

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

// The keys of `verification` whose commands the stage gate runs, in the order it runs them;
// each is looked for at the top level of `verification`, then under `frontend` and `backend`.
inline constexpr const char* VERIFICATION_COMMAND_KEYS[] = {"build_command", "lint_command", "test_command"};
// Whether a command value counts as given: null, a blank text and an empty list or object do
// not; any other value does (a value of the wrong kind is refused when it is run).
bool verification_command_given(const nlohmann::ordered_json& value);
// Why the stage gate would find no verification command in `meta` (nullopt: no file or no
// JSON object), as the text the architect is shown; nullopt when it names at least one.
std::optional<std::string> missing_verification_commands(const std::optional<nlohmann::ordered_json>& meta);

}  // namespace quorvanel
