// desktop/src/toolkit/headless_toolkit.h: a toolkit without a display, for logic tests.
//
// Windows exist only as records of what the host asked of them (size, page, navigations,
// scripts). The event loop runs on the thread that calls App::run; a test drives it from
// another thread through the controller (close a window, exit, a process signal) and inspects
// what happened. No real signal of the test process is watched.
//
// Threads: the loop runs on the thread that calls App::run; the controller from any other thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::toolkit {

struct HeadlessOptions {
  // The resource folder; default: the folder of the running executable.
  std::optional<std::filesystem::path> resource_dir;
  // Replaces the user database lookup of the home folder (return nullopt for "no entry").
  std::function<std::optional<std::filesystem::path>()> user_db_home;
  // Makes every window creation fail with this text.
  std::optional<std::string> window_error;
};

struct HeadlessWindowRecord {
  std::string label;
  std::string title;
  Size inner_size;
  Size min_inner_size;
  std::string initial_url;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  bool destroyed = false;
};

class HeadlessController {
 public:
  virtual ~HeadlessController() = default;
  // Posts a close request of the window system for `label` to the event loop.
  virtual void request_close(const std::string& label) = 0;
  virtual void request_exit(int code) = 0;
  // Posts the arrival of process signal `signo` to the event loop, as the signal watch of the
  // GTK toolkit delivers it: the watching handler runs there; a signal nobody watches does
  // nothing (the process is not signalled).
  virtual void deliver_signal(int signo) = 0;

  virtual std::vector<HeadlessWindowRecord> windows() const = 0;
  virtual std::optional<HeadlessWindowRecord> window(const std::string& label) const = 0;
  virtual bool loop_started() const = 0;
  virtual bool loop_ended() const = 0;
  virtual bool restart_requested() const = 0;

  // Polls `pred` every 20 ms until it holds or `timeout` passes.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
};

std::pair<std::unique_ptr<ToolkitImpl>, std::shared_ptr<HeadlessController>>
make_headless_toolkit(HeadlessOptions options = {});

}  // namespace quorvanel::toolkit
