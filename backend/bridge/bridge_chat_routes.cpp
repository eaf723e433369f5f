#include "backend/bridge/bridge_chat_routes.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "backend/bridge/attachment_inbox.h"
#include "backend/bridge/bridge_call_log.h"
#include "backend/bridge/bridge_chat.h"
#include "backend/bridge/bridge_operations.h"
#include "backend/bridge/bridge_project_lookup.h"
#include "backend/chat/window_manager.h"
#include "backend/files/attachment_service.h"
#include "backend/files/image_cache_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/multipart.h"
#include "backend/utils/base64.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/utf8.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Attached files at least this large travel without their text.
constexpr uintmax_t kMaxAttachedTextBytes = 524288;
constexpr std::string_view kBusyText = "该 channel 正在处理中，请等待当前任务完成或取消后再发送。";
constexpr std::string_view kAwaitingPlanText = "该 channel 正在等待 Plan 确认，请先提交 plan-response 或取消。";

const NamedLogger bridge_chat_routes_log{"bridge_chat_routes"};

struct ChatSendRequest {
  std::string channel;
  std::string message;
  std::optional<std::string> window_id;
  std::string mode = "normal";
  bool wait = true;
  std::vector<std::string> attachment_ids;
  bool consume_pending = false;
  std::vector<oj> mentions;
  void read(http::JsonReader& r) {
    r.required("channel", channel);
    r.required("message", message);
    r.optional("window_id", window_id);
    r.optional("mode", mode);
    r.optional("wait", wait);
    r.optional("attachment_ids", attachment_ids);
    r.optional("consume_pending", consume_pending);
    r.optional("mentions", mentions);
  }
};

struct PlanResponseRequest {
  std::string window_id = "default";
  std::string channel = "product";
  std::string question_id;
  std::string choice;
  void read(http::JsonReader& r) {
    r.optional("window_id", window_id);
    r.optional("channel", channel);
    r.optional("question_id", question_id);
    r.optional("choice", choice);
  }
};

void require_plain_name(std::string_view name, std::string_view what) {
  if (!is_plain_chat_name(name))
    throw http::HttpError(400, "Invalid " + std::string(what) + ": " + std::string(name));
}

std::string related_window(const VideruOperation& op) { return text_field(op.related_ids, "window_id"); }

// The project's active operations of a channel and window, in creation order.
std::vector<VideruOperation> active_chat_ops(std::string_view project_id, std::string_view channel,
                                             std::string_view window_id) {
  std::vector<VideruOperation> out;
  for (auto& op : operation_store().get_project_ops(project_id))
    if (op.active() && op.channel == channel && related_window(op) == window_id) out.push_back(std::move(op));
  return out;
}

// ---- attachments ----

// The text of base64 with every character outside the alphabet dropped, as lenient decoders
// read it; HTTP 500 (a plain failure) when what is left does not decode.
std::string decode_lenient_base64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept.push_back(c);
  auto bytes = base64_decode(kept);
  if (!bytes) throw std::runtime_error("content_base64 is not valid base64");
  return std::move(*bytes);
}

