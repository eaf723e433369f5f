// backend/bridge/bridge_chat.h: the bridge's chat sends, through which the outside agent talks
// to a project's product chat or AI diagnostics chat as if it were the user.
//
// The bridge uses the chat windows, conversation files and agent runners of the window
// manager, not the chat socket: the send work composes the message (attachments, pictures of
// the image cache, the chat memory block), stores both sides of the turn in the window's
// conversation, runs the turn (a planning turn in the tool's plan permission mode, answered
// by a plan question or a reply within plan_wait) and records the send as a bridge operation
// and in the call log. A memory failure is logged and the send goes on without memory.
//
// Busy flags admit one send per (project, channel, window): set by the send that takes it,
// cleared by whichever thread finishes that work (a binary semaphore, not a mutex). Plan
// questions: one slot per (project, module, window), the last plan question of that window.
//
// Background work (a send without waiting, a plan response) runs on threads of the service,
// at most max_background at once; one more is refused (BridgeChatBusy) before anything
// started. shutdown() (and the destructor) stops what still runs: the windows of the running
// sends are deactivated, so their agent processes end and the threads return, and joins
// them.
//
// Threads: any thread. The send work and the plan-response work block (runner calls, file
// reads, the wait for the turn): any thread but the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/foundation/requests/auth.h"
#include "backend/utils/thread_event.h"

namespace quorvanel::bridge {

struct ChannelModule {
  std::string_view channel;
  std::string_view module;
};
// The bridge's channels and the chat modules behind them.
inline constexpr std::array<ChannelModule, 2> CHANNEL_TO_MODULE{{{"product", "product"}, {"diagnostics", "qa"}}};
// The module of a channel, or none for a channel that is not a key.
std::optional<std::string> channel_module(std::string_view channel);

// False for a window id or channel that names no plain file: one holding "/", "\" or "..".
bool is_plain_chat_name(std::string_view name);
// The message of a planning turn: trimmed, one leading "/plan" (any letter case) and the
// white space after it removed.
std::string strip_plan_prefix(std::string_view message);
// The summary of a reply: the reply when it has at most 300 characters, else its first 200
// followed by "..."; and whether it was cut.
std::pair<std::string, bool> reply_summary(std::string_view reply);

// A background start refused: max_background pieces of work run already.
class BridgeChatBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One send's arguments, as the send route hands them to the send work.
struct ChatSendWork {
  std::string project_id;
  std::filesystem::path project_dir;
  std::string channel;
  std::string module;
  std::string window_id;
  std::string message;  // as received
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();  // chat attachment entries
  nlohmann::ordered_json mentions = nlohmann::ordered_json::array();
  std::string mode;  // "plan" or anything else (normal)
  auth::TokenInfo token;
  std::string operation_id;
};

// One plan response's arguments.
struct PlanResponseWork {
  std::string project_id;
  std::filesystem::path project_dir;
  std::string channel;
  std::string module;
  std::string window_id;
  std::string message;  // the response message
  std::string operation_id;
};

struct BridgeChatOptions {
  // How long a planning turn and a plan response wait for the turn's end.
  std::chrono::milliseconds plan_wait{std::chrono::seconds(180)};
  // How long a plan response waits for the busy flag of its window.
  std::chrono::milliseconds busy_wait{std::chrono::seconds(600)};
  // Background sends and plan responses running at once.
  size_t max_background = 16;
};

// What a turn's event callback hands to the waiting thread; the wait's end orders the writes of
// the runner's thread before the reads of the waiting one.
struct TurnWait {
  ThreadEvent ended;
  std::mutex mu;
  bool plan_question = false;
  std::string reply;
};

class BridgeChatService {
 public:
  explicit BridgeChatService(BridgeChatOptions options = {});
  ~BridgeChatService();
  BridgeChatService(const BridgeChatService&) = delete;
  BridgeChatService& operator=(const BridgeChatService&) = delete;

  const BridgeChatOptions& options() const { return options_; }

  // ---- busy flags ----
  // Sets the flag of (project, channel, window) when it is clear; false when it is set.
  bool try_acquire_busy(std::string_view project_id, std::string_view channel, std::string_view window_id);
  // Waits until the flag is clear (at most `timeout`, or until shutdown) and sets it.
  bool acquire_busy(std::string_view project_id, std::string_view channel, std::string_view window_id,
                    std::chrono::milliseconds timeout);
  void release_busy(std::string_view project_id, std::string_view channel, std::string_view window_id);
  bool is_busy(std::string_view project_id, std::string_view channel, std::string_view window_id);

  // ---- plan questions ----
  void set_plan_question(std::string_view project_id, std::string_view module, std::string_view window_id,
                         nlohmann::ordered_json question);
  std::optional<nlohmann::ordered_json> plan_question(std::string_view project_id, std::string_view module,
                                                      std::string_view window_id);
  void remove_plan_question(std::string_view project_id, std::string_view module, std::string_view window_id);

  // ---- the work ----
  // The send work: the result object, or {error, operation_id}; never throws.
  nlohmann::ordered_json run_send_work(const ChatSendWork& work);
  // The plan response's turn, after its operation was claimed (see the file comment of
  // bridge_chat_routes.h); takes and clears the busy flag; never throws.
  void run_plan_response_work(const PlanResponseWork& work);
  // Switches the window's live runner out of (`plan` false) or into plan mode: a live runner
  // in the other mode is deactivated. Errors of the deactivation reach the caller.
  static void match_runner_mode(const std::string& project_id, const std::filesystem::path& project_dir,
                                const std::string& module, const std::string& window_id, bool plan);

  // Runs `work` on a thread of the service named `name` (cut to 15 bytes), for the window
  // (project, module, window) that shutdown() deactivates while it runs. Throws
  // BridgeChatBusy when max_background run already, or the service is shutting down.
  void start_background(std::string name, std::string project_id, std::string module, std::string window_id,
                        std::function<void()> work);
  // Background pieces of work running now.
  size_t background_running();
  // Deactivates the windows of the running work, then joins every thread; refuses new work.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::string project_id, module, window_id;
    bool done = false;
  };
  void reap_finished_locked(std::vector<std::thread>& finished);
  // Waits for the turn's end, at most plan_wait and no longer than until shutdown.
  bool wait_for_turn(TurnWait& wait);

  const BridgeChatOptions options_;

  std::mutex busy_mu_;
  std::condition_variable busy_cv_;
  std::map<std::string, bool, std::less<>> busy_;  // set flags only

  // Shared with the event callbacks handed to runners, which hold it weakly: a runner keeps a
  // callback for as long as it lives, which may be longer than the service.
  struct PlanSlots {
    std::mutex mu;
    std::map<std::string, nlohmann::ordered_json, std::less<>> questions;
  };
  std::shared_ptr<PlanSlots> plan_slots_ = std::make_shared<PlanSlots>();

  std::mutex workers_mu_;
  std::list<Worker> workers_;
  std::atomic<bool> stopping_{false};
};

// The process-wide service (backend/utils/process_object.h).
BridgeChatService& bridge_chat_service();

}  // namespace quorvanel::bridge
