// backend/workspace/skill_logger.h: one way to report the use of a skill during development work:
// a log line of the logger "skill_logger" and, when a callback is given, one event
// {"type", "data"} handed to it. An exception of the callback reaches the caller.
//
// Threads: any thread (the callback runs on the caller's thread).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvanel {

using SkillEventCallback = std::function<void(const nlohmann::ordered_json&)>;

// `feature_id` is the task's identifier (any JSON value; null when not given); it shows in
// the log line when it is neither zero nor empty.
void log_skill_selected(const std::string& skill_name, const nlohmann::ordered_json& feature_id = nullptr,
                        const std::optional<std::string>& feature_name = std::nullopt,
                        const SkillEventCallback& on_event = {});
void log_skill_start(const std::string& skill_name, const nlohmann::ordered_json& feature_id = nullptr,
                     const std::optional<std::string>& feature_name = std::nullopt,
                     const SkillEventCallback& on_event = {});
void log_skill_end(const std::string& skill_name, bool success, const nlohmann::ordered_json& feature_id = nullptr,
                   const std::optional<std::string>& error = std::nullopt, const SkillEventCallback& on_event = {});
// Reported to listeners as the selection of the skill "default".
void log_skill_not_found(const nlohmann::ordered_json& feature_id = nullptr,
                         const std::optional<std::string>& feature_name = std::nullopt,
                         const SkillEventCallback& on_event = {});

}  // namespace quorvanel
