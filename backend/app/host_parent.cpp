// backend/app/host_parent.cpp
#include "backend/app/host_parent.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvanel::run_backend {
namespace {

// The pid in KELVORY_DESKTOP_HOST_PID, or nullopt when unset or not a positive decimal number.
std::optional<pid_t> host_pid_from_env() {
  const char* text = std::getenv("KELVORY_DESKTOP_HOST_PID");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || static_cast<pid_t>(value) != value) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::optional<std::string> tie_to_desktop_host() {
  const char* host = std::getenv("KELVORY_DESKTOP_HOST");
  if (!host || !*host) return std::nullopt;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    return std::string("PR_SET_PDEATHSIG failed: ") + std::strerror(errno);
  ::signal(SIGPIPE, SIG_IGN);
  auto expected = host_pid_from_env();
  if (!expected) return std::nullopt;
  pid_t parent = ::getppid();
  if (parent == *expected) return std::nullopt;
  return "desktop host (pid " + std::to_string(*expected) + ") is gone (parent is now pid " +
         std::to_string(parent) + "); not starting";
}

}  // namespace quorvanel::run_backend
