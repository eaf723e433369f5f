// backend/providers/auth_storage.h: the signed-in vendor cloud session in `auth.json` of the data
// folder: {user, tokens {access_token, refresh_token}, teams, current_team_id}, present only
// while signed in.
//
// One process-wide mutex serialises every read-modify-write; the file is written atomically
// (a temporary file created owner-only, 0600, renamed over it). A file that cannot be read or
// parsed counts as signed out for the readers but is never deleted or written back over by a
// change of part of the record (tokens, current team, snapshot); only a new sign-in replaces it
// and only a sign-out removes it.
//
// Threads: any thread but the event loop (small blocking file operations).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvanel::auth_storage {

std::filesystem::path auth_file();

// Writes the whole record; a failure is logged ("保存认证数据失败: ...") and answered false.
bool save_auth(const nlohmann::json& record);
// The record, or nullopt when the file is missing, unreadable or not a JSON object.
std::optional<nlohmann::json> load_auth();
// Deletes the file (a missing file is fine).
void clear_auth();
// Applies `change` to the stored record under the lock and saves it; false (nothing written)
// when there is no readable record or `change` answers false.
bool modify_auth(const std::function<bool(nlohmann::json&)>& change);

bool is_logged_in();
std::optional<std::string> get_access_token();
std::optional<std::string> get_refresh_token();
// null when none.
nlohmann::json get_current_team_id();
// Only while a record exists.
bool set_current_team_id(const nlohmann::json& team_id);
// No teams: null; the current team when it is given and in the list; else the first team's id.
nlohmann::json choose_preferred_team_id(const nlohmann::json& teams, const nlohmann::json& current = nullptr);
// Keeps the stored current team when the stored list has it; else stores the team choice when
// it differs. Answers the current team afterwards.
nlohmann::json ensure_current_team();
// `user`, or null.
nlohmann::json get_user_info();
// `teams`, an empty list when absent.
nlohmann::json get_teams();
// Replaces the access token, and the refresh token when one is given.
bool update_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token = std::nullopt);

// Whether `teams` lists a team whose id is `team_id` (ids compared as their text).
bool has_team(const nlohmann::json& teams, const nlohmann::json& team_id);

}  // namespace quorvanel::auth_storage
