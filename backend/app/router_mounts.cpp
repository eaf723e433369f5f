#include "backend/app/router_mounts.h"

#include "backend/bridge/bridge_router.h"
#include "backend/bridge/bridge_system_routes.h"
#include "backend/builds/build_routes.h"
#include "backend/builds/install_routes.h"
#include "backend/chat/chat_presets_routes.h"
#include "backend/chat/context_history_routes.h"
#include "backend/chat/gateway/dev_events_ws.h"
#include "backend/chat/testing_chat_routes.h"
#include "backend/chat/window_documents_routes.h"
#include "backend/deliberation/deliberation_routes.h"
#include "backend/deliberation/enhanced_mode_routes.h"
#include "backend/files/document_routes.h"
#include "backend/files/image_cache_routes.h"
#include "backend/files/image_generation_routes.h"
#include "backend/files/preview_routes.h"
#include "backend/files/project_file_routes.h"
#include "backend/foundation/requests/auth.h"
#include "backend/issues/bugs/bug_routes.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/issues/testing_routes.h"
#include "backend/issues/testing_ws.h"
#include "backend/issues/uat/uat_routes.h"
#include "backend/issues/uat/uat_ws.h"
#include "backend/memory/memory_routes.h"
#include "backend/orchestration/git/git_branch_routes.h"
#include "backend/orchestration/git/git_routes.h"
#include "backend/orchestration/prompt_routes.h"
#include "backend/product/product_files.h"
#include "backend/project_services/feature_routes.h"
#include "backend/project_services/plan_routes.h"
#include "backend/project_services/product_routes.h"
#include "backend/project_services/project_config_routes.h"
#include "backend/project_services/project_control_routes.h"
#include "backend/project_services/project_creation_routes.h"
#include "backend/project_services/project_query_routes.h"
#include "backend/projects/task_queue.h"
#include "backend/providers/analytics_routes.h"
#include "backend/providers/cloud_account_routes.h"
#include "backend/providers/config_routes.h"
#include "backend/providers/oauth_routes.h"
#include "backend/providers/provider_routes.h"
#include "backend/providers/tap_routes.h"
#include "backend/runtime_routes/route_execution_routes.h"
#include "backend/runtime_routes/runtime_capability_routes.h"
#include "backend/runtime_routes/runtime_dependency_install_routes.h"
#include "backend/runtime_routes/runtime_job_routes.h"
#include "backend/runtime_routes/runtime_operation_routes.h"
#include "backend/runtime_routes/runtime_rest_routes.h"
#include "backend/runtime_routes/runtime_session_routes.h"
#include "backend/runtime_routes/runtime_ws_routes.h"
#include "backend/runtime_routes/signing_routes.h"
#include "backend/skills/project_skills_routes.h"
#include "backend/skills/skills_routes.h"
#include "backend/system/audit_routes.h"
#include "backend/system/cli_routes.h"
#include "backend/system/codex_routes.h"
#include "backend/system/diagnostics_routes.h"
#include "backend/system/log_routes.h"
#include "backend/system/remote_access_routes.h"
#include "backend/system/update_service.h"
#include "backend/utils/logger_config.h"
#include "backend/workspace/ecosystem_routes.h"
#include "backend/workspace/project_mcp_routes.h"

