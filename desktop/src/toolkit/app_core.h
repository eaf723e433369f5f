// desktop/src/toolkit/app_core.h: the implementation-independent part of the application object.
// Only the toolkit implementations include this header.
//
// Threads: as noted at each function: the main thread unless marked any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::toolkit {

// Label and handler storage shared by the window implementations.
class WindowBase : public Window {
 public:
  explicit WindowBase(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void on_window_event(WindowEventHandler handler) override;
  // Delivers an event to the attached handler (main thread).
  void emit(WindowEventKind kind);

 private:
  std::string label_;
  std::mutex handler_mutex_;
  WindowEventHandler handler_;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  explicit AppCore(std::unique_ptr<ToolkitImpl> impl) : impl_(std::move(impl)) {}

  ToolkitImpl& impl() const { return *impl_; }
  const Context& context() const { return context_; }

  void manage(const std::type_index& type, std::shared_ptr<void> state);
  void* find_state(const std::type_index& type) const;
  void set_setup(SetupHook hook) { setup_ = std::move(hook); }
  void set_signal_watch(std::vector<int> signals, SignalHandler handler) {
    watched_signals_ = std::move(signals);
    signal_handler_ = std::move(handler);
  }
  Result<void> init(Context context);

  // Windows. create_window runs on the main thread; lookups from any thread.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  // A close request of the window system (main thread): the handler runs, then the close is
  // allowed. The implementation destroys the window afterwards and calls window_destroyed.
  void window_close_requested(WindowBase& window);
  void window_destroyed(const std::string& label);

  // Exit and restart.
  void request_exit(int code);  // any thread
  void exit_now(int code);      // main thread: exit event, then the loop ends
  void restart();
  bool exiting() const;

  // Asynchronous runtime.
  void spawn(std::function<void()> task);
  bool sleep_for(std::chrono::milliseconds d);
  bool stopping() const;
  // Marks the runtime as stopping, wakes every sleeper and waits (bounded) for the tasks.
  void stop_tasks(std::chrono::milliseconds timeout);

  int run(RunEventHandler handler);

 private:
  std::unique_ptr<ToolkitImpl> impl_;
  Context context_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  SetupHook setup_;
  RunEventHandler run_handler_;
  std::vector<int> watched_signals_;
  SignalHandler signal_handler_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowBase>, std::less<>> windows_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool stopping_ = false;
  int live_tasks_ = 0;
};

}  // namespace quorvanel::toolkit
