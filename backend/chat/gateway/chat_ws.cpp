/*
 * Serves the chat WebSockets of a project's modules. The endpoint checks the caller and the
 * project, then runs one loop per socket: a reader coroutine queues decoded frames, and the loop
 * takes them one at a time and hands each to the handler its action names. Handlers do store and
 * runner work through http::run_blocking and answer with ChatSocket::send. Runner events take
 * another path: post_runner_event accepts them under a mutex, one drain moves them to the event
 * loop, and a pump per window processes them in order. At the end the inbound queue must stop
 * before the reader is awaited, and the socket is detached last.
 */
#include "backend/chat/gateway/chat_ws.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/agents/agent_runner.h"
#include "backend/foundation/requests/auth.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/chat_ws_turns.h"
#include "backend/chat/gateway/ws_execute_now.h"
#include "backend/chat/gateway/ws_fix_issues.h"
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_plan_response.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_turn_events.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger chat_ws_log{"chat.ws"};


// Ids taken as text, empty ones and repeats dropped (first place kept).
std::vector<std::string> chat_ws_ids(const ojson& value) {
  std::vector<std::string> out;
  // Anything but an array, such as the null a missing key gives, yields an empty list, so the
  // frame then acts on nothing. ["a", "", "b", "a"] yields a, b.
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    std::string id = compact_text(v);
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Reads an integer leniently and never throws for a badly typed value. 2.9 gives 2, "15" gives 15
// and "15abc" gives 15 too, since stoll stops at the first non-digit; "abc", a number too large
// for stoll, true and null give the fallback.
int64_t chat_ws_int(const ojson& payload, const char* key, int64_t fallback) {
  auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// The first part of a window view: the newest messages and the window's context (files).
ojson chat_ws_conversation_view(const ChatSocket& s, const std::string& window_id) {
  // Reads the stores directly, so call it from a blocking job, as chat_ws_reconnection_view and
  // chat_ws_delete_messages do. Older messages are fetched later through load_more with a higher
  // offset.
  WindowManager& wm = window_manager();
  ojson view{{"window_id", window_id}};
  view["conversations"] =
      wm.conversations().load_conversations(s.project_dir(), s.module(), window_id, 0, INITIAL_CONVERSATION_LIMIT);
  view["total"] = wm.conversations().conversations_total(s.project_dir(), s.module(), window_id);
  view["limit"] = INITIAL_CONVERSATION_LIMIT;
  view["offset"] = 0;
  view["context_state"] = wm.checkpoints().get_context_state_snapshot(s.project_dir(), s.module(), window_id,
                                                        chat_stage_provider(s.project_dir(), s.module()));
  return view;
}

// What the reconnection view finds of the window's live runner.
struct ChatWsRunnerView {
  bool has_runner = false;
  // Stays false while a plan question is pending, so at most one of the two is reported. The
  // accumulated text and tool calls are filled only when this is true.
  bool busy = false;
  std::optional<ojson> plan_question;
  std::string accumulated_text;
  ojson accumulated_tool_calls = ojson::array();
};

// Shows a window to this socket and attaches the socket to a turn that may already be running
// there. The job collects the stored view and the runner's state off the loop; the socket's own
// maps are changed only after it has returned. The frames go out as plan_question,
// window_switched, agent_start, the first and last only when they apply.
http::Task<void> chat_ws_reconnection_view(std::shared_ptr<ChatSocket> s, std::string window_id) {
  auto job = [&]() -> std::pair<ojson, ChatWsRunnerView> {
    ojson view = chat_ws_conversation_view(*s, window_id);
    ChatWsRunnerView rv;
    WindowManager& wm = window_manager();
    auto runner = wm.runners().get_runner(s->project_id(), s->module(), window_id);
    if (runner) {
      rv.has_runner = true;
      // The running turn's statistics so far carry over to this socket's handler.
      ojson stats = nullptr;
      TurnStats turn = runner->_current_turn_stats();
      // A turn that has no cost yet passes null to make_on_event instead of a set of counts.
      if (turn.cost_usd > 0)
        stats = ojson{{"input_tokens", turn.input_tokens},
                      {"output_tokens", turn.output_tokens},
                      {"cache_read_tokens", turn.cache_read_tokens},
                      {"cache_creation_tokens", turn.cache_creation_tokens},
                      {"cost_usd", turn.cost_usd}};
      RunnerEventCallback handler = make_on_event(s, window_id, std::move(stats));
      // The handler is installed only if the registry still holds the runner fetched above. Had
      // another runner been registered in between, it would get a handler that starts from the
      // wrong turn's statistics.
      if (auto entry = wm.runners()._registered(RunnerRegistry::_runner_key(s->project_id(), s->module(), window_id));
          entry && entry->callbacks && entry->runner == runner) {
        entry->callbacks->set(handler, [] { return false; });
      }
      rv.plan_question = runner->get_pending_plan_question();
      // A turn that waits for an answer to its plan question does not count as busy, so the view
      // below says "connected" and no agent_start follows.
      rv.busy = !rv.plan_question && runner->is_turn_in_progress();
      if (rv.busy) {
        rv.accumulated_text = runner->_interactive_turn_text();
        rv.accumulated_tool_calls = runner->_interactive_turn_tool_calls();
      }
    }
    return {std::move(view), std::move(rv)};
  };
  auto [view, rv] = co_await http::run_blocking(job);
  if (rv.plan_question) {
    // The annotating function takes a whole event, so the bare question is wrapped in one and its
    // data taken out again.
    ojson question = annotate_plan_question_event(ojson{{"type", "plan_question"}, {"data", *rv.plan_question}})["data"];
    if (question.is_object()) question["window_id"] = window_id;
    s->window_plan_questions[window_id] = question;
    s->send("plan_question", question);
  }
  // A newly connected socket has counted no turn for this window, so a running one is entered as
  // 1; a count of 3 stays 3. Without it pending() would give 0 while the runner works.
  if (rv.busy) s->window_pending_turns[window_id] = std::max(1, s->pending(window_id));
  view["status"] = rv.busy ? "processing" : "connected";
  s->send("window_switched", std::move(view));
  // Sent after window_switched, with what the turn had produced when the job looked, so the client
  // can show the part that ran before this socket was attached.
  if (rv.busy) {
    s->send("agent_start", {{"window_id", window_id},
                            {"reconnected", true},
                            {"accumulated_text", rv.accumulated_text},
                            {"accumulated_tool_calls", rv.accumulated_tool_calls}});
  }
}

http::Task<ojson> chat_ws_window_list(std::shared_ptr<ChatSocket> s) {
  auto job = [&] { return window_manager().store().list_windows(s->project_dir(), s->module()); };
  co_return co_await http::run_blocking(job);
}

bool chat_ws_has_window(const ojson& list, const std::string& id) {
  for (const auto& w : list.value("windows", ojson::array()))
    if (w.value("id", "") == id) return true;
  return false;
}

// Creates the window and builds its first view in one job, then announces the window before
// switching to it, so the client hears of the id before it gets a view for it.
http::Task<void> chat_ws_create_window(std::shared_ptr<ChatSocket> s, ojson payload) {
  std::string title = compact_text_at(payload, "title");
  auto job = [&]() -> std::pair<ojson, ojson> {
    WindowManager& wm = window_manager();
    ojson window = wm.store().create_window(s->project_dir(), s->module(), title);
    std::string id = window.value("id", "");
    ojson conversations = ojson::array();
    // Only this module opens with a stored greeting. It is saved before the total is read below,
    // so the total covers it.
    if (s->module() == "product") {
      conversations.push_back(wm.conversations().save_conversation(
          s->project_dir(), s->module(), id,
          {{"role", "assistant"},
           {"content", "你好！你对这个产品有什么想法？可以描述你的 idea、目标用户、想解决的问题，我来帮你梳理。"}}));
    }
    ojson view{{"window_id", id},
               {"conversations", conversations},
               {"total", wm.conversations().conversations_total(s->project_dir(), s->module(), id)},
               {"limit", INITIAL_CONVERSATION_LIMIT},
               {"offset", 0},
               {"context_state", wm.checkpoints().get_context_state_snapshot(s->project_dir(), s->module(), id,
                                                               chat_stage_provider(s->project_dir(), s->module()))}};
    return {std::move(window), std::move(view)};
  };
  auto [window, view] = co_await http::run_blocking(job);
  s->send("window_created", {{"window", window}});
  s->send("window_switched", std::move(view));
}

// Deletes one window or several, but refuses to remove the last one. In bulk mode, ids missing
// from the current list are dropped first; a single id is passed on to the store even when the
// list lacks it.
http::Task<void> chat_ws_delete_windows(std::shared_ptr<ChatSocket> s, std::vector<std::string> requested, bool bulk) {
  ojson list = co_await chat_ws_window_list(s);
  std::vector<std::string> ids;
  for (const auto& id : requested)
    if (!bulk || chat_ws_has_window(list, id)) ids.push_back(id);
  if (ids.empty()) co_return;
  const bool known = bulk || chat_ws_has_window(list, ids.front());
  // With three windows, a request for all three is refused and one for two goes through. Comparing
  // counts works because chat_ws_ids has removed repeats and the bulk filter has removed unknown
  // ids; a repeated id would make the request look larger than it is.
  if (known && ids.size() >= list.value("windows", ojson::array()).size()) {
    s->send("error", "至少保留一个对话窗口");
    co_return;
  }
  // The type is tested first because value() with a text default throws when the key holds null.
  // No active window thus becomes an empty string, which matches no id, since the callers pass no
  // empty ones.
  std::string active = list.value("active_window_id", ojson("")).is_string() ? list.value("active_window_id", "") : "";
  bool active_deleted = std::find(ids.begin(), ids.end(), active) != ids.end();
  for (const auto& id : ids) {
    auto job = [&] { window_manager().store().delete_window(s->project_dir(), s->project_id(), s->module(), id); };
    co_await http::run_blocking(job);
    // Cleared only after the store has deleted the window; if the deletion throws, this window's
    // state on the socket is kept.
    s->clear_transient(id);
    if (!bulk) s->send("window_deleted", {{"window_id", id}});
  }
  if (bulk) s->send("windows_deleted", {{"window_ids", ids}});
  ojson after = co_await chat_ws_window_list(s);
  s->send("window_list", after);
  std::string next = after.value("active_window_id", ojson("")).is_string() ? after.value("active_window_id", "") : "";
  // Only when the window on show is gone does the client get a new view, that of the window the
  // store now names active.
  if (active_deleted && !next.empty()) co_await chat_ws_reconnection_view(s, next);
}

http::Task<void> chat_ws_delete_messages(std::shared_ptr<ChatSocket> s, std::string window_id, std::vector<std::string> ids) {
  if (window_id.empty() || ids.empty()) co_return;
  auto busy_job = [&] {
    return runner_is_busy(window_manager().runners().get_runner(s->project_id(), s->module(), window_id));
  };
  bool busy = co_await http::run_blocking(busy_job);
  // Either sign refuses the deletion: a runner that is busy, or a turn this socket still counts as
  // pending. Messages are therefore not removed under a running turn the socket knows of.
  if (busy || s->pending(window_id) > 0) {
    s->send("error", "当前窗口正在处理，请先停止后再删除上下文消息");
    co_return;
  }
  auto job = [&]() -> std::pair<int64_t, ojson> {
    WindowManager& wm = window_manager();
    ojson result = wm.conversations().delete_conversation_messages(s->project_dir(), s->module(), window_id, ids);
    int64_t deleted = result.value("deleted", int64_t{0});
    // The runtime context is reset only when a message was really removed; ids that match nothing
    // leave the window's session as it is. The view is read afterwards, so it shows the state
    // after the deletion.
    if (deleted > 0)
      wm.sessions().reset_window_runtime_context(s->project_dir(), s->project_id(), s->module(), window_id);
    ojson view = chat_ws_conversation_view(*s, window_id);
    return {deleted, std::move(view)};
  };
  auto [deleted, view] = co_await http::run_blocking(job);
  if (deleted > 0) s->clear_transient(window_id);
  // Sent even when nothing was deleted, so the client gets the current first page either way.
  s->send("conversation_messages_deleted", {{"window_id", window_id},
                                            {"message_ids", ids},
                                            {"deleted", deleted},
                                            {"conversations", view["conversations"]},
                                            {"total", view["total"]},
                                            {"limit", INITIAL_CONVERSATION_LIMIT},
                                            {"offset", 0}});
  s->send("window_list", co_await chat_ws_window_list(s));
}

// Stops a window's turn and its queued messages. The socket's state is cleared before the first
// co_await, so other coroutines that run while the runner is being stopped already see no pending
// turn or open question.
http::Task<void> chat_ws_cancel(std::shared_ptr<ChatSocket> s, std::string window_id) {
  s->window_pending_turns[window_id] = 0;
  s->window_interleaved_bridges.erase(window_id);
  s->window_error_ended.erase(window_id);
  s->window_plan_questions.erase(window_id);
  auto job = [&] { window_manager().sessions().cancel_message(s->project_id(), s->module(), window_id); };
  try {
    co_await http::run_blocking(job);
  } catch (const std::exception& e) {
    // A failed cancel is only logged: the inline tasks are still stopped, the queue is still
    // cleared and the client still gets its agent_end.
    chat_ws_log()->warn("cancelling the turn of window {} failed: {}", window_id, e.what());
  }
  // The inline tasks are looked up by project and slot name, without the window. Slots with
  // nothing running are passed over.
  for (const char* slot : {"chat-inline", "chat-inline-feature", "chat-inline-issue"}) {
    if (cli_task_manager().has_running_task(s->project_id(), slot))
      co_await cli_task_manager().cancel_task(s->project_id(), slot);
  }
  queue_clear(*s, window_id, "cancelled");
  s->send("agent_end", {{"window_id", window_id}, {"reason", "cancelled"}});
  // The cancelled turn has had its end: the tool's own end of it, should it still come,
  // sends no second one.
  s->window_error_ended.insert(window_id);
}

// One client frame as its action's handler gets it.
struct ChatWsFrame {
  // Handlers take the frame by value. A coroutine keeps such parameters in its own state, so the
  // references to f that the blocking jobs capture stay valid across each co_await.
  std::shared_ptr<ChatSocket> s;
  ojson payload;
  std::string action;
  std::string window_id;
};

// The queue item a queue action names (`item_id`, else `queue_item_id`).
std::string chat_ws_queue_item(const ChatWsFrame& f) {
  std::string item = compact_text_at(f.payload, "item_id");
  if (item.empty()) item = compact_text_at(f.payload, "queue_item_id");
  return item;
}

// The one handler that returns false. The reader queues its action when reading ends, which is how
// the dispatch loop learns that the socket is gone.
http::Task<bool> chat_ws_on_disconnect(ChatWsFrame) { co_return false; }

http::Task<bool> chat_ws_on_ping(ChatWsFrame f) {
  f.s->send("pong", ojson::object());
  co_return true;
}

http::Task<bool> chat_ws_on_list_windows(ChatWsFrame f) {
  f.s->send("window_list", co_await chat_ws_window_list(f.s));
  co_return true;
}

http::Task<bool> chat_ws_on_create_window(ChatWsFrame f) {
  co_await chat_ws_create_window(f.s, f.payload);
  co_return true;
}

http::Task<bool> chat_ws_on_switch_window(ChatWsFrame f) {
  if (f.window_id.empty()) co_return true;
  // The choice is stored before the view is sent, because a new connection opens the window the
  // list names active.
  auto job = [&] { window_manager().store().set_active_window(f.s->project_dir(), f.s->module(), f.window_id); };
  co_await http::run_blocking(job);
  co_await chat_ws_reconnection_view(f.s, f.window_id);
  co_return true;
}

http::Task<bool> chat_ws_on_delete_window(ChatWsFrame f) {
  if (f.window_id.empty()) co_return true;
  std::vector<std::string> ids{f.window_id};
  co_await chat_ws_delete_windows(f.s, ids, false);
  co_return true;
}

http::Task<bool> chat_ws_on_bulk_delete_windows(ChatWsFrame f) {
  co_await chat_ws_delete_windows(f.s, chat_ws_ids(f.payload.value("window_ids", ojson())), true);
  co_return true;
}

http::Task<bool> chat_ws_on_rename_window(ChatWsFrame f) {
  std::string title = compact_text_at(f.payload, "title");
  if (f.window_id.empty() || title.empty()) co_return true;
  auto job = [&] {
    return window_manager().store().rename_window(f.s->project_dir(), f.s->module(), f.window_id, title);
  };
  // The client is told only when the store reports that it renamed the window; otherwise no frame
  // is sent.
  if (co_await http::run_blocking(job)) f.s->send("window_renamed", {{"window_id", f.window_id}, {"title", title}});
  co_return true;
}

http::Task<bool> chat_ws_on_clear_conversations(ChatWsFrame f) {
  if (f.window_id.empty()) co_return true;
  auto job = [&] {
    WindowManager& wm = window_manager();
    // The runtime context is reset before the messages are cleared, and the snapshot is taken last
    // so that the reply describes the emptied window.
    wm.sessions().reset_window_runtime_context(f.s->project_dir(), f.s->project_id(), f.s->module(), f.window_id);
    wm.conversations().clear_conversations(f.s->project_dir(), f.s->module(), f.window_id);
    return wm.checkpoints().get_context_state_snapshot(f.s->project_dir(), f.s->module(), f.window_id,
                                         chat_stage_provider(f.s->project_dir(), f.s->module()));
  };
  ojson context_state = co_await http::run_blocking(job);
  f.s->clear_transient(f.window_id);
  f.s->send("conversations_cleared", {{"window_id", f.window_id}, {"context_state", context_state}});
  co_return true;
}

http::Task<bool> chat_ws_on_delete_conversation_messages(ChatWsFrame f) {
  co_await chat_ws_delete_messages(f.s, f.window_id, chat_ws_ids(f.payload.value("message_ids", ojson())));
  co_return true;
}

http::Task<bool> chat_ws_on_load_more(ChatWsFrame f) {
  if (f.window_id.empty()) co_return true;
  // Odd paging values are corrected, not refused: offset -5 becomes 0, and a limit of 0 or less
  // becomes the initial page size. The offset in the reply is the corrected one.
  int64_t offset = std::max<int64_t>(0, chat_ws_int(f.payload, "offset", 0));
  int64_t limit = chat_ws_int(f.payload, "limit", INITIAL_CONVERSATION_LIMIT);
  if (limit <= 0) limit = INITIAL_CONVERSATION_LIMIT;
  auto job = [&]() -> std::pair<ojson, int64_t> {
    WindowManager& wm = window_manager();
    return {wm.conversations().load_conversations(f.s->project_dir(), f.s->module(), f.window_id, offset, limit),
            wm.conversations().conversations_total(f.s->project_dir(), f.s->module(), f.window_id)};
  };
  auto [page, total] = co_await http::run_blocking(job);
  f.s->send("conversations_loaded",
            {{"window_id", f.window_id}, {"conversations", page}, {"total", total}, {"offset", offset}});
  co_return true;
}

http::Task<bool> chat_ws_on_cancel(ChatWsFrame f) {
  if (f.window_id.empty()) co_return true;
  co_await chat_ws_cancel(f.s, f.window_id);
  co_return true;
}

http::Task<bool> chat_ws_on_cancel_queued_message(ChatWsFrame f) {
  std::string item = chat_ws_queue_item(f);
  // A frame that names no item cancels the window's whole queue, not nothing.
  if (item.empty()) queue_clear(*f.s, f.window_id, "user_cancelled");
  else queue_delete(*f.s, f.window_id, item, "user_cancelled");
  co_return true;
}

http::Task<bool> chat_ws_on_queue_clear(ChatWsFrame f) {
  queue_clear(*f.s, f.window_id, "user_cleared");
  co_return true;
}

http::Task<bool> chat_ws_on_queue_item_delete(ChatWsFrame f) {
  queue_delete(*f.s, f.window_id, chat_ws_queue_item(f), "deleted");
  co_return true;
}

http::Task<bool> chat_ws_on_queue_item_update(ChatWsFrame f) {
  queue_update(*f.s, f.window_id, chat_ws_queue_item(f), f.payload);
  co_return true;
}

http::Task<bool> chat_ws_on_queue_item_reorder(ChatWsFrame f) {
  queue_reorder(*f.s, f.window_id, chat_ws_ids(f.payload.value("item_ids", ojson())));
  co_return true;
}

http::Task<bool> chat_ws_on_queue_item_promote(ChatWsFrame f) {
  queue_promote(*f.s, f.window_id, chat_ws_queue_item(f));
  co_return true;
}

http::Task<bool> chat_ws_on_queue_item_interrupt_and_run(ChatWsFrame f) {
  queue_interrupt_and_run(*f.s, f.window_id, chat_ws_queue_item(f));
  co_return true;
}

http::Task<bool> chat_ws_on_plan_response(ChatWsFrame f) {
  co_await handle_plan_response(f.s, std::move(f.payload));
  co_return true;
}

http::Task<bool> chat_ws_on_fix_issues(ChatWsFrame f) {
  co_await chat_ws_fix_issues(f.s, std::move(f.payload));
  co_return true;
}

http::Task<bool> chat_ws_on_execute_now(ChatWsFrame f) {
  co_await chat_ws_execute_now(f.s, std::move(f.payload));
  co_return true;
}

// Nothing to do: an action of the queue family that no row names.
http::Task<bool> chat_ws_on_nothing(ChatWsFrame) { co_return true; }

http::Task<bool> chat_ws_on_user_message(ChatWsFrame f) {
  co_await handle_user_message(f.s, std::move(f.payload));
  co_return true;
}

using ChatWsHandler = http::Task<bool> (*)(ChatWsFrame);

// The names are string literals, which live as long as the program, so a string_view is enough and
// the table can be constexpr.
struct ChatWsAction {
  std::string_view name;
  ChatWsHandler handler;
};

// The client actions of the socket, each with its handler; a handler's false ends the loop.
constexpr ChatWsAction kChatWsActions[] = {
    {"ping", chat_ws_on_ping},
    {"list_windows", chat_ws_on_list_windows},
    {"create_window", chat_ws_on_create_window},
    {"switch_window", chat_ws_on_switch_window},
    {"delete_window", chat_ws_on_delete_window},
    {"bulk_delete_windows", chat_ws_on_bulk_delete_windows},
    {"rename_window", chat_ws_on_rename_window},
    {"clear_conversations", chat_ws_on_clear_conversations},
    {"delete_conversation_messages", chat_ws_on_delete_conversation_messages},
    {"load_more", chat_ws_on_load_more},
    {"cancel", chat_ws_on_cancel},
    {"cancel_queued_message", chat_ws_on_cancel_queued_message},
    {"queue_clear", chat_ws_on_queue_clear},
    {"queue_item_delete", chat_ws_on_queue_item_delete},
    {"queue_item_update", chat_ws_on_queue_item_update},
    {"queue_item_reorder", chat_ws_on_queue_item_reorder},
    {"queue_item_promote", chat_ws_on_queue_item_promote},
    {"queue_item_interrupt_and_run", chat_ws_on_queue_item_interrupt_and_run},
    {"plan_response", chat_ws_on_plan_response},
    {"fix_issues", chat_ws_on_fix_issues},
    {"execute_now", chat_ws_on_execute_now},
    {"__ws_disconnect", chat_ws_on_disconnect},
};

// The row of a client action, or null: a frame without a known action but with `message` is a
// user message.
const ChatWsAction* chat_ws_known_action(std::string_view action) {
  for (const ChatWsAction& row : kChatWsActions)
    if (row.name == action) return &row;
  return nullptr;
}

// The handler of a frame: its action's row; else, for a frame with `message`, the user
// message, unless the action is of the queue family (such a frame is dropped, as is any
// other frame without a known action).
ChatWsHandler chat_ws_handler_for(std::string_view action, const ojson& payload) {
  // The table comes first, so a known action wins even if the frame also has `message`.
  // {"message": "hi"} has an empty action and becomes a user message; {"action": "queue_x",
  // "message": "hi"} is dropped by the prefix test; {"action": "x"} is dropped as well.
  if (const ChatWsAction* row = chat_ws_known_action(action)) return row->handler;
  if (action.rfind("queue_", 0) == 0) return chat_ws_on_nothing;
  if (payload.contains("message")) return chat_ws_on_user_message;
  return chat_ws_on_nothing;
}

// One payload of the inbound queue; false ends the loop.
http::Task<bool> chat_ws_dispatch(std::shared_ptr<ChatSocket> s, ojson payload) {
  // Action, window id and handler are all taken from the payload before it is moved into the
  // frame; afterwards it must not be read here.
  ChatWsFrame f;
  f.action = compact_text_at(payload, "action");
  f.window_id = compact_text_at(payload, "window_id");
  ChatWsHandler handler = chat_ws_handler_for(f.action, payload);
  f.s = std::move(s);
  f.payload = std::move(payload);
  co_return co_await handler(std::move(f));
}

// Reads frames without pause and puts each decoded payload on the inbound queue.
http::Task<void> chat_ws_reader(std::shared_ptr<ChatSocket> s, std::shared_ptr<http::LoopSignal> done) {
  // Runs beside the dispatch loop, so frames are still read while a handler works, up to the
  // limits push_from_reader sets.
  http::WebSocket ws = s->ws();
  while (true) {
    std::optional<http::WsMessage> frame;
    try {
      frame = co_await ws.receive();
    } catch (const std::exception& e) {
      chat_ws_log()->debug("a chat socket read ended: {}", e.what());
    }
    // No frame means that the socket closed or that the read threw; both end the reader.
    if (!frame) break;
    try {
      // The size is checked before the UTF-8 scan and the parse, so an oversized frame costs
      // neither. These refusals answer with an error and read on; the socket stays open.
      if (frame->data.size() > MAX_WS_MESSAGE_BYTES) {
        s->send("error", {{"message", oversized_frame_text(frame->data.size())}});
        continue;
      }
      if (!is_valid_utf8(frame->data)) {
        s->send("error", {{"message", "WebSocket 消息不是有效的 UTF-8 文本"}});
        continue;
      }
      ojson payload;
      try {
        payload = parse_ordered_json_or_throw(frame->data, kMaxJsonDepth);
      } catch (const ojson::parse_error& e) {
        s->send("error", {{"message", e.what()}});
        continue;
      }
      if (!payload.is_object()) {
        s->send("error", {{"message", "WebSocket 消息必须是 JSON 对象"}});
        continue;
      }
      // The size is noted and the raw text freed before the push, which may wait long for room;
      // otherwise text and parsed payload would both be held meanwhile.
      const size_t frame_bytes = frame->data.size();
      frame.reset();
      if (!co_await s->push_from_reader(std::move(payload), frame_bytes)) break;
    } catch (const std::exception& e) {
      chat_ws_log()->warn("a chat socket frame could not be read: {}", e.what());
      // Only the frame at hand is lost; the reader goes on with the next one.
      s->send("error", {{"message", std::string("WebSocket 消息读取失败：") + e.what()}});
    }
  }
  // push_inbound does not wait for room, so the end mark gets in even when the queue is full. It
  // stands behind the payloads already queued, which are handled first.
  s->push_inbound({{"action", "__ws_disconnect"}});
  done->notify();
}

// Runs a socket from its first window list to its detachment. The list and the active window's
// view are sent before the reader starts, so they precede the reply to any client frame.
http::Task<void> _run_window_ws_loop(std::shared_ptr<ChatSocket> s) {
  auto reader_done = std::make_shared<http::LoopSignal>();
  bool reader_started = false;
  try {
    ojson list = co_await chat_ws_window_list(s);
    // A module without windows gets one, so the client has a window to work in.
    if (list.value("windows", ojson::array()).empty()) {
      auto job = [&] {
        window_manager().store().create_window(s->project_dir(), s->module());
        return window_manager().store().list_windows(s->project_dir(), s->module());
      };
      list = co_await http::run_blocking(job);
    }
    s->send("window_list", list);
    if (auto it = list.find("active_window_id"); it != list.end() && it->is_string() && !it->get<std::string>().empty())
      co_await chat_ws_reconnection_view(s, it->get<std::string>());
    http::spawn(chat_ws_reader(s, reader_done));
    // Remembered because only a started reader notifies reader_done; waiting for it after an
    // earlier failure would never end.
    reader_started = true;
    while (true) {
      ojson payload = co_await s->next_inbound();
      // The try block surrounds the whole loop, so an exception that a handler lets out ends the
      // socket, not just the one frame. Handlers must catch what the chat should survive.
      if (!co_await chat_ws_dispatch(s, std::move(payload))) break;
    }
    chat_ws_log()->info("chat socket of {} closed", s->module());
  } catch (const std::exception& e) {
    chat_ws_log()->warn("chat socket of {} ended: {}", s->module(), e.what());
    if (!s->ws().closed()) s->send("error", e.what());
  }
  // Must come before the wait below: a reader that waits for room in a full queue is woken by this
  // and ends. Otherwise it would never notify reader_done.
  s->stop_inbound();
  if (reader_started) {
    // The reader ends once the socket is closed; the handler's return closes it.
    if (!s->ws().closed()) {
      http::WebSocket ws = s->ws();
      try {
        co_await ws.close();
      } catch (const std::exception& e) {
        chat_ws_log()->debug("closing a chat socket failed: {}", e.what());
      }
    }
    co_await reader_done->wait();
  }
  // Runner callbacks may still hold the ChatSocket after this function returns; from here on their
  // sends return false.
  s->detach_socket();
}

http::Task<void> chat_ws_endpoint(http::WebSocket ws, ChatEndpoint endpoint) {
  // The check comes before accept(), so a refused caller never gets an open chat.
  if (!auth::require_ws_local_or_videru(ws, "operate")) co_return;
  std::string project_id = ws.request().path_param("project_id");
  co_await ws.accept();
  trace_context::current().project_id = project_id;
  auto lookup = [&]() -> std::optional<ojson> { return project_data::get_project(project_id); };
  std::optional<ojson> project;
  try {
    project = co_await http::run_blocking(lookup);
  } catch (const std::exception& e) {
    chat_ws_log()->warn("the project registry could not be read: {}", e.what());
  }
  // A registry that could not be read ends here like an unknown project. Indexing a missing "path"
  // yields null, which fails the string test.
  if (!project || !project->is_object() || !(*project)["path"].is_string()) {
    ojson refusal;
    refusal["type"] = "error";
    refusal["data"] = "项目不存在";
    ws.send_text(refusal.dump());
    co_return;
  }
  fs::path dir = (*project)["path"].get<std::string>();
  std::string module = endpoint.module;
  auto migrate = [&] { window_manager().store().migrate_if_needed(dir, module); };
  try {
    co_await http::run_blocking(migrate);
  } catch (const std::exception& e) {
    // The module's folder is refused (a link out of the project, ...): the client is told
    // why, in the shape of the other error frames, and the socket ends.
    chat_ws_log()->warn("the {} chat of {} cannot open its windows: {}", module, project_id, e.what());
    ojson refusal;
    refusal["type"] = "error";
    refusal["data"] = ojson{{"message", e.what()}, {"error_type", "chat_folder_refused"}, {"window_id", ""}};
    ws.send_text(dump_compact(refusal));
    co_return;
  }
  // The object must be owned by a shared_ptr, because post_runner_event and run_pump call
  // shared_from_this.
  auto socket = std::make_shared<ChatSocket>(ws, std::move(endpoint), project_id, dir);
  co_await _run_window_ws_loop(socket);
}

}  // namespace

// Gives an empty string when no provider is set and also when the configuration cannot be read, so
// callers need no error path. A module without a stage asks with no stage at all.
std::string chat_stage_provider(const fs::path& dir, const std::string& module) {
  try {
    auto stage = chat_module_stage(module);
    return ProjectConfig(dir)
        .get_effective_provider_instance_id(stage ? std::optional<std::string>(std::string(*stage)) : std::nullopt)
        .value_or("");
  } catch (const std::exception& e) {
    chat_ws_log()->debug("the stage provider of {} could not be read: {}", module, e.what());
    return {};
  }
}

// ---- ChatSocket ----

ChatSocket::ChatSocket(http::WebSocket ws, ChatEndpoint endpoint, std::string project_id, fs::path project_dir)
    : ws_(std::move(ws)),
      endpoint_(std::move(endpoint)),
      project_id_(std::move(project_id)),
      project_dir_(std::move(project_dir)) {}

// Takes the send lock, so the socket cannot vanish between the checks in safe_send and its send.
void ChatSocket::detach_socket() {
  std::lock_guard lock(send_lock_);
  ws_.reset();
}

// Returns false, without throwing, when the socket is detached, not yet accepted, closed or fails
// to send. The lock also keeps sends from different threads apart.
bool ChatSocket::safe_send(const ojson& message) {
  std::lock_guard lock(send_lock_);
  if (!ws_ || !ws_->accepted() || ws_->closed()) return false;
  try {
    return ws_->send_text(dump_compact(message));
  } catch (const std::exception& e) {
    chat_ws_log()->debug("a chat socket send failed: {}", e.what());
    return false;
  }
}

bool ChatSocket::send(const std::string& type, ojson data) {
  ojson message;
  message["type"] = type;
  message["data"] = std::move(data);
  return safe_send(message);
}

bool ChatSocket::send_error(const std::string& window_id, const std::string& message, ojson extra) {
  ojson data{{"message", message}, {"window_id", window_id}};
  // Extra fields are written last and replace `message` or `window_id` if they use those names; an
  // extra that is not an object is ignored.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) data[k] = v;
  return send("error", std::move(data));
}

// Holds the reader back while the queue is full by count or by bytes. An empty queue takes a frame
// of any size, since one larger than the byte limit would otherwise wait forever. The inbound
// fields have no lock, so these methods belong on the event loop.
http::Task<bool> ChatSocket::push_from_reader(ojson payload, size_t frame_bytes) {
  while (!inbound_stopped_ && !inbound_.empty() &&
         (inbound_.size() >= MAX_INBOUND_PAYLOADS || inbound_bytes_ + frame_bytes > MAX_INBOUND_BYTES))
    co_await inbound_room_.wait();
  // Checked again after the wait, because stop_inbound also wakes the reader.
  if (inbound_stopped_) co_return false;
  inbound_.emplace_back(std::move(payload), frame_bytes);
  inbound_bytes_ += frame_bytes;
  inbound_ready_.notify();
  co_return true;
}

void ChatSocket::push_inbound(ojson payload) {
  if (inbound_stopped_) return;
  // Counted as 0 bytes, because it did not come from a client frame and must not use up the
  // reader's allowance.
  inbound_.emplace_back(std::move(payload), 0);
  inbound_ready_.notify();
}

http::Task<ojson> ChatSocket::next_inbound() {
  while (inbound_.empty()) co_await inbound_ready_.wait();
  auto [payload, bytes] = std::move(inbound_.front());
  inbound_.pop_front();
  // The smaller value is subtracted because the counter is unsigned: taking 5 from 0 would wrap to
  // a huge number and block the reader.
  inbound_bytes_ -= std::min(inbound_bytes_, bytes);
  inbound_room_.notify();
  co_return std::move(payload);
}

void ChatSocket::stop_inbound() {
  inbound_stopped_ = true;
  inbound_.clear();
  inbound_bytes_ = 0;
  inbound_room_.notify();
}

// Creates the window's mutex on first use. The shared pointer keeps the mutex alive for its holder
// even if clear_transient drops the map entry meanwhile.
std::shared_ptr<http::LoopMutex> ChatSocket::window_lock(const std::string& window_id) {
  auto& lock = window_locks_[window_id];
  if (!lock) lock = std::make_shared<http::LoopMutex>();
  return lock;
}

// Forgets what the socket holds for a window, after its deletion or after its messages were
// cleared. A new per-window map needs a line here too, or old state outlives the window. Event
// pumps are left out, since run_pump removes its own entry.
void ChatSocket::clear_transient(const std::string& window_id) {
  window_plan_questions.erase(window_id);
  window_plan_sources.erase(window_id);
  window_pending_turns.erase(window_id);
  window_interleaved_bridges.erase(window_id);
  window_error_ended.erase(window_id);
  window_files_snapshot.erase(window_id);
  window_claude_plan_snapshot.erase(window_id);
  window_project_plan_snapshot.erase(window_id);
  window_imported_plan_sources.erase(window_id);
  window_imported_plan_docs.erase(window_id);
  window_message_queues.erase(window_id);
  window_locks_.erase(window_id);
}

int ChatSocket::pending(const std::string& window_id) const {
  // Uses find, not [], so that asking about a window adds no entry.
  auto it = window_pending_turns.find(window_id);
  return it == window_pending_turns.end() ? 0 : it->second;
}

// Takes an event from a runner's thread. When too many are unfinished it blocks the caller for up
// to RUNNER_EVENT_WAIT and then drops the event. It must not be called on the event loop, which
// would then wait for work that only the loop can finish.
void ChatSocket::post_runner_event(const std::string& window_id, RunnerEvent event, EventStep process) {
  bool post = false;
  {
    std::unique_lock lock(events_mu_);
    if (pending_events_ >= MAX_PENDING_RUNNER_EVENTS &&
        !events_room_.wait_for(lock, RUNNER_EVENT_WAIT, [&] { return pending_events_ < MAX_PENDING_RUNNER_EVENTS; })) {
      chat_ws_log()->warn("window {}: the event loop took no runner event for {} s; a {} event is dropped", window_id,
                          RUNNER_EVENT_WAIT.count(), event.type);
      return;
    }
    // Counts events until event_done, not just until the drain, so slow processing also holds the
    // runners back.
    ++pending_events_;
    arrived_.emplace_back(window_id, std::move(event), std::move(process));
    // One posted drain serves all events that arrive before it runs: three quick events cause one
    // post. The post itself is made after the lock is released.
    if (!drain_posted_) {
      drain_posted_ = true;
      post = true;
    }
  }
  if (post) http::post_to_loop([self = shared_from_this()] { self->drain_runner_events(); });
}

void ChatSocket::drain_runner_events() {
  std::deque<std::tuple<std::string, RunnerEvent, EventStep>> batch;
  {
    std::lock_guard lock(events_mu_);
    // The swap and the flag's reset share one lock, so an event arriving later finds the flag down
    // and posts a new drain; none is left lying in arrived_.
    batch.swap(arrived_);
    drain_posted_ = false;
  }
  for (auto& [window_id, event, process] : batch) {
    WindowPump& pump = pumps_[window_id];
    pump.events.emplace_back(std::move(event), std::move(process));
    // One pump per window keeps that window's events in order, while a slow step in one window
    // does not hold up another.
    if (!pump.running) {
      pump.running = true;
      http::spawn(run_pump(window_id));
    }
  }
}

http::Task<void> ChatSocket::run_pump(std::string window_id) {
  // Keeps the socket alive until this window's events are done, even if its connection has ended.
  auto self = shared_from_this();
  while (true) {
    // Looked up anew each round, because the map can change while a step is awaited and an old
    // iterator could be invalid. There is no co_await between the empty test and the erase, so no
    // event can slip in between them.
    auto it = pumps_.find(window_id);
    if (it == pumps_.end() || it->second.events.empty()) {
      if (it != pumps_.end()) pumps_.erase(it);
      co_return;
    }
    auto [event, process] = std::move(it->second.events.front());
    it->second.events.pop_front();
    try {
      http::Task<void> step = process(std::move(event));
      // A step may finish its work in the call itself and return an empty task, which cannot be
      // awaited.
      if (step.valid()) co_await step;
    } catch (const std::exception& e) {
      chat_ws_log()->warn("a runner event of window {} failed: {}", window_id, e.what());
    }
    // Reached after a failed step as well. If failures were not counted off, they would fill the
    // limit and later events would be dropped.
    event_done();
  }
}

void ChatSocket::event_done() {
  {
    std::lock_guard lock(events_mu_);
    if (pending_events_ > 0) --pending_events_;
  }
  // One finished event frees one place, so waking one waiting runner thread is enough.
  events_room_.notify_one();
}

// ---- The endpoints ----

std::string oversized_frame_text(size_t bytes) {
  // Whole-number division drops the fraction: 3000000 bytes are reported as 2929 KB.
  return "消息过大（" + std::to_string(bytes / 1024) + " KB），最大允许 " +
         std::to_string(MAX_WS_MESSAGE_BYTES / 1048576) + " MB";
}

http::Router chat_ws_router() {
  http::Router r;
  const std::vector<std::string> six = {"Read", "Write", "Edit", "Bash", "Grep", "Glob"};
  // The product chat gets the six common tools and two prototype tools; the other routes get the
  // six alone.
  std::vector<std::string> product_tools = six;
  product_tools.push_back("mcp__quorvanel-platform__prepare_prototype_design_context");
  product_tools.push_back("mcp__quorvanel-platform__export_prototype_reference");
  struct Route {
    const char* path;
    const char* module;
    std::vector<std::string> tools;
  };
  for (const auto& route : std::vector<Route>{{"/ws/product/{project_id}", "product", product_tools},
                                              {"/ws/assistant/{project_id}", "qa", six},
                                              {"/ws/issue-chat/{project_id}", "issue_chat", six},
                                              {"/ws/testing-chat/{project_id}", "testing_chat", six},
                                              {"/ws/uat-chat/{project_id}", "uat_chat", six}}) {
    ChatEndpoint endpoint{.module = route.module,
                          .system_prompt = chat_module_system_prompt(route.module),
                          .allowed_tools = route.tools};
    // The endpoint is captured by value, because the handler outlives this loop; each connection
    // then gets its own copy.
    r.websocket(route.path, [endpoint](http::WebSocket ws) { return chat_ws_endpoint(std::move(ws), endpoint); });
  }
  return r;
}

}  // namespace quorvanel
