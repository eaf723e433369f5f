// desktop/src/main/app_state.h: AppState, the host's one managed record.
//
// Threads: any thread: each field is a Guarded value behind its own mutex.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "backend/utils/child_process.h"
#include "desktop/src/toolkit/platform.h"

namespace quorvanel::desktop {

// A value behind a mutex that counts as broken once a holder failed while holding it.
template <class T>
class Guarded {
 public:
  // Runs fn(value) under the mutex; false (fn not run) when the mutex is broken. An exception
  // thrown by fn breaks the mutex and propagates.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  void break_for_testing() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

struct BackendSlot {
  std::optional<ChildProcess> child;
  // Set by the final shutdown (exit, window close, restart): from then on no backend is started
  // or stored, so a start that was under way cannot leave an orphan.
  bool stopping = false;
};

struct AppState {
  Guarded<BackendSlot> backend_child;             // the backend process the host owns
  Guarded<platform::UniqueFd> instance_lock;      // the single-instance lock descriptor
};

}  // namespace quorvanel::desktop
