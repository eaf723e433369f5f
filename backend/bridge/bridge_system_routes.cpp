#include "backend/bridge/bridge_system_routes.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/paths.h"
#include "backend/utils/utf8.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Our own resource files; anything beyond this is not served.
constexpr size_t kMaxDiscoveryFileBytes = 4u << 20;
constexpr std::string_view kSkillUrl = "/api/integrations/videru/skill/SKILL.md";
constexpr std::string_view kMarkdown = "text/markdown; charset=utf-8";

std::optional<std::string> read_discovery_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return read_file_prefix(file, kMaxDiscoveryFileBytes);
}

// The skill file's answer (both skill routes), for a file located when the router was built.
http::Router& add_skill_file_route(http::Router& r, const std::string& path, fs::path file) {
  return r.get(path, [file = std::move(file)](http::Request&) {
    auto text = read_discovery_file(file);
    if (!text) return http::Response::text("SKILL.md not found", 404);
    return http::Response::text(std::move(*text), 200, std::string(kMarkdown));
  });
}

}  // namespace

const std::string_view DEFAULT_HELP =
    "# Quorvanel Videru 使用说明\n"
    "\n"
    "通过 Videru Messaging Gateway 远程控制 Quorvanel AI IDE。\n"
    "\n"
    "## 功能概览\n"
    "\n"
    "1. **项目管理** — 创建、启动、暂停、恢复、停止、重启项目\n"
    "2. **产品管理** — 产品阶段推进、AI 对话、需求生成\n"
    "3. **AI 诊断** — 截图分析、代码诊断、问题排查\n"
    "4. **开发管理** — 查看开发进度、功能列表、日志\n"
    "5. **多模型博弈** — 创建博弈会话、交叉分析、采纳方案\n"
    "6. **文档管理** — 扫描、搜索、预览、编辑文档\n"
    "\n"
    "## 使用前提\n"
    "\n"
    "- Quorvanel 桌面 App 需要保持启动\n"
    "- 需要在 Quorvanel Settings → Videru 集成 中创建 Token\n"
    "- 远程使用推荐 Tailscale / 蒲公英，不建议公网裸露端口\n"
    "\n"
    "输入 `/help 产品管理` 等查看分主题说明。\n";

fs::path videru_skill_file() { return resolve_resource_dir({"skills2quorvanel", "videru"}) / "SKILL.md"; }
fs::path videru_help_file() { return resolve_resource_dir({"skills2quorvanel", "examples"}) / "help.md"; }

std::string help_for_topic(const std::string* help_text, std::string_view topic) {
  if (topic.empty()) return help_text ? *help_text : std::string(DEFAULT_HELP);
  if (help_text) {
    std::string word(topic);
    for (const auto& t : HELP_TOPICS)
      if (t.topic == topic) word = std::string(t.word);
    word = utf8_lower(word);
    const std::string_view text = *help_text;
    const std::string_view sep = "\n## ";
    size_t start = 0;
    while (true) {
      const size_t end = text.find(sep, start);
      const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
      if (utf8_lower(utf8_prefix(piece, 50)).find(word) != std::string::npos) return "## " + std::string(piece);
      if (end == std::string_view::npos) break;
      start = end + sep.size();
    }
  }
  return "# " + std::string(topic) + "\n\n该主题的详细说明暂未提供。";
}

http::Router bridge_system_routes() {
  http::Router r;
  r.get("/health", [](http::Request&) {
    return http::Response::ordered_json(
        oj{{"status", "ok"}, {"service", "quorvanel-videru-bridge"}, {"version", "1.0.0"}});
  });
  r.get("/runtime-check", [](http::Request&) {
    return http::Response::ordered_json(runtime_diagnostics_service::get_runtime_check(false));
  }, {auth::RequireVideruToken("read")});
  r.get("/skills", [file = videru_skill_file()](http::Request&) {
    std::error_code ec;
    oj skill = oj::object();
    skill["name"] = "quorvanel";
    skill["version"] = "1.0.0";
    skill["available"] = fs::is_regular_file(file, ec);
    skill["skill_url"] = kSkillUrl;
    return http::Response::ordered_json(oj{{"skills", oj::array({skill})}});
  });
  return r;
}

http::Router skill_router() {
  http::Router r;
  add_skill_file_route(r, std::string(kSkillUrl), videru_skill_file());
  return r;
}

http::Router help_router() {
  http::Router r;
  r.get("/api/integrations/videru/help", [file = videru_help_file()](http::Request& req) {
    const std::string topic = req.query_param("topic").value_or("");
    const auto text = read_discovery_file(file);
    return http::Response::text(help_for_topic(text ? &*text : nullptr, topic), 200, std::string(kMarkdown));
  });
  return r;
}

http::Router wellknown_router() {
  http::Router r;
  r.get("/.well-known/skills/index.json", [](http::Request&) {
    oj skill = oj::object();
    skill["name"] = "quorvanel";
    skill["description"] =
        "Remote control Quorvanel AI IDE — projects, product management, AI chat, deliberation, documents, dev "
        "management.";
    skill["files"] = oj::array({"SKILL.md"});
    return http::Response::ordered_json(oj{{"skills", oj::array({skill})}});
  });
  add_skill_file_route(r, "/.well-known/skills/quorvanel/SKILL.md", videru_skill_file());
  return r;
}

}  // namespace quorvanel::bridge
