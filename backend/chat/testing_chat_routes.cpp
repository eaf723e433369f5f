#include "backend/chat/testing_chat_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/query_reader.h"
#include "backend/issues/testing_route_support.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The chat module of a page and the CLI task slot whose start time the status reports (the
// slot is named as the module).
struct PageChat {
  const char* module;
};
constexpr PageChat kTestingChat{"testing_chat"};
constexpr PageChat kUatChat{"uat_chat"};
// The largest offset or page a query may ask for.
constexpr int kMaxConversationQuery = 1000000;

// Whether a live runner of the project's page chat (of that window only, when given) is in a
// turn. The registry's snapshot is taken under its lock; the runners are asked outside it.
bool page_chat_busy(PageChat chat, const std::string& project_id, const std::optional<std::string>& window_id) {
  for (const auto& [key, runner] : window_manager().runners().iter_active_runners()) {
    if (key.project_id != project_id || key.module != chat.module) continue;
    if (window_id && key.window_id != *window_id) continue;
    if (runner && runner->is_process_alive() && runner->is_turn_in_progress()) return true;
  }
  return false;
}

http::Response chat_status(PageChat chat, http::Request& req) {
  http::QueryReader q(req);
  const std::optional<std::string> window_id = q.text("window_id");
  q.check();
  const std::string project_id = req.path_param("project_id");
  const fs::path project_dir = testing_project_dir(project_id);
  ojson windows = window_manager().store().list_windows(project_dir, chat.module);
  ojson out = ojson::object();
  const bool busy = page_chat_busy(chat, project_id, window_id);
  out["status"] = busy ? "processing" : "idle";
  out["windows"] = std::move(windows);
  if (busy)
    if (auto started = cli_task_manager().get_started_at(project_id, chat.module)) out["started_at"] = *started;
  return http::Response::ordered_json(out);
}

http::Response chat_clear(PageChat chat, http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const fs::path project_dir = testing_project_dir(project_id);
  WindowManager& wm = window_manager();
  const ojson listed = wm.store().list_windows(project_dir, chat.module);
  for (const auto& window : listed["windows"])
    wm.store().delete_window(project_dir, project_id, chat.module, text_field(window, "id"));
  return http::Response::ordered_json(ojson{{"success", true}});
}

http::Response chat_conversations(PageChat chat, http::Request& req) {
  http::QueryReader q(req);
  const int offset = q.integer("offset", 0, 0, kMaxConversationQuery);
  const int limit = q.integer("limit", 20, 0, kMaxConversationQuery);
  q.check();
  const fs::path project_dir = testing_project_dir(req.path_param("project_id"));
  WindowManager& wm = window_manager();
  const ojson listed = wm.store().list_windows(project_dir, chat.module);
  ojson page = ojson::array();
  size_t total = 0;
  if (!listed["windows"].empty()) {
    // Every message, oldest first; the page counts from the oldest.
    ojson all = wm.conversations().load_conversations(project_dir, chat.module, text_field(listed["windows"][0], "id"));
    if (!all.is_array()) all = ojson::array();
    total = all.size();
    const size_t begin = std::min(total, static_cast<size_t>(offset));
    const size_t end = std::min(total, begin + static_cast<size_t>(limit));
    for (size_t i = begin; i < end; ++i) page.push_back(std::move(all[i]));
  }
  return http::Response::ordered_json(ojson{{"conversations", std::move(page)}, {"total", total}});
}

http::Router page_chat_routes(const std::string& prefix, PageChat chat) {
  http::Router r(prefix);
  r.get("/chat/status", [chat](http::Request& req) { return chat_status(chat, req); });
  r.post("/chat/clear", [chat](http::Request& req) { return chat_clear(chat, req); },
         {auth::RequireVideruTokenOrLocalOnly("operate")});
  r.get("/chat/conversations", [chat](http::Request& req) { return chat_conversations(chat, req); });
  return r;
}

}  // namespace

http::Router testing_chat_routes() { return page_chat_routes("/api/testing/{project_id}", kTestingChat); }

http::Router uat_chat_routes() { return page_chat_routes("/api/uat/{project_id}", kUatChat); }

}  // namespace quorvanel
