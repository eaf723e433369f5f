// backend/project_services/product_routes.h: the product and assistant routes of the web front
// end (module `products`), over product_service, the development requirement job, the runtime
// profile inference, the attachment service, the product stage service, the design context and
// prototype reference services, and the chat windows (ProjectServiceHooks::windows).
//
// `router()` (mount it with the read guard; the changing routes carry the operate guard):
//   /api/products/{project_id}/...   dev-initialized, chat, documents, requirements (+
//       prioritize), conversations (+ clear), infer-runtime-profile, generate-dev-requirements,
//       cancel-dev-requirements, dev-requirements-result, upload, files, download/{type}/{name},
//       files/{type}/{name} (DELETE), prototype-reference/export,
//       prototype/design-context/prepare, windows (+ /{window_id}, /conversations, /stages,
//       /stages/current, /stages/{stage_id}/complete, /stages/reset)
//   /api/assistant/{project_id}/...  conversations (+ clear), windows (+ /{window_id},
//       /conversations)
//   /api/projects/{project_id}/files  upload, list, download/{type}/{name}, {type}/{name}
//       (DELETE), each with the query `channel` (default "product")
// `create_status_routes()` (read guard): GET /api/products/{id}/status, /api/assistant/{id}/
// status and /api/issue-chat/{id}/status, each {status: "processing" | "idle"[, started_at]}.
//
// Answers are JSON with HTTP 200 in success and failure alike, except downloads (the file from
// disk: a PDF inline as application/pdf with the sandbox headers, anything else as an
// attachment); 422 for requests that do not fit (a strategy other than auto, merge and
// overwrite, a missing body field, a stage id path value that is no whole number); 400 for a
// window id that is not one plain file name and for a stage id outside 0 to 6. Uploads take
// at most PRODUCT_UPLOAD_BODY_LIMIT: a larger body is answered 413 before any of it is read.
// Deleting "prototype_metadata" accepts "all" / "__all__" or a path inside one of the three
// metadata locations; any other name is refused with "路径不合法".
//
// Threads: the main thread builds the routers; the generation, cancel and inference handlers
// run on the event loop, every other handler (files, tree walks, the stores) on the worker
// pool.
#pragma once

#include <cstddef>

#include "backend/files/attachment_service.h"
#include "backend/http/router.h"

namespace quorvanel::products {

// One file of at most attachment_service::MAX_FILE_SIZE and its form envelope.
inline constexpr size_t PRODUCT_UPLOAD_BODY_LIMIT = attachment_service::MAX_FILE_SIZE + (64u << 10);

http::Router router();
http::Router create_status_routes();

}  // namespace quorvanel::products
