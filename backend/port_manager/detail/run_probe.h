// backend/port_manager/detail/run_probe.h: runs a short system probe (lsof, ps) and reads
// its standard output.
//
// A local stand-in: once the shared child-process helper is available, run_probe becomes a
// thin call of it with the same contract.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel::detail {

struct ProbeResult {
  int exit_code = -1;  // -1 when killed or not started
  std::string out;     // standard output (standard error is discarded)
};

// Starts argv[0] (looked up on PATH) in a process group of its own with standard input
// from /dev/null and no other inherited descriptor; kills the group after `timeout`.
// nullopt when the program could not be started or ran out of time.
std::optional<ProbeResult> run_probe(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout);

}  // namespace quorvanel::detail
