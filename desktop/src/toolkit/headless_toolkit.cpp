// desktop/src/toolkit/headless_toolkit.cpp
#include "desktop/src/toolkit/headless_toolkit.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/src/toolkit/app_core.h"

namespace quorvanel::toolkit {

namespace {

struct Shared {
  mutable std::mutex mutex;
  std::map<std::string, HeadlessWindowRecord> records;
  std::vector<std::string> order;
  bool started = false;
  bool ended = false;
  bool restart = false;
};

class HeadlessWindow : public WindowBase {
 public:
  HeadlessWindow(std::string label, std::shared_ptr<Shared> shared)
      : WindowBase(std::move(label)), shared_(std::move(shared)) {}

  Result<void> navigate(const std::string& url) override {
    std::lock_guard lock(shared_->mutex);
    auto& rec = shared_->records[label()];
    if (rec.destroyed) return err("window destroyed");
    rec.navigations.push_back(url);
    return success();
  }

  Result<void> eval(const std::string& script) override {
    std::lock_guard lock(shared_->mutex);
    auto& rec = shared_->records[label()];
    if (rec.destroyed) return err("window destroyed");
    rec.scripts.push_back(script);
    return success();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Everything the implementation and the controller share; it outlives the application object,
// so a test can inspect the records after the loop ended.
struct LoopState {
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  bool quit = false;
  AppCore* core = nullptr;  // set while the loop runs; used only by posted work
  std::vector<int> watched_signals;      // set once before the loop runs
  std::function<void(int)> on_signal;
};

class HeadlessImpl : public ToolkitImpl {
 public:
  HeadlessImpl(HeadlessOptions options, std::shared_ptr<Shared> shared,
               std::shared_ptr<LoopState> loop)
      : options_(std::move(options)), shared_(std::move(shared)), loop_(std::move(loop)) {}

  Result<void> init(const Context&) override { return success(); }

  Result<std::shared_ptr<Window>> create_window(AppCore&, const WindowConfig& config) override {
    if (options_.window_error) return err(*options_.window_error);
    HeadlessWindowRecord rec;
    rec.label = config.label;
    rec.title = config.title;
    rec.inner_size = config.inner_size;
    rec.min_inner_size = config.min_inner_size;
    rec.initial_url = config.url.kind == WindowUrl::Kind::App ? app_asset_url(config.url.value)
                                                              : config.url.value;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->records[config.label] = rec;
      shared_->order.push_back(config.label);
    }
    return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(config.label, shared_));
  }

  void run(AppCore& core, std::function<void()> ready) override {
    {
      std::lock_guard lock(loop_->queue_mutex);
      loop_->core = &core;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->started = true;
    }
    ready();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(loop_->queue_mutex);
        loop_->queue_cv.wait(lock, [this] { return loop_->quit || !loop_->queue.empty(); });
        if (loop_->quit) break;
        fn = std::move(loop_->queue.front());
        loop_->queue.pop_front();
      }
      fn();
    }
    {
      std::lock_guard lock(loop_->queue_mutex);
      loop_->core = nullptr;
      loop_->queue.clear();
    }
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(loop_->queue_mutex);
    if (loop_->quit) return;
    loop_->queue.push_back(std::move(fn));
    loop_->queue_cv.notify_all();
  }

  void watch_signals(const std::vector<int>& signals, std::function<void(int)> on_signal) override {
    std::lock_guard lock(loop_->queue_mutex);
    loop_->watched_signals = signals;
    loop_->on_signal = std::move(on_signal);
  }

  void quit() override {
    std::lock_guard lock(loop_->queue_mutex);
    loop_->quit = true;
    loop_->queue_cv.notify_all();
  }

  void restart() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->restart = true;
    }
    quit();
  }

  std::optional<std::filesystem::path> user_db_home() const override {
    if (options_.user_db_home) return options_.user_db_home();
    return ToolkitImpl::user_db_home();
  }

  Result<std::filesystem::path> resource_dir() const override {
    if (options_.resource_dir) return *options_.resource_dir;
    return ToolkitImpl::resource_dir();
  }

  std::chrono::milliseconds task_drain_timeout() const override {
    return std::chrono::seconds(30);
  }

 private:
  HeadlessOptions options_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LoopState> loop_;
};

class Controller : public HeadlessController {
 public:
  Controller(std::shared_ptr<Shared> shared, std::shared_ptr<LoopState> loop)
      : shared_(std::move(shared)), loop_(std::move(loop)) {}

  void request_close(const std::string& label) override {
    post([shared = shared_, label](AppCore& core) {
      auto window = std::dynamic_pointer_cast<WindowBase>(core.get_window(label));
      if (!window) return;
      core.window_close_requested(*window);
      {
        std::lock_guard lock(shared->mutex);
        shared->records[label].destroyed = true;
      }
      core.window_destroyed(label);
    });
  }

  void request_exit(int code) override {
    post([code](AppCore& core) { core.exit_now(code); });
  }

  void deliver_signal(int signo) override {
    post([loop = loop_, signo](AppCore&) {
      std::function<void(int)> handler;
      {
        std::lock_guard lock(loop->queue_mutex);
        const auto& watched = loop->watched_signals;
        if (std::find(watched.begin(), watched.end(), signo) != watched.end())
          handler = loop->on_signal;
      }
      if (handler) handler(signo);
    });
  }

  std::vector<HeadlessWindowRecord> windows() const override {
    std::lock_guard lock(shared_->mutex);
    std::vector<HeadlessWindowRecord> out;
    for (const auto& label : shared_->order) out.push_back(shared_->records.at(label));
    return out;
  }

  std::optional<HeadlessWindowRecord> window(const std::string& label) const override {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->records.find(label);
    if (it == shared_->records.end()) return std::nullopt;
    return it->second;
  }

  bool loop_started() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
  }
  bool loop_ended() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended;
  }
  bool restart_requested() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->restart;
  }

 private:
  void post(std::function<void(AppCore&)> fn) {
    std::lock_guard lock(loop_->queue_mutex);
    if (loop_->quit) return;
    loop_->queue.push_back([loop = loop_, fn = std::move(fn)] {
      AppCore* core;
      {
        std::lock_guard lock(loop->queue_mutex);
        core = loop->core;
      }
      if (core) fn(*core);
    });
    loop_->queue_cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LoopState> loop_;
};

}  // namespace

bool HeadlessController::wait_until(const std::function<bool()>& pred,
                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<std::unique_ptr<ToolkitImpl>, std::shared_ptr<HeadlessController>>
make_headless_toolkit(HeadlessOptions options) {
  auto shared = std::make_shared<Shared>();
  auto loop = std::make_shared<LoopState>();
  return {std::make_unique<HeadlessImpl>(std::move(options), shared, loop),
          std::make_shared<Controller>(shared, loop)};
}

}  // namespace quorvanel::toolkit
