// backend/chat/gateway/chat_ws_socket.h: the state of one chat socket, shared by the socket's loop
// (chat_ws.cpp), its user message turns (chat_ws_turns.cpp), its send queue
// (ws_send_queue.cpp) and the window runners' event handlers (ws_turn_events.cpp).
//
// Threads: everything here belongs to the event loop, except post_runner_event, which the
// runners' threads call. Blocking work (files, runner starts, sends and stops) runs on the
// worker pool through run_blocking and is awaited by the flow that needs it, so each window's
// steps keep their order. Locks: a window's lock (LoopMutex, held across awaits) is always
// taken before the send lock, which is held only around one write to the socket.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/agents/runner_event.h"
#include "backend/http/loop_sync.h"
#include "backend/http/task.h"
#include "backend/http/websocket.h"

namespace quorvanel {

// The module's stage provider in the project settings; "" when there is none or the settings
// cannot be read (logged). Reads files: not on the event loop.
std::string chat_stage_provider(const std::filesystem::path& project_dir, const std::string& module);

// What differs between the chat sockets.
struct ChatEndpoint {
  std::string module;
  // The module's system prompt for a project folder, with the plan-mode instructions or not.
  std::function<std::string(const std::filesystem::path& project_dir, bool include_plan)> system_prompt;
  std::vector<std::string> allowed_tools;
};

// The documents of a product turn seen before it starts.
struct DocsSnapshot {
  std::set<std::string> files;  // relative to docs/
  double prototype_mtime = 0;
};

// Runner events waiting for the loop, at most this many per socket; a runner thread that
// finds the socket this far behind waits for room (at most RUNNER_EVENT_WAIT).
inline constexpr size_t MAX_PENDING_RUNNER_EVENTS = 8192;
inline constexpr std::chrono::seconds RUNNER_EVENT_WAIT{10};
// Decoded client payloads waiting for their handler, by number and by the size of their
// frames; the reader pauses beyond either (a single payload always gets in).
inline constexpr size_t MAX_INBOUND_PAYLOADS = 256;
inline constexpr size_t MAX_INBOUND_BYTES = 16u << 20;

class ChatSocket : public std::enable_shared_from_this<ChatSocket> {
 public:
  ChatSocket(http::WebSocket ws, ChatEndpoint endpoint, std::string project_id, std::filesystem::path project_dir);

  const ChatEndpoint& endpoint() const { return endpoint_; }
  const std::string& module() const { return endpoint_.module; }
  const std::string& project_id() const { return project_id_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }
  // The socket while its loop runs (the loop's own flows only).
  const http::WebSocket& ws() const { return *ws_; }
  // At the end of the loop: the socket is let go (a runner that still reports to this state
  // keeps no connection open); later sends are skipped.
  void detach_socket();

  // ---- Sends (loop) ----
  // Under the send lock: false (and nothing sent) once either side is not connected; a
  // failure is logged and answered false.
  bool safe_send(const nlohmann::ordered_json& message);
  bool send(const std::string& type, nlohmann::ordered_json data);
  // `error` {message, window_id, ...extra}.
  bool send_error(const std::string& window_id, const std::string& message, nlohmann::ordered_json extra = nullptr);

  // ---- The inbound queue (loop) ----
  // For the reader: waits while MAX_INBOUND_PAYLOADS wait (false once the loop ended).
  http::Task<bool> push_from_reader(nlohmann::ordered_json payload, size_t frame_bytes);
  // For the socket's own producers (the send queue): never waits.
  void push_inbound(nlohmann::ordered_json payload);
  http::Task<nlohmann::ordered_json> next_inbound();
  void stop_inbound();

  // ---- Windows (loop) ----
  std::shared_ptr<http::LoopMutex> window_lock(const std::string& window_id);
  // Clears the window's transient state (plan question and source, pending count, bridge
  // tokens, error-ended flag, snapshots, imported plan documents, send queue, window lock).
  void clear_transient(const std::string& window_id);
  int pending(const std::string& window_id) const;

  // ---- Runner events ----
  // From a runner thread: hands the event to the loop, where `process` runs for it after the
  // window's earlier events (per-window order).
  using EventStep = std::function<http::Task<void>(RunnerEvent)>;
  void post_runner_event(const std::string& window_id, RunnerEvent event, EventStep process);

  // ---- Per-window state (loop) ----
  std::map<std::string, int> window_pending_turns;
  // Send tasks of the window still running (chat_ws_turns.cpp): the window is busy meanwhile.
  std::map<std::string, int> window_send_tasks;
  std::map<std::string, std::vector<std::string>> window_interleaved_bridges;
  // Windows whose turn already had its terminal frame (an error, or a cancel): what of that
  // turn still arrives (its late end, a further error) sends none again. Cleared as the next
  // message is sent.
  std::set<std::string> window_error_ended;
  std::map<std::string, nlohmann::ordered_json> window_context_overflow_fallbacks;
  std::map<std::string, nlohmann::ordered_json> window_message_queues;  // arrays of items
  std::map<std::string, nlohmann::ordered_json> window_plan_questions;
  std::map<std::string, nlohmann::ordered_json> window_plan_sources;
  std::map<std::string, DocsSnapshot> window_files_snapshot;
  // The plan documents of a "/plan" turn (ws_plan.h): the Markdown files of the agent tool's
  // plans folder and of the project's `plan` folder seen as the turn started (resolved path ->
  // modification time), and what the turn imported from the plans folder so far.
  std::map<std::string, std::map<std::string, double>> window_claude_plan_snapshot;
  std::map<std::string, std::map<std::string, double>> window_project_plan_snapshot;
  std::map<std::string, std::map<std::string, std::string>> window_imported_plan_sources;  // source -> imported path
  std::map<std::string, nlohmann::ordered_json> window_imported_plan_docs;  // arrays of records
  // (The turn's statistics are kept by its event handler, ws_turn_events.cpp: they are merged
  // on the runner's thread, where prices may be loaded.)
  std::set<std::string> window_mem_signal_hit;
  std::map<std::string, std::string> window_last_user_message;
  std::map<std::string, std::vector<std::string>> window_last_related_issue_ids;

 private:
  struct WindowPump {
    std::deque<std::pair<RunnerEvent, EventStep>> events;
    bool running = false;
  };
  void drain_runner_events();
  http::Task<void> run_pump(std::string window_id);
  void event_done();

  std::optional<http::WebSocket> ws_;  // guarded by send_lock_ once the loop ended
  const ChatEndpoint endpoint_;
  const std::string project_id_;
  const std::filesystem::path project_dir_;

  std::mutex send_lock_;

  std::deque<std::pair<nlohmann::ordered_json, size_t>> inbound_;
  size_t inbound_bytes_ = 0;
  http::LoopSignal inbound_ready_;
  http::LoopSignal inbound_room_;
  bool inbound_stopped_ = false;

  std::map<std::string, std::shared_ptr<http::LoopMutex>> window_locks_;
  std::map<std::string, WindowPump> pumps_;

  // Runner threads -> loop.
  std::mutex events_mu_;
  std::condition_variable events_room_;
  std::deque<std::tuple<std::string, RunnerEvent, EventStep>> arrived_;
  size_t pending_events_ = 0;  // arrived and not yet processed, guarded by events_mu_
  bool drain_posted_ = false;  // guarded by events_mu_
};

}  // namespace quorvanel
