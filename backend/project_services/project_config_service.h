// backend/project_services/project_config_service.h: a project's own settings for the project
// settings page (session and retry limits, execution mode, the parallel flag, the project's
// provider instance, per-stage providers and the fallback chain), each reported with its
// effective value and the global default, and the release of a run waiting at a milestone
// review.
//
// Every key is checked before it is stored. The keys of one update are handled in a fixed
// order; each accepted key is written at once (ProjectConfig: under the file's lock, re-read,
// changed, written atomically), the first refused key ends the update with its error and the
// keys stored before it stay. Keys not handled here are ignored. A settings file that cannot
// be parsed reads as empty and is set aside, never overwritten.
//
// Threads: any thread but the event loop (the settings and milestone files are read and
// written).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvanel::project_config_service {

using nlohmann::ordered_json;

// {config, max_sessions, effective_max_sessions, global_default, max_retries_per_feature,
// effective_max_retries_per_feature, global_default_retries, execution_mode, parallel_mode,
// provider_instance_id, effective_provider_instance_id, global_provider_instance_id,
// stage_providers, valid_stages} or {error "项目不存在"}. The two limits are the stored values
// (null when the global default applies).
ordered_json get_config(const std::string& project_id);

// {ok true, config, effective_max_sessions, effective_max_retries_per_feature, execution_mode,
// parallel_mode, provider_instance_id, effective_provider_instance_id, stage_providers} or
// {error text}. `changes` not an object changes nothing and answers the success object.
ordered_json update_config(const std::string& project_id, const ordered_json& changes);

// Marks `milestone_domain` passed (the milestone file and the held run state) when given, then
// sets the engine's milestone resume signal. {success true} or {error "项目不存在"}.
ordered_json resume_milestone(const std::string& project_id, const std::optional<std::string>& milestone_domain);

}  // namespace quorvanel::project_config_service
