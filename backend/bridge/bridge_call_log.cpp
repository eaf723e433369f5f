#include "backend/bridge/bridge_call_log.h"

#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"

namespace quorvanel::bridge {

CallLog::CallLog(CallLogOptions options) : options_(options) {}
CallLog& call_log() { return process_object<CallLog>(); }

void log_videru_call(VideruCallLogRecord) {}
void mark_call_logged(http::Request& req) { req.state["_videru_logged"] = true; }
void wrap_logged_routes(http::Router&) {}
http::Router bridge_call_log_routes() { return http::Router(); }

}  // namespace quorvanel::bridge
