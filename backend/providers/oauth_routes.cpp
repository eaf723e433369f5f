#include "backend/providers/oauth_routes.h"

#include <nlohmann/json.hpp>
#include <cctype>

#include "backend/foundation/requests/auth.h"
#include "backend/http/query_reader.h"
#include "backend/providers/oauth_service.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/html_escape.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;

const NamedLogger oauth_routes_log{"oauth_routes"};

struct AppConfigBody {
  std::string client_id;
  std::string client_secret;
  std::string instance_url;
  void read(http::JsonReader& r) {
    r.required("client_id", client_id);
    r.required("client_secret", client_secret);
    r.optional("instance_url", instance_url);
  }
};

struct PatBody {
  std::string token;
  std::string instance_url;
  void read(http::JsonReader& r) {
    r.required("token", token);
    r.optional("instance_url", instance_url);
  }
};

// Runs `work`; a failure is logged with `subject` and answered as `failure` plus its error.
template <class F>
http::Response oauth_answer(const char* what, const std::string& subject, json failure, F&& work) {
  try {
    return http::Response::json(work());
  } catch (const std::exception& e) {
    oauth_routes_log()->error("{} 失败 ({}): {}", what, subject, e.what());
    failure["error"] = e.what();
    return http::Response::json(failure);
  }
}

std::string oauth_page(const std::string& title, const std::string& color, const std::string& lines, const std::string& script) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>html,body{height:100%;margin:0}body{background:#111;color:#fff;font-family:sans-serif;"
         "display:flex;align-items:center;justify-content:center;text-align:center}</style></head><body><div><h2 "
         "style=\"color:" +
         color + "\">" + title + "</h2>" + lines + "</div>" + script + "</body></html>";
}

}  // namespace

std::string oauth_success_page(const std::string& platform, const std::string& username) {
  std::string shown = platform;
  if (!shown.empty()) shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
  return oauth_page("授权成功", "#4ade80",
              "<p>已连接 " + html_escape(shown) + " 账号：" + html_escape(username) + "</p><p style=\"color:#888\">此窗口将自动关闭...</p>",
              "<script>setTimeout(function(){window.close()},1500)</script>");
}

std::string oauth_failure_page(const std::string& error) {
  return oauth_page("授权失败", "#f87171", "<p>" + html_escape(error) + "</p><p style=\"color:#888\">请关闭此窗口后重试</p>", "");
}

http::Router oauth_routes() {
  http::Router r("/api/oauth");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocal("operate")};

  r.get("/connections", [](http::Request&) { return http::Response::json({{"connections", oauth_service::get_connections()}}); });

  r.del("/connections/{connection_id}", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return oauth_answer("删除连接", id, json::object(), [&] {
      oauth_service::remove_connection(id);
      return json{{"ok", true}};
    });
  }, operate);

  r.post("/connections/{connection_id}/refresh", [](http::Request& req) {
    const std::string id = req.path_param("connection_id");
    return oauth_answer("刷新 token", id, json::object(), [&] { return oauth_service::refresh_token(id); });
  }, operate);

  r.get("/ssh-keys", [](http::Request&) {
    return oauth_answer("读取 SSH 密钥", "~/.ssh", {{"keys", json::array()}, {"ssh_dir", ""}},
                        [] { return oauth_service::detect_ssh_keys(); });
  });

  r.get("/{platform}/app-config", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    return oauth_answer("读取 OAuth App 配置", platform, json::object(), [&] { return oauth_service::get_oauth_app_config(platform); });
  });

  r.post("/{platform}/app-config", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    const auto body = req.json_as<AppConfigBody>();
    return oauth_answer("保存 OAuth App 配置", platform, json::object(), [&] {
      oauth_service::save_oauth_app_config(platform, body.client_id, body.client_secret, body.instance_url);
      return json{{"ok", true}};
    });
  }, operate);

  r.get("/{platform}/auth-url", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    return oauth_answer("生成授权地址", platform, json::object(), [&] {
      const auto link = oauth_service::get_auth_url(platform);
      return json{{"url", link.url}, {"state", link.state}};
    });
  });

  r.post("/{platform}/pat-connect", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    const auto body = req.json_as<PatBody>();
    return oauth_answer("个人访问令牌连接", platform, {{"ok", false}}, [&] {
      return json{{"ok", true}, {"connection", oauth_service::connect_with_pat(platform, body.token, body.instance_url)}};
    });
  }, operate);

  r.get("/{platform}/repos", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    return oauth_answer("读取仓库列表", platform, {{"repos", json::array()}},
                        [&] { return json{{"repos", oauth_service::get_repos(platform)}}; });
  });
  return r;
}

http::Router oauth_callback_routes() {
  http::Router r("/api/oauth");
  r.get("/{platform}/callback", [](http::Request& req) {
    const std::string platform = req.path_param("platform");
    http::QueryReader q(req);
    const std::string code = q.required_text("code");
    const std::string state = q.text("state").value_or("");
    q.check();
    try {
      const json view = oauth_service::exchange_code(platform, code, state);
      return http::Response::html(oauth_success_page(platform, view.value("username", "")));
    } catch (const std::exception& e) {
      oauth_routes_log()->error("OAuth 回调失败 ({}): {}", platform, e.what());
      return http::Response::html(oauth_failure_page(e.what()), 400);
    }
  });
  return r;
}

}  // namespace quorvanel
