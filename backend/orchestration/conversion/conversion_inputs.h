// backend/orchestration/conversion/conversion_inputs.h: what both product-to-development
// converters share: the JSON schemas the model fills (project meta, product summary, task
// batch) and the tool definitions built on them, the product documents and chat they read,
// the requirement text of a merge, the architecture analysis that runs before any structured
// answer is asked for, the Step A user message, the positional repair of missing milestone
// domains, the task-id clean-up of a model's batch, and the converters' lines in agent.log.
//
//   ConversionInputs in = read_conversion_inputs(dir, project_id, window_id);
//   std::string advice = run_architecture_analysis(dir, in, options, "[v4]");
//   std::string user = _build_conversion_prompt_v3(advice, in.messages);
//
// Threads: the builders and schemas from any thread; everything that reads or writes files,
// and the analysis (an agent run), any thread but the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvanel {

class AgentRunner;

using ConversionEventCallback = std::function<void(const nlohmann::ordered_json& event)>;

// Test and tuning knobs of the model calls.
struct ConversionCallTuning {
  // Structured calls: the time-out of one call and the fallback's waits.
  std::chrono::milliseconds structured_timeout{std::chrono::minutes(30)};
  std::optional<std::vector<std::chrono::milliseconds>> fallback_waits;
  // Tool loops: the vendor client's waits between failed attempts of one round (5 retries).
  std::vector<std::chrono::milliseconds> api_retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(8), std::chrono::seconds(16),
                                                          std::chrono::seconds(32)};
  std::function<void(std::chrono::milliseconds)> api_wait;
  // Skips the architecture analysis (tests of the steps after it).
  bool skip_analysis = false;
};


// ---- schemas and tools ----
const nlohmann::ordered_json& project_meta_schema();
const nlohmann::ordered_json& product_summary_schema();
const nlohmann::ordered_json& task_batch_schema();
// {type object, required [project_meta, summary], properties {project_meta, summary}}.
const nlohmann::ordered_json& v4_meta_summary_schema();
// {type object, required [features], properties {features: the task array}}.
const nlohmann::ordered_json& v4_features_schema();
// The three tools in order: write_project_meta, write_summary, append_features, each
// {name, description, input_schema}.
const nlohmann::ordered_json& v3_tools();

// The categories a task may carry.
const std::vector<std::string>& conversion_task_categories();

// ---- inputs ----
struct ConversionInputs {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();     // the product chat
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();  // list_attachments
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();    // the product documents
  bool empty() const { return messages.empty() && attachments.empty() && documents.empty(); }
};

// The project id given, else the registry entry whose path is the folder; "" when none.
std::string conversion_project_id(const std::filesystem::path& project_dir, const std::string& project_id);

// The documents of a conversion: the registry's code-generation inputs of category "product"
// or "dev-core" ({name, path, size, type, generated_at}) after a rescan; the product file
// listing when that list is empty, no project id was found, or anything failed.
nlohmann::ordered_json _load_generated_files_prefer_registry(const std::filesystem::path& project_dir,
                                                             const std::string& project_id);

// The window's messages (else the whole product chat), the attachments and the documents
// (without the task list, project meta and milestone status that the conversion replaces);
// with `absolute_paths` a relative `path` is joined to the project folder.
ConversionInputs read_conversion_inputs(const std::filesystem::path& project_dir, const std::string& project_id,
                                        const std::string& window_id, bool absolute_paths);

// The requirement text of the strategy "merge": every user message of the product chat, and
// the counts of attachments and documents.
std::string _build_requirement_from_conversations(const std::filesystem::path& project_dir,
                                                  const std::string& project_id);

// ---- architecture analysis ----
// The architect skill's text ("" when the file is missing).
std::string _load_architect_skill_content();
std::string _build_phase1_system_prompt(const std::string& skill_text);
// Preview of one document for the analysis message (see the converters' design notes).
std::string _read_file_summary(const std::filesystem::path& project_dir, const std::string& path);
std::string _build_phase1_user_message(const std::filesystem::path& project_dir, const ConversionInputs& inputs,
                                       const std::string& hint, size_t min_documents = 5);

struct AnalysisOptions {
  std::optional<std::string> provider_instance_id;
  std::function<bool()> should_stop;
  ConversionEventCallback on_event;
  std::function<void(std::shared_ptr<AgentRunner>)> on_runner_ready;
  std::string hint;
};
// One read-only agent run with the architect skill; its answer text, or "" when it failed
// (logged as a warning with `prefix`, "[v4]" or "[v3]"). Blocks.
std::string run_architecture_analysis(const std::filesystem::path& project_dir, const ConversionInputs& inputs,
                                      const AnalysisOptions& options, const std::string& prefix);

// Step A's user message: the advice, the last 5 chat messages (150 characters each) and the
// closing request.
std::string _build_conversion_prompt_v3(const std::string& advice, const nlohmann::ordered_json& messages);

// ---- task clean-up ----
// Fills missing milestone domains milestone by milestone by each one's feature_count; the rest
// "unassigned". Answers the warnings.
std::vector<std::string> _assign_milestone_domains(nlohmann::ordered_json& tasks,
                                                   const nlohmann::ordered_json& milestones);

// Keeps the model's objects only (entries that are no object are dropped) and gives every task
// an integer id that no earlier task (`taken`) nor an earlier task of the batch has: a missing,
// non-integer or colliding id gets the next free one from `next_id`, and `depends_on` entries
// of the batch that named a renumbered id follow it. Ids taken are added to `taken`. Answers
// the number of tasks renumbered.
size_t dedupe_batch_ids(nlohmann::ordered_json& batch, std::vector<int64_t>& taken, int64_t next_id);

// The ids of a task list (integer ids only).
std::vector<int64_t> task_ids(const nlohmann::ordered_json& tasks);

// ---- log ----
// One line {timestamp, level, source "ProductToDev", message, extra...} in agent.log, and the
// same message in the backend log. Never throws.
void _write_log(const std::filesystem::path& project_dir, const std::string& level, const std::string& message,
                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// Renders the agent configuration to the project's platforms after a conversion (`trigger` as
// the sync names it); a failure is only logged, as "<prefix> 同步 agent 配置失败: <why>".
void sync_conversion_artifacts(const std::filesystem::path& project_dir, const std::string& trigger,
                               const std::string& prefix);

// The domain list line of a milestone for the append prompts, and the technology line.
std::string append_domain_list(const std::optional<nlohmann::ordered_json>& meta);
std::string append_tech_line(const std::optional<nlohmann::ordered_json>& meta);

// {type, data}
nlohmann::ordered_json conversion_event(const std::string& type, nlohmann::ordered_json data);
// Hands the event on; a throwing handler is logged, never raised.
void emit_conversion_event(const ConversionEventCallback& on_event, const std::string& type,
                           nlohmann::ordered_json data);

}  // namespace quorvanel
