// backend/app/agent_reaper.h: the backend's watcher process, which ends the agent children of
// a backend that died without stopping them (SIGKILL, a crash).
//
// The entry program starts itself again as "<server> --end-agents-of <pid> <start time>", in a
// session of its own, with a pipe as standard input whose other end only the backend holds
// (close-on-exec, so no other child has it). The pipe ends when the backend's process ends,
// however it ends; the watcher then ends the children still listed for that backend in
// `agent_processes.json` (cli_pid_registry::end_leftover_agents: each whole process group,
// SIGTERM, grace, SIGKILL), removes the session files the backend wrote for its agents in the
// session folder (cli_settings_file.h; they hold the provider's key) and exits. After a
// graceful stop nothing is listed any more and it exits at once (its session files are gone
// then too). A backend started later ends whatever is still listed at its start-up
// (the start-up step "agent_leftovers"), for the case that the watcher died as well.
//
// The children get no parent-death signal (PR_SET_PDEATHSIG): the spawn does not set one; it
// would fire when the thread that started the child ends, and agents are started from session,
// turn and worker threads that end while their child runs; and it reaches only the leader of
// the group, not the tool shells and helpers the agent started, while the leader going first
// leaves nothing that proves the rest of its group ours.
//
// Threads: start_agent_reaper on the main thread of the entry program; run_agent_reaper is the
// whole watcher program.
#pragma once

#include <optional>
#include <string_view>

namespace quorvanel::run_backend {

inline constexpr std::string_view AGENT_REAPER_ARG = "--end-agents-of";

// Starts the watcher for this process; a failure is logged and the backend goes on without it.
void start_agent_reaper();

// The watcher program when argv asks for it (argv[1] is AGENT_REAPER_ARG): its exit status (2
// for bad arguments); nullopt otherwise.
std::optional<int> run_agent_reaper(int argc, char** argv);

}  // namespace quorvanel::run_backend
