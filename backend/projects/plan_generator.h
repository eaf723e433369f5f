// backend/projects/plan_generator.h: a plan written from a whole chat window at once, and the
// provider functions that every direct model call of a project uses (plans, commit messages,
// the AI merge of a conflicted file).
//
// generate_plan_from_context gathers the project's metadata, the window's conversation up to a
// chosen message (with the documents and attachments it refers to) and the active plans, asks
// the project's provider of the stage product_chat for one strict JSON object through the
// vendor API (not an agent tool), and creates a plan or updates an active one in the plan
// store. Updating a plan in progress needs the caller's permission; without it the answer is a
// request for confirmation and nothing is stored.
//
// The chat windows lie above this library: the conversation of a window comes through
// PlanGeneratorHooks, a process-wide record (backend/utils/process_object.h) that start-up
// makes with the window manager's reader; without one no window has messages.
//
// Threads: any thread but the event loop (files, the plan store, the vendor call and the retry
// waits all block).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/utils/error_kinds.h"

namespace quorvanel::plan_generator {

// A fault of the input or of the answer (HTTP 400 at the route).
class PlanGenerationError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

inline constexpr const char* kDefaultPlanModel = "claude-haiku-4-5-20251001";

// The provider instance of the project's stage product_chat. Throws PlanGenerationError
// "未配置 provider，无法生成 Plan" or "provider 配置不存在，无法生成 Plan".
nlohmann::json _get_provider_config(const std::filesystem::path& project_dir);
// auth_token, else api_key, trimmed; "" when neither is set.
std::string _get_api_key(const nlohmann::json& provider_config);
// The text of a vendor answer for the provider type; "" when there is none.
std::string _extract_text_from_response(const nlohmann::json& answer, const std::string& provider_type);

// The vendor call for a provider configuration, without its prompt: the instance's type, its
// model (`default_model` when empty), its key (a bearer token when it is the auth_token) and
// its base address (none for gemini, which is always called at its own address).
VendorRequest _vendor_request_for(const nlohmann::json& provider_config, const std::string& default_model);

// The messages of a chat window (module, window id), oldest first; [] when there are none.
using ConversationLoader =
    std::function<nlohmann::json(const std::filesystem::path& project_dir, const std::string& module, const std::string& window_id)>;
struct PlanGeneratorHooks {
  ConversationLoader load_conversations;
};

struct PlanRequest {
  std::string conversation_id;
  std::string message_id;
  std::string module = "product";
  std::string project_id;
  bool allow_update_in_progress = false;
  // Waits between the four attempts; tests pass shorter ones or a recording waiter.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                      std::chrono::seconds(8)};
  std::function<void(std::chrono::milliseconds)> wait;
};

// The created or updated plan record, or the request for confirmation. Throws
// PlanGenerationError for the faults of input and answer; other failures of the vendor call
// after the fourth attempt reach the caller as they are.
nlohmann::ordered_json generate_plan_from_context(const std::filesystem::path& project_dir, const PlanRequest& request = {});

// The prompt's parts, for tests: one formatted message ("" when it has no part), and the file
// text of a reference below the project folder.
std::string format_plan_message(const std::filesystem::path& project_dir, const nlohmann::json& message);
std::string read_plan_reference(const std::filesystem::path& project_dir, const std::string& path);

}  // namespace quorvanel::plan_generator
