#include "backend/providers/auth_storage.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

#include "backend/utils/atomic_json.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"

namespace quorvanel::auth_storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const NamedLogger auth_storage_log{"auth_storage"};

constexpr std::uintmax_t kMaxAuthFileBytes = 4u * 1024u * 1024u;

std::recursive_mutex& auth_mu() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

enum class Stored { absent, record, unreadable };

struct ReadAuth {
  Stored state = Stored::absent;
  json record;
};

ReadAuth read_auth_file() {
  const fs::path file = auth_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return {ec ? Stored::unreadable : Stored::absent, nullptr};
  try {
    if (fs::file_size(file) > kMaxAuthFileBytes) throw std::runtime_error("文件过大");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件");
    std::ostringstream text;
    text << in.rdbuf();
    json record = parse_json_or_throw(text.str());
    if (!record.is_object()) throw std::runtime_error("内容不是 JSON 对象");
    return {Stored::record, std::move(record)};
  } catch (const std::exception& e) {
    auth_storage_log()->warn("读取认证数据失败: {}", e.what());
    return {Stored::unreadable, nullptr};
  }
}

bool write_auth_file(const json& record) {
  try {
    atomic_write_json(auth_file(), record, 2);
    return true;
  } catch (const std::exception& e) {
    auth_storage_log()->error("保存认证数据失败: {}", e.what());
    return false;
  }
}

std::optional<std::string> token_of(const char* key) {
  auto record = load_auth();
  if (!record) return std::nullopt;
  auto tokens = record->find("tokens");
  if (tokens == record->end() || !tokens->is_object()) return std::nullopt;
  auto value = tokens->find(key);
  if (value == tokens->end() || !value->is_string() || value->get<std::string>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

fs::path auth_file() { return data_dir() / "auth.json"; }

bool save_auth(const json& record) {
  std::lock_guard lock(auth_mu());
  return write_auth_file(record);
}

std::optional<json> load_auth() {
  std::lock_guard lock(auth_mu());
  ReadAuth read = read_auth_file();
  if (read.state != Stored::record) return std::nullopt;
  return std::move(read.record);
}

void clear_auth() {
  std::lock_guard lock(auth_mu());
  std::error_code ec;
  fs::remove(auth_file(), ec);
  if (ec) auth_storage_log()->error("删除认证数据失败: {}", ec.message());
}

bool modify_auth(const std::function<bool(json&)>& change) {
  std::lock_guard lock(auth_mu());
  ReadAuth read = read_auth_file();
  if (read.state != Stored::record) return false;
  if (!change(read.record)) return false;
  return write_auth_file(read.record);
}

bool is_logged_in() {
  auto record = load_auth();
  return record && record->contains("tokens") && (*record)["tokens"].is_object();
}

std::optional<std::string> get_access_token() { return token_of("access_token"); }
std::optional<std::string> get_refresh_token() { return token_of("refresh_token"); }

json get_current_team_id() {
  auto record = load_auth();
  if (!record) return nullptr;
  return record->value("current_team_id", json());
}

bool set_current_team_id(const json& team_id) {
  return modify_auth([&](json& record) {
    record["current_team_id"] = team_id;
    return true;
  });
}

bool has_team(const json& teams, const json& team_id) {
  if (!teams.is_array() || team_id.is_null()) return false;
  const std::string wanted = json_text(team_id);
  for (const json& team : teams)
    if (team.is_object() && team.contains("id") && !team["id"].is_null() && json_text(team["id"]) == wanted) return true;
  return false;
}

json choose_preferred_team_id(const json& teams, const json& current) {
  if (!teams.is_array() || teams.empty()) return nullptr;
  if (has_team(teams, current)) return current;
  const json& first = teams.front();
  return first.is_object() ? first.value("id", json()) : json();
}

json ensure_current_team() {
  json current = nullptr;
  modify_auth([&](json& record) {
    const json teams = record.value("teams", json::array());
    const json stored = record.value("current_team_id", json());
    current = has_team(teams, stored) ? stored : choose_preferred_team_id(teams);
    if (current == stored) return false;
    record["current_team_id"] = current;
    return true;
  });
  return current;
}

json get_user_info() {
  auto record = load_auth();
  return record ? record->value("user", json()) : json();
}

json get_teams() {
  auto record = load_auth();
  if (!record) return json::array();
  json teams = record->value("teams", json::array());
  return teams.is_array() ? teams : json::array();
}

bool update_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token) {
  return modify_auth([&](json& record) {
    json& tokens = record["tokens"];
    if (!tokens.is_object()) tokens = json::object();
    tokens["access_token"] = access_token;
    if (refresh_token) tokens["refresh_token"] = *refresh_token;
    return true;
  });
}

}  // namespace quorvanel::auth_storage
