// backend/app/host_parent.h: a backend started by the desktop host does not outlive it.
//
// Threads: the main thread, at the very start (before any other thread exists).
#pragma once

#include <optional>
#include <string>

namespace quorvanel::run_backend {

// Only when KELVORY_DESKTOP_HOST is set and not empty (a start by the desktop host); main
// thread, at the very start, after the early stop-signal catch is installed:
// - asks the kernel for SIGTERM when the parent ends (PR_SET_PDEATHSIG), so the host's end,
//   a crash or SIGKILL included, is answered by the server's usual graceful stop;
// - ignores SIGPIPE: standard output and error are the host's pipe, and once the host is gone a
//   log line must fail to be written instead of ending the process before it stopped its own
//   children (their processes start with default signal actions);
// - compares the parent with KELVORY_DESKTOP_HOST_PID (the host's pid, when given as a positive
//   decimal number). Another parent means the host ended before the request took effect, so no
//   signal will come.
// Returns the reason to exit (the host is gone, or the kernel refused the request); nullopt:
// go on starting.
std::optional<std::string> tie_to_desktop_host();

}  // namespace quorvanel::run_backend
