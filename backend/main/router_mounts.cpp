#include "backend/main/router_mounts.h"

#include "backend/api/auth.h"
#include "backend/api/chat_presets_routes.h"
#include "backend/api/chat_ws.h"
#include "backend/api/context_history_routes.h"
#include "backend/api/document_routes.h"
#include "backend/api/ecosystem_routes.h"
#include "backend/api/image_cache_routes.h"
#include "backend/api/image_generation_routes.h"
#include "backend/api/project_mcp_routes.h"
#include "backend/api/project_skills_routes.h"
#include "backend/api/skills_routes.h"
#include "backend/api/task_queue.h"
#include "backend/api/window_documents_routes.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::router_mounts {

void mount(http::App& app, const http::Router& router, MountGuard guard, const std::string& prefix) {
  http::IncludeOptions options{.prefix = prefix};
  switch (guard) {
    case MountGuard::read: options.guards.push_back(auth::RequireVideruTokenOrLocalOnly("read")); break;
    case MountGuard::operate: options.guards.push_back(auth::RequireVideruTokenOrLocalOnly("operate")); break;
    case MountGuard::none: break;
  }
  app.include_router(router, std::move(options));
}

void mount_routers(http::App& app) {
  // Each subsystem mounts its router here with mount(), in the mount order, with its
  // router-level access guard (read scope unless stated); "analytics" goes under
  // "/api/analytics" and "remote_access" under "/api/remote-access".
  // The task box: its routes carry their own guards (read, operate for changes); the socket
  // checks its peer itself before the handshake. It goes before "/ws/{project_id}".
  mount(app, task_queue_router(), MountGuard::none);
  mount(app, task_queue_ws_router(), MountGuard::none);
  // The chat gateway's sockets, after the task box socket; each checks its peer itself.
  mount(app, chat_ws_router(), MountGuard::none);

  // The agent workspace: the skills of the user and of each project, the MCP and global agent
  // routes, then the ecosystem status and re-render (their changing routes carry the operate
  // guard themselves; the skill imports and the AI skill creation the dangerous one).
  mount(app, skills_routes(), MountGuard::read);
  mount(app, project_skills_routes(), MountGuard::read);
  mount(app, project_mcp_routes(), MountGuard::read);
  mount(app, ecosystem_routes(), MountGuard::read);

  // The project routes: the context history of the chat windows.
  mount(app, context_history_routes(), MountGuard::read);

  // The chat presets go before the document registry, the window documents after it (their
  // changing routes carry the operate guard themselves).
  mount(app, chat_presets_routes(), MountGuard::read);

  // Workspace files: the document registry, the image cache and image generation (their
  // changing routes carry the operate guard themselves).
  mount(app, document_routes(), MountGuard::read);
  mount(app, image_cache_routes(), MountGuard::read);
  mount(app, image_generation_routes(), MountGuard::read);

  mount(app, window_documents_routes(), MountGuard::read);
}

void log_route_table(const http::App& app) {
  auto log = get_logger("main");
  const std::string rule(60, '=');
  log->info("{}", rule);
  log->info("已注册的路由:");
  for (const auto& route : app.route_table()) {
    if (route.kind != http::RouteDef::Kind::http) continue;
    std::string methods;
    for (const auto& m : route.methods) methods += (methods.empty() ? "'" : ", '") + m + "'";
    if (route.methods.empty()) methods = "'*'";
    log->info("  [{}] {}", methods, route.path);
  }
  log->info("{}", rule);
}

}  // namespace quorvanel::router_mounts
