// backend/agents/codex_thread_usage.h: the turn's own token usage of a Codex thread.
//
// `codex exec resume` reports in its turn.completed the thread's usage so far, not the turn's.
// The last total of each thread is kept in the data folder (codex_thread_usage.json), so that
// each turn counts only what it added, also when every turn runs on a new runner and after the
// backend started again.
//
//   oj turn = codex_turn_usage(thread_id, line["usage"]);   // the turn's own counts
//
// Threads: any but the event loop (the file is read and written under its lock).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace quorvanel {

// The number of threads kept (the ones used last).
inline constexpr size_t CODEX_THREAD_USAGE_KEPT = 500;

std::filesystem::path codex_thread_usage_path();

// The usage of the turn whose thread reported `reported_total` (a turn.completed `usage`
// object): each count minus the thread's last recorded one, and `reported_total` is recorded.
// Without a recorded total (a thread that starts here or one never seen) or when a count went
// down (the tool started counting again), the reported counts are the turn's. Without a
// thread id nothing is recorded. Failures of the file are logged; the reported counts then
// stand.
nlohmann::ordered_json codex_turn_usage(const std::string& thread_id, const nlohmann::ordered_json& reported_total);

}  // namespace quorvanel