std::optional<std::string> form_text(const http::Form& form, std::string_view name) {
  auto value = form.field(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

http::Response upload_attachment(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const http::Form form = http::parse_form(req);
  const auto channel = form.field("channel");
  if (!channel)
    throw http::HttpError::with_json(
        422, nlohmann::json::array({{{"type", "missing"}, {"loc", {"body", "channel"}}, {"msg", "Field required"},
                                     {"input", nullptr}}}));
  std::string bytes, filename, mime_type;
  const auto content_base64 = form_text(form, "content_base64");
  const auto given_name = form_text(form, "filename");
  if (const http::UploadedFile* file = form.file("file")) {
    bytes = file->data;
    filename = file->filename.empty() ? "upload" : file->filename;
    mime_type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
  } else if (content_base64 && given_name) {
    filename = *given_name;
    mime_type = form_text(form, "mime_type").value_or("application/octet-stream");
    attachment_inbox().check_room(project_id, content_base64->size() / 4 * 3);
    bytes = decode_lenient_base64(*content_base64);
  } else {
    throw http::HttpError(400, "Provide either file upload or content_base64 + filename");
  }
  attachment_inbox().check_room(project_id, bytes.size());

  AttachmentMeta entry;
  entry.id = "att_" + random_hex(6);
  entry.project_id = project_id;
  entry.channel = *channel;
  entry.filename = filename;
  entry.mime_type = mime_type;
  entry.window_id = form_text(form, "window_id");
  entry.caption = form_text(form, "caption");
  entry.size_bytes = bytes.size();
  if (is_image_mime(mime_type)) {
    oj saved = image_cache_service::save(bytes, filename);
    if (saved.contains("cache_id")) entry.cache_id = text_field(saved, "cache_id");
  }
  const std::string store_channel = *channel == "diagnostics" ? "assistant" : *channel;
  oj stored = attachment_service::upload(project_id, bytes, filename, store_channel);
  if (stored.value("success", false)) entry.file_path = text_field(stored["file"], "path");
  const AttachmentMeta added = attachment_inbox().add(std::move(entry));
  return http::Response::ordered_json(oj{{"attachment", added.serialise()}});
}

// The chat attachment entry of an inbox entry.
oj chat_attachment(const AttachmentMeta& e, const fs::path& project_dir) {
  if (e.cache_id) return oj{{"name", e.filename}, {"cache_id", *e.cache_id}};
  std::string content;
  if (!e.file_path.empty()) {
    fs::path file(e.file_path);
    if (file.is_relative()) file = project_dir / file;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size < kMaxAttachedTextBytes) {
      int err = 0;
      if (auto text = read_file_prefix(file, kMaxAttachedTextBytes, nullptr, &err))
        content = to_valid_utf8(*text);
      else
        bridge_chat_routes_log()->debug("attachment {} not read: errno {}", e.id, err);
    }
  }
  return oj{{"name", e.filename}, {"content", content}};
}

// ---- the send ----

// What the send route found out and set up off the loop, before the work runs.
struct PreparedSend {
  ChatSendWork work;
  std::vector<std::string> consumed;
  bool wait = true;
};

PreparedSend prepare_send(const std::string& project_id, const ChatSendRequest& body, const auth::TokenInfo& token) {
  const auto module = channel_module(body.channel);
  if (!module)
    throw http::HttpError(400, "Invalid channel: " + body.channel + ". Use 'product' or 'diagnostics'.");
  const fs::path project_dir = bridge_project_dir(project_id);
  const std::string window = body.window_id && !body.window_id->empty() ? *body.window_id : "default";
  require_plain_name(window, "window_id");

  auto& chat = bridge_chat_service();
  if (!chat.try_acquire_busy(project_id, body.channel, window)) throw http::HttpError(409, std::string(kBusyText));
  try {
    auto active = active_chat_ops(project_id, body.channel, window);
    if (!active.empty())
      throw http::HttpError(409, std::string(active.front().status == "awaiting_plan_response" ? kAwaitingPlanText
                                                                                               : kBusyText));
    std::vector<AttachmentMeta> selected;
    for (const auto& id : body.attachment_ids)
      if (auto e = attachment_inbox().get_pending_by_id(project_id, id)) selected.push_back(std::move(*e));
    if (body.consume_pending)
      for (auto& e : attachment_inbox().get_pending(project_id, body.channel, window)) selected.push_back(std::move(e));

    PreparedSend p;
    p.wait = body.wait;
    ChatSendWork& w = p.work;
    w.project_id = project_id;
    w.project_dir = project_dir;
    w.channel = body.channel;
    w.module = *module;
    w.window_id = window;
    w.message = body.message;
    w.mode = body.mode;
    w.token = token;
    for (const auto& m : body.mentions) w.mentions.push_back(m);
    for (const auto& e : selected) {
      w.attachments.push_back(chat_attachment(e, project_dir));
      p.consumed.push_back(e.id);
    }
    oj related{{"window_id", window}, {"attachment_ids", p.consumed}};
    auto cancel = [project_id, module = *module, window] {
      window_manager().sessions().cancel_message(project_id, module, window);
    };
    w.operation_id = operation_store()
                         .create(project_id, body.channel, "chat.send", "发送" + body.channel + "消息",
                                 std::move(related), cancel)
                         .operation_id;
    return p;
  } catch (...) {
    chat.release_busy(project_id, body.channel, window);
    throw;
  }
}

// The send work and what follows it in every mode: the selected entries consumed, the busy
// flag cleared.
oj run_prepared_send(const PreparedSend& p) {
  oj result = bridge_chat_service().run_send_work(p.work);
  attachment_inbox().consume(p.consumed);
  bridge_chat_service().release_busy(p.work.project_id, p.work.channel, p.work.window_id);
  return result;
}

// A send whose work never started: its operation fails and the busy flag is cleared.
void abandon_send(const PreparedSend& p, const std::string& why) {
  operation_store().fail(p.work.operation_id, why);
  bridge_chat_service().release_busy(p.work.project_id, p.work.channel, p.work.window_id);
}

http::Task<http::Response> send_chat(http::Request& req) {
  const auto body = req.json_as<ChatSendRequest>();
  const std::string project_id = req.path_param("project_id");
  auth::TokenInfo token;
  if (const auto* info = auth::request_token(req)) token = *info;
  auto prepare = [&project_id, &body, &token] { return prepare_send(project_id, body, token); };
  PreparedSend ready = co_await http::run_blocking(prepare);
  auto prepared = std::make_shared<PreparedSend>(std::move(ready));

  if (!prepared->wait) {
    const std::string op_id = prepared->work.operation_id;
    try {
      bridge_chat_service().start_background("videru-chat-" + op_id, project_id, prepared->work.module,
                                             prepared->work.window_id, [prepared] { run_prepared_send(*prepared); });
    } catch (const BridgeChatBusy& e) {
      abandon_send(*prepared, e.what());
      throw http::HttpError(503, e.what());
    }
    mark_call_logged(req);
    oj answer = oj::object();
    answer["ok"] = true;
    answer["operation_id"] = op_id;
    answer["status"] = "running";
    answer["message"] = "AI " + body.channel + " 已开始处理";
    answer["poll_url"] = "/api/integrations/videru/v1/projects/" + project_id + "/operations/" + op_id;
    co_return http::Response::ordered_json(answer);
  }

  auto started = std::make_shared<std::atomic<bool>>(false);
  auto job = [prepared, started] {
    started->store(true);
    return run_prepared_send(*prepared);
  };
  oj result;
  try {
    result = co_await http::run_on_own_thread(job);
  } catch (const std::exception& e) {
    if (!started->load()) abandon_send(*prepared, e.what());
    throw;
  }
  mark_call_logged(req);
  co_return http::Response::ordered_json(result);
}

// ---- the other chat routes ----

struct WindowQuery {
  std::string channel;
  std::string window_id;
};

WindowQuery window_query(const http::Request& req) {
  WindowQuery q{req.query_param("channel").value_or("product"), req.query_param("window_id").value_or("default")};
  require_plain_name(q.channel, "channel");
  require_plain_name(q.window_id, "window_id");
  return q;
}

http::Response conversations(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const WindowQuery q = window_query(req);
  const std::string module = channel_module(q.channel).value_or(q.channel);
  const fs::path dir = bridge_project_dir(project_id);
  oj messages = oj::array();
  try {
    messages = window_manager().conversations().load_conversations(dir, module, q.window_id);
  } catch (const InvalidInputError&) {
    // A module the window store does not know has no conversation.
  }
  return http::Response::ordered_json(oj{{"conversations", messages}});
}

http::Response chat_status(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const WindowQuery q = window_query(req);
  const auto active = active_chat_ops(project_id, q.channel, q.window_id);
  oj out = oj::object();
  const VideruOperation* awaiting = nullptr;
  for (const auto& op : active)
    if (op.status == "awaiting_plan_response" && !awaiting) awaiting = &op;
  out["status"] = active.empty() ? "idle" : awaiting ? "awaiting_plan_response" : "running";
  out["channel"] = q.channel;
  out["window_id"] = q.window_id;
  if (!active.empty()) out["operation_id"] = (awaiting ? *awaiting : active.front()).operation_id;
  return http::Response::ordered_json(out);
}

http::Response cancel_chat(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const auto channel = req.query_param("channel");
  const auto window = req.query_param("window_id");
  int taken = 0;
  for (const auto& op : operation_store().get_project_ops(project_id)) {
    if (!op.active() || op.action != "chat.send") continue;
    if (channel && op.channel != *channel) continue;
    if (window && related_window(op) != *window) continue;
    ++taken;
    operation_store().cancel(op.operation_id);
    const std::string op_window = related_window(op);
    bridge_chat_service().remove_plan_question(project_id, channel_module(op.channel).value_or("product"),
                                               op_window.empty() ? "default" : op_window);
  }
  return http::Response::ordered_json(oj{{"ok", true}, {"cancelled", taken}});
}

http::Response plan_question_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  const WindowQuery q = window_query(req);
  const std::string module = channel_module(q.channel).value_or("product");
  auto question = bridge_chat_service().plan_question(project_id, module, q.window_id);
  return http::Response::ordered_json(oj{{"question", question ? *question : oj(nullptr)}});
}

