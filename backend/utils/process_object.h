// backend/utils/process_object.h: the one place a process-wide object lives.
//
// A process-wide object is made with everything it depends on (its constructor's arguments)
// and has no setters for them. Start-up makes the ones that need other parts of the
// application, in one place (backend/app/service_wiring.cpp); every other one is made on
// first use by `T()`, with the defaults its header gives. A module of free functions that
// needs parts from above keeps them in a small record of its own (`XxxHooks`) held the same
// way. Tests start each case with none made (reset_process_state_for_tests).
//
//   ModelPricingService& model_pricing_service() { return process_object<ModelPricingService>(); }
//   make_process_object<ModelPricingService>(settings);   // start-up
//
// Threads: process_object() and find_process_object() from any thread.
// make_process_object() and reset_process_object() only while no other thread uses the
// object (start-up before the event loop and the workers run, or between tests): they
// destroy the object they replace.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvanel {
namespace detail {

template <class T>
class ProcessSlot {
 public:
  T* find() const { return current_.load(std::memory_order_acquire); }

  T& get() {
    if (T* p = find()) return *p;
    std::lock_guard lock(mu_);
    if (!object_) publish(std::make_unique<T>());
    return *object_;
  }

  T& replace(std::unique_ptr<T> next) {
    std::lock_guard lock(mu_);
    publish(std::move(next));
    return *object_;
  }

  void reset() {
    std::lock_guard lock(mu_);
    current_.store(nullptr, std::memory_order_release);
    object_.reset();
  }

 private:
  void publish(std::unique_ptr<T> next) {
    current_.store(next.get(), std::memory_order_release);
    object_ = std::move(next);
  }

  std::mutex mu_;
  std::atomic<T*> current_{nullptr};
  std::unique_ptr<T> object_;
};

// Never destroyed: threads still running while the process exits may use the object.
template <class T>
ProcessSlot<T>& process_slot() {
  static auto* slot = new ProcessSlot<T>();
  return *slot;
}

}  // namespace detail

// The process-wide T: the one made last, else one made now by T().
template <class T>
T& process_object() {
  return detail::process_slot<T>().get();
}

// The process-wide T when one is made, else nullptr (makes none).
template <class T>
T* find_process_object() {
  return detail::process_slot<T>().find();
}

// Makes the process-wide T from `args`, in place of the one there was.
template <class T, class... Args>
T& make_process_object(Args&&... args) {
  return detail::process_slot<T>().replace(std::make_unique<T>(std::forward<Args>(args)...));
}

// Destroys the process-wide T; the next process_object<T>() makes a new one by T().
template <class T>
void reset_process_object() {
  detail::process_slot<T>().reset();
}

}  // namespace quorvanel
