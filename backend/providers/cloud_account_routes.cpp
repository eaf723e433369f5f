#include "backend/providers/cloud_account_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/remote/cloud_http.h"
#include "backend/foundation/settings/deployment.h"
#include "backend/providers/auth_storage.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const NamedLogger cloud_log{"cloud_account"};

constexpr std::chrono::milliseconds kAccountCallTimeout = 15s;
constexpr std::chrono::milliseconds kSessionCallTimeout = 10s;
constexpr std::size_t kMaxCloudAnswerBytes = 4u * 1024u * 1024u;

const char* const kNotSignedIn = "未登录";

struct CloudAnswer {
  long status = 0;
  json body;  // null when the answer is not JSON
  bool ok() const { return status >= 200 && status <= 299; }
};

// One direct call to the cloud; CloudRequestError when no answer came.
CloudAnswer cloud_call(const std::string& method, const std::string& path, const json& body, std::chrono::milliseconds timeout,
                       const std::optional<std::string>& access_token = std::nullopt) {
  CloudRequest request{.method = method, .url = cloud_base_url() + path};
  if (access_token) request.headers.emplace_back("Authorization", "Bearer " + *access_token);
  if (!body.is_null()) set_json_body(request, body);
  const CloudRequestResult r = sync_cloud_request(
      request, {.timeout = timeout, .follow_redirects = false, .app_proxy_fallback = false, .max_body = kMaxCloudAnswerBytes});
  CloudAnswer answer{.status = r.response.status};
  if (auto parsed = parse_json(to_valid_utf8(r.response.body))) answer.body = std::move(*parsed);
  return answer;
}

[[noreturn]] void cloud_unavailable(const std::exception& e) {
  const CloudApiError error = cloud_unavailable_exception(e);
  throw http::HttpError(error.status_code, error.detail);
}

// The error code of an answer: a top-level `error`, else the `error` of a `detail` object.
std::string cloud_error_code(const json& body) {
  if (!body.is_object()) return "";
  if (body.contains("error") && !body["error"].is_null()) return json_text(body["error"]);
  auto detail = body.find("detail");
  if (detail != body.end() && detail->is_object() && detail->contains("error")) return json_text((*detail)["error"]);
  return "";
}

// The error object an account route answers for a refused call, or null.
json extracted_cloud_error(const json& body) {
  if (!body.is_object()) return nullptr;
  if (body.contains("error")) return body;
  auto detail = body.find("detail");
  if (detail != body.end() && detail->is_object() && detail->contains("error")) return *detail;
  if (detail != body.end() && detail->is_string()) return {{"error", "cloud_error"}, {"message", detail->get<std::string>()}};
  return nullptr;
}

void refuse_in_standalone(const char* text) {
  if (deployment_mode() == DeploymentMode::Standalone) throw http::HttpError(400, text);
}

constexpr const char* kAccountStandalone = "STANDALONE 模式无需登录";
constexpr const char* kTeamStandalone = "STANDALONE 模式不支持团队功能";

// An account call (send code, register, login, reset): the answer's JSON when it succeeded,
// else the answer for the client (the cloud's error object or {error: cloud_error, message}).
struct AccountOutcome {
  bool ok = false;
  json body;
};

AccountOutcome account_call(const std::string& path, const json& payload, const char* refused_message) {
  CloudAnswer answer;
  try {
    answer = cloud_call("POST", path, payload, kAccountCallTimeout);
  } catch (const CloudRequestError& e) {
    cloud_unavailable(e);
  }
  if (!answer.ok()) {
    json error = extracted_cloud_error(answer.body);
    if (error.is_null()) error = {{"error", "cloud_error"}, {"message", refused_message}};
    return {false, std::move(error)};
  }
  return {true, answer.body.is_null() ? json::object() : answer.body};
}

// The keys of an answer, for a log line that must not carry its values (tokens).
std::string answer_keys(const json& body) {
  if (!body.is_object()) return std::string(body.type_name());
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  return "keys=[" + join(keys, ", ") + "]";
}

