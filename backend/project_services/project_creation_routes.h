// backend/project_services/project_creation_routes.h: the creation and import routes under
// /api/projects (create-only, import-only, create, create-parallel, import,
// create-with-analysis, confirm-tasks, start-execution and the four import-runtime-analysis
// routes). Mounted with the operate guard. Answers are HTTP 200 with the service's object; a
// body that misses a required field is answered 422.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router project_creation_routes();

}  // namespace quorvanel
