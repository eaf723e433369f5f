// backend/app/startup_sequence.h: the ordered steps the application runs when the server
// starts and stops, and on SIGINT/SIGTERM.
//
// Subsystems put their steps in the fixed-order tables of register_builtin_steps()
// (startup_sequence.cpp); tests may register their own after clear_registered_steps().
//
// Threads: the register and clear functions from any thread (one lock), at load time; the run
// functions on the event-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/utils/stale_temp_files.h"

namespace quorvanel::startup_sequence {

using Step = std::function<http::Task<void>()>;
using SignalStep = std::function<void(int signal_number)>;

// Start-up steps run on the loop, each finished before the next, between the readiness
// states "warming" and "ready"; a failing step stops the start (nothing listens).
void register_startup_step(std::string name, Step step);
// Shutdown steps run in order after the server stopped accepting; a failure is logged.
void register_shutdown_step(std::string name, Step step);
// Run on the loop thread when SIGINT or SIGTERM arrives, before the graceful stop.
void register_stop_signal_step(std::string name, SignalStep step);

// The built-in steps of every subsystem, in their order (called once by the shell at load).
void register_builtin_steps();
void clear_registered_steps();

std::vector<std::string> startup_step_names();
std::vector<std::string> shutdown_step_names();

// The folders the start-up sweep of leftover temporaries looks at, each with how deep: the
// data folder; ~/.claude, ~/.codex and ~/.gemini; and for every registered project
// that exists its top folder (no deeper), its data folder and its tools' folders (those that
// lead out of the project are left out).
struct StaleTempRoot {
  std::filesystem::path folder;
  int max_depth = 0;
};
std::vector<StaleTempRoot> stale_temp_roots();
// Removes the leftover temporaries of every root (stale_temp_files.h), logs each removal and
// answers them all. Blocks: any thread but the event loop.
StaleTempResult sweep_stale_temp_files();

// The one-time imports of the agent tools' own files into the agent stores (every registered
// project's .claude files, then the user's Claude Code servers and skills); a failure is
// logged. Blocks: any thread but the event loop.
void run_agent_store_migrations();

http::Task<void> run_startup_steps();
http::Task<void> run_shutdown_steps();
void run_stop_signal_steps(int signal_number);

}  // namespace quorvanel::startup_sequence