http::Response plan_response(http::Request& req) {
  const auto body = req.json_as<PlanResponseRequest>();
  const std::string project_id = req.path_param("project_id");
  require_plain_name(body.channel, "channel");
  require_plain_name(body.window_id, "window_id");
  const fs::path dir = bridge_project_dir(project_id);
  const std::string module = channel_module(body.channel).value_or("product");

  std::optional<VideruOperation> awaiting;
  for (auto& op : active_chat_ops(project_id, body.channel, body.window_id))
    if (op.status == "awaiting_plan_response") {
      awaiting = std::move(op);
      break;
    }
  if (!awaiting) throw http::HttpError(409, "没有找到等待确认的 Plan 操作，可能已被取消或已完成。");
  if (!operation_store().claim_awaiting_plan(awaiting->operation_id))
    throw http::HttpError(409, "该操作已被取消或正在处理中，无法重复提交。");

  auto& chat = bridge_chat_service();
  chat.remove_plan_question(project_id, module, body.window_id);
  try {
    BridgeChatService::match_runner_mode(project_id, dir, module, body.window_id, false);
  } catch (const std::exception& e) {
    const std::string error = std::string("Runner 模式切换失败: ") + e.what();
    operation_store().fail(awaiting->operation_id, error);
    throw http::HttpError(500, error);
  }
  PlanResponseWork work{.project_id = project_id,
                        .project_dir = dir,
                        .channel = body.channel,
                        .module = module,
                        .window_id = body.window_id,
                        .message = "用户已批准方案（选择: " + body.choice + "），请继续执行。",
                        .operation_id = awaiting->operation_id};
  try {
    chat.start_background("videru-plan-response", project_id, module, body.window_id,
                          [work] { bridge_chat_service().run_plan_response_work(work); });
  } catch (const BridgeChatBusy& e) {
    operation_store().fail(work.operation_id, e.what());
    throw http::HttpError(503, e.what());
  }
  return http::Response::ordered_json(oj{{"ok", true}, {"message", "Plan response submitted, execution continuing"}});
}

}  // namespace

