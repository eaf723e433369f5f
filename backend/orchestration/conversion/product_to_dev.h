// backend/orchestration/conversion/product_to_dev.h: turning the product stage's results into
// the project's development plan, and a new requirement into new tasks.
//
// Two converters with the same strategies and results:
//   - generate_dev_requirements_v4 (by JSON schema): an architecture analysis, one structured
//     CLI call for the project meta and the product summary, then one per milestone domain
//     for that domain's tasks;
//   - generate_dev_requirements_v3 (by tool loop): the analysis, then one conversation with
//     the model through the vendor API in which it calls write_project_meta, write_summary and
//     append_features (at most 60 rounds).
// Strategies: "auto" only probes ({needs_strategy, existing_count} or {needs_confirmation});
// "merge" hands the product chat to the engine's add_requirement; "overwrite" replaces the
// task list, the project meta and the milestone status; any other value converts like
// "overwrite" without clearing anything first.
//
// "overwrite" checks the inputs and the provider before it touches a file; then it moves the
// three files aside (`<name>.backup`, the product summary copied) and puts them back when the
// conversion fails or is stopped, so a failed conversion leaves the project as it was. After a success the old task
// list stays as `feature-list.json.backup`. Task ids from the model are made unique against
// the list and the batch (colliding ids renumbered, the batch's depends_on following).
//
// Appends (the requirement analysis of the engine's add_requirement):
//   - append_dev_requirements_v4: one structured CLI call for one task batch;
//   - append_dev_requirements_v3: the tool loop with append_features only (at most 30 rounds).
// Both write the list through modify_list: every write re-reads the list under its lock and
// appends the new tasks to what is there now.
//
// Threads: the Task functions on the event loop; their blocking work runs on threads of their
// own. `on_event` and `should_stop` are called from those threads too.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/http/task.h"
#include "backend/orchestration/conversion/conversion_inputs.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

class AgentRunner;

// The stop flag of a tool loop, handed out in place of a runner (it has no process).
class ConversionCancelToken {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The cancellation of a conversion ("已取消").
class ConversionCancelled : public std::runtime_error {
 public:
  ConversionCancelled() : std::runtime_error("已取消") {}
};

struct ConversionOptions {
  std::string strategy = "auto";
  std::function<bool()> should_stop;
  std::function<void(std::shared_ptr<AgentRunner>)> on_runner_ready;
  // The tool loop's cancel token, handed out after the analysis.
  std::function<void(std::shared_ptr<ConversionCancelToken>)> on_cancel_token;
  std::optional<std::string> provider_instance_id;
  ConversionEventCallback on_event;
  std::string window_id;
  std::string hint;
  ConversionCallTuning tuning;
};

struct AppendOptions {
  std::function<bool()> should_stop;
  ConversionEventCallback on_event;
  std::optional<std::string> provider_instance_id;
  ConversionCallTuning tuning;
};

// The converters: the result objects of the file comment; a failed conversion throws
// std::runtime_error with its text (ConversionCancelled when stopped).
http::Task<nlohmann::ordered_json> generate_dev_requirements_v4(std::filesystem::path project_dir,
                                                                std::string project_id, ConversionOptions options);
http::Task<nlohmann::ordered_json> generate_dev_requirements_v3(std::filesystem::path project_dir,
                                                                std::string project_id, ConversionOptions options);

// The appends: {success true, tokens_used, new_features}, {success false, error, detail, hint}
// when the project had no list and initialising it failed, {success false, error} for a
// provider problem (tool loop); other failures throw.
http::Task<nlohmann::ordered_json> append_dev_requirements_v4(std::filesystem::path project_dir,
                                                              nlohmann::ordered_json context, std::string requirement,
                                                              nlohmann::ordered_json uploaded_files,
                                                              AppendOptions options);
http::Task<nlohmann::ordered_json> append_dev_requirements_v3(std::filesystem::path project_dir,
                                                              nlohmann::ordered_json context, std::string requirement,
                                                              nlohmann::ordered_json uploaded_files,
                                                              AppendOptions options);

// The project's effective provider instance of the stage "product_gen" and whether its model
// is a Claude model (the JSON-schema converter then, else the tool loop); an unreadable setting
// is logged and counts as none. Blocks (settings files); defined in add_requirement.cpp.
std::pair<std::optional<std::string>, bool> product_gen_provider(const std::filesystem::path& project_dir);

// ---- parts the converters share (conversion_common.cpp) ----

// The "auto" probe: {success false, needs_strategy true, existing_count} or {success false,
// needs_confirmation true}. Blocks (reads the list).
nlohmann::ordered_json conversion_auto_probe(const std::filesystem::path& project_dir);
// The "merge" strategy through the engine's add_requirement. The event loop.
http::Task<nlohmann::ordered_json> conversion_merge(std::filesystem::path project_dir, std::string project_id,
                                                    std::string log_prefix, ConversionOptions options);
// A converter's strategies: "auto" and "merge" as above, any other through `convert` (blocking,
// on a thread of its own).
using BlockingConversion = nlohmann::ordered_json (*)(const std::filesystem::path& project_dir,
                                                      const std::string& project_id, const ConversionOptions& options);
http::Task<nlohmann::ordered_json> run_conversion(std::filesystem::path project_dir, std::string project_id,
                                                  std::string log_prefix, ConversionOptions options,
                                                  BlockingConversion convert);
// A converter's requirement append: `append` (blocking) on a thread of its own.
using BlockingAppend = nlohmann::ordered_json (*)(const std::filesystem::path& project_dir,
                                                  const nlohmann::ordered_json& context, const std::string& requirement,
                                                  const nlohmann::ordered_json& uploaded_files,
                                                  const AppendOptions& options);
http::Task<nlohmann::ordered_json> run_append(std::filesystem::path project_dir, nlohmann::ordered_json context,
                                              std::string requirement, nlohmann::ordered_json uploaded_files,
                                              AppendOptions options, BlockingAppend append);

// The files an "overwrite" replaces, moved aside until the conversion has succeeded.
class ConversionBackup {
 public:
  // `clear`: move the files aside (overwrite); else copy them (they stay in place).
  ConversionBackup(const std::filesystem::path& project_dir, bool clear, const std::string& log_prefix);
  // Not committed: the backups are put back (what the conversion wrote is replaced).
  ~ConversionBackup();
  // The conversion succeeded: the meta and milestone backups go, the list's stays.
  void commit();

