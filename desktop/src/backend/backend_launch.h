// desktop/src/backend/backend_launch.h: starting the backend service as the host's child.
//
// Threads: start_backend() on a worker thread (the start-up task): it blocks until the backend is
// ready. The text and port helpers from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/backend/readiness.h"
#include "desktop/src/runtime_resolve/runtime_resolve.h"
#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

inline constexpr std::uint16_t kBackendPortStart = 38000;
inline constexpr std::uint16_t kBackendPortEnd = 38020;
inline constexpr const char* kBackendStartupLock = "backend-startup.lock";
inline constexpr const char* kBackendPortFile = "backend-selected-port.json";

struct BackendStart {
  std::string base_url;  // "http://127.0.0.1:" + port
  std::string version;
  std::uint16_t port = 0;
  RuntimeSource source = RuntimeSource::Bundled;
};

struct LaunchOptions {
  ProbeSettings probe;
};

// Resolves the runtimes, takes backend-startup.lock, picks a free port, starts the first
// runtime that starts, learns the bound port from the port file, stores the child in AppState
// and waits for readiness.
Result<BackendStart> start_backend(const toolkit::AppHandle& app, const LaunchOptions& options = {});

// The error, followed by the backend path and help text when security software blocked it.
std::string spawn_failure_message(const std::string& error,
                                  const std::optional<std::filesystem::path>& backend_path);
bool is_antivirus_block(std::string_view text);

// The port of a port file: a JSON object with an unsigned 16-bit `port` (given once).
Result<std::uint16_t> parse_backend_port_file(std::string_view text);

// Opens and closes a listening socket on 127.0.0.1:port.
Result<void> port_bind_test(std::uint16_t port);

}  // namespace quorvanel::desktop
