/*
 * Turns a thread's running token totals into per-turn counts: it loads the recorded totals,
 * subtracts, stores the new total and drops the oldest entries. The whole sequence runs under a
 * process mutex and then a file lock, since two interleaved turns could overwrite each other's
 * record. The helpers in the unnamed namespace take no lock and rely on codex_turn_usage holding
 * both.
 */
#include "backend/agents/codex_thread_usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "backend/agents/cli_pid_registry.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/damaged_file.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger thread_usage_log{"codex_runner"};

constexpr size_t kThreadUsageMaxBytes = 4u << 20;

// The recorded threads; a file that cannot be read is set aside (nullopt when that failed too,
// and then nothing is written over it).
std::optional<oj> read_thread_usage_locked() {
  const auto path = codex_thread_usage_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return oj::object();
  bool truncated = false;
  auto text = read_file_prefix(path, kThreadUsageMaxBytes, &truncated);
  // A file over the size cap is treated like a damaged one, since a cut-off prefix is not the
  // whole document.
  if (text && !truncated) {
    std::optional<oj> doc = parse_ordered_json(*text);
    if (doc && doc->is_object() && doc->contains("threads") && (*doc)["threads"].is_object()) return (*doc)["threads"];
  }
  thread_usage_log()->warn("codex_thread_usage.json 无法读取，已移到一旁");
  try {
    set_damaged_file_aside(path);
  } catch (const std::exception& e) {
    thread_usage_log()->error("无法移开损坏的 codex_thread_usage.json: {}", e.what());
    return std::nullopt;
  }
  return oj::object();
}

// The newest CODEX_THREAD_USAGE_KEPT threads by their `at` time.
void keep_newest_threads(oj& threads) {
  if (threads.size() <= CODEX_THREAD_USAGE_KEPT) return;
  std::vector<std::pair<double, std::string>> order;
  for (auto it = threads.begin(); it != threads.end(); ++it)
    order.emplace_back(it.value().value("at", 0.0), it.key());
  std::sort(order.begin(), order.end());
  // The ascending sort puts the oldest first, with equal times ordered by thread id. With 502
  // entries and 500 kept, i takes 0 and 1, so two are erased.
  for (size_t i = 0; i + CODEX_THREAD_USAGE_KEPT < order.size(); ++i) threads.erase(order[i].second);
}

}  // namespace

std::filesystem::path codex_thread_usage_path() { return data_dir() / "codex_thread_usage.json"; }

nlohmann::ordered_json codex_turn_usage(const std::string& thread_id, const nlohmann::ordered_json& reported_total) {
  if (thread_id.empty() || !reported_total.is_object()) return reported_total;
  static std::mutex mu;  // the file lock guards other processes; this one the threads of ours
  std::lock_guard guard(mu);
  try {
    ScopedFileLock lock(lock_path_for(codex_thread_usage_path()), cli_pid_registry::LOCK_TIMEOUT);
    std::optional<oj> threads = read_thread_usage_locked();
    if (!threads) return reported_total;
    // Starting from a copy keeps fields that are not integers exactly as reported.
    oj turn = reported_total;
    const oj previous = threads->contains(thread_id) ? (*threads)[thread_id].value("usage", oj::object()) : oj::object();
    // One falling count makes the whole report count as a fresh start, so no count goes negative.
    // After a recorded input of 1000 and output of 200, a report of 1500 and 260 gives 500 and 60,
    // but 300 and 250 stays 300 and 250.
    bool went_down = false;
    for (auto it = reported_total.begin(); it != reported_total.end(); ++it) {
      if (!it.value().is_number_integer()) continue;
      const int64_t before = previous.value(it.key(), int64_t{0});
      if (it.value().get<int64_t>() < before) went_down = true;
    }
    if (!went_down)
      for (auto it = reported_total.begin(); it != reported_total.end(); ++it)
        if (it.value().is_number_integer()) turn[it.key()] = it.value().get<int64_t>() - previous.value(it.key(), int64_t{0});
    (*threads)[thread_id] = oj{{"usage", reported_total}, {"at", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()}};
    // Runs after the current thread was stamped, so that the new entry counts towards the limit
    // too.
    keep_newest_threads(*threads);
    atomic_write_json(codex_thread_usage_path(), oj{{"threads", *threads}});
    return turn;
  } catch (const std::exception& e) {
    thread_usage_log()->warn("记录 Codex 线程用量失败: {}", e.what());
    return reported_total;
  }
}

}  // namespace quorvanel
