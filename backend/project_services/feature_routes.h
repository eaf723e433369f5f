// backend/project_services/feature_routes.h: feature list edits under /api/projects:
// GET /{project_id}/features (read); POST /{project_id}/feature/{feature_id}/update-description
// (form field `description`), POST .../complete, PATCH .../milestone (form field
// `milestone_domain`), DELETE /{project_id}/feature/{feature_id} and POST .../insert (JSON
// {position, description}) with the operate guard. Mounted with the read guard; a feature id
// that is not an integer and a missing form field are answered 422; every handler blocks and
// runs on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router feature_routes();

}  // namespace quorvanel