// Stores the session of a login or registration; false when the answer had no tokens object.
bool store_session(const json& body, const char* warning) {
  if (!body.is_object() || !body.contains("tokens") || !body["tokens"].is_object()) {
    cloud_log()->warn("{}{}", warning, answer_keys(body));
    return false;
  }
  json teams = body.value("teams", json::array());
  if (!teams.is_array()) teams = json::array();
  auth_storage::save_auth({{"user", body.value("user", json())},
                           {"tokens", body["tokens"]},
                           {"teams", teams},
                           {"current_team_id", auth_storage::choose_preferred_team_id(teams)}});
  return true;
}

const json kInvalidResponse = {{"error", "invalid_response"}, {"message", "云端返回数据异常，请稍后重试"}};

// POST /auth/refresh with the stored refresh token; true when a new access token was stored.
bool session_refresh() {
  auto refresh = auth_storage::get_refresh_token();
  if (!refresh) return false;
  CloudAnswer answer;
  try {
    answer = cloud_call("POST", "/auth/refresh", {{"refresh_token", *refresh}}, kSessionCallTimeout);
  } catch (const std::exception& e) {
    cloud_log()->warn("会话刷新失败: {}", describe_cloud_error(e));
    return false;
  }
  if (!answer.ok() || !cloud_error_code(answer.body).empty() || !answer.body.is_object()) return false;
  const std::string access = text_field(answer.body, "access_token");
  if (access.empty()) return false;
  std::optional<std::string> next_refresh;
  if (answer.body.contains("refresh_token") && answer.body["refresh_token"].is_string())
    next_refresh = answer.body["refresh_token"].get<std::string>();
  return auth_storage::update_tokens(access, next_refresh);
}

// Refreshes user and teams from /user/me; `switching_to` is the team being switched to.
void snapshot_refresh(const json& switching_to = nullptr) {
  auto access = auth_storage::get_access_token();
  if (!access) return;
  CloudAnswer answer;
  try {
    answer = cloud_call("GET", "/user/me", nullptr, kSessionCallTimeout, access);
    if (cloud_error_code(answer.body) == "unauthorized") {
      if (!session_refresh()) {
        cloud_log()->warn("access_token 过期且 refresh_token 刷新失败");
        return;
      }
      answer = cloud_call("GET", "/user/me", nullptr, kSessionCallTimeout, auth_storage::get_access_token());
    }
  } catch (const std::exception& e) {
    cloud_log()->debug("刷新认证快照时无法连接云端: {}", describe_cloud_error(e));
    return;
  }
  const bool top_error = answer.body.is_object() && answer.body.contains("error");
  if (!answer.ok() || top_error) {
    cloud_log()->debug("刷新认证快照未成功: HTTP {}", answer.status);
    if (top_error && json_text(answer.body["error"]) == "user_not_found") {
      cloud_log()->warn("云端用户已不存在，清除本地认证");
      auth_storage::clear_auth();
    }
    return;
  }
  if (!answer.body.is_object()) return;
  json teams = answer.body.value("teams", json::array());
  if (!teams.is_array()) teams = json::array();
  const json user = answer.body.value("user", json());
  auth_storage::modify_auth([&](json& record) {
    const json stored = record.value("current_team_id", json());
    json current;
    if (auth_storage::has_team(teams, switching_to)) current = switching_to;
    else current = auth_storage::choose_preferred_team_id(teams, stored);
    record["user"] = user;
    record["teams"] = teams;
    record["current_team_id"] = current;
    return true;
  });
}

std::string mode_name() { return std::string(deployment_mode_name(deployment_mode())); }

// ---- request bodies ----

struct EmailBody {
  std::string email;
  void read(http::JsonReader& r) { r.required("email", email); }
};

struct RegisterBody {
  std::string email, password, nickname, verification_code;
  void read(http::JsonReader& r) {
    r.required("email", email);
    r.required("password", password);
    r.required("nickname", nickname);
    r.optional("verification_code", verification_code);
  }
};

struct LoginBody {
  std::string email, password;
  void read(http::JsonReader& r) {
    r.required("email", email);
    r.required("password", password);
  }
};

struct ResetBody {
  std::string email, verification_code, new_password;
  void read(http::JsonReader& r) {
    r.required("email", email);
    r.required("verification_code", verification_code);
    r.required("new_password", new_password);
  }
};

