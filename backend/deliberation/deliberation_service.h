// backend/deliberation/deliberation_service.h: deliberations, read-only debates of two or more
// agent providers on one question about a project, and their session files.
//
// Each participant is a chat window of the module "deliberation" with the session id in the
// place of the project id, so the window manager's live-runner limit and idle time-out work
// per session. Every message to a participant window passes the participant system prompt
// (the read-only constraint and the session type's skill text) and the read-only tools
// Read, Grep and Glob, so a runner that the window manager starts again (after its idle
// time-out, the live-runner limit or a cancel) is as read-only as the first one.
//
//   DeliberationService& svc = deliberation_service();
//   oj session = svc.create_session(project, {.session_type = "plan", .question = "..."});
//   svc.followup(project, session["session_id"], "再想想数据迁移", on_event);
//
// Sessions: `.kelvory/deliberation/<session id>.json` in the project folder (ids are
// "delib_" and 12 lower-case hex digits; any other id is "session not found", as is the id of
// another project's session). The service keeps loaded sessions in a cache; a session that is
// idle and has no running response may be evicted from it and is read again when asked for.
//
// Locks and saves: one mutex per session guards its record and every read and change of it;
// the file form is built under that mutex and written outside it, one writer per session at
// a time, and a snapshot never replaces a newer one. Streamed events mark the session dirty
// and are saved at most once per save interval (500 ms) on the worker pool; state changes
// are saved at once; flush() (also at shutdown) writes what is pending. One response runs per
// participant window: a further message to a window waits until the running one ends. Each
// run carries a token of its window; events of a run that was cancelled or replaced are
// dropped, and a cancelled response stays cancelled. A session read from its file (after a
// restart) holds no running response: those become "failed".
//
// Round briefs and the conclusion run in windows of their own ("<session>_round_<n>_brief",
// "<session>_summary"), read-only and always with a fresh context; a finished round starts
// its brief by itself when it has none yet. Each such run carries a token: a cancel or a new
// run ends the old one's token, so a late event of a cancelled run never changes the record
// of a later one. Adoption is the one run that may write files: it resumes the adopted
// participant's conversation with the writing tools, and its finalisation (which records the
// files the run created or changed and registers them in the document registry) happens
// exactly once; afterwards the participant's window is stopped, so its next message starts
// a read-only runner again.
//
// Refusals are answered as {"error": text}; create_session throws InvalidInputError, and
// NotFoundError for a missing skill file.
//
// Threads: any thread but the event loop (operations read files, run git and start
// runners); the event callbacks run on the runners' threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class WindowManager;

// Receives every event of the runs an operation starts ({type, data, ...}) and the service's
// own "deliberation_round_complete".
using DeliberationEventCallback = std::function<void(const nlohmann::ordered_json& event)>;

struct DeliberationServiceOptions {
  // The window manager of the participants; none: window_manager().
  WindowManager* windows = nullptr;
  std::chrono::milliseconds save_interval{500};
  // Sessions idle this long without a running response leave the cache; beyond
  // max_cached_sessions the oldest idle ones leave it at once.
  std::chrono::seconds idle_eviction{600};
  size_t max_cached_sessions = 64;
  // Epoch seconds; none: the system clock.
  std::function<double()> clock;
};

struct CreateDeliberationArgs {
  std::string session_type;
  std::string question;
  std::vector<std::string> provider_ids;
  std::optional<std::string> base_branch;
  std::optional<std::string> skill_prompt_override;
  std::vector<std::string> referenced_docs;
  std::optional<std::string> context_snapshot;
  std::string source_window_id;
  std::string source_module = "qa";
  std::string context_strategy = "current";
};

inline constexpr const char* kDeliberationModule = "deliberation";
inline constexpr const char* PLAN_ONLY_CONSTRAINT =
    "你处于 Plan-Only Deliberation 模式。\n"
    "禁止修改文件。禁止运行写入型命令。禁止提交代码。\n"
    "只允许：读取、分析、提出方案、指出风险、给验证计划。\n"
    "输出必须包含：结论、依据、方案、风险、验证步骤、需修改的文件列表。\n";
inline constexpr const char* REVIEW_CONSTRAINT =
    "你处于 Code Review 模式。\n"
    "禁止修改文件。禁止运行写入型命令。禁止提交代码。\n"
    "只允许：读取代码、分析变更、指出问题。\n"
    "严格按照用户指定的输出格式要求列出 findings，不要输出方案、验证步骤或文件列表。\n";
// The tools of every participant run.
const std::vector<std::string>& deliberation_read_only_tools();

struct BriefPacketArgs {
  std::optional<std::vector<int64_t>> round_nums;
  std::optional<std::vector<std::string>> response_ids;
  std::optional<std::vector<std::string>> claim_ids;
  std::string packet_type = "round_brief";
  std::optional<std::vector<std::string>> target_participant_ids;
  std::string send_mode = "all";  // "all", "selected" or "others"
  std::string intent = "continue";
};

struct AdoptArgs {
  std::string provider_id;
  std::string instruction;
  std::optional<int64_t> round_num;
  std::optional<std::string> participant_id;
  std::optional<std::string> response_id;
  std::optional<std::string> project_id;
  // None: the window manager's default tools (which write); the adoption may write.
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> prompt_override;
};

class DeliberationService {
 public:
  explicit DeliberationService(DeliberationServiceOptions options = {});
  // Writes what is pending and stops the save timer.
  ~DeliberationService();
  DeliberationService(const DeliberationService&) = delete;
  DeliberationService& operator=(const DeliberationService&) = delete;

  static bool valid_session_id(std::string_view session_id);

