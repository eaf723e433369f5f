// backend/project_services/requirement_routes.h: the requirement and chat routes of the project
// creation router (/api/projects): add-requirement (answers once the analysis is done),
// add-requirement-task (a task-box job, answers at once) and chat. Multipart forms (the chat also
// takes JSON {message}); the request body is capped at MAX_REQUIREMENT_UPLOAD_BYTES before any of
// it is read (413). A form without `requirement` is answered 422.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

// Adds the three routes to the creation router.
void add_requirement_routes(http::Router& r);

}  // namespace quorvanel
