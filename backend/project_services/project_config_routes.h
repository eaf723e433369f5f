// backend/project_services/project_config_routes.h: a project's settings under /api/projects:
// GET /{project_id}/config (read), POST /{project_id}/config with an object of changes and
// POST /{project_id}/milestone/resume with an optional {milestone_domain} (operate). Mounted
// with the read guard; answers are HTTP 200 with the service's object, a body that is not a
// JSON object 422. The handlers block and run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router project_config_routes();

}  // namespace quorvanel