  nlohmann::ordered_json list_providers() const;
  std::string provider_display_name(std::string_view provider_instance_id) const;

  nlohmann::ordered_json create_session(const std::filesystem::path& project_dir, const CreateDeliberationArgs& args,
                                        DeliberationEventCallback on_event = {});
  nlohmann::ordered_json get_session(const std::filesystem::path& project_dir, std::string_view session_id);
  nlohmann::ordered_json list_sessions(const std::filesystem::path& project_dir, int limit = 20,
                                       std::string_view status = {}, std::string_view session_type = {});
  nlohmann::ordered_json rename_session(const std::filesystem::path& project_dir, std::string_view session_id,
                                        std::string_view name);
  nlohmann::ordered_json decision_ledger(const std::filesystem::path& project_dir, std::string_view session_id);
  nlohmann::ordered_json context_coverage(const std::filesystem::path& project_dir, std::string_view session_id);

  nlohmann::ordered_json followup(const std::filesystem::path& project_dir, std::string_view session_id,
                                  const std::string& message, DeliberationEventCallback on_event = {},
                                  const std::optional<std::string>& provider_id = std::nullopt,
                                  const std::optional<std::string>& participant_id = std::nullopt);
  nlohmann::ordered_json critique(const std::filesystem::path& project_dir, std::string_view session_id,
                                  DeliberationEventCallback on_event = {});
  nlohmann::ordered_json cross_analyze(const std::filesystem::path& project_dir, std::string_view session_id,
                                       const std::string& source_provider_id, const std::string& target_provider_id,
                                       DeliberationEventCallback on_event = {},
                                       const std::optional<std::string>& source_participant_id = std::nullopt,
                                       const std::optional<std::string>& target_participant_id = std::nullopt);

  nlohmann::ordered_json switch_provider(const std::filesystem::path& project_dir, std::string_view session_id,
                                         const std::string& participant_id, const std::string& provider_instance_id);
  nlohmann::ordered_json switch_and_rerun(const std::filesystem::path& project_dir, std::string_view session_id,
                                          const std::string& participant_id, const std::string& provider_instance_id,
                                          DeliberationEventCallback on_event = {});
  nlohmann::ordered_json cancel(const std::filesystem::path& project_dir, std::string_view session_id);
  nlohmann::ordered_json cancel_provider(const std::filesystem::path& project_dir, std::string_view session_id,
                                         const std::string& provider_id,
                                         const std::optional<std::string>& target_provider_id = std::nullopt,
                                         const std::optional<std::string>& participant_id = std::nullopt);

  // The conclusion of the whole debate and the briefs of single rounds (`force`: also when
  // the round's brief is completed).
  nlohmann::ordered_json generate_summary(const std::filesystem::path& project_dir, std::string_view session_id,
                                          DeliberationEventCallback on_event = {});
  nlohmann::ordered_json cancel_summary(const std::filesystem::path& project_dir, std::string_view session_id);
  nlohmann::ordered_json generate_round_brief(const std::filesystem::path& project_dir, std::string_view session_id,
                                              int64_t round_num, DeliberationEventCallback on_event = {},
                                              bool force = true);
  nlohmann::ordered_json cancel_round_brief(const std::filesystem::path& project_dir, std::string_view session_id,
                                            int64_t round_num);
  // A debate packet to the participants as a new round; the same selection sent again is
  // marked a duplicate in the cross history (and sent all the same).
  nlohmann::ordered_json send_brief_packet(const std::filesystem::path& project_dir, std::string_view session_id,
                                           const BriefPacketArgs& args, DeliberationEventCallback on_event = {});

  nlohmann::ordered_json preview_adoption(const std::filesystem::path& project_dir, std::string_view session_id,
                                          const std::string& provider_id,
                                          const std::optional<int64_t>& round_num = std::nullopt,
                                          const std::optional<std::string>& response_id = std::nullopt,
                                          const std::optional<std::string>& participant_id = std::nullopt);
  nlohmann::ordered_json adopt(const std::filesystem::path& project_dir, std::string_view session_id,
                               const AdoptArgs& args, DeliberationEventCallback on_event = {});

  // Decision ledger: a report of execution or verification ({session_id, entry,
  // quality_stats}), the same for the entry `entry_id`, and the plan made from the newest
  // decision (false when the session is not found).
  nlohmann::ordered_json record_verification_feedback(const std::filesystem::path& project_dir,
                                                      std::string_view session_id, const nlohmann::ordered_json& feedback);
  nlohmann::ordered_json record_decision_feedback(const std::filesystem::path& project_dir, std::string_view session_id,
                                                  const std::string& entry_id, const nlohmann::ordered_json& feedback);
  bool attach_plan_to_decision(const std::filesystem::path& project_dir, std::string_view session_id,
                               const nlohmann::ordered_json& plan);

  // Writes every session with unsaved changes now (shutdown, tests).
  void flush();
  // Drops idle sessions without running responses from the cache (`all_idle`: whatever their
  // idle time); how many left it.
  size_t evict_idle_sessions(bool all_idle = false);
  // How many times the session's file was written by this service.
  uint64_t saves_written(std::string_view session_id) const;
  size_t cached_sessions() const;

  struct Slot;

 private:
  struct Impl;
  nlohmann::ordered_json switch_and_rerun_impl(const std::filesystem::path& project_dir, std::string_view session_id,
                                               const std::string& participant_id,
                                               const std::string& provider_instance_id,
                                               DeliberationEventCallback on_event, bool rerun);
  // Shared with the event callbacks, which hold it weakly.
  std::shared_ptr<Impl> impl_;
};

// The process-wide service (backend/utils/process_object.h), made on first use.
DeliberationService& deliberation_service();

}  // namespace quorvanel
