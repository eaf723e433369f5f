// backend/bridge/bridge_system_routes.h: the bridge's system routes and the discovery files
// through which an outside agent learns the bridge exists and how to use it.
//
// bridge_system_routes() is joined into the bridge router (below its prefix, with the call
// log): GET /health and /skills need no token, GET /runtime-check a read token (the
// dependency doctor's full report, its cache honoured).
//
// The three discovery routers have no prefix, no token and no call log:
//   skill_router()     GET /api/integrations/videru/skill/SKILL.md
//   help_router()      GET /api/integrations/videru/help[?topic=...]
//   wellknown_router() GET /.well-known/skills/index.json, /.well-known/skills/quorvanel/SKILL.md
// The skill file (skills2quorvanel/videru/SKILL.md) and the help file
// (skills2quorvanel/examples/help.md) are resource files, located once when a router is
// built (resolve_resource_dir) and read anew, on the worker pool, on every request; they are
// served as they are. A missing help file falls back to DEFAULT_HELP.
//
// Threads: the builders on the main thread before the server starts; the handlers run on the
// worker pool.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/http/router.h"

namespace quorvanel::bridge {

// A topic as the user types it, and the English word looked for in the help file's headings.
struct HelpTopic {
  std::string_view topic;
  std::string_view word;
};
inline constexpr std::array<HelpTopic, 9> HELP_TOPICS{{
    {"项目", "project"},
    {"产品管理", "product"},
    {"AI诊断", "diagnostics"},
    {"开发管理", "dev"},
    {"博弈", "deliberation"},
    {"文档", "documents"},
    {"图片", "attachments"},
    {"进度", "operations"},
    {"安全", "security"},
}};

// The help text served when the help file is missing.
extern const std::string_view DEFAULT_HELP;

// The resource files, as the routers locate them.
std::filesystem::path videru_skill_file();
std::filesystem::path videru_help_file();

// The help answer for `topic` ("" for the whole text) from the help file's text, or from no
// file (`help_text` null).
std::string help_for_topic(const std::string* help_text, std::string_view topic);

http::Router bridge_system_routes();
http::Router skill_router();
http::Router help_router();
http::Router wellknown_router();

}  // namespace quorvanel::bridge
