// backend/orchestration/conversion/runtime_profile.h: the runtime profile proposed to the user
// before development tasks are generated: target platforms, languages, runtimes, device
// capabilities, real hardware and chips, inferred from the documents the user marked as
// code-generation inputs, the product summary and the project folder's structure.
//
// One structured model call proposes the profile; a keyword heuristic backs it up (the
// model's answer is merged with it and then completed) and stands in for it when the call
// fails. The pure parts (heuristic, completion, normalisation, keyword tests) are public for
// the callers that edit a profile and for the tests.
//
//   oj r = co_await infer_runtime_profile("p1");
//   r["success"];  // true with source "ai" and the call's cost, else false with "error"
//   r["profile"];  // {platforms, languages, runtimes, capabilities, hardware, reasoning, ...}
//
// Nothing is written. Threads: the pure functions from any thread; the context gathering
// (registry, document rescan, folder walk) blocks: any thread but the event loop;
// infer_runtime_profile is awaited on the event loop and puts the blocking work on the pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/agents/structured_cli_call.h"
#include "backend/http/task.h"

namespace quorvanel {

// Context limits, in characters (code points).
inline constexpr size_t RUNTIME_PROFILE_DOC_CHARS = 12000;      // one document
inline constexpr size_t RUNTIME_PROFILE_CONTEXT_CHARS = 50000;  // all documents
inline constexpr size_t RUNTIME_PROFILE_SUMMARY_CHARS = 12000;  // the product summary
inline constexpr size_t RUNTIME_PROFILE_PROMPT_CHARS = 60000;   // the context in the message
// The most folder entries the walk for sdkconfig.defaults visits.
inline constexpr size_t RUNTIME_PROFILE_WALK_LIMIT = 100000;

// The heuristic's fixed reasoning text.
inline constexpr std::string_view RUNTIME_PROFILE_HEURISTIC_REASONING =
    "AI 推断不可用，已使用文档关键词生成保守默认值。";

// ---- pure parts ----
bool has_runtime_signal(std::string_view text);
bool has_explicit_hardware(std::string_view text);
// The keyword profile of a text (not completed).
nlohmann::ordered_json heuristic_runtime_profile(std::string_view text);
// The profile made consistent; `allow_hardware` lets hardware be a runtime.
nlohmann::ordered_json complete_runtime_profile(const nlohmann::ordered_json& profile, bool allow_hardware);
// A model's answer merged with the heuristic profile of `fallback_text` and completed; values
// of the wrong type are ignored, an answer that is no object gives the heuristic profile.
nlohmann::ordered_json normalize_runtime_profile(const nlohmann::ordered_json& answer,
                                                 std::string_view fallback_text);

// The schema of the structured call, and its prompts.
const nlohmann::ordered_json& runtime_profile_schema();
std::string runtime_profile_system_prompt();
std::string runtime_profile_user_message(std::string_view context);

// ---- context (blocking) ----
// "=== 项目结构信号 ===" and one line per signal found in the folder; "" when none.
std::string project_structure_signals(const std::filesystem::path& project_dir);
// The structure signals, the product summary and the code-generation documents of a project,
// as the model and the heuristic read them. A failed rescan is logged at debug level.
std::string runtime_profile_context(const std::filesystem::path& project_dir, const std::string& project_id);

// ---- inference ----
// `call` is handed to the structured call (its provider instance is replaced by the project's
// effective instance of the stage "product_gen").
struct RuntimeProfileOptions {
  StructuredCallOptions call;
};

// {success true, profile, source "ai", cost}; {success false, error, profile (heuristic of
// the context), source "heuristic"} when the call failed or was stopped; {success false,
// error "项目不存在", profile (heuristic of "")} for an unregistered project.
http::Task<nlohmann::ordered_json> infer_runtime_profile(std::string project_id, RuntimeProfileOptions options = {});

}  // namespace quorvanel
