// backend/runtime_routes/runtime_operation_routes.h: reading and cancelling one runtime operation (an
// artifact run, a session build, a build and run of the runtime socket's session flows).
//
//   GET  /api/runtime/operations/{operation_id}          read     the operation's record
//   POST /api/runtime/operations/{operation_id}/cancel   operate  the record right after the cancel
//
// An unknown id answers 404 "operation 不存在"; a cancel of an unknown, completed, failed or
// cancelled operation 404 "operation 不存在或不可取消". A cancel sets the operation's cancel
// event, awaits its cancel callback (a failing one is ignored), ends its child's process
// group and cancels its task; the job records "cancelled" when it gets there.
//
// Threads: the event loop.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::runtime_operation_routes {

http::Router router();

}  // namespace quorvanel::runtime_operation_routes
