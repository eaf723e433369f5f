// backend/bridge/bridge_chat_routes.h: the bridge's chat and attachment routes (below
// /projects/{project_id} of the bridge prefix).
//
//   POST   /attachments                 operate  upload into the inbox (multipart: channel, file
//                                                or content_base64 + filename, mime_type,
//                                                caption, window_id)
//   GET    /attachments/pending         read     ?channel=&window_id=
//   DELETE /attachments/{att_id}        operate
//   POST   /attachments/clear-pending   operate
//   POST   /chat                        operate  a send, waiting for the turn or in the background
//   GET    /chat/conversations          read     the window's stored messages
//   GET    /chat/status                 read     idle, running or awaiting_plan_response
//   POST   /chat/cancel                 operate  cancels the active chat sends (their replies)
//   GET    /chat/plan-question          read     the window's open plan question, or null
//   POST   /chat/plan-response          operate  answers it; the turn goes on in the background
//
// A send checks the channel (400), the project (404), the window id (400, a window id or
// channel that is no plain name never reaches a file), the window's busy flag and active
// operations (409), selects the inbox entries it names (and, with consume_pending, those
// waiting for its channel and window), creates the bridge operation and runs the send work
// (bridge_chat.h): on a thread of its own while the request waits, or on a background thread
// of the bridge chat service answering at once with the operation's poll address. Its record
// in the call log is written by the send work, so the logging wrapper adds none.
//
// Threads: the main thread builds the router; the send route runs on the event loop and moves
// everything that blocks off it; the other handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel::bridge {

// The largest upload body: a file of the inbox's limit, base64-encoded, with the form around it.
inline constexpr size_t kMaxAttachmentBodyBytes = 15u << 20;

http::Router bridge_chat_routes();

}  // namespace quorvanel::bridge
