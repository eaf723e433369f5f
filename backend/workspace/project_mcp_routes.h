// backend/workspace/project_mcp_routes.h: the MCP servers of the projects and of the user's global
// agent configuration, and the global store's upkeep:
//   POST   /api/mcp/health/{server_name}                       probe (?scope=&project_id=)
//   POST   /api/projects/{project_id}/mcp/health/{server_name} probe a project server
//   GET    /api/mcp/templates                                  the template catalogue
//   GET    /api/projects/{project_id}/mcp                      a project's servers
//   POST   /api/projects/{project_id}/mcp/{server_name}        add or replace (operate)
//   POST   /api/projects/{project_id}/mcp/{server_name}/sync-source   update from its source (operate)
//   DELETE /api/projects/{project_id}/mcp/{server_name}        delete (operate)
//   GET    /api/mcp/global                                     the global servers
//   POST   /api/mcp/global/{server_name}                       save a global server (operate)
//   DELETE /api/mcp/global/{server_name}                       delete a global server (operate)
//   GET    /api/global-agent-residuals                         ?kind=&name=&stale_only=
//   POST   /api/global-agent-residuals/cleanup                 (operate)
//   POST   /api/global-agent/repair                            (operate)
//   GET    /api/global-agent/migration | backups
//   GET    /api/global-agent/export                            zip of the global store (operate)
//
// Mount the router with the read guard; the changing routes carry the operate guard. Saving a
// server whose entry has a `command` or `args` decides what program an agent tool starts on
// this computer: a bridge token then needs the scope "dangerous" (local callers pass).
//
// Replacing a server with one of another `url` or `command` drops its stored secret values
// unless the request brings its own, so the old secrets never go to the new address.
//
// Threads: the main thread builds the router; its handlers run on the worker pool (store
// files, project renders, the HEAD probe). A change of a project's servers holds the lock of
// its mcp.json (mcp.json.lock beside it) through the render that follows, so changes made at
// once all stay.
#pragma once

#include <chrono>
#include <cstddef>

#include "backend/http/router.h"
#include "backend/workspace/mcp_health_probe.h"

namespace quorvanel {

// The largest body of a server entry or a list of residual ids.
inline constexpr size_t MCP_ROUTE_BODY_LIMIT = 256u << 10;
// Routes whose body is empty or a few flags.
inline constexpr size_t MCP_ROUTE_SMALL_BODY_LIMIT = 4u << 10;

struct ProjectMcpRouteOptions {
  McpProbeOptions probe;
};

http::Router project_mcp_routes(ProjectMcpRouteOptions options = {});

}  // namespace quorvanel