struct SwitchTeamBody {
  json team_id;
  void read(http::JsonReader& r) { r.required("team_id", team_id); }
};

struct InviteBody {
  std::string email;
  std::string role = "member";
  void read(http::JsonReader& r) {
    r.required("email", email);
    r.optional("role", role);
  }
};

// ---- team calls ----

http::Response team_call(const std::string& method, const std::string& what, const json& payload) {
  refuse_in_standalone(kTeamStandalone);
  const json team = auth_storage::get_current_team_id();
  if (team.is_null()) throw http::HttpError(400, "未选择团队");
  auto access = auth_storage::get_access_token();
  if (!access) throw http::HttpError(401, kNotSignedIn);
  const std::string path = "/teams/" + json_text(team) + "/" + what;
  CloudAnswer answer;
  try {
    answer = cloud_call(method, path, payload, kSessionCallTimeout, access);
    if (answer.status == 401) {
      if (!session_refresh() || !(access = auth_storage::get_access_token()))
        throw http::HttpError(401, "登录已过期，请重新登录");
      answer = cloud_call(method, path, payload, kSessionCallTimeout, access);
    }
  } catch (const CloudRequestError& e) {
    cloud_unavailable(e);
  }
  if (!answer.ok()) {
    const json& body = answer.body;
    if (body.is_object() && body.contains("detail") && body["detail"].is_object() && body["detail"].contains("message"))
      throw http::HttpError::with_json(static_cast<int>(answer.status), body["detail"]["message"]);
    throw http::HttpError::with_json(static_cast<int>(answer.status), body);
  }
  return http::Response::json(answer.body);
}

}  // namespace

