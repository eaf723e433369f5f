#include "backend/chat/chat_presets_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/chat/chat_preset_service.h"
#include "backend/foundation/stores/project_data.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// A title and a content at their limits, escaped as \uXXXX, fit well within this.
constexpr size_t kChatPresetBodyLimit = 256 * 1024;

struct ChatPresetBody {
  std::string title;
  std::string content;
  void read(http::JsonReader& r) {
    r.optional("title", title);
    r.optional("content", content);
  }
  oj payload() const { return oj{{"title", title}, {"content", content}}; }
};

fs::path chat_presets_project_dir(const http::Request& req) {
  return project_data::project_path_or_not_found(req.path_param("project_id"));
}

}  // namespace

http::Router chat_presets_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/chat-presets", [](http::Request& req) {
    return http::Response::ordered_json(list_presets(chat_presets_project_dir(req)));
  });
  r.post("/{project_id}/chat-presets", [](http::Request& req) {
    const fs::path project_dir = chat_presets_project_dir(req);
    const auto body = req.json_as<ChatPresetBody>();
    return http::Response::ordered_json(oj{{"preset", create_preset(project_dir, body.payload())}});
  }, operate).body_limit(kChatPresetBodyLimit);
  r.patch("/{project_id}/chat-presets/{preset_id}", [](http::Request& req) {
    const fs::path project_dir = chat_presets_project_dir(req);
    const auto body = req.json_as<ChatPresetBody>();
    return http::Response::ordered_json(
        oj{{"preset", update_preset(project_dir, req.path_param("preset_id"), body.payload())}});
  }, operate).body_limit(kChatPresetBodyLimit);
  r.del("/{project_id}/chat-presets/{preset_id}", [](http::Request& req) {
    const fs::path project_dir = chat_presets_project_dir(req);
    return http::Response::ordered_json(delete_preset(project_dir, req.path_param("preset_id")));
  }, operate);
  return r;
}

}  // namespace quorvanel
