// backend/system/update_service.h: asks the vendor cloud whether a newer version exists, keeps
// the last answer in memory for the front end's update notice, and serves /api/updates (the
// notice, its dismissal, the download page, the in-place runtime download with progress and
// cancel, the ready state and the restart confirmation that creates restart-requested).
//
// Under the desktop host (KELVORY_DESKTOP_HOST not empty) start() runs a check loop: the first
// check after `first_delay`, then one every `interval`. Without it, checks happen only when a
// route needs the status. Checks are single-flight; a failed one keeps the old answer and is
// not retried for 60 s.
//
// Threads: get_status, dismiss and the routes on any thread but the event loop (a check
// blocks for up to the request time-out); start and stop from any thread (the loop runs on a
// thread of its own, stop joins it).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/http/router.h"
#include "backend/utils/thread_event.h"

namespace quorvanel {

struct UpdateServiceOptions {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds interval{1800000};
  // Epoch seconds (the cache, back-off and warning times count with it).
  std::function<double()> now;
  // nullopt: CLOUD_BASE_URL of the deployment mode.
  std::optional<std::string> cloud_base_url;
};

namespace update_check {
// "linux_x86_64" (the value the desktop host's applier accepts on this machine), else
// "linux_" + the machine type; "macos_arm64" / "macos_x64" on macOS; "windows".
std::string platform_value();
// APP_VERSION when a version text, else the first version.txt holding one (resource root,
// package folder, working folder), else "0.1.0".
std::string current_version();
}  // namespace update_check

class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  void start();
  void stop();
  bool running() const;
  nlohmann::ordered_json get_status();
  void dismiss();

 private:
  void refresh(bool must_wait);
  void check_once();
  double now() const;
  void loop();

  UpdateServiceOptions options_;
  mutable std::mutex mu_;  // guards the cache record and the times below, and loop_
  std::unique_ptr<nlohmann::ordered_json> cached_;
  bool dismissed_ = false;
  double last_check_ = 0, last_attempt_ = 0, last_warning_ = 0;
  std::mutex check_mu_;  // the check lock: one check at a time
  std::thread loop_;
  ThreadEvent stop_;
};

UpdateService& update_service();

// GET /status, /progress, /ready; POST /dismiss, /open-download, /download, /cancel, /restart,
// under /api/updates. Mount with the read guard; the POST routes carry the operate guard.
http::Router update_routes();

}  // namespace quorvanel
