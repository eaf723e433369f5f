/*
 * Turns each moment of a skill's use into a log line and, through one shared emitter, an event for
 * a listener. The four report functions work alike: they log first and then emit, so the log line
 * stands even when the callback throws. They keep no state between calls and do not check that a
 * start follows a selection or that an end follows a start.
 */
#include "backend/workspace/skill_logger.h"

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

const NamedLogger skill_event_log{"skill_logger"};

// "[Task #<id>] " when the id is given and is neither zero nor empty.
std::string skill_event_task_part(const ojson& feature_id) {
  // With null or 0 the prefix is an empty string, so the message carries no empty task marker.
  if (!json_truthy(feature_id)) return {};
  return "[Task #" + json_text(feature_id) + "] ";
}

// An absent name and an empty one give the same placeholder, so listeners find a non-empty string
// in "feature_name", never null.
ojson skill_event_name(const std::optional<std::string>& feature_name) {
  return feature_name && !feature_name->empty() ? ojson(*feature_name) : ojson("未命名");
}

// The test is needed because calling an empty std::function throws std::bad_function_call.
void skill_event_emit(const SkillEventCallback& on_event, const char* type, ojson data) {
  if (on_event) on_event(ojson{{"type", type}, {"data", std::move(data)}});
}

}  // namespace

void log_skill_selected(const std::string& skill_name, const ojson& feature_id,
                        const std::optional<std::string>& feature_name, const SkillEventCallback& on_event) {
  skill_event_log()->info("✨ {}使用 Skill: {}", skill_event_task_part(feature_id), skill_name);
  // The event carries the id as given, so a null or 0 that the log line leaves out still reaches
  // the listener.
  skill_event_emit(on_event, "skill_selected",
                   ojson{{"skill_name", skill_name}, {"feature_id", feature_id}, {"feature_name", skill_event_name(feature_name)}});
}

void log_skill_start(const std::string& skill_name, const ojson& feature_id,
                     const std::optional<std::string>& feature_name, const SkillEventCallback& on_event) {
  skill_event_log()->info("▶️  [Skill] {} 开始执行", skill_name);
  skill_event_emit(on_event, "skill_start",
                   ojson{{"skill_name", skill_name}, {"feature_id", feature_id}, {"feature_name", skill_event_name(feature_name)}});
}

void log_skill_end(const std::string& skill_name, bool success, const ojson& feature_id,
                   const std::optional<std::string>& error, const SkillEventCallback& on_event) {
  if (success) {
    skill_event_log()->info("✅ [Skill] {} 执行完成", skill_name);
  } else {
    // A failure without a message is logged as "None", while its event holds null.
    skill_event_log()->error("❌ [Skill] {} 执行失败: {}", skill_name, error.value_or("None"));
  }
  // `error` is passed on whatever `success` says: a success that comes with an error text logs
  // only the success, but its event shows both.
  skill_event_emit(on_event, "skill_end",
                   ojson{{"skill_name", skill_name},
                         {"feature_id", feature_id},
                         {"success", success},
                         {"error", error ? ojson(*error) : ojson()}});
}

void log_skill_not_found(const ojson& feature_id, const std::optional<std::string>& feature_name,
                         const SkillEventCallback& on_event) {
  skill_event_log()->warn("⚠️  {}未匹配到 Skill，使用默认逻辑", skill_event_task_part(feature_id));
  skill_event_emit(on_event, "skill_selected",
                   ojson{{"skill_name", "default"}, {"feature_id", feature_id}, {"feature_name", skill_event_name(feature_name)}});
}

}  // namespace quorvanel