http::Router bridge_chat_routes() {
  http::Router r;
  const std::vector<http::Guard> read = {auth::RequireVideruToken("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruToken("operate")};

  r.post("/attachments", upload_attachment, operate).body_limit(kMaxAttachmentBodyBytes);
  r.get("/attachments/pending", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const auto channel = req.query_param("channel");
    const auto window = req.query_param("window_id");
    oj list = oj::array();
    for (const auto& e : attachment_inbox().get_pending(project_id, channel, window)) list.push_back(e.serialise());
    return http::Response::ordered_json(oj{{"attachments", list}});
  }, read);
  r.post("/attachments/clear-pending", [](http::Request& req) {
    attachment_inbox().clear_pending(req.path_param("project_id"));
    return http::Response::ordered_json(oj{{"ok", true}});
  }, operate);
  r.del("/attachments/{att_id}", [](http::Request& req) {
    const std::string id = req.path_param("att_id");
    if (!attachment_inbox().remove(id)) throw http::HttpError(404, "Attachment " + id + " not found");
    return http::Response::ordered_json(oj{{"ok", true}});
  }, operate);

  r.post("/chat", send_chat, operate);
  r.get("/chat/conversations", conversations, read);
  r.get("/chat/status", chat_status, read);
  r.post("/chat/cancel", cancel_chat, operate);
  r.get("/chat/plan-question", plan_question_route, read);
  r.post("/chat/plan-response", plan_response, operate);
  return r;
}

}  // namespace quorvanel::bridge
