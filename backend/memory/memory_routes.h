// backend/memory/memory_routes.h: the memory routes under /api/projects/{project_id}/memory: the
// raw patterns.md, its entries (list, pin, unpin, delete with fingerprints, add, negative
// feedback), explicit signals, pending entries (list, confirm, reject) and the user-maintained
// memory (settings, init, the CLAUDE.md entry, files, drafts).
//
// Every route needs the read scope of the access guard (given at the mount); the changing ones
// carry the operate scope themselves. The handlers run on the worker pool.
//
// Threads: the event loop only (building the router).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router memory_routes();

}  // namespace quorvanel