namespace quorvanel::router_mounts {

void mount(http::App& app, const http::Router& router, MountGuard guard, const std::string& prefix) {
  http::IncludeOptions options{.prefix = prefix};
  switch (guard) {
    // A token reads with "read"; what changes state or starts work takes "operate" at least.
    case MountGuard::read:
    case MountGuard::none: options.guards.push_back(auth::RequireVideruTokenOrLocalOnly("read", "operate")); break;
    case MountGuard::operate: options.guards.push_back(auth::RequireVideruTokenOrLocalOnly("operate")); break;
    case MountGuard::open: break;
  }
  // A refused caller is answered before its body is read (an upload is never spooled for it).
  if (guard != MountGuard::open) options.header_checks.push_back(auth::header_phase_check(options.guards));
  app.include_router(router, std::move(options));
}

const std::vector<MountEntry>& mount_table() {
  // The changing routes of the read-guarded routers carry the operate guard themselves (the
  // skill imports and the AI skill creation the dangerous one), and so do those of the routers
  // held to the local rule alone; each socket checks its peer itself before the handshake.
  static const std::vector<MountEntry> table = {
      {"runtime", "router", runtime_router::router, MountGuard::read},
      {"runtime", "ws_router", runtime_router::ws_router, MountGuard::open},
      {"runtime_capability", "router", runtime_capability::router, MountGuard::read},
      {"runtime_capability", "install_router", runtime_dependency_install::router, MountGuard::read},
      {"runtime_session", "router", runtime_session_routes::router, MountGuard::read},
      // The execution plan, preparation, step and launch routes of the same router.
      {"runtime_session", "job_router", runtime_job_routes::router, MountGuard::read},
      {"runtime_routes", "router", route_execution_routes::router, MountGuard::read},
      {"build", "router", build_routes::router, MountGuard::read},
      {"signing", "router", signing_routes::router, MountGuard::read},
      {"skills", "router", skills_routes, MountGuard::read},
      {"project_skills", "router", project_skills_routes, MountGuard::read},
      {"project_mcp", "router", [] { return project_mcp_routes(); }, MountGuard::read},
      {"ecosystem", "router", ecosystem_routes, MountGuard::read},
      {"prompts", "router", prompt_routes, MountGuard::read},
      {"logs", "router", log_routes, MountGuard::read},
      {"logs", "global_router", log_global_routes, MountGuard::read},
      {"project_config", "router", project_config_routes, MountGuard::read},
      {"project_control", "router", project_control_routes, MountGuard::operate},
      {"features", "router", feature_routes, MountGuard::read},
      {"system", "router", system_routes, MountGuard::none},
      {"diagnostics", "router", diagnostics_routes, MountGuard::read},
      {"codex_tools", "router", codex_tools_routes, MountGuard::read},
      {"deliberation", "router", deliberation_routes, MountGuard::read},
      {"enhanced_mode", "router", enhanced_mode_routes, MountGuard::read},
      {"tap", "router", tap_routes, MountGuard::read},
      {"plan_routes", "router", plan_routes, MountGuard::read},
      {"install", "router", install_routes::router, MountGuard::read},
      {"install", "ws_router", install_routes::ws_router, MountGuard::open},
      {"runtime_operations", "router", runtime_operation_routes::router, MountGuard::read},
      {"cli", "router", cli_routes, MountGuard::none},
      {"project_query", "router", project_query_routes, MountGuard::read},
      // The context history, the first of the product and assistant routes, then the others.
      {"products", "router", [] {
         http::Router r;
         r.include(context_history_routes());
         r.include(products::router());
         return r;
       }, MountGuard::read},
      {"image_cache", "router", image_cache_routes, MountGuard::read},
      {"image_generation", "router", image_generation_routes, MountGuard::read},
      {"project_creation", "router", project_creation_routes, MountGuard::operate},
      {"analytics", "router", analytics_routes, MountGuard::read, "/api/analytics"},
      {"testing", "router", testing_routes, MountGuard::read},
      {"testing_chat", "router", testing_chat_routes, MountGuard::read},
      {"testing", "ws_router", testing_ws_router, MountGuard::open},
      {"testing_groups", "router", testing_group_routes, MountGuard::read},
      {"uat", "router", uat_routes, MountGuard::read},
      {"uat_chat", "router", uat_chat_routes, MountGuard::read},
      {"uat", "ws_router", uat_ws_router, MountGuard::open},
      {"bugs", "router", bug_routes, MountGuard::read},
      {"issues", "router", issue_routes, MountGuard::read},
      {"providers", "router", provider_routes, MountGuard::none},
      {"config", "router", config_routes, MountGuard::none},
      {"remote_access", "router", remote_access_routes, MountGuard::none, "/api/remote-access"},
      {"git", "router", git_routes, MountGuard::read},
      {"git_branch", "router", git_branch_routes, MountGuard::read},
      {"oauth", "router", oauth_routes, MountGuard::none},
      {"oauth", "callback_router", oauth_callback_routes, MountGuard::open},
      {"files", "router", project_file_routes, MountGuard::read},
      {"markdown_preview", "router", [] { return preview_routes(product_files::get_file_path); }, MountGuard::none},
      {"errors", "router", error_routes, MountGuard::read},
      {"task_queue", "ws_router", task_queue_ws_router, MountGuard::open},
      {"chat_gateway", "ws_router", chat_gateway_ws_router, MountGuard::open},
      {"auth", "router", cloud_auth_routes, MountGuard::none},
      {"team", "router", cloud_team_routes, MountGuard::none},
      {"audit", "router", audit_routes, MountGuard::none},
      {"updates", "router", update_routes, MountGuard::read},
      {"memory", "router", memory_routes, MountGuard::read},
      {"chat_presets", "router", chat_presets_routes, MountGuard::read},
      {"document_registry", "router", document_routes, MountGuard::read},
      {"window_documents", "router", window_documents_routes, MountGuard::read},
      // The bridge carries its guards on its routes; the discovery routers are open.
      {"bridge", "main_router", bridge::main_router, MountGuard::open},
      {"bridge", "skill_router", bridge::skill_router, MountGuard::open},
      {"bridge", "help_router", bridge::help_router, MountGuard::open},
      {"bridge", "wellknown_router", bridge::wellknown_router, MountGuard::open},
      {"products", "status_router", products::create_status_routes, MountGuard::read},
      {"task_queue", "router", task_queue_router, MountGuard::read},
  };
  return table;
}

void mount_routers(http::App& app) {
  for (const MountEntry& entry : mount_table()) mount(app, entry.build(), entry.guard, entry.prefix);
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