http::Router cloud_auth_routes() {
  http::Router r("/api/auth");

  r.post("/send-code", [](http::Request& req) {
    refuse_in_standalone(kAccountStandalone);
    const auto body = req.json_as<EmailBody>();
    return http::Response::json(account_call("/auth/send-code", {{"email", body.email}}, "发送验证码失败，请稍后重试").body);
  });

  r.post("/register", [](http::Request& req) {
    refuse_in_standalone(kAccountStandalone);
    const auto body = req.json_as<RegisterBody>();
    const AccountOutcome out = account_call("/auth/register",
                                            {{"email", body.email},
                                             {"password", body.password},
                                             {"nickname", body.nickname},
                                             {"verification_code", body.verification_code}},
                                            "注册失败，请稍后重试");
    if (!out.ok) return http::Response::json(out.body);
    if (!store_session(out.body, "云端注册响应缺少有效 tokens: ")) return http::Response::json(kInvalidResponse);
    return http::Response::ordered_json({{"ok", true},
                                         {"user", out.body.value("user", json())},
                                         {"teams", out.body.value("teams", json::array())},
                                         {"accepted_invitations", out.body.value("accepted_invitations", json())}});
  });

  r.post("/login", [](http::Request& req) {
    refuse_in_standalone(kAccountStandalone);
    const auto body = req.json_as<LoginBody>();
    const AccountOutcome out =
        account_call("/auth/login", {{"email", body.email}, {"password", body.password}}, "登录失败，请稍后重试");
    if (!out.ok) return http::Response::json(out.body);
    if (!store_session(out.body, "云端登录响应缺少有效 tokens: ")) return http::Response::json(kInvalidResponse);
    return http::Response::ordered_json(
        {{"ok", true}, {"user", out.body.value("user", json())}, {"teams", out.body.value("teams", json::array())}});
  });

  r.post("/reset-password", [](http::Request& req) {
    refuse_in_standalone(kAccountStandalone);
    const auto body = req.json_as<ResetBody>();
    return http::Response::json(account_call("/auth/reset-password",
                                             {{"email", body.email},
                                              {"verification_code", body.verification_code},
                                              {"new_password", body.new_password}},
                                             "重置密码失败，请稍后重试")
                                    .body);
  });

  r.post("/logout", [](http::Request&) {
    refuse_in_standalone(kAccountStandalone);
    auth_storage::clear_auth();
    return http::Response::json({{"ok", true}});
  });

  r.get("/status", [](http::Request&) {
    if (deployment_mode() == DeploymentMode::Standalone)
      return http::Response::ordered_json({{"mode", "standalone"}, {"logged_in", false}});
    if (!auth_storage::is_logged_in()) return http::Response::ordered_json({{"mode", mode_name()}, {"logged_in", false}});
    try {
      snapshot_refresh();
    } catch (const std::exception& e) {
      cloud_log()->warn("刷新认证快照异常: {}", e.what());
    }
    if (!auth_storage::is_logged_in()) return http::Response::ordered_json({{"mode", mode_name()}, {"logged_in", false}});
    const json current = auth_storage::ensure_current_team();
    return http::Response::ordered_json({{"mode", mode_name()},
                                         {"logged_in", true},
                                         {"user", auth_storage::get_user_info()},
                                         {"teams", auth_storage::get_teams()},
                                         {"current_team_id", current}});
  });

  r.post("/refresh", [](http::Request&) {
    refuse_in_standalone(kAccountStandalone);
    auto refresh = auth_storage::get_refresh_token();
    if (!refresh) throw http::HttpError(401, kNotSignedIn);
    CloudAnswer answer;
    try {
      answer = cloud_call("POST", "/auth/refresh", {{"refresh_token", *refresh}}, kSessionCallTimeout);
      if (!answer.body.is_object()) throw std::runtime_error("云端返回的不是 JSON 对象 (HTTP " + std::to_string(answer.status) + ")");
    } catch (const std::exception& e) {
      cloud_log()->warn("cloud auth refresh failed: {}", dynamic_cast<const CloudRequestError*>(&e) ? describe_cloud_error(e) : e.what());
      throw http::HttpError(503, "无法连接到云端服务");
    }
    const std::string code = cloud_error_code(answer.body);
    if (!code.empty()) {
      auth_storage::clear_auth();
      const json& body = answer.body;
      const json& source = body.contains("error") ? body : body["detail"];
      const std::string message = text_field(source, "message");
      return http::Response::ordered_json({{"ok", false}, {"error", code}, {"message", message.empty() ? "请重新登录" : message}});
    }
    const std::string access = text_field(answer.body, "access_token");
    if (access.empty()) return http::Response::json(kInvalidResponse);
    std::optional<std::string> next_refresh;
    if (answer.body.contains("refresh_token") && answer.body["refresh_token"].is_string())
      next_refresh = answer.body["refresh_token"].get<std::string>();
    auth_storage::update_tokens(access, next_refresh);
    return http::Response::ordered_json({{"ok", true}, {"access_token", access}});
  });

  r.post("/switch-team", [](http::Request& req) {
    refuse_in_standalone(kAccountStandalone);
    const auto body = req.json_as<SwitchTeamBody>();
    if (!auth_storage::is_logged_in()) throw http::HttpError(401, kNotSignedIn);
    const json teams = auth_storage::get_teams();
    if (!auth_storage::has_team(teams, body.team_id))
      return http::Response::ordered_json({{"ok", false}, {"message", "您不属于该团队"}});
    std::string name;
    json team_id = body.team_id;
    for (const json& team : teams)
      if (team.is_object() && json_text(team.value("id", json())) == json_text(body.team_id)) {
        name = text_field(team, "name");
        team_id = team["id"];
        break;
      }
    auth_storage::set_current_team_id(team_id);
    snapshot_refresh(team_id);
    return http::Response::ordered_json({{"ok", true}, {"message", "已切换到团队: " + name}});
  });
  return r;
}

http::Router cloud_team_routes() {
  http::Router r("/api/team");
  r.get("/members", [](http::Request&) { return team_call("GET", "members", nullptr); });
  r.get("/invitations", [](http::Request&) { return team_call("GET", "invitations", nullptr); });
  r.post("/invite", [](http::Request& req) {
    refuse_in_standalone(kTeamStandalone);
    const auto body = req.json_as<InviteBody>();
    return team_call("POST", "invite", {{"email", body.email}, {"role", body.role}});
  });
  return r;
}

}  // namespace quorvanel
