// backend/http/detail/timers.h: the timers behind sleep_for() (implemented in timers.cpp).
// Loop thread only.
#pragma once

#include <chrono>
#include <coroutine>

#include "backend/http/detail/flow.h"

namespace quorvanel::http::detail {

// Starts a timer that resumes `h` after `delay`; sets *cancelled when it was cancelled.
void start_sleep(std::chrono::milliseconds delay, std::coroutine_handle<> h, FlowSnapshot snap,
                 bool* cancelled);
// Cancels every running timer; sleeps started from now on end at once as cancelled.
void cancel_all_timers();
// Sleeps run normally again (the start and the end of serve()).
void allow_timers();

}  // namespace quorvanel::http::detail