 private:
  static SystemPath backup_of(const SystemPath& file);

  SystemPath dir_;
  std::vector<SystemPath> saved_;   // files that had a backup made
  std::vector<SystemPath> absent_;  // files that did not exist before
  std::string prefix_;
  bool committed_ = false;
};

// Fills the defaults of new tasks: passes false, and where absent depends_on [], priority 1,
// source "product_management"; with `steps_default` also steps ["实现: " + description or
// "TBD"]; with a domain also milestone_domain.
void fill_task_defaults(nlohmann::ordered_json& tasks, bool steps_default, const std::string& domain = "");

// The append's user message and its uploaded-files block.
std::string append_uploads_block(const nlohmann::ordered_json& uploaded_files);
std::string append_user_message(const std::filesystem::path& project_dir, const nlohmann::ordered_json& context,
                                const std::string& requirement, const nlohmann::ordered_json& uploaded_files,
                                bool tool_loop);
// The context with every missing entry computed from the current list (`tasks`).
nlohmann::ordered_json complete_append_context(nlohmann::ordered_json context, const nlohmann::ordered_json& tasks);

// Appends `batch` to the list under its lock: the stored tasks as they are now, then the batch
// (ids made unique against the stored ones first). Answers the batch as written.
nlohmann::ordered_json append_to_feature_list(const std::filesystem::path& project_dir, nlohmann::ordered_json batch,
                                              int64_t next_id);

// The initializer guard of the appends: nullopt when the list exists (or now exists), else
// the failure object. Blocks (the initializer is an agent run).
std::optional<nlohmann::ordered_json> ensure_list_for_append(const std::filesystem::path& project_dir,
                                                             const std::string& requirement,
                                                             const AppendOptions& options,
                                                             const std::string& log_prefix);

// What an append starts from: the project's meta, the tasks of the list, the context completed
// from them and the first id of the new tasks.
struct AppendBasis {
  std::optional<nlohmann::ordered_json> meta;
  nlohmann::ordered_json existing;
  nlohmann::ordered_json context;
  int64_t next_id = 1;
};

// The opening of an append: "<log_prefix> 开始追加需求" logged, the list made sure of
// (ensure_list_for_append: its failure object), then the basis. Blocks.
std::variant<AppendBasis, nlohmann::ordered_json> begin_append(const std::filesystem::path& project_dir,
                                                               const nlohmann::ordered_json& given_context,
                                                               const std::string& requirement,
                                                               const AppendOptions& options,
                                                               const std::string& log_prefix);

// "agent_stats" data: tokens, cost, currency, rate. The cost is `reported_cost` when it is
// given and not zero, else priced by the model; when pricing fails it is `reported_cost`, or
// null without one (the tool loops, whose vendor reports no cost): an unknown cost is never
// told as 0. A failed currency or rate lookup gives "USD" and 1.0 and keeps the cost.
nlohmann::ordered_json conversion_stats(const std::string& model, int64_t input, int64_t output,
                                        std::optional<double> reported_cost, const std::string& provider,
                                        const std::string& agent_type);

}  // namespace quorvanel
