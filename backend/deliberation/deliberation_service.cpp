/*
 * Runs debates between several agents and keeps each debate as one JSON record, cached in memory
 * and mirrored to a file in the project's data folder. An operation loads the session's slot,
 * changes the record under the slot's lock, raises its version, saves, and then hands messages to
 * agent windows outside the lock. The agents' events return through callbacks that find the slot
 * again by session id and change the record while their run token is still the current one. A
 * participant window runs one response at a time and queues the rest; when a round's last response
 * ends, the session turns ready and a brief of the round may start by itself. Briefs and the
 * conclusion use windows and tokens of their own, and an adoption is the run that may write files,
 * finished by a separate step that records what it wrote.
 */
#include "backend/deliberation/deliberation_service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "backend/agents/cli_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/chat/window_manager.h"
#include "backend/deliberation/deliberation_adoption.h"
#include "backend/deliberation/deliberation_briefs.h"
#include "backend/deliberation/deliberation_context.h"
#include "backend/deliberation/deliberation_ledger.h"
#include "backend/deliberation/deliberation_records.h"
#include "backend/files/document_registry_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/worker_pool.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

const NamedLogger deliberation_log{"deliberation"};

constexpr const char* kSessionNotFound = "session not found";
// The error that repair_interrupted gives a response which a session file still shows as running,
// unless that response already carries an error of its own.
constexpr const char* kInterruptedByRestart = "interrupted: the backend stopped before this response finished";

// An expected refusal is an object with an "error" key rather than an exception; auto_brief_later
// and record_verification_feedback test for that key to tell a refusal from a result.
oj deliberation_error(std::string text) { return oj{{"error", std::move(text)}}; }

// Blank blocks are dropped, so callers can pass "" for an optional section and get no gap or stray
// heading: {"a", "", "b"} gives "a", one empty line, "b". A kept block is added as it is,
// untrimmed.
std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (trim(b).empty()) continue;
    out += (out.empty() ? "" : "\n\n") + b;
  }
  return out;
}

std::string heading_block(const std::string& heading, const std::string& text) { return heading + "\n" + text; }

bool is_running(const oj& response) { return text_field(response, "state") == "running"; }

// The states a response does not leave by itself. Another value, "running" or an unknown one,
// keeps the round open in check_round_complete_locked.
bool is_done_state(const std::string& state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

// The document paths of "- @Title (path)" lines.
std::vector<std::string> referenced_docs_in(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] != '-') continue;
    t = trim(t.substr(1));
    if (t.empty() || t[0] != '@') continue;
    const size_t open = t.find('(');
    // With "- @Plan (docs/a.md)" the text here is "@Plan (docs/a.md)": the parenthesis opens at 6
    // and the size is 17, so the path is the 17 - 6 - 2 = 9 characters from 7, "docs/a.md". An
    // opening before position 2 would leave no title after the @.
    if (open == std::string::npos || open < 2 || t.back() != ')') continue;
    const std::string path = t.substr(open + 1, t.size() - open - 2);
    // The first parenthesis is taken as the path's start, so a title with parentheses of its own,
    // as in "@Plan (v2) (a.md)", yields "v2) (a.md" here and the line is skipped.
    if (path.empty() || path.find_first_of("()\n") != std::string::npos) continue;
    out.push_back(trim(path));
  }
  return out;
}

// Appends to the JSON array in the order of first mention; entries are trimmed before the
// comparison, so the same path with other spacing is not listed twice.
void merge_docs(oj& list, const std::vector<std::string>& more) {
  for (const auto& d : more) {
    const std::string t = trim(d);
    if (t.empty()) continue;
    if (std::find(list.begin(), list.end(), oj(t)) == list.end()) list.push_back(t);
  }
}

// The form in which project folders are compared: a relative path or one through a link comes out
// as the real absolute path. weakly_canonical accepts a folder whose last parts do not exist yet,
// and on an error the absolute path stands in.
std::string normalized_dir(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  fs::path canon = fs::weakly_canonical(ec ? p : abs, ec);
  return (ec ? abs : canon).lexically_normal().string();
}

// The session's file, checked now (a link out at any depth, the file itself included, is
// refused): for the one read or write that follows.
fs::path session_file(const fs::path& project_dir, std::string_view session_id) {
  return SystemPath::data(project_dir, "deliberation").child(std::string(session_id) + ".json").resolved();
}

std::string session_type_label(const std::string& type) {
  if (type == "plan") return "Plan 博弈";
  if (type == "review") return "交叉 Review";
  if (type == "rescue") return "交叉 Rescue";
  return type;
}

// The files a response's Write and Edit calls named, relative to the project.
oj files_written(const oj& tool_calls, const std::string& project_dir) {
  oj out = oj::array();
  for (const auto& call : tool_calls) {
    if (!call.is_object()) continue;
    // Runners name the fields of a tool call in two ways, so the name is looked for under "name"
    // and then "tool_name", the arguments under "input" and then "parameters", and the path under
    // "file_path" and then "path". A call that lacks one of these is skipped.
    std::string name = text_field(call, "name");
    if (name.empty()) name = text_field(call, "tool_name");
    if (name != "Write" && name != "Edit" && name != "write" && name != "edit") continue;
    const oj* input = nullptr;
    if (auto it = call.find("input"); it != call.end() && it->is_object()) input = &*it;
    if (!input)
      if (auto it = call.find("parameters"); it != call.end() && it->is_object()) input = &*it;
    if (!input) continue;
    std::string path = text_field(*input, "file_path");
    if (path.empty()) path = text_field(*input, "path");
    if (path.empty()) continue;
    // With the project "/p", a call on "/p/src/a.cc" is listed as "src/a.cc": the folder goes
    // first, then the slashes left in front. A file edited several times is listed once.
    if (!project_dir.empty() && path.rfind(project_dir, 0) == 0) {
      path = path.substr(project_dir.size());
      while (!path.empty() && path[0] == '/') path.erase(0, 1);
    }
    if (std::find(out.begin(), out.end(), oj(path)) == out.end()) out.push_back(path);
  }
  return out;
}

// A missing, null or textual count reads as 0, so the token sums built on it need no tests of
// their own and do not throw on odd event data.
double number_or_zero(const oj& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The answer is `found`, null when no response has the id; the JSON returned is a plain null that
// response_locked ignores. The pointer leads into the round's array, so adding a response to that
// round may invalidate it.
oj find_response_in(oj& round, const std::string& response_id, oj** found) {
  *found = nullptr;
  for (auto& r : round["responses"])
    if (text_field(r, "response_id") == response_id) *found = &r;
  return nullptr;
}

// Used for participants' read-only messages. An adoption does not come through here: it sends the
// skill prompt alone, since its run is meant to write.
std::string participant_system_prompt(const oj& session) {
  const std::string type = text_field(session, "session_type");
  return std::string(type == "review" ? REVIEW_CONSTRAINT : PLAN_ONLY_CONSTRAINT) + "\n\n" +
         text_field(session, "skill_prompt");
}

// A provider type that may take part in a deliberation.
bool may_deliberate(const std::string& type) {
  // The same five types are listed again in list_providers and create_session. A change to the set
  // belongs in all three places, or a provider could be offered and then refused.
  static const std::set<std::string> kTypes = {"codex", "claude", "gemini", "openai", "anthropic"};
  return kTypes.count(type) && provider_utils::is_runtime_supported(type);
}

// Being present is not enough, the value must be truthy too: an adoption counts as finalised by
// the value of its "adopted_at".
bool has_value(const oj& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && json_truthy(*it);
}

// Looks a round up by its number and not by its position; null when there is none. The pointer is
// good until "rounds" itself grows, so code that adds a round looks its round up afterwards.
oj* round_at(oj& session, int64_t round_num) {
  for (auto& round : session["rounds"])
    if (round["round_num"].is_number_integer() && round["round_num"].get<int64_t>() == round_num) return &round;
  return nullptr;
}

}  // namespace

// The tools handed to participants, briefs and the conclusion. An adoption passes its own choice
// instead, see `writes` and `tools` in DeliberationSend.
const std::vector<std::string>& deliberation_read_only_tools() {
  static const std::vector<std::string> tools = {"Read", "Grep", "Glob"};
  return tools;
}

// One send to a participant window, waiting for its turn or running.
struct DeliberationSend {
  std::string window_id;
  // Together with the round number this finds the response in the record again when the send
  // leaves the queue; no pointer is kept, because the arrays may grow or the response be cancelled
  // while it waits.
  std::string response_id;
  int64_t round_num = 0;
  std::string message;
  std::string system_prompt;
  // Empty means that no instance is named to the window manager.
  std::string provider_instance_id;
  // Set by the rerun after a provider switch, which is to start a new conversation and not
  // continue the old one.
  bool force_new = false;
  DeliberationEventCallback on_event;
  // Stays 0 while the send waits. enqueue_locked or finish_run_locked fills it at the moment the
  // send gets its window, and the event callback carries it from then on.
  uint64_t token = 0;
  // The adoption: its tools (none: the window manager's default, which write) in place of
  // the read-only ones, and the step run once its turn completed.
  bool writes = false;
  std::optional<std::vector<std::string>> tools;
  std::function<void()> on_turn_complete;
};

// The run of one participant window: the response it runs and those waiting behind it.
struct DeliberationWindowRun {
  // The response id that holds the window, or empty when the window is free.
  std::string running;
  // Grows at each start and each stop of a run. An event that carries an older value belongs to a
  // run that was stopped or replaced, and apply_event drops it.
  uint64_t token = 0;
  // In order of arrival. Responses waiting here already read "running" in the record, although no
  // runner works on them yet.
  std::deque<DeliberationSend> waiting;
  // The model, provider and agent type the current run's events name (of run `identity_token`).
  oj usage_identity = oj::object();
  // The token that `usage_identity` was gathered under. When it differs from the current event's
  // token, the names left by the run before are thrown away first.
  uint64_t identity_token = 0;
};

// One cached session. `mu` guards the record and the run state; `id` and `project_dir` are set
// before the slot is shared and stay as they are, so they may be read without it. A function whose
// name ends in "_locked" expects `mu` to be held by its caller. Slots are held by shared_ptr, so
// one evicted in the middle of an operation stays valid for that operation.
struct DeliberationService::Slot {
  std::mutex mu;
  std::string id;
  std::string project_dir;  // normalised
  oj record;
  // Filled for a session created in this process. After a load from file it is empty, and
  // window_of_locked derives the same kind of id from the session and the participant.
  std::map<std::string, std::string> windows;  // participant id -> window id (in memory only)
  std::map<std::string, DeliberationWindowRun> runs;       // by window id
  // The current run token of each brief and conclusion window; an event of another token
  // is of a run that was cancelled or replaced.
  std::map<std::string, uint64_t> aux_tokens;
  // The adoption files as they were before the running adoption (in memory only), and
  // whether its finalisation is under way.
  std::optional<AdoptionFileState> adoption_before;
  // True while finalize_adoption works outside the lock, so that a second caller turns back
  // instead of writing the document twice.
  bool adoption_finalizing = false;
  // Raised with each change to the record that has to reach the file. While it is above
  // `written_version` the session holds unsaved changes and is not evicted.
  uint64_t version = 0;
  // True from the request of a save until save_now takes its snapshot; `save_due` holds the time
  // of the earliest one asked for.
  bool save_scheduled = false;
  SteadyTime save_due{};
  // When the last snapshot was taken. Saves that are not urgent keep the save interval from this
  // moment.
  SteadyTime last_save{};
  SteadyTime last_access{};
  // The writer: one write of this session at a time, never an older snapshot after a newer.
  std::mutex write_mu;
  // Atomic because it is stored under `write_mu` but also read under `mu`, by save_now and the
  // eviction test.
  std::atomic<uint64_t> written_version{0};
};

using Slot = DeliberationService::Slot;

// The state behind the service. Lock order: a slot's `mu` may be held while `saver_mu` is taken,
// and `write_mu` while `cache_mu` is. evict goes the other way, from `cache_mu` to a slot's `mu`,
// and therefore just tries that lock. Code holding a slot's `mu` must not ask for `cache_mu`.
struct DeliberationService::Impl : std::enable_shared_from_this<DeliberationService::Impl> {
  DeliberationServiceOptions options;
  WindowManager& windows;

  // Guards `cache` and `save_counts`.
  mutable std::mutex cache_mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> cache;
  // Files written for each session id. The entries stay when a session leaves the cache, so a
  // count goes on after a reload.
  std::unordered_map<std::string, uint64_t> save_counts;

  // Guards `due`, `stopping` and `pool_jobs`; `saver_cv` wakes both the saver thread and
  // stop_saver.
  std::mutex saver_mu;
  std::condition_variable saver_cv;
  // Saves by due time. One slot can stand here twice, when an urgent save overtakes a scheduled
  // one; the later entry then finds nothing new to write. The pointers are weak, so an entry does
  // not keep a slot in memory.
  std::multimap<SteadyTime, std::weak_ptr<Slot>> due;
  bool stopping = false;
  // Jobs handed to the pool and not yet finished. stop_saver waits for 0, because these jobs work
  // on this object.
  int pool_jobs = 0;
  std::thread saver;

  explicit Impl(DeliberationServiceOptions o)
      : options(std::move(o)), windows(options.windows ? *options.windows : window_manager()) {}

  // The time written into records, which the options may replace. Save delays and eviction use the
  // steady clock instead and do not follow this one.
  double now() const { return options.clock ? options.clock() : epoch_seconds(); }

  // ---- Providers ----

  DeliberationProviderInfo provider_info(const std::string& id) const {
    // The name falls back from the configured name to the model and then to the id, so an instance
    // that was removed from the settings still shows as something. Settings that cannot be read
    // are logged and treated like a missing entry.
    DeliberationProviderInfo info;
    std::optional<nlohmann::json> cfg;
    try {
      if (!id.empty()) cfg = provider_instances().get_provider_config_by_id(id);
    } catch (const std::exception& e) {
      deliberation_log()->warn("provider settings not read: {}", e.what());
    }
    info.type = resolve_provider_type(id.empty() ? std::nullopt : std::optional<std::string>(id));
    if (cfg) {
      info.model = text_field(*cfg, "model");
      info.name = text_field(*cfg, "name");
      if (info.name.empty()) info.name = info.model;
    }
    if (info.name.empty()) info.name = id;
    return info;
  }

  DeliberationProviderLookup lookup() const {
    // Captures `this` without owning it, so the lookup has to be used up while this object lives;
    // the callers in this code use it within one call.
    return [this](const std::string& id) { return provider_info(id); };
  }

  // ---- Saving ----

  void write_snapshot(const std::shared_ptr<Slot>& slot, const fs::path& path, const oj& form, uint64_t version) {
    // Held for the whole write, so two writers of one session take turns and the version test
    // below sees the result of the other.
    std::lock_guard write_lock(slot->write_mu);
    // Snapshots are taken before this lock and can arrive in the wrong order: when version 8 was
    // written first, the snapshot of version 7 finds 8 here and is dropped instead of overwriting
    // newer data.
    if (version <= slot->written_version.load()) return;
    try {
      atomic_write_json(path, form, 2);
      // Stored after the write succeeded. When the write throws, the version stays behind, the
      // session still counts as unsaved, and a later save tries again.
      slot->written_version.store(version);
      std::lock_guard lock(cache_mu);
      ++save_counts[slot->id];
    } catch (const std::exception& e) {
      deliberation_log()->warn("failed to save deliberation session {}: {}", slot->id, e.what());
    }
  }

  // Builds the file form under the session lock and writes it outside.
  void save_now(const std::shared_ptr<Slot>& slot) {
    // The snapshot is copied under the session lock and written without it, so events can go on
    // changing the record during slow disk work.
    oj form;
    uint64_t version = 0;
    fs::path path;
    {
      std::lock_guard lock(slot->mu);
      // Cleared before the snapshot is taken, not after the write: a change made during the write
      // is not in this snapshot and must be able to schedule a save of its own.
      slot->save_scheduled = false;
      // Nothing changed since the last successful write, so the file is left untouched. This also
      // makes surplus saver entries and repeated flushes cheap.
      if (slot->version <= slot->written_version.load()) return;
      form = session_file_form(slot->record);
      version = slot->version;
      slot->last_save = std::chrono::steady_clock::now();
      path = session_file(slot->record["project_dir"].get<std::string>(), slot->id);
    }
    write_snapshot(slot, path, form, version);
  }

  // Called under the session lock after a change: a save at once (on the pool) or within the
  // save interval after the last one.
  void request_save_locked(const std::shared_ptr<Slot>& slot, bool immediate) {
    // The version moves on even when no new entry is scheduled, since the save already planned
    // copies the record at its own time and so includes this change.
    ++slot->version;
    const SteadyTime now_t = std::chrono::steady_clock::now();
    // With an interval of 2 s and the last save at 10.0, a change at 10.5 is due at 12.0 and one
    // at 15 is due at once. This gathers the many small text events of a streaming answer into few
    // writes.
    const SteadyTime when = immediate ? now_t : std::max(now_t, slot->last_save + options.save_interval);
    // A save planned for the same time or sooner covers this request. When the request is more
    // urgent than the planned save, a second entry is added in front and the old one stays.
    if (slot->save_scheduled && slot->save_due <= when) return;
    slot->save_scheduled = true;
    slot->save_due = when;
    {
      std::lock_guard lock(saver_mu);
      due.emplace(when, slot);
    }
    // The new entry may be due before the one the saver is sleeping for, so it has to wake and
    // look at the first entry again.
    saver_cv.notify_one();
  }

  // The one thread that watches `due`: it sleeps until the first entry is due, takes it out, and
  // hands the write to the pool so that a slow disk does not delay the other sessions' saves.
  void saver_loop() {
    std::unique_lock lock(saver_mu);
    while (true) {
      // Entries still in `due` are left unsaved here; the destructor flushes the cached sessions
      // before it sets `stopping`.
      if (stopping) return;
      if (due.empty()) {
        saver_cv.wait(lock);
        continue;
      }
      const SteadyTime first = due.begin()->first;
      // Waits until the due time or a notification and then starts over, since an earlier entry
      // may have come in or the service may be stopping.
      if (std::chrono::steady_clock::now() < first) {
        saver_cv.wait_until(lock, first);
        continue;
      }
      std::shared_ptr<Slot> slot = due.begin()->second.lock();
      due.erase(due.begin());
      if (!slot) continue;
      // Counted before the lock is given up, so stop_saver cannot see 0 between this point and the
      // start of the job.
      ++pool_jobs;
      lock.unlock();
      auto self = shared_from_this();
      auto job = [self, slot] {
        self->save_now(slot);
        std::lock_guard l(self->saver_mu);
        --self->pool_jobs;
        self->saver_cv.notify_all();
      };
      // A pool that refuses the job does not lose the save: it runs here on the saver thread.
      // `saver_mu` must be free at this point, because the job locks it at its end.
      if (!worker_pool().post(job)) job();
      lock.lock();
    }
  }

  // Runs `job` on the worker pool, counted so that the service's end waits for it; false when
  // the service is stopping or the pool refused it.
  bool post_job(std::function<void()> job) {
    {
      std::lock_guard lock(saver_mu);
      // From here on no new work starts, so the count that stop_saver waits for can only fall.
      if (stopping) return false;
      ++pool_jobs;
    }
    auto self = shared_from_this();
    auto counted = [self, job = std::move(job)] {
      // An exception is logged here and does not skip the lines below; without them the count
      // would never reach 0 and the service's end would hang.
      try {
        job();
      } catch (const std::exception& e) {
        deliberation_log()->warn("deliberation background job failed: {}", e.what());
      }
      std::lock_guard l(self->saver_mu);
      --self->pool_jobs;
      self->saver_cv.notify_all();
    };
    if (worker_pool().post(counted)) return true;
    // The job did not enter the pool and so will not count itself down. The waiting stop_saver is
    // told as well, as this may be the last one.
    std::lock_guard lock(saver_mu);
    --pool_jobs;
    saver_cv.notify_all();
    return false;
  }

  // Separate from the constructor: the loop calls shared_from_this, which works only once a
  // shared_ptr owns the object.
  void start_saver() {
    saver = std::thread([this] { saver_loop(); });
  }

  // The order matters: `stopping` first, so that nothing new is accepted, then the join, since the
  // loop may still be handing out one last job, and then the wait for the jobs already in the
  // pool.
  void stop_saver() {
    {
      std::unique_lock lock(saver_mu);
      stopping = true;
      saver_cv.notify_all();
    }
    if (saver.joinable()) saver.join();
    std::unique_lock lock(saver_mu);
    saver_cv.wait(lock, [this] { return pool_jobs == 0; });
  }

  // ---- The cache ----

  std::shared_ptr<Slot> cached(std::string_view session_id) {
    // Returns a copy of the shared_ptr, so the caller's slot stays alive even if it is evicted
    // right after this lock is released. The access time is not touched here; load does that.
    std::lock_guard lock(cache_mu);
    auto it = cache.find(std::string(session_id));
    return it == cache.end() ? nullptr : it->second;
  }

  // A session no run needs and nothing waits to be written for.
  static bool evictable_locked(const Slot& slot) {
    // Unsaved changes would be lost with the slot. This also keeps a session whose last write
    // failed in memory.
    if (slot.save_scheduled || slot.version > slot.written_version.load()) return false;
    for (const auto& [w, run] : slot.runs)
      if (!run.running.empty() || !run.waiting.empty()) return false;
    for (const auto& round : slot.record["rounds"])
      for (const auto& r : round["responses"])
        if (is_running(r)) return false;
    return true;
  }

  // Answers how many sessions were dropped. With `all_idle` the idle time and the cache limit are
  // ignored, but sessions that are in use or unsaved stay all the same.
  size_t evict(bool all_idle) {
    std::lock_guard lock(cache_mu);
    const SteadyTime now_t = std::chrono::steady_clock::now();
    std::vector<std::pair<SteadyTime, std::string>> candidates;
    for (auto& [id, slot] : cache) {
      // A slot that is locked right now is in use and is skipped. Waiting for it would hold
      // `cache_mu` meanwhile and block each other cache lookup.
      std::unique_lock slot_lock(slot->mu, std::try_to_lock);
      if (!slot_lock.owns_lock() || !evictable_locked(*slot)) continue;
      candidates.emplace_back(slot->last_access, id);
    }
    // Oldest access first, so what has to go for the size limit is what was unused longest.
    std::sort(candidates.begin(), candidates.end());
    size_t removed = 0;
    for (const auto& [access, id] : candidates) {
      const bool idle = all_idle || now_t - access >= options.idle_eviction;
      // A session that is not idle goes only while the cache is over its limit: with a limit of 3
      // and 5 cached, the two oldest candidates go and the third is kept. An idle one goes
      // whatever the size.
      if (!idle && cache.size() <= options.max_cached_sessions) continue;
      cache.erase(id);
      ++removed;
    }
    return removed;
  }

  // A session read from its file holds no run of this process: running responses become
  // failed and a consulting or critiquing session ready. True when anything changed.
  bool repair_interrupted(oj& record) {
    // Changes the record only and saves nothing: load writes the result back, list_sessions uses
    // it for its answer alone.
    bool changed = false;
    const double t = now();
    for (auto& round : record["rounds"])
      for (auto& r : round["responses"])
        if (is_running(r)) {
          r["state"] = "failed";
          // An error the response had reported before the stop says more than the general text, so
          // it is kept.
          if (text_field(r, "error").empty()) r["error"] = kInterruptedByRestart;
          r["completed_at"] = t;
          changed = true;
        }
    const std::string state = text_field(record, "state");
    if (changed && (state == "consulting" || state == "critiquing")) record["state"] = "ready";
    if (changed) record["updated_at"] = t;
    return changed;
  }

  // The session of the project, from the cache or its file; null when there is none (an id
  // of the wrong form, another project's session). Throws for a file that cannot be read.
  std::shared_ptr<Slot> load(const fs::path& project_dir, std::string_view session_id) {
    // The id becomes part of a file name below, so its form is tested before a path is made from
    // it.
    if (!DeliberationService::valid_session_id(session_id)) return nullptr;
    const std::string dir = normalized_dir(project_dir);
    if (auto slot = cached(session_id)) {
      std::lock_guard lock(slot->mu);
      // Session ids are looked up across projects, so a session of another folder is answered as
      // missing and not shown.
      if (slot->project_dir != dir) return nullptr;
      slot->last_access = std::chrono::steady_clock::now();
      return slot;
    }
    const fs::path file = session_file(project_dir, session_id);
    std::error_code ec;
    // symlink_status does not follow a link, so a link in place of the file is not a regular file
    // and counts as no session.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return nullptr;
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream buf;
    buf << in.rdbuf();
    oj stored = parse_ordered_json_or_throw(buf.str());
    auto slot = std::make_shared<Slot>();
    slot->id = std::string(session_id);
    slot->project_dir = dir;
    slot->record = session_from_file(stored, lookup(), now());
    // A file copied or renamed to another id would otherwise enter the cache under a name that its
    // record, and the events of its runs, do not use.
    if (text_field(slot->record, "session_id") != session_id) return nullptr;
    // The folder in use now replaces the stored one, so a project that was moved keeps working:
    // later saves, windows and relative paths follow this value.
    slot->record["project_dir"] = project_dir.string();
    // A finalised adoption's response is not interrupted: it is repaired first.
    const bool adoption_repaired = reconcile_adoption(slot->record);
    // repair_interrupted stands first in the expression, so it runs whether or not the adoption
    // was repaired.
    const bool repaired = repair_interrupted(slot->record) || adoption_repaired;
    slot->last_access = std::chrono::steady_clock::now();
    std::shared_ptr<Slot> result;
    {
      std::lock_guard lock(cache_mu);
      // Two threads may have read the file at the same time. emplace keeps the one that came first
      // and both get that slot; two slots for one session would overwrite each other's changes.
      auto [it, inserted] = cache.emplace(slot->id, slot);
      result = it->second;
    }
    // Only the slot that entered the cache writes its repairs. The version is raised first, or
    // save_now would find nothing newer than the written version and skip the file.
    if (result == slot && repaired) {
      {
        std::lock_guard lock(slot->mu);
        ++slot->version;
      }
      save_now(slot);
    }
    // A load is one of the two moments at which the cache can grow, so the limits are applied
    // here. `result` is held by this function and outlives an eviction.
    evict(false);
    return result;
  }

  void insert_new(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard lock(cache_mu);
      cache[slot->id] = slot;
    }
    evict(false);
  }

  // ---- Runs of participant windows ----

  std::string window_of_locked(Slot& slot, const std::string& participant_or_provider) {
    // A session read from file has no entries here, and a cross-analysis target may be a provider
    // without a participant; both get an id computed from the session id and the key.
    auto it = slot.windows.find(participant_or_provider);
    if (it != slot.windows.end()) return it->second;
    return participant_window_id(slot.id, participant_or_provider);
  }

  // Queues a send; answers it when the window is free (it then runs with a fresh token).
  std::optional<DeliberationSend> enqueue_locked(Slot& slot, DeliberationSend send) {
    // Nothing is sent here. The returned send has to be dispatched by the caller after the lock is
    // released; an empty answer means it waits, and finish_run_locked hands it out later.
    DeliberationWindowRun& run = slot.runs[send.window_id];
    if (!run.running.empty()) {
      run.waiting.push_back(std::move(send));
      return std::nullopt;
    }
    run.running = send.response_id;
    send.token = ++run.token;
    return send;
  }

  // Null when the round or the response is gone. The pointer is for use under the same lock and
  // before anything is added to the round.
  oj* response_locked(Slot& slot, int64_t round_num, const std::string& response_id) {
    oj* round = round_at(slot.record, round_num);
    if (!round) return nullptr;
    oj* found = nullptr;
    find_response_in(*round, response_id, &found);
    return found;
  }

  // The window's run of `response_id` ended: the next waiting response whose record still
  // runs, made the running one.
  std::optional<DeliberationSend> finish_run_locked(Slot& slot, const std::string& window_id,
                                               const std::string& response_id) {
    DeliberationWindowRun& run = slot.runs[window_id];
    // The window was stopped or already went on to another response, so its present state is not
    // for this caller to change.
    if (run.running != response_id) return std::nullopt;
    run.running.clear();
    while (!run.waiting.empty()) {
      DeliberationSend next = std::move(run.waiting.front());
      run.waiting.pop_front();
      oj* r = response_locked(slot, next.round_num, next.response_id);
      // A response cancelled while it waited is skipped for good, and the search goes on behind
      // it.
      if (!r || !is_running(*r)) continue;
      // The window counts the returned send as its running one before it has been sent, so nothing
      // else can slip in between.
      run.running = next.response_id;
      next.token = ++run.token;
      return next;
    }
    return std::nullopt;
  }

  // Ends the window's runs: nothing of its current run is applied any more and nothing waits.
  std::vector<std::string> stop_window_runs_locked(Slot& slot, const std::string& window_id) {
    // Only the bookkeeping ends here: the records of the returned responses and the window's
    // runner are left to the caller. The list holds the running response first, then the waiting
    // ones.
    DeliberationWindowRun& run = slot.runs[window_id];
    std::vector<std::string> ids;
    if (!run.running.empty()) ids.push_back(run.running);
    for (const auto& w : run.waiting) ids.push_back(w.response_id);
    run.running.clear();
    run.waiting.clear();
    // Events of the stopped run may still be on their way; with the token moved on they fail the
    // test in apply_event.
    ++run.token;
    return ids;
  }

  static void cancel_response(oj& r, double t) {
    r["state"] = "cancelled";
    r["error"] = "cancelled";
    r["completed_at"] = t;
  }

  // Round check: every response of the round is done. Answers whether the completion event
  // is due; `auto_brief` tells whether the round's brief is to start by itself (idle, and
  // the round holds an answer).
  bool check_round_complete_locked(const std::shared_ptr<Slot>& slot, int64_t round_num, bool* auto_brief = nullptr) {
    if (auto_brief) *auto_brief = false;
    oj* round = round_at(slot->record, round_num);
    // A round without responses is just opened and does not count as complete, though no response
    // in it is open.
    if (!round || (*round)["responses"].empty()) return false;
    for (const auto& r : (*round)["responses"])
      if (!is_done_state(text_field(r, "state"))) return false;
    const std::string state = text_field(slot->record, "state");
    // In these three states the session does not fall back to "ready": an adoption, for one, sets
    // "completed" itself in finalize_adoption. The round still counts as complete and true is
    // returned.
    if (state != "cancelled" && state != "completed" && state != "adopting") {
      slot->record["state"] = "ready";
      slot->record["updated_at"] = now();
      request_save_locked(slot, true);
      const oj& responses = (*round)["responses"];
      // A brief that was started, finished or cancelled before is not started again, for instance
      // when a rerun ends the same round a second time. A round with nothing but failures has
      // nothing to sum up.
      if (auto_brief && text_field((*round)["brief"], "status", "idle") == "idle" &&
          std::any_of(responses.begin(), responses.end(), [](const oj& r) { return counts_as_answer(r); }))
        *auto_brief = true;
    }
    return true;
  }

  // The automatic brief of a finished round, on the pool (it registers a window and sends
  // a message, which never happens inside a runner's callback).
  void auto_brief_later(const std::shared_ptr<Slot>& slot, int64_t round_num, DeliberationEventCallback on_event) {
    // The plain pointer is enough: post_job wraps the job together with a shared_ptr to this
    // object.
    Impl* self = this;
    auto job = [self, slot, round_num, on_event] {
      try {
        // Runs without `force`, so a brief that was completed in the meantime is left as it is. A
        // refusal is ordinary here and goes to the log alone, since nobody waits for this answer.
        const oj result = self->start_round_brief(slot, round_num, on_event, false);
        if (result.contains("error"))
          deliberation_log()->info("round brief not started: session={} round={}: {}", slot->id, round_num,
                                   text_field(result, "error"));
      } catch (const std::exception& e) {
        deliberation_log()->warn("failed to auto generate round brief: session={} round={}: {}", slot->id, round_num,
                                 e.what());
      }
    };
    if (!post_job(job))
      deliberation_log()->warn("failed to auto generate round brief: session={} round={}: not started", slot->id,
                               round_num);
  }

  static void emit_round_complete(const DeliberationEventCallback& on_event, const std::string& session_id,
                                  int64_t round_num) {
    // Called after the session lock is released, so the listener may call the service again. What
    // it throws is caught, because the brief and the window's next send still have to follow.
    if (!on_event) return;
    try {
      on_event(oj{{"type", "deliberation_round_complete"}, {"data", {{"session_id", session_id}, {"round_num", round_num}}}});
    } catch (const std::exception& e) {
      deliberation_log()->warn("deliberation event callback failed: {}", e.what());
    }
  }

  RunnerEventCallback make_event_callback(const std::shared_ptr<Slot>& slot, const DeliberationSend& send) {
    // The runner keeps this callback for as long as it lives. It therefore holds a weak pointer
    // and the session's id, not the slot: it keeps neither alive, and an event for a session that
    // left the cache is dropped.
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::string session_id = slot->id;
    return [weak, session_id, round_num = send.round_num, response_id = send.response_id, window_id = send.window_id,
            token = send.token, on_event = send.on_event, hook = send.on_turn_complete](const RunnerEvent& event) {
      auto self = weak.lock();
      if (!self) return;
      try {
        self->apply_event(session_id, round_num, response_id, window_id, token, on_event, hook, event);
      } catch (const std::exception& e) {
        deliberation_log()->warn("_make_event_callback error: {}", e.what());
      }
    };
  }

  void apply_event(const std::string& session_id, int64_t round_num, const std::string& response_id,
                   const std::string& window_id, uint64_t token, const DeliberationEventCallback& on_event,
                   const std::function<void()>& on_turn_complete, const RunnerEvent& event) {
    // Applies one runner event in three stages: the tool's session is saved, the record is changed
    // under the lock while follow-up work is noted in local flags, and that work is done after the
    // lock is released.
    auto slot = cached(session_id);
    if (!slot) {
      deliberation_log()->info("[cb] session {} not in memory, dropping {}", session_id, event.type);
      return;
    }
    // Some events may carry no object; an empty one lets the field lookups below work without
    // tests.
    const oj data = event.data.is_object() ? event.data : oj::object();
    const std::string& type = event.type;
    // Before the round can end: the window's next runner resumes the tool's own session.
    if (type == "turn_complete") save_window_session(slot, round_num, response_id, window_id, token, data);
    bool round_check = false;
    bool round_done = false;
    bool auto_brief = false;
    bool turn_completed = false;
    std::optional<DeliberationSend> next;
    oj usage_identity;
    std::string provider_id;
    {
      std::lock_guard lock(slot->mu);
      DeliberationWindowRun& run = slot->runs[window_id];
      // The run was stopped or replaced. The event neither changes the record nor goes on to the
      // listener, which would otherwise show text of a run that is over.
      if (run.token != token) {
        deliberation_log()->debug("deliberation event of an ended run dropped: session={} response={} event={}",
                                  session_id, response_id, type);
        return;
      }
      oj* r = response_locked(*slot, round_num, response_id);
      if (!r) {
        deliberation_log()->warn("deliberation event dropped: response_id={} not found. session={} round={} event={}",
                                 response_id, session_id, round_num, type);
        return;
      }
      // The first event of a new run: names learnt from the run before, perhaps of another
      // provider, must not mark this run's errors.
      if (run.identity_token != token) {
        run.usage_identity = oj::object();
        run.identity_token = token;
      }
      for (const char* key : {"model", "provider", "agent_type"})
        if (!text_field(data, key).empty()) run.usage_identity[key] = data[key];
      usage_identity = run.usage_identity;
      provider_id = text_field(*r, "provider_id");
      // A cancelled response is final. Its late text is dropped without being forwarded, even
      // while the token still matches.
      if (text_field(*r, "state") == "cancelled") return;
      const double t = now();
      bool immediate = false;
      // Streamed text is appended piece by piece; turn_complete may later put the whole text in
      // its place.
      if (type == "agent_text" || type == "deliberation_text") {
        const std::string text = json_text(data.value("text", oj("")));
        if (!text.empty()) (*r)["output"] = text_field(*r, "output") + text;
      } else if (type == "tool_call") {
        oj call{{"name", data.contains("name") && !data["name"].is_null() ? data["name"] : oj("tool")},
                {"input", data.contains("input") && !data["input"].is_null() ? data["input"] : oj("")}};
        if (!text_field(data, "tool_use_id").empty()) call["tool_use_id"] = data["tool_use_id"];
        (*r)["tool_calls"].push_back(std::move(call));
      } else if (type == "tool_result") {
        oj value = data.contains("result") && !data["result"].is_null() ? data["result"] : data.value("content", oj(""));
        // Results can be whole files, so the first part of up to 500 is enough for the record. A
        // result that is not a string is stored as its JSON text.
        const std::string text(utf8_prefix(value.is_string() ? value.get<std::string>() : value.dump(), 500));
        oj& calls = (*r)["tool_calls"];
        if (!calls.empty()) {
          // The result goes to the call with the same tool_use_id, searched from the newest.
          // Without an id, or without a match, it goes to the last call, which fits tools that run
          // one after another.
          oj* target = &calls.back();
          const std::string id = text_field(data, "tool_use_id");
          if (!id.empty())
            for (auto it = calls.rbegin(); it != calls.rend(); ++it)
              if (text_field(*it, "tool_use_id") == id) {
                target = &*it;
                break;
              }
          (*target)["result"] = text;
        }
      } else if (type == "agent_usage") {
        // Usage events report parts and are added up: 100 and then 50 input tokens give 150. An
        // agent_stats event reports the whole and replaces the sum.
        oj& stats = (*r)["stats"];
        if (!stats.is_object()) stats = oj::object();
        stats["input_tokens"] = number_or_zero(stats, "input_tokens") + number_or_zero(data, "input_tokens");
        stats["output_tokens"] = number_or_zero(stats, "output_tokens") + number_or_zero(data, "output_tokens");
        // From seconds to milliseconds, measured from the response's own start: 12.5 s after
        // `started_at` is stored as 12500.
        stats["elapsed_ms"] = static_cast<int64_t>((t - number_or_zero(*r, "started_at")) * 1000);
        if (!stats.contains("currency")) stats["currency"] = text_field(data, "currency", "USD");
      } else if (type == "agent_stats") {
        double input = number_or_zero(data, "input_tokens");
        // Some runners report one total in place of separate counts; it then stands in for the
        // input tokens. An explicit 0 in "input_tokens" is kept.
        if (!data.contains("input_tokens") || data["input_tokens"].is_null()) input = number_or_zero(data, "tokens_used");
        const bool has_duration = data.contains("duration_ms") && data["duration_ms"].is_number();
        (*r)["stats"] = oj{{"input_tokens", input},
                           {"output_tokens", number_or_zero(data, "output_tokens")},
                           {"cost_usd", number_or_zero(data, "cost_usd")},
                           {"currency", text_field(data, "currency", "USD")},
                           {"elapsed_ms", has_duration ? data["duration_ms"]
                                                       : oj(static_cast<int64_t>(
                                                             (t - number_or_zero(*r, "started_at")) * 1000))},
                           {"turn_count", number_or_zero(data, "num_turns")}};
      } else if (type == "plan_question") {
        // A question the agent asks is put into the output as text, since the response has no
        // other field that would show it.
        const std::string prompt = text_field(data, "prompt");
        if (!prompt.empty()) (*r)["output"] = text_field(*r, "output") + "\n\n" + prompt + "\n";
      } else if (type == "error") {
        std::string message = text_field(data, "message");
        if (message.empty()) message = text_field(data, "detail");
        if (message.empty()) message = text_field(data, "error");
        // A failed attempt that the runner tries again is no part of the answer: the run goes
        // on. The error a runner reports twice (the attempt's, then the turn's) is shown once.
        const bool will_retry = json_truthy(data.value("will_retry", oj(false)));
        if (!message.empty() && !will_retry && message != text_field(*r, "error")) {
          (*r)["output"] = text_field(*r, "output") + response_error_block(message);
          (*r)["error"] = message;
        }
        // Without the terminal flag an error is a note and the response goes on running. A
        // terminal one ends the response, which may in turn end the round, and is saved at once.
        if (json_truthy(data.value("terminal", oj(false)))) {
          (*r)["state"] = "failed";
          (*r)["completed_at"] = t;
          round_check = true;
          immediate = true;
        }
      } else if (type == "turn_complete") {
        const std::string text = text_field(data, "text");
        // The final text takes the place of the streamed one only when it is longer. The stream
        // may hold more than the final message, such as earlier messages of the turn, questions
        // and error blocks.
        if (!text.empty() && utf8_length(text) > utf8_length(text_field(*r, "output"))) (*r)["output"] = text;
        // In the same way the final list of calls is taken when it is not shorter than the
        // gathered one. An equal count is accepted too.
        if (auto it = data.find("tool_calls"); it != data.end() && it->is_array() && it->size() >= (*r)["tool_calls"].size()) {
          oj calls = oj::array();
          for (const auto& c : *it)
            if (c.is_object()) calls.push_back(c);
          (*r)["tool_calls"] = std::move(calls);
        }
        (*r)["files"] = files_written((*r)["tool_calls"], text_field(slot->record, "project_dir"));
        (*r)["state"] = "completed";
        (*r)["completed_at"] = t;
        // When this response answers a brief packet, the packet's history entry learns of it here,
        // in the same change.
        mark_packet_answered_locked(*slot, *r, t);
        round_check = true;
        immediate = true;
        turn_completed = true;
      }
      // An event type without a branch above still moves the time and asks for a save, but changes
      // nothing else in the record.
      slot->record["updated_at"] = t;
      request_save_locked(slot, immediate);
      if (round_check) {
        // Both under the same lock as the end of the response, so no other thread sees the
        // response ended and its window still taken. The next send is only chosen here and goes
        // out below.
        next = finish_run_locked(*slot, window_id, response_id);
        round_done = check_round_complete_locked(slot, round_num, &auto_brief);
      }
    }
    // From here on without the session lock: each of these steps may take it again, and it is not
    // recursive. The listener hears of the finished round before it gets the event that finished
    // it.
    if (round_done) emit_round_complete(on_event, session_id, round_num);
    if (auto_brief) auto_brief_later(slot, round_num, on_event);
    // For an adoption this is finalize_adoption. It runs after the response reads "completed",
    // because it looks for the output of a completed response.
    if (turn_completed && on_turn_complete) on_turn_complete();
    if (next) dispatch_later(slot, std::move(*next));
    if (!on_event) return;
    oj forwarded = event.to_json();
    // Error events name no model or provider; the gap is filled in the forwarded copy, while the
    // record keeps what it has.
    if (type == "error")
      stamp_usage_identity(forwarded["data"], usage_identity, session_id, window_id, event.source, provider_id);
    on_event(forwarded);
  }

  // Saves the tool's session that a participant's turn reports into the window, which the
  // window's next runner resumes: a Codex runner lives for one turn only, so each message
  // starts a new one, and without the saved thread id it would begin a new conversation.
  void save_window_session(const std::shared_ptr<Slot>& slot, int64_t round_num, const std::string& response_id,
                           const std::string& window_id, uint64_t token, const oj& data) {
    // A turn that reports no session id has nothing to resume.
    const std::string session = text_field(data, "session_id");
    if (session.empty()) return;
    fs::path project_dir;
    std::string provider;
    {
      std::lock_guard lock(slot->mu);
      // The same test as in apply_event, made earlier: a stopped run must not put its session into
      // a window that may belong to another provider by now.
      if (slot->runs[window_id].token != token) return;
      const oj* r = response_locked(*slot, round_num, response_id);
      if (!r) return;
      project_dir = text_field(slot->record, "project_dir");
      provider = text_field(*r, "provider_id");
    }
    try {
      windows.sessions().save_runner_session(project_dir, kDeliberationModule, window_id, session, provider);
    } catch (const std::exception& e) {
      // Not fatal. The answer is still recorded; the price is that the window's next runner may
      // start without the earlier conversation.
      deliberation_log()->warn("the session of window {} was not saved: {}", window_id, e.what());
    }
  }

  // An error event names no model, provider or agent type: it gets those the run's other
  // events named, else those the window's runner names in its own (so its usage row is
  // recorded like theirs).
  void stamp_usage_identity(oj& data, const oj& learnt, const std::string& session_id, const std::string& window_id,
                            const std::string& source, const std::string& provider_id) const {
    // Fills gaps only and overwrites nothing the event says itself. The sources are tried in
    // order: names learnt from the run, the live runner, the provider's settings, and in the end
    // "unknown" for the model and the provider.
    if (!data.is_object()) return;
    auto missing = [&](const char* key) { return text_field(data, key).empty(); };
    for (const char* key : {"model", "provider", "agent_type"})
      if (missing(key) && learnt.is_object() && !text_field(learnt, key).empty()) data[key] = learnt[key];
    if (missing("agent_type")) {
      auto runner = windows.runners().get_runner_runtime(session_id, kDeliberationModule, window_id);
      // With no runner registered any more, the type is built from the module name, in the form
      // "<module>_interactive".
      data["agent_type"] = runner ? runner->agent_type() : std::string(kDeliberationModule) + "_interactive";
    }
    // The settings are read only when one of the two names is still missing.
    if (!missing("provider") && !missing("model")) return;
    std::optional<nlohmann::json> cfg;
    try {
      if (!provider_id.empty()) cfg = provider_instances().get_provider_config_by_id(provider_id);
    } catch (const std::exception& e) {
      deliberation_log()->debug("provider settings not read: {}", e.what());
    }
    if (missing("model")) {
      const std::string model = cfg ? text_field(*cfg, "model") : "";
      data["model"] = model.empty() ? "unknown" : model;
    }
    if (missing("provider")) {
      // As the runners name it: the tool for Codex and Gemini; for Claude Code the
      // instance's type, or the cloud its base URL points to.
      std::string provider = "unknown";
      if (source == "codex_runner") {
        provider = "codex";
      } else if (source == "gemini_runner") {
        provider = "gemini";
      } else if (cfg) {
        // An instance whose base URL contains "bedrock" or "vertex" is named after that cloud,
        // whatever its type says. Otherwise its type counts, and an instance without a type is
        // taken as "claude".
        const std::string base_url = to_lower(text_field(*cfg, "base_url"));
        if (base_url.find("bedrock") != std::string::npos) provider = "bedrock";
        else if (base_url.find("vertex") != std::string::npos) provider = "vertex";
        else provider = text_field(*cfg, "type").empty() ? "claude" : text_field(*cfg, "type");
      }
      data["provider"] = provider;
    }
  }

  static void mark_packet_answered_locked(Slot& slot, const oj& response, double t) {
    // The link to the packet is the "history_id" that send_brief_packet wrote into the audit of
    // each of its responses. Other responses have none and end here.
    const oj audit = response.value("context_audit", oj::object());
    const std::string history_id = audit.is_object() ? text_field(audit, "history_id") : "";
    if (history_id.empty()) return;
    for (auto& item : slot.record["cross_history"]) {
      if (text_field(item, "id") != history_id) continue;
      if (!item.contains("responded_by") || !item["responded_by"].is_array()) item["responded_by"] = oj::array();
      const oj pid = response["participant_id"];
      if (std::find(item["responded_by"].begin(), item["responded_by"].end(), pid) == item["responded_by"].end())
        item["responded_by"].push_back(pid);
      // With two targets, the first answer leaves "responded" false and the second makes it true.
      // An entry without a list of targets stays false, as it cannot be known who was meant to
      // answer.
      bool all = false;
      if (auto targets = item.find("target_participant_ids"); targets != item.end() && targets->is_array() &&
                                                               !targets->empty()) {
        all = std::all_of(targets->begin(), targets->end(), [&](const oj& t_id) {
          return std::find(item["responded_by"].begin(), item["responded_by"].end(), t_id) != item["responded_by"].end();
        });
      }
      item["responded"] = all;
      item["last_response_id"] = response["response_id"];
      item["last_responded_at"] = t;
    }
  }

  // Hands sends to their windows; a send that fails marks its response failed with the error
  // and lets the window's next waiting response go.
  void dispatch(const std::shared_ptr<Slot>& slot, std::vector<DeliberationSend> sends) {
    // A queue instead of a plain loop: a send that fails can release the next one of its window,
    // which is added here and tried in the same way.
    std::deque<DeliberationSend> queue(std::make_move_iterator(sends.begin()), std::make_move_iterator(sends.end()));
    const fs::path project_dir = [&] {
      std::lock_guard lock(slot->mu);
      return fs::path(text_field(slot->record, "project_dir"));
    }();
    while (!queue.empty()) {
      DeliberationSend send = std::move(queue.front());
      queue.pop_front();
      deliberation_log()->info("deliberation send: session={} response={} window={} provider={}", slot->id,
                               send.response_id, send.window_id, send.provider_instance_id);
      // Whatever is thrown while the window is activated or the message handed over becomes the
      // response's error. Without that the response would read "running" with no runner to end it.
      try {
        WindowSend request{
            .activation = WindowActivation{.project_dir = project_dir,
                                           .project_id = slot->id,
                                           .module = kDeliberationModule,
                                           .window_id = send.window_id,
                                           .system_prompt = send.system_prompt,
                                           .on_event = make_event_callback(slot, send),
                                           .should_stop = [] { return false; },
                                           .allowed_tools = send.writes ? send.tools
                                                                        : std::optional(deliberation_read_only_tools()),
                                           .provider_instance_id = send.provider_instance_id.empty()
                                                                       ? std::nullopt
                                                                       : std::optional(send.provider_instance_id)},
            .message = send.message,
            .force_new = send.force_new};
        windows.sessions().send_message_nowait(request);
      } catch (const std::exception& e) {
        deliberation_log()->warn("deliberation send failed: session={} response={}: {}", slot->id, send.response_id,
                                 e.what());
        std::optional<DeliberationSend> next;
        bool round_done = false, auto_brief = false;
        {
          std::lock_guard lock(slot->mu);
          // The lock was free during the send, so the response may have been cancelled in the
          // meantime; then its state stays.
          if (oj* r = response_locked(*slot, send.round_num, send.response_id); r && is_running(*r)) {
            (*r)["state"] = "failed";
            (*r)["error"] = e.what();
            (*r)["completed_at"] = now();
            slot->record["updated_at"] = now();
            request_save_locked(slot, true);
          }
          // Runs also when the record was not changed. When the window was stopped meanwhile the
          // response no longer holds it, and nothing happens.
          next = finish_run_locked(*slot, send.window_id, send.response_id);
          round_done = check_round_complete_locked(slot, send.round_num, &auto_brief);
        }
        if (round_done) emit_round_complete(send.on_event, slot->id, send.round_num);
        if (auto_brief) auto_brief_later(slot, send.round_num, send.on_event);
        if (next) queue.push_back(std::move(*next));
      }
    }
  }

  // A send handed on from a runner's thread: on the pool (never inside the runner's callback).
  void dispatch_later(const std::shared_ptr<Slot>& slot, DeliberationSend send) {
    Impl* self = this;
    // post_job gets a copy of the job, so when the pool refuses it, the original below still owns
    // its send and can run.
    auto job = [self, slot, send]() mutable { self->dispatch(slot, {std::move(send)}); };
    // A full pool: the send goes on here, on the runner's thread (it only hands a message on).
    if (!post_job(job)) job();
  }

  // Adds a running response to round `round_num` and queues its message to the window with
  // the participant system prompt and the read-only tools.
  void add_response_locked(const std::shared_ptr<Slot>& slot, int64_t round_num, const NewResponse& fields,
                           const std::string& window_id, const std::string& message,
                           const std::string& provider_instance_id, const DeliberationEventCallback& on_event,
                           std::vector<DeliberationSend>& sends, bool force_new = false) {
    // Changes the record and queues; the sending is left to the caller, which gets in `sends` what
    // may go out at once. A response that has to wait stands in the record but not in `sends`.
    oj response = make_response(fields);
    const std::string response_id = response["response_id"];
    oj* round = round_at(slot->record, round_num);
    if (!round) return;
    (*round)["responses"].push_back(std::move(response));
    if (auto send = enqueue_locked(*slot, {.window_id = window_id,
                                           .response_id = response_id,
                                           .round_num = round_num,
                                           .message = message,
                                           .system_prompt = participant_system_prompt(slot->record),
                                           .provider_instance_id = provider_instance_id,
                                           .force_new = force_new,
                                           .on_event = on_event}))
      sends.push_back(std::move(*send));
  }

  // add_response_locked for participant `p` (its provider, name, type and id) sending
  // `fields.input` in its own window.
  void add_participant_response_locked(const std::shared_ptr<Slot>& slot, int64_t round_num, const oj& p,
                                       NewResponse fields, const DeliberationEventCallback& on_event,
                                       std::vector<DeliberationSend>& sends) {
    // The participant's values overwrite whatever the caller put into these four fields; the rest,
    // such as phase, input and audit, is kept.
    fields.provider_id = p["provider_instance_id"];
    fields.provider_name = p["provider_name"];
    fields.provider_type = p["provider_type"];
    fields.participant_id = p["id"];
    const std::string window = window_of_locked(*slot, fields.participant_id);
    const std::string message = fields.input;
    add_response_locked(slot, round_num, fields, window, message, fields.provider_id, on_event, sends);
  }

  // The end of an operation that started runs: the save, the sends, the session's API form.
  oj finish_operation(const std::shared_ptr<Slot>& slot, std::vector<DeliberationSend> sends) {
    // Saved before anything is sent: should the process end during the runs, the file shows them
    // as running and the next load marks them failed. Sends that fail at once are already marked
    // in the form returned.
    save_now(slot);
    dispatch(slot, std::move(sends));
    std::lock_guard lock(slot->mu);
    return session_api_form(slot->record);
  }

  // ---- Round briefs and the conclusion ----

  // The provider of briefs and conclusions: the selected instance of the settings, else the
  // first participant's, else the first of the default pair; empty when none may take part.
  std::string summary_provider_locked(const oj& session) const {
    // Read at each run, so a changed selection in the settings counts for the next brief of a
    // session that already exists.
    if (auto selected = config().selected_custom_id(); selected && !selected->empty() &&
                                                       may_deliberate(resolve_provider_type(*selected)))
      return *selected;
    for (const auto& p : session["participants"])
      if (!text_field(p, "provider_instance_id").empty() && may_deliberate(text_field(p, "provider_type")))
        return text_field(p, "provider_instance_id");
    // The last resort scans the configured instances once. With "c1" of type claude before "x1" of
    // type codex the answer is "x1"; without a codex instance it is the first that may take part.
    // A missing type counts as claude.
    std::string first_any, first_codex;
    const nlohmann::json configured = config().custom_providers();
    if (configured.is_array())
      for (const auto& p : configured) {
        const std::string id = text_field(p, "id");
        std::string type = text_field(p, "type");
        if (type.empty()) type = "claude";
        if (id.empty() || !may_deliberate(type)) continue;
        if (first_any.empty()) first_any = id;
        if (first_codex.empty() && type == "codex") first_codex = id;
      }
    return first_codex.empty() ? first_any : first_codex;
  }

  // Built on the default record passed in and not on the present one, so text, results and errors
  // of an earlier run do not show during the new one.
  static oj running_record(oj record, double t, const std::string& provider_name, const std::string& provider_id,
                           const std::string& window_id) {
    record["status"] = "running";
    record["updated_at"] = t;
    record["provider_name"] = provider_name;
    record["provider_id"] = provider_id;
    record["window_id"] = window_id;
    return record;
  }

  // One brief or conclusion run: a fresh, read-only run in its own window.
  void send_aux(const std::shared_ptr<Slot>& slot, const fs::path& project_dir, const std::string& window,
                const std::string& title, const char* system_prompt, const std::string& prompt,
                const std::string& provider, std::optional<int64_t> round_num, uint64_t token,
                const DeliberationEventCallback& on_event) {
    // Sends in a window whose name stays the same from run to run. `force_new` keeps the
    // conversation of the previous brief or summary out of this one.
    windows.store().register_window(project_dir, kDeliberationModule, window, title);
    WindowSend request{.activation = WindowActivation{.project_dir = project_dir,
                                                      .project_id = slot->id,
                                                      .module = kDeliberationModule,
                                                      .window_id = window,
                                                      .system_prompt = system_prompt,
                                                      .on_event = make_aux_callback(slot, round_num, window, token, on_event),
                                                      .should_stop = [] { return false; },
                                                      .allowed_tools = deliberation_read_only_tools(),
                                                      .provider_instance_id = provider},
                       .message = prompt,
                       .force_new = true};
    windows.sessions().send_message_nowait(request);
  }

  // What an aux run (a round brief or the conclusion) starts with, chosen under the lock.
  struct AuxRun {
    std::string prompt, window, provider, title;
    fs::path project_dir;
    uint64_t token = 0;
  };

  // Under the slot's lock: `record` (a round's brief or the conclusion) running for the run's
  // provider in its window, from `defaults`; the run gets its token and the project folder.
  void mark_aux_running_locked(Slot& slot, oj& record, const oj& defaults, AuxRun& run) {
    const double t = now();
    record = running_record(defaults, t, provider_info(run.provider).name, run.provider, run.window);
    // Moving the token on also ends an older run of the same window as far as the record is
    // concerned.
    run.token = ++slot.aux_tokens[run.window];
    slot.record["updated_at"] = t;
    run.project_dir = text_field(slot.record, "project_dir");
    // Only the version moves here; start_aux writes the change before the prompt goes out.
    ++slot.version;
  }

  // Saves the slot, then hands the run's prompt to its window: the session's API form, or the
  // send's error (logged after `failure_label`).
  oj start_aux(const std::shared_ptr<Slot>& slot, const AuxRun& run, const char* system_prompt,
               std::optional<int64_t> round_num, const DeliberationEventCallback& on_event,
               const std::string& failure_label) {
    save_now(slot);
    try {
      send_aux(slot, run.project_dir, run.window, run.title, system_prompt, run.prompt, run.provider, round_num,
               run.token, on_event);
    } catch (const std::exception& e) {
      deliberation_log()->warn("{}: {}", failure_label, e.what());
      return deliberation_error(e.what());
    }
    std::lock_guard lock(slot->mu);
    return session_api_form(slot->record);
  }

  oj start_round_brief(const std::shared_ptr<Slot>& slot, int64_t n, const DeliberationEventCallback& on_event,
                       bool force) {
    AuxRun run;
    {
      std::lock_guard lock(slot->mu);
      oj& s = slot->record;
      oj* round = round_at(s, n);
      if (!round) return deliberation_error("round not found");
      const std::string status = text_field((*round)["brief"], "status");
      // Two runs would share one window and one record, so a second start is refused even with
      // `force`.
      if (status == "running") return deliberation_error("round brief already running");
      // An existing brief is an ordinary answer and not an error: the session is returned as it
      // is. `force` makes the brief anew.
      if (!force && status == "completed") return session_api_form(s);
      const oj& responses = (*round)["responses"];
      if (std::none_of(responses.begin(), responses.end(), [](const oj& r) { return counts_as_answer(r); }))
        return deliberation_error("no completed responses in round");
      run.provider = summary_provider_locked(s);
      if (run.provider.empty()) return deliberation_error("no provider configured");
      // The prompt is built here, under the lock, while the responses cannot change; the brief
      // therefore covers the round as it stands now.
      run.prompt = build_round_brief_prompt(s, *round);
      // Fixed for each round, so a repeated brief reuses the window and its token counter: round 2
      // gives the session id followed by "_round_2_brief".
      run.window = slot->id + "_round_" + std::to_string(n) + "_brief";
      run.title = text_field(s, "name") + " - Round " + std::to_string(n) + " 总结";
      mark_aux_running_locked(*slot, (*round)["brief"], default_round_brief(), run);
    }
    return start_aux(slot, run, ROUND_BRIEF_SYSTEM_PROMPT, n, on_event,
                     "round brief send failed: session=" + slot->id + " round=" + std::to_string(n));
  }

  oj start_summary(const std::shared_ptr<Slot>& slot, const DeliberationEventCallback& on_event) {
    AuxRun run;
    {
      std::lock_guard lock(slot->mu);
      oj& s = slot->record;
      // The same steps as for a round brief, but over the whole session: one answer in any round
      // is enough, and an earlier completed conclusion is replaced without asking.
      if (text_field(s["conclusion"], "status") == "running") return deliberation_error("summary already running");
      bool any = false;
      for (const auto& round : s["rounds"])
        for (const auto& r : round["responses"]) any = any || counts_as_answer(r);
      if (!any) return deliberation_error("no completed deliberation responses to summarize");
      run.provider = summary_provider_locked(s);
      if (run.provider.empty()) return deliberation_error("no provider configured");
      run.prompt = build_summary_prompt(s);
      run.window = slot->id + "_summary";
      run.title = text_field(s, "name") + " - 结论看板";
      mark_aux_running_locked(*slot, s["conclusion"], default_conclusion(), run);
    }
    return start_aux(slot, run, SUMMARY_SYSTEM_PROMPT, std::nullopt, on_event, "summary send failed: session=" + slot->id);
  }

  // Cancels a running brief (`round_num`) or the conclusion: its token ends first, so nothing
  // of the old run lands on the record any more.
  oj cancel_aux(const std::shared_ptr<Slot>& slot, std::optional<int64_t> round_num) {
    std::string window;
    {
      std::lock_guard lock(slot->mu);
      oj& s = slot->record;
      oj* rec = &s["conclusion"];
      if (round_num) {
        oj* round = round_at(s, *round_num);
        if (!round) return deliberation_error("round not found");
        rec = &(*round)["brief"];
      }
      // Nothing is running, so nothing changes and the session is returned; cancelling twice is
      // harmless.
      if (text_field(*rec, "status") != "running") return session_api_form(s);
      window = text_field(*rec, "window_id");
      // Before the runner is stopped below: events it sends while stopping already carry an old
      // token.
      if (!window.empty()) ++slot->aux_tokens[window];
      const double t = now();
      (*rec)["status"] = "cancelled";
      (*rec)["error"] = "cancelled";
      (*rec)["updated_at"] = t;
      s["updated_at"] = t;
      ++slot->version;
    }
    // The runner is stopped without the session lock, since its last events need that lock. A
    // failure is only logged, because the record already reads "cancelled".
    if (!window.empty())
      deactivate_quietly(slot->id, window,
                         round_num ? "failed to cancel round brief" : "failed to cancel deliberation summary");
    save_now(slot);
    std::lock_guard lock(slot->mu);
    return session_api_form(slot->record);
  }

  RunnerEventCallback make_aux_callback(const std::shared_ptr<Slot>& slot, std::optional<int64_t> round_num,
                                        const std::string& window, uint64_t token, DeliberationEventCallback on_event) {
    // As for participants, the callback holds a weak pointer and the session's id, so it keeps
    // neither the service's state nor the slot alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, session_id = slot->id, round_num, window, token, on_event](const RunnerEvent& event) {
      auto self = weak.lock();
      if (!self) return;
      try {
        self->apply_aux_event(session_id, round_num, window, token, on_event, event);
      } catch (const std::exception& e) {
        deliberation_log()->warn("{} error: {}",
                                 round_num ? "_make_round_brief_event_callback" : "_make_summary_event_callback",
                                 e.what());
      }
    };
  }

  void apply_aux_event(const std::string& session_id, std::optional<int64_t> round_num, const std::string& window,
                       uint64_t token, const DeliberationEventCallback& on_event, const RunnerEvent& event) {
    auto slot = cached(session_id);
    if (!slot) return;
    const oj data = event.data.is_object() ? event.data : oj::object();
    const std::string& type = event.type;
    bool completed = false;
    std::string aux_provider;
    {
      std::lock_guard lock(slot->mu);
      // Looked up with find and not []: after a reload from file there is no entry, and an event
      // of a run from before must not create one and then match it.
      auto tok = slot->aux_tokens.find(window);
      if (tok == slot->aux_tokens.end() || tok->second != token) {
        deliberation_log()->debug("event of an ended auxiliary run dropped: session={} window={} event={}", session_id,
                                  window, type);
        return;
      }
      // The pointer leads to the record this run writes, the round's brief or the session's
      // conclusion; both are handled alike from here on.
      oj* rec = &slot->record["conclusion"];
      if (round_num) {
        oj* round = round_at(slot->record, *round_num);
        if (!round) return;
        rec = &(*round)["brief"];
      }
      aux_provider = text_field(*rec, "provider_id");
      const double t = now();
      bool changed = false, immediate = false;
      if (type == "agent_text" || type == "deliberation_text") {
        const std::string text = json_text(data.value("text", oj("")));
        if (!text.empty()) {
          (*rec)["raw_text"] = text_field(*rec, "raw_text") + text;
          (*rec)["updated_at"] = t;
          changed = true;
        }
      } else if (type == "error") {
        std::string message = text_field(data, "message");
        if (message.empty()) message = text_field(data, "detail");
        if (message.empty()) message = text_field(data, "error");
        if (message.empty()) message = round_num ? "round brief failed" : "summary failed";
        (*rec)["error"] = message;
        (*rec)["raw_text"] = text_field(*rec, "raw_text") + "\n\n[error] " + message + "\n";
        // Without the terminal flag the error is noted in the text and the run may still end well;
        // a later turn_complete replaces the whole record.
        if (json_truthy(data.value("terminal", oj(false)))) {
          (*rec)["status"] = "failed";
          (*rec)["updated_at"] = t;
          // After a final failure the run's token is spent, so a turn_complete that still arrives
          // cannot turn the failure into a result.
          ++tok->second;
          immediate = true;
        }
        changed = true;
      } else if (type == "turn_complete") {
        std::string raw = text_field(data, "text");
        // The event's own text is preferred; the text gathered from the stream serves when the
        // event brings none.
        if (raw.empty()) raw = text_field(*rec, "raw_text");
        // Copied out first, because the next statement replaces the record these names are read
        // from.
        const AuxRunInfo run{text_field(*rec, "provider_name"), text_field(*rec, "provider_id"),
                             text_field(*rec, "window_id")};
        *rec = round_num ? parse_round_brief_output(raw, run, t) : parse_summary_output(raw, run, t);
        // The run is over: whatever it sends later changes nothing.
        ++tok->second;
        changed = completed = immediate = true;
      }
      if (changed) {
        slot->record["updated_at"] = t;
        request_save_locked(slot, immediate);
      }
    }
    if (!on_event) return;
    // The listener gets the completion notice first and the runner's own event after it, both
    // without the session lock.
    if (completed) {
      oj done_data{{"session_id", session_id}};
      if (round_num) done_data["round_num"] = *round_num;
      on_event(oj{{"type", round_num ? "deliberation_round_brief_complete" : "deliberation_summary_complete"},
                  {"data", std::move(done_data)}});
    }
    oj forwarded = event.to_json();
    // No names are gathered for these runs, so an empty object is passed and the runner or the
    // settings have to supply them.
    if (type == "error") stamp_usage_identity(forwarded["data"], oj(), session_id, window, event.source, aux_provider);
    on_event(forwarded);
  }

  // ---- Adoption ----

  // Records what the adoption run wrote and completes the session, once per adoption: the
  // turn-complete hook and the live overlay may both ask, and only the first gets past the
  // test-and-set under the session lock.
  void finalize_adoption(const std::string& session_id) {
    // Works in three stages: the claim and the inputs under the lock, the files without it, and
    // the result under the lock again after a second test that the adoption is still the same one.
    auto slot = cached(session_id);
    if (!slot) return;
    AdoptionTarget target;
    std::optional<AdoptionFileState> before;
    double started_at = 0;
    std::string output, entry_id, project_id, window;
    fs::path project_dir;
    {
      std::lock_guard lock(slot->mu);
      oj& s = slot->record;
      const oj& a = s["adoption"];
      // Nothing to do without an adoption, after its end, while another caller is at it, or when
      // the session has left "adopting", for example through a cancel.
      if (!a.is_object() || has_value(a, "adopted_at") || slot->adoption_finalizing ||
          text_field(s, "state") != "adopting")
        return;
      slot->adoption_finalizing = true;
      target = {fs::path(text_field(a, "adoption_file")), json_truthy(a.value("target_in_place", oj(false)))};
      before = slot->adoption_before;
      started_at = number_or_zero(a, "adoption_started_at");
      entry_id = text_field(a, "decision_entry_id");
      project_id = text_field(a, "project_id");
      project_dir = text_field(s, "project_dir");
      const std::string provider = text_field(a, "provider_id");
      const std::string participant = text_field(a, "participant_id");
      // The window whose runner has the writing tools, remembered now for the stop at the end.
      window = window_of_locked(*slot, participant.empty() ? provider : participant);
      // The output of the adoption's own round is needed in case the agent answered with the plan
      // as text instead of writing the file.
      if (a.contains("round_num") && a["round_num"].is_number_integer())
        if (const oj* round = round_at(s, a["round_num"].get<int64_t>()))
          for (const auto& r : (*round)["responses"])
            if (text_field(r, "state") == "completed" && text_field(r, "provider_id") == provider &&
                (participant.empty() || text_field(r, "participant_id") == participant)) {
              output = text_field(r, "output");
              break;
            }
    }
    std::vector<fs::path> files;
    bool unchanged = false;
    // Without a target path there is nothing to look for or to write; the adoption is then
    // completed with no files.
    if (!target.path.empty()) {
      // What the run wrote itself, judged against the state kept from before the adoption and its
      // start time. Only when that is nothing does the plan in the answer come into use.
      files = adoption_files_written(target, session_id, before, started_at);
      if (files.empty()) {
        const std::optional<std::string> doc = extract_adoption_document(output);
        std::error_code ec;
        try {
          if (target.in_place && fs::is_regular_file(target.path, ec)) {
            // The run left the document as it was: the plan from its answer is appended, or
            // the document is reported unchanged; it never counts as written by itself.
            if (doc) {
              const std::string old = read_text_file(target.path).value_or("");
              write_file_atomic(target.path, old + "\n\n---\n\n## 采纳方案更新\n\n" + *doc + "\n");
              deliberation_log()->info("adoption plan appended to the unchanged document: {}", target.path.string());
              files.push_back(target.path);
            } else {
              unchanged = true;
              deliberation_log()->warn("adoption left the referenced document unchanged: {}", target.path.string());
            }
          } else if (doc) {
            // The target does not exist yet: its folder is made when needed and the plan from the
            // answer becomes the whole file.
            fs::create_directories(target.path.parent_path());
            write_file_atomic(target.path, *doc);
            deliberation_log()->info("adoption file extracted from output: {}", target.path.string());
            files.push_back(target.path);
          } else {
            deliberation_log()->warn("adoption completed but model did not produce a structured plan: {}", session_id);
          }
        } catch (const std::exception& e) {
          // A failed write does not hold the session in "adopting": it is completed below, with
          // the files found up to then.
          deliberation_log()->warn("failed to write the adoption document {}: {}", target.path.string(), e.what());
        }
      }
    }
    {
      std::lock_guard lock(slot->mu);
      // Given back before the test below, so it is released on the early return too.
      slot->adoption_finalizing = false;
      oj& s = slot->record;
      oj& a = s["adoption"];
      // Cancelled or replaced meanwhile: this finalisation no longer belongs to it.
      if (!a.is_object() || has_value(a, "adopted_at") || text_field(a, "decision_entry_id") != entry_id ||
          text_field(s, "state") != "adopting")
        return;
      oj list = oj::array();
      for (const auto& f : files) list.push_back(f.string());
      const double t = now();
      a["files"] = std::move(list);
      // A target that was not written is not named, so a reader does not look for a document that
      // is missing or not the adoption's.
      a["adoption_file"] = files.empty() ? "" : target.path.string();
      // From here on the adoption counts as finalised: further calls turn back, and
      // reconcile_adoption may act on it.
      a["adopted_at"] = t;
      if (unchanged) a["target_unchanged"] = true;
      s["state"] = "completed";
      s["updated_at"] = t;
      // The state from before has served its purpose; the next adoption takes its own.
      slot->adoption_before.reset();
      ++slot->version;
    }
    save_now(slot);
    if (!files.empty()) {
      try {
        // Makes the document registry look at the project again, so the new plan is found there. A
        // failed scan is logged and leaves the adoption completed.
        document_registry_service().scan(project_dir,
                                         DocumentRegistryService::default_project_id(project_dir, project_id));
      } catch (const std::exception& e) {
        deliberation_log()->warn("failed to scan adoption documents for {}: {}", project_dir.string(), e.what());
      }
    }
    // The participant's runner holds the writing tools: it stops, so the next message to the
    // window starts a read-only one (on the pool: this may run inside the runner's callback).
    Impl* self = this;
    if (!post_job([self, id = slot->id, window] {
          self->deactivate_quietly(id, window, "failed to stop the adoption runner");
        }))
      deliberation_log()->warn("adoption runner of {} not stopped: the worker pool is full", window);
  }

  // A finalised adoption whose response still reads running: the response completed (at its
  // own time, else the adoption's), and a session still "adopting" completed. True when
  // anything changed.
  bool reconcile_adoption(oj& s) {
    const oj& a = s["adoption"];
    // Applies only to finalised adoptions; one that is still running, or that was interrupted
    // before its end, is not touched.
    if (!a.is_object() || !has_value(a, "adopted_at")) return false;
    bool changed = false;
    if (a.contains("round_num") && a["round_num"].is_number_integer())
      if (oj* round = round_at(s, a["round_num"].get<int64_t>()))
        for (auto& r : (*round)["responses"])
          if (text_field(r, "phase") == "adoption" && is_running(r)) {
            r["state"] = "completed";
            // A completion time the response already has is kept, otherwise it gets the
            // adoption's.
            if (!has_value(r, "completed_at")) r["completed_at"] = a["adopted_at"];
            changed = true;
          }
    // Only the adoption's own state is repaired: a session that went on after its adoption
    // (a follow-up, a critique) keeps its state.
    if (text_field(s, "state") == "adopting") {
      s["state"] = "completed";
      changed = true;
    }
    if (changed) s["updated_at"] = now();
    return changed;
  }

  void reconcile_adoption_locked(const std::shared_ptr<Slot>& slot) {
    if (reconcile_adoption(slot->record)) request_save_locked(slot, true);
  }

  void deactivate_quietly(const std::string& session_id, const std::string& window_id, const char* what) {
    try {
      // For stops that must not end the operation around them. switch_and_rerun_impl calls
      // deactivate_window directly instead, because there a failure is meant to prevent the
      // switch.
      windows.sessions().deactivate_window(session_id, kDeliberationModule, window_id);
    } catch (const std::exception& e) {
      deliberation_log()->warn("{} {}: {}", what, window_id, e.what());
    }
  }
};

DeliberationService::DeliberationService(DeliberationServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  // After make_shared, see start_saver.
  impl_->start_saver();
}

DeliberationService::~DeliberationService() {
  // Before the saver stops, since it leaves its waiting entries unsaved and its end refuses new
  // jobs.
  flush();
  impl_->stop_saver();
}

bool DeliberationService::valid_session_id(std::string_view id) {
  // "delib_" has 6 characters and 12 lowercase hex digits follow, 18 together. As the id becomes a
  // file name, this also keeps slashes and dots out of it.
  if (id.size() != 18 || id.substr(0, 6) != "delib_") return false;
  return std::all_of(id.begin() + 6, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string DeliberationService::provider_display_name(std::string_view id) const {
  if (id.empty()) return "default";
  return impl_->provider_info(std::string(id)).name;
}

// Offers the instances that may take part, with the ids a new session uses when the caller names
// none.
oj DeliberationService::list_providers() const {
  static const std::set<std::string> kTypes = {"codex", "claude", "gemini", "openai", "anthropic"};
  oj providers = oj::array();
  const nlohmann::json configured = config().custom_providers();
  const std::string selected = config().selected_custom_id().value_or("");
  if (configured.is_array())
    for (const auto& p : configured) {
      if (!p.is_object()) continue;
      std::string type = text_field(p, "type");
      if (type.empty()) type = "claude";
      if (!kTypes.count(type) || !provider_utils::is_runtime_supported(type)) continue;
      const std::string id = text_field(p, "id");
      std::string name = text_field(p, "name");
      if (name.empty()) name = text_field(p, "model");
      if (name.empty()) name = id;
      // Marks the types for which the read-only tool list is reported as a hard limit; the others
      // are listed with false.
      const bool hard = type == "claude" || type == "anthropic";
      providers.push_back(oj{{"id", id},
                             {"name", name},
                             {"type", type},
                             {"model", text_field(p, "model")},
                             {"plan_only", true},
                             {"capabilities",
                              {{"hard_read_only_tools", hard}, {"context_injection", true}, {"apply_supported", true}}},
                             {"is_default", !selected.empty() && id == selected}});
    }
  // Each pass appends the matching ids that are not there yet, so the passes set the priority: the
  // selected instance, then codex, then the rest in configured order. With c1 (claude), x1 (codex)
  // and a selected g1, the order is g1, x1, c1 and the defaults are g1 and x1.
  std::vector<std::string> order;
  auto take = [&](auto pred) {
    for (const auto& p : providers)
      if (pred(p) && std::find(order.begin(), order.end(), p["id"].get<std::string>()) == order.end())
        order.push_back(p["id"]);
  };
  take([](const oj& p) { return p["is_default"].get<bool>(); });
  take([](const oj& p) { return p["type"] == "codex"; });
  take([](const oj&) { return true; });
  oj defaults = oj::array();
  for (size_t i = 0; i < order.size() && i < 2; ++i) defaults.push_back(order[i]);
  return oj{{"providers", std::move(providers)}, {"default_provider_ids", std::move(defaults)}};
}

namespace {

// Completes an audit: a truncated main-window context marks it truncated.
oj finish_audit(oj audit, const oj& session) {
  // The flag is lowered only for an audit that includes the main window's text; a cut context that
  // was not sent does not matter to it.
  const oj info = session.value("source_context_info", oj::object());
  if (json_truthy(audit.value("includes_main_context", oj(false))) && info.is_object() &&
      json_truthy(info.value("truncated", oj(false)))) {
    audit["truncated"] = true;
    // "summarized" stays, since it already promises less than the full text.
    if (audit["completeness"] == "full_text") audit["completeness"] = "truncated";
  }
  return audit;
}

// The common starting point, so the audits share one set of keys; callers overwrite what they
// know, and finish_audit completes the result.
oj base_audit(const std::string& intent, const std::string& packet_type) {
  return oj{{"round_nums", oj::array()},      {"response_ids", oj::array()}, {"brief_round_nums", oj::array()},
            {"claim_ids", oj::array()},       {"includes_main_context", false}, {"completeness", "summarized"},
            {"truncated", false},             {"target_participant_id", ""}, {"target_provider_id", ""},
            {"intent", intent},               {"packet_type", packet_type},  {"content_length", 0}};
}

// The participant's recent exchanges before round n, oldest first (at most 3 rounds).
std::string participant_recent_context(const oj& session, const std::string& slot_key, int64_t before_round) {
  std::vector<std::string> entries;
  const oj& rounds = session["rounds"];
  for (auto it = rounds.rbegin(); it != rounds.rend(); ++it) {
    const int64_t num = (*it)["round_num"].get<int64_t>();
    if (num >= before_round) continue;
    // Counts entries, not rounds, and is tested before a round is begun: with one message and one
    // answer in each, it ends after three rounds. A round once begun is taken whole.
    if (entries.size() >= 6) break;
    if (auto um = it->find("user_message"); um != it->end() && um->is_string())
      entries.push_back("[user]: " + std::string(utf8_prefix(trim(um->get<std::string>()), 300)));
    for (const auto& r : (*it)["responses"]) {
      // Only this participant's completed answers; other participants' text reaches it through
      // critiques and packets.
      if (response_slot_key(r) != slot_key || text_field(r, "state") != "completed") continue;
      const std::string out = trim(response_answer_text(r));
      if (out.empty()) continue;
      // An answer of 620 characters is cut to its first 500 and marked with "..."; one of 500
      // stays as it is. This bounds a part that is repeated in each follow-up.
      std::string cut(utf8_prefix(out, 500));
      if (utf8_length(out) > 500) cut += "...";
      entries.push_back("[" + text_field(r, "provider_name") + "]: " + cut);
    }
  }
  std::reverse(entries.begin(), entries.end());
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : "\n") + e;
  return joined;
}

const oj* participant_by_id(const oj& session, const std::string& id) {
  for (const auto& p : session["participants"])
    if (text_field(p, "id") == id) return &p;
  return nullptr;
}

}  // namespace

oj DeliberationService::create_session(const fs::path& project_dir, const CreateDeliberationArgs& args,
                                       DeliberationEventCallback on_event) {
  Impl& im = *impl_;
  // Input errors are thrown here, before anything is stored, whereas the operations on existing
  // sessions return an error object.
  const std::string& type = args.session_type;
  if (type != "plan" && type != "rescue" && type != "review")
    throw InvalidInputError("unsupported session_type: " + type);
  std::vector<std::string> ids = args.provider_ids;
  if (ids.empty()) {
    const oj providers = list_providers();
    for (const auto& id : providers["default_provider_ids"]) ids.push_back(id.get<std::string>());
  }
  if (ids.empty()) throw InvalidInputError("no providers configured");
  static const std::set<std::string> kTypes = {"codex", "claude", "gemini", "openai", "anthropic"};
  // The refused ids are gathered and named in one message, so the caller can correct them
  // together.
  std::vector<std::string> refused;
  for (const auto& id : ids) {
    const std::string t = resolve_provider_type(id);
    if (!kTypes.count(t) || !provider_utils::is_runtime_supported(t)) refused.push_back(id);
  }
  if (!refused.empty()) {
    std::string joined;
    for (const auto& r : refused) joined += (joined.empty() ? "" : ", ") + r;
    throw InvalidInputError("unsupported deliberation providers: " + joined);
  }
  const std::string session_id = "delib_" + random_hex(6);
  std::string skill_prompt = args.skill_prompt_override.value_or("");
  // An empty override counts as none, and the skill file that belongs to the session type is read.
  if (skill_prompt.empty()) {
    const fs::path skill = resolve_resource_dir({"platform-skills", type + "-deliberation"}) / "SKILL.md";
    std::ifstream in(skill, std::ios::binary);
    if (!in) throw NotFoundError("deliberation skill not found: " + skill.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    // The prompt is stored in the record, and the JSON library throws when it writes out a string
    // that is not valid UTF-8.
    skill_prompt = to_valid_utf8(buf.str());
  }
  const std::string context_block = collect_project_context(project_dir, args.base_branch, kProjectContextMaxChars,
                                                            args.question);
  oj docs = oj::array();
  merge_docs(docs, args.referenced_docs);
  merge_docs(docs, referenced_docs_in(args.question));
  const double t = im.now();
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(t)));
  // The minutes are in UTC and not in the user's zone. Two sessions started in the same minute get
  // the same name; the id tells them apart.
  const std::string name = session_type_label(type) + " · " + format_utc(when, "%m/%d %H:%M");
  std::optional<std::string> snapshot = args.context_snapshot;
  // An empty snapshot means the same as none, so the context is then looked for in the source
  // window.
  if (snapshot && snapshot->empty()) snapshot.reset();
  const SourceContextPayload main_context = resolve_source_context_payload(
      project_dir, im.windows,
      {.snapshot = snapshot, .source_module = args.source_module, .source_window_id = args.source_window_id,
       .strategy = args.context_strategy});
  // Participants are numbered by position and not by provider: the same provider listed twice
  // gives two participants with separate ids and windows.
  oj participants = oj::array();
  for (size_t i = 0; i < ids.size(); ++i)
    participants.push_back(make_participant(participant_slot_id(i), ids[i], im.provider_info(ids[i])));
  oj provider_ids = oj::array();
  for (const auto& id : ids) provider_ids.push_back(id);
  // Without a question nothing is sent. The session waits as "ready" with an empty round 0, and
  // the first follow-up then delivers the project context.
  const bool has_question = !trim(args.question).empty();
  oj record{{"session_id", session_id},
            {"project_dir", project_dir.string()},
            {"session_type", type},
            {"question", args.question},
            {"skill_prompt", skill_prompt},
            {"provider_ids", provider_ids},
            {"state", has_question ? "consulting" : "ready"},
            {"rounds", oj::array({make_round(0, std::nullopt)})},
            {"adoption", nullptr},
            {"base_branch", json_or_null<oj>(args.base_branch)},
            {"context_summary", context_block},
            {"created_at", t},
            {"updated_at", t},
            {"name", name},
            {"participants", participants},
            {"referenced_docs", docs},
            {"source_window_id", args.source_window_id},
            {"source_module", args.source_module.empty() ? "qa" : args.source_module},
            {"source_context_snapshot", main_context.text},
            {"context_strategy", main_context.info["strategy"]},
            {"source_context_info", main_context.info},
            {"conclusion", default_conclusion()},
            {"cross_history", oj::array()},
            {"decision_ledger", oj::array()}};
  auto slot = std::make_shared<Slot>();
  slot->id = session_id;
  slot->project_dir = normalized_dir(project_dir);
  slot->last_access = std::chrono::steady_clock::now();
  // One text for all participants; sections without content are left out by join_blocks.
  const std::string first_message =
      join_blocks({context_block,
                   main_context.text.empty() ? "" : heading_block("## 主窗口对话上下文", main_context.text),
                   heading_block("## 用户问题", args.question)});
  std::vector<DeliberationSend> sends;
  for (const auto& p : participants) {
    const std::string window = participant_window_id(session_id, p["id"].get<std::string>());
    slot->windows[p["id"]] = window;
    im.windows.store().register_window(project_dir, kDeliberationModule, window,
                                       name + " - " + text_field(p, "provider_name"));
  }
  {
    // The slot is not shared yet, so nobody competes for this lock; it is taken because the
    // functions called below are written for a held lock.
    std::lock_guard lock(slot->mu);
    slot->record = std::move(record);
    if (has_question) {
      const oj info = slot->record["source_context_info"];
      const bool truncated = json_truthy(info.value("truncated", oj(false)));
      for (const auto& p : participants) {
        oj audit = base_audit("proposal", "initial_context");
        audit["includes_main_context"] = !main_context.text.empty();
        // The three cases: a cut main-window context is "truncated", a whole one "full_text", and
        // with no such context the project summary alone makes it "summarized".
        audit["completeness"] = truncated ? "truncated" : (!main_context.text.empty() ? "full_text" : "summarized");
        audit["truncated"] = truncated;
        audit["content_length"] = utf8_length(first_message);
        im.add_participant_response_locked(slot, 0, p,
                                           {.phase = "proposal",
                                            .input = first_message,
                                            .context_audit = finish_audit(audit, slot->record),
                                            .started_at = t},
                                           on_event, sends);
      }
    }
    ++slot->version;
  }
  // Into the cache before the sends: the events of a run find their session there, and would be
  // dropped otherwise. The raised version keeps the unsaved slot from being evicted at once.
  im.insert_new(slot);
  return im.finish_operation(slot, std::move(sends));
}

// More than a read: it also notices runs that ended without their events arriving, and brings the
// record up to date before it answers. The runners are asked first, without the lock; then the
// record is changed under it.
oj DeliberationService::get_session(const fs::path& project_dir, std::string_view session_id) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  // Which running responses have a live runner (asked outside the session lock).
  std::vector<std::pair<std::string, std::string>> running;  // response id, window
  {
    std::lock_guard lock(slot->mu);
    // Sessions stored without participants get them derived from their provider ids.
    if (slot->record["participants"].empty() && !slot->record["provider_ids"].empty()) {
      backfill_participants(slot->record, im.lookup(), true);
      im.request_save_locked(slot, true);
    }
    for (const auto& round : slot->record["rounds"])
      for (const auto& r : round["responses"])
        if (is_running(r)) running.emplace_back(text_field(r, "response_id"), im.window_of_locked(*slot, response_slot_key(r)));
  }
  // What a running response's runner showed at the moment it was asked. The lock is free in
  // between, so the response's state is tested again before any of this is used.
  struct Live {
    bool alive = false;
    bool in_turn = false;
    std::string text;
    std::string completed_text;  // the last completed turn's (Claude Code only)
    oj tools;
  };
  std::map<std::string, Live> live;
  for (const auto& [rid, window] : running) {
    Live l;
    try {
      // The registered runner, looked at without the liveness check of get_runner: that one
      // drops a Codex or Gemini runner between the children of its turns, which ends it.
      if (auto runner = im.windows.runners().get_runner_runtime(slot->id, kDeliberationModule, window);
          runner && runner->is_interactive_running()) {
        l.alive = true;
        l.in_turn = runner->is_turn_in_progress();
        // Only this runner class keeps the text of its last completed turn; for others the field
        // stays empty and `text` is used.
        if (auto* cli = dynamic_cast<CLIAgentRunner*>(runner.get())) l.completed_text = cli->_interactive_completed_text();
        l.text = runner->_interactive_session_text();
        // The text of the whole session is preferred, and that of the current turn serves when it
        // is empty; the tool calls are treated the same way.
        if (l.text.empty()) l.text = runner->_interactive_turn_text();
        l.tools = runner->_interactive_session_tool_calls();
        if (!l.tools.is_array() || l.tools.empty()) l.tools = runner->_interactive_turn_tool_calls();
      }
    } catch (const std::exception& e) {
      // The response then counts as having no live runner, or keeps what was read before the
      // error; the request itself goes on.
      deliberation_log()->warn("overlay_active_runner_state failed: {}", e.what());
    }
    live[rid] = std::move(l);
  }
  // An adoption whose runner is alive and out of its turn is over even when its completion
  // event was missed: its answer completes the response and the adoption is finalised. A
  // runner that has answered nothing yet (its turn not begun) is left alone.
  bool finalize = false;
  std::optional<DeliberationSend> next;
  {
    std::lock_guard lock(slot->mu);
    for (auto& round : slot->record["rounds"])
      for (auto& r : round["responses"]) {
        // Only adoptions are ended this way. Other responses wait for their own events or for the
        // error test further down.
        if (!is_running(r) || text_field(r, "phase") != "adoption") continue;
        auto it = live.find(text_field(r, "response_id"));
        if (it == live.end() || !it->second.alive || it->second.in_turn) continue;
        const std::string& text = it->second.completed_text.empty() ? it->second.text : it->second.completed_text;
        if (trim(text).empty()) continue;
        // The longer text wins, as in apply_event, so a stream that holds more than the runner now
        // reports is not shortened.
        if (utf8_length(text) > utf8_length(text_field(r, "output"))) r["output"] = text;
        r["state"] = "completed";
        r["completed_at"] = im.now();
        // Frees the window. Several responses of one window cannot hold it together, so at most
        // one waiting send comes out of it.
        next = im.finish_run_locked(*slot, im.window_of_locked(*slot, response_slot_key(r)), text_field(r, "response_id"));
        finalize = true;
      }
    if (finalize) {
      slot->record["updated_at"] = im.now();
      im.request_save_locked(slot, true);
    }
  }
  // Outside the lock, as it takes the lock itself; should the turn-complete hook come as well,
  // only one of the two gets through.
  if (finalize) im.finalize_adoption(slot->id);
  if (next) im.dispatch(slot, {std::move(*next)});
  std::lock_guard lock(slot->mu);
  // After the lock was free, so an adoption finalised in the meantime is brought in line before
  // the answer is made.
  im.reconcile_adoption_locked(slot);
  // Running-state reconciliation: a response whose window has no runner and that shows an
  // error failed; with nothing left running, a consulting or critiquing session is ready.
  const std::string state = text_field(slot->record, "state");
  if (state == "consulting" || state == "critiquing") {
    bool changed = false, any_running = false;
    for (auto& round : slot->record["rounds"])
      for (auto& r : round["responses"]) {
        if (!is_running(r)) continue;
        auto it = live.find(text_field(r, "response_id"));
        const bool alive = it != live.end() && it->second.alive;
        const std::string window = im.window_of_locked(*slot, response_slot_key(r));
        // A waiting response has no runner of its own. That is normal and no sign of a failure, so
        // it counts as still running.
        bool queued = false;
        if (auto run = slot->runs.find(window); run != slot->runs.end())
          for (const auto& w : run->second.waiting)
            if (w.response_id == text_field(r, "response_id")) queued = true;
        // No runner alone is not enough to fail a response, since its runner may just be starting;
        // there has to be an error as well, in its field or marked in its output.
        if (!alive && !queued &&
            (!text_field(r, "error").empty() || text_field(r, "output").find("[error]") != std::string::npos)) {
          r["state"] = "failed";
          if (text_field(r, "error").empty()) r["error"] = "runner unavailable after error";
          r["completed_at"] = im.now();
          im.finish_run_locked(*slot, window, text_field(r, "response_id"));
          changed = true;
        } else {
          any_running = true;
        }
      }
    // Ends a state that would otherwise last forever when the final event of a round did not
    // arrive.
    if (!any_running) {
      slot->record["state"] = "ready";
      slot->record["updated_at"] = im.now();
      changed = true;
    }
    if (changed) im.request_save_locked(slot, true);
  }
  // A copy, so the overlay below does not reach the file. Written into the record, the text would
  // be there twice once the events append it.
  oj out = session_api_form(slot->record);
  // The live overlay goes into the answer only: the record follows the events themselves.
  for (auto& round : out["rounds"])
    for (auto& r : round["responses"]) {
      if (!is_running(r)) continue;
      auto it = live.find(text_field(r, "response_id"));
      if (it == live.end() || !it->second.alive) continue;
      // The runner may be a little ahead of the events or behind them; the longer text is shown,
      // so the output does not shrink between two requests.
      if (utf8_length(it->second.text) > utf8_length(text_field(r, "output"))) r["output"] = it->second.text;
      if (it->second.tools.is_array() && !it->second.tools.empty() && it->second.tools.size() >= r["tool_calls"].size())
        r["tool_calls"] = it->second.tools;
    }
  return out;
}

oj DeliberationService::list_sessions(const fs::path& project_dir, int limit, std::string_view status,
                                      std::string_view session_type) {
  Impl& im = *impl_;
  if (limit <= 0) limit = 20;
  // 0 and negative values have become 20 by now; larger ones are held to 100.
  limit = std::clamp(limit, 1, 100);
  oj sessions = oj::array();
  const SystemPath folder = SystemPath::data(project_dir, "deliberation");
  if (!system_files::is_directory(folder)) return oj{{"sessions", sessions}};
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : system_files::list(folder)) {
    const std::string& name = entry.name;
    // "delib_" and ".json" take 6 and 5 characters, so a shorter name cannot contain both.
    if (name.size() < 11 || name.rfind("delib_", 0) != 0 || name.substr(name.size() - 5) != ".json") continue;
    // Each file checked now (a link out of the project is refused), for the one read below.
    files.emplace_back(system_files::last_write_time(entry.path).value_or(fs::file_time_type{}), entry.path.resolved());
  }
  // Newest file first. The time of the file is used because it is known without opening it, so
  // files beyond the limit are not read.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::string dir = normalized_dir(project_dir);
  for (const auto& [mtime, path] : files) {
    // Counts the sessions that passed the filters, so the list can be full even when many files
    // are skipped.
    if (static_cast<int>(sessions.size()) >= limit) break;
    const std::string id = path.stem().string();
    oj record;
    // A cached session is taken from memory, which may be newer than its file. The others are read
    // without entering the cache, so a listing does not push out sessions in use.
    if (auto slot = im.cached(id)) {
      std::lock_guard lock(slot->mu);
      if (slot->project_dir != dir) continue;
      record = slot->record;
    } else {
      try {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        record = session_from_file(parse_ordered_json_or_throw(buf.str()), im.lookup(), im.now());
        // Shows interrupted runs as failed in the list; the file itself is corrected when the
        // session is loaded.
        im.repair_interrupted(record);
      } catch (const std::exception& e) {
        // One unreadable file is left out and does not spoil the whole list.
        deliberation_log()->warn("failed to load deliberation session {}: {}", path.string(), e.what());
        continue;
      }
    }
    if (!status.empty() && text_field(record, "state") != status) continue;
    if (!session_type.empty() && text_field(record, "session_type") != session_type) continue;
    sessions.push_back(build_session_summary(record));
  }
  return oj{{"sessions", std::move(sessions)}};
}

oj DeliberationService::rename_session(const fs::path& project_dir, std::string_view session_id,
                                       std::string_view name) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  {
    // Changed under the lock, saved without it because save_now takes the same lock, and then
    // locked again to read the answer.
    std::lock_guard lock(slot->mu);
    slot->record["name"] = trim(name);
    slot->record["updated_at"] = impl_->now();
    ++slot->version;
  }
  impl_->save_now(slot);
  std::lock_guard lock(slot->mu);
  return oj{{"session_id", slot->id}, {"name", slot->record["name"]}};
}

oj DeliberationService::decision_ledger(const fs::path& project_dir, std::string_view session_id) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  std::lock_guard lock(slot->mu);
  return oj{{"session_id", slot->id},
            {"decision_ledger", slot->record["decision_ledger"]},
            {"quality_stats", build_quality_stats(slot->record)}};
}

oj DeliberationService::context_coverage(const fs::path& project_dir, std::string_view session_id) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  std::lock_guard lock(slot->mu);
  return oj{{"session_id", slot->id}, {"context_coverage", build_context_coverage(slot->record)}};
}

namespace {

// The main-window text a later prompt repeats: nothing with the strategy "none", the frozen
// snapshot re-bounded, else the source window's history now.
std::string main_window_context(const fs::path& project_dir, WindowManager& windows, const oj& session) {
  const std::string strategy = text_field(session, "context_strategy");
  // The caller chose to keep the main window out, and later prompts hold to that.
  if (strategy == "none") return "";
  const std::string snapshot = text_field(session, "source_context_snapshot");
  // A snapshot given at the start stays the source for the whole session, so later prompts do not
  // pick up what was said in the window afterwards.
  if (!snapshot.empty())
    return resolve_source_context(project_dir, windows, {.snapshot = snapshot, .strategy = "current"});
  return resolve_source_context(project_dir, windows,
                                {.source_module = text_field(session, "source_module", "qa"),
                                 .source_window_id = text_field(session, "source_window_id"),
                                 .strategy = strategy});
}

// The same for a cached session: its context fields are read under its lock, the context
// is made outside it.
std::string slot_main_context(const fs::path& project_dir, WindowManager& windows, Slot& slot) {
  // Copies just the fields that main_window_context reads, not the whole record with its long
  // outputs.
  oj fields;
  {
    std::lock_guard lock(slot.mu);
    fields = oj{{"context_strategy", slot.record["context_strategy"]},
                {"source_context_snapshot", slot.record["source_context_snapshot"]},
                {"source_module", slot.record["source_module"]},
                {"source_window_id", slot.record["source_window_id"]}};
  }
  return main_window_context(project_dir, windows, fields);
}

// An operation that queues sends: the session's slot (else the not-found error), the main
// window's recent context when `with_context`, then `body(slot, record, context, sends)` under
// the slot's lock. A refusal the body returns ends the operation there; else the version moves
// on and the save and the sends follow.
template <class Im, class Body>
oj sending_operation(Im& im, const fs::path& project_dir, std::string_view session_id, bool with_context,
                     Body&& body) {
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  // Before the lock, as it may read files and window history. The session can change meanwhile, so
  // the body has to judge by the record it is given.
  const std::string main_context = with_context ? slot_main_context(project_dir, im.windows, *slot) : std::string();
  std::vector<DeliberationSend> sends;
  {
    std::lock_guard lock(slot->mu);
    // A refusal skips the version and the save. A body therefore has to refuse before its first
    // change, or that change would stay in memory without being marked for saving.
    if (std::optional<oj> refused = body(slot, slot->record, main_context, sends)) return std::move(*refused);
    ++slot->version;
  }
  return im.finish_operation(slot, std::move(sends));
}

}  // namespace

oj DeliberationService::followup(const fs::path& project_dir, std::string_view session_id, const std::string& message,
                                 DeliberationEventCallback on_event, const std::optional<std::string>& provider_id,
                                 const std::optional<std::string>& participant_id) {
  Impl& im = *impl_;
  return sending_operation(im, project_dir, session_id, true,
                           [&](const std::shared_ptr<Slot>& slot, oj& s, const std::string& main_context,
                               std::vector<DeliberationSend>& sends) -> std::optional<oj> {
    // Documents named in a later message join those of the first question, without repetition.
    merge_docs(s["referenced_docs"], referenced_docs_in(message));
    // Rounds are numbered from 0 without gaps, so the count is the next number: after rounds 0 and
    // 1 comes 2.
    const int64_t n = static_cast<int64_t>(s["rounds"].size());
    s["rounds"].push_back(make_round(n, message));
    s["state"] = "consulting";
    s["updated_at"] = im.now();
    std::vector<oj> targets;
    // A participant id is the most exact choice and wins over a provider id, which may select
    // several participants. With neither, everyone is asked.
    if (participant_id) {
      for (const auto& p : s["participants"])
        if (text_field(p, "id") == *participant_id) targets.push_back(p);
    } else if (provider_id) {
      for (const auto& p : s["participants"])
        if (text_field(p, "provider_instance_id") == *provider_id) targets.push_back(p);
      // A provider that no participant uses, perhaps because it was switched, does not lose the
      // message: it goes to all.
      if (targets.empty())
        for (const auto& p : s["participants"]) targets.push_back(p);
    } else {
      for (const auto& p : s["participants"]) targets.push_back(p);
    }
    // True when no earlier round has responses, as for a session created without a question. The
    // participants have then not seen the project context yet, so it goes in front of this
    // message.
    bool first_user_message = true;
    for (const auto& round : s["rounds"])
      if (round["round_num"].get<int64_t>() < n && !round["responses"].empty()) first_user_message = false;
    for (const auto& p : targets) {
      const std::string pid = p["id"];
      std::string text;
      if (first_user_message) {
        text = join_blocks({text_field(s, "context_summary"),
                            main_context.empty() ? "" : heading_block("## 主窗口最近对话", main_context),
                            heading_block("## 用户问题", message)});
      } else {
        // Taken for each participant, since each should be reminded of its own answers. `n` is the
        // new round, so its message is not repeated here.
        const std::string recent = participant_recent_context(s, pid, n);
        std::vector<std::string> blocks = {main_context.empty() ? "" : heading_block("## 主窗口最近对话", main_context),
                                           recent.empty() ? "" : heading_block("## 本窗口最近博弈", recent)};
        // Headings are used only when there is something to set the question apart from; otherwise
        // the message goes out as it was written.
        if (!main_context.empty() || !recent.empty()) {
          blocks.push_back(heading_block("## 用户本次追问", message));
          text = join_blocks(blocks);
        } else {
          text = message;
        }
      }
      oj audit = base_audit("followup", "manual_followup");
      audit["round_nums"] = oj::array({n});
      audit["includes_main_context"] = !main_context.empty();
      audit["content_length"] = utf8_length(text);
      im.add_participant_response_locked(
          slot, n, p,
          {.phase = "followup", .input = text, .context_audit = finish_audit(audit, s), .started_at = im.now()},
          on_event, sends);
    }
    return std::nullopt;
  });
}

oj DeliberationService::critique(const fs::path& project_dir, std::string_view session_id,
                                 DeliberationEventCallback on_event) {
  Impl& im = *impl_;
  return sending_operation(im, project_dir, session_id, false,
                           [&](const std::shared_ptr<Slot>& slot, oj& s, const std::string&,
                               std::vector<DeliberationSend>& sends) -> std::optional<oj> {
    const std::string state = text_field(s, "state");
    // Critiques need finished answers, so a session with a round under way is refused.
    if (state != "ready" && state != "completed") return deliberation_error("session state is " + state);
    // Counts all rounds, the first proposals and follow-ups included: with rounds 0 to 3 present
    // no critique starts any more.
    if (s["rounds"].size() >= 4) return deliberation_error("maximum critique rounds reached");
    // Every participant's latest answer with output, whatever its state.
    std::map<std::string, std::string> previous;
    for (auto round = s["rounds"].rbegin(); round != s["rounds"].rend(); ++round)
      for (auto r = (*round)["responses"].rbegin(); r != (*round)["responses"].rend(); ++r) {
        const std::string key = response_slot_key(*r);
        // The walk goes from the newest response back, so the first one found for a participant is
        // its latest and older ones are passed over.
        if (previous.count(key)) continue;
        // What the agent answered: the error of a failed run is no plan to debate.
        std::string answer = response_answer_text(*r);
        if (trim(answer).empty()) continue;
        previous[key] = std::move(answer);
      }
    const int64_t n = static_cast<int64_t>(s["rounds"].size());
    s["rounds"].push_back(make_round(n, std::nullopt));
    s["state"] = "critiquing";
    s["updated_at"] = im.now();
    const oj participants = s["participants"];
    // Each participant reviews each other one: three with answers give 3 x 2 = 6 responses. The
    // two of one participant share its window, so the second waits for the first.
    for (const auto& p : participants)
      for (const auto& t : participants) {
        if (t["id"] == p["id"]) continue;
        auto prev = previous.find(t["id"].get<std::string>());
        // A participant without any answer is not reviewed, but it still reviews the others.
        if (prev == previous.end()) continue;
        const std::string text = text_field(s, "question") + "\n\n" + "请审查 " + text_field(t, "provider_name") +
                                 " 的上一轮方案，给出你的分析、意见和补充，指出你同意/不同意的地方，并给出你修正后的 "
                                 "plan-only 建议。\n\n" +
                                 heading_block("## 对方方案", prev->second);
        im.add_participant_response_locked(slot, n, p,
                                           {.phase = "critique",
                                            .target_provider_id = t["provider_instance_id"].get<std::string>(),
                                            .input = text,
                                            .started_at = im.now()},
                                           on_event, sends);
      }
    return std::nullopt;
  });
}

oj DeliberationService::cross_analyze(const fs::path& project_dir, std::string_view session_id,
                                      const std::string& source_provider_id, const std::string& target_provider_id,
                                      DeliberationEventCallback on_event,
                                      const std::optional<std::string>& source_participant_id,
                                      const std::optional<std::string>& target_participant_id) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  // A copy for the context lookup below, which is too slow for the lock. Everything else is read
  // from the live record afterwards.
  oj snapshot;
  {
    std::lock_guard lock(slot->mu);
    snapshot = slot->record;
  }
  const std::string main_context = main_window_context(project_dir, im.windows, snapshot);
  std::vector<DeliberationSend> sends;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    // Stays the provider's id when no participant matches; the window and the response then go by
    // that id, so a provider outside the session can be asked too.
    std::string target_slot = target_provider_id;
    for (const auto& p : s["participants"])
      if (text_field(p, "provider_instance_id") == target_provider_id &&
          (!target_participant_id || text_field(p, "id") == *target_participant_id)) {
        target_slot = p["id"];
        break;
      }
    std::string source_output, source_response_id;
    // -1 means not found; real rounds start at 0.
    int64_t source_round = -1;
    for (auto round = s["rounds"].rbegin(); round != s["rounds"].rend() && source_round < 0; ++round)
      for (auto r = (*round)["responses"].rbegin(); r != (*round)["responses"].rend(); ++r) {
        if (text_field(*r, "provider_id") != source_provider_id || text_field(*r, "state") != "completed") continue;
        if (source_participant_id && text_field(*r, "participant_id") != *source_participant_id) continue;
        // Only the source's newest completed response of a round is looked at. When it holds no
        // answer text, the search goes on in the round before.
        if (std::string answer = response_answer_text(*r); !answer.empty()) {
          source_output = std::move(answer);
          source_response_id = text_field(*r, "response_id");
          source_round = (*round)["round_num"].get<int64_t>();
        }
        break;
      }
    // Refused before the new round is added, so the record is unchanged.
    if (source_round < 0) return deliberation_error("source provider has no completed output");
    const int64_t n = static_cast<int64_t>(s["rounds"].size());
    s["rounds"].push_back(make_round(n, std::nullopt));
    s["state"] = "critiquing";
    s["updated_at"] = im.now();
    const std::string recent = participant_recent_context(s, target_slot, n);
    const std::string text =
        join_blocks({main_context.empty() ? "" : heading_block("## 主窗口最近对话", main_context),
                     recent.empty() ? "" : heading_block("## 本窗口最近博弈", recent),
                     heading_block("## " + provider_display_name(source_provider_id) + " 的回复", source_output),
                     heading_block("## 你的任务", "请基于以上上下文分析，给出你的想法、意见和补充。")});
    oj audit = base_audit("cross_analyze", "full_text");
    audit["round_nums"] = oj::array({source_round});
    audit["response_ids"] = oj::array({source_response_id});
    audit["includes_main_context"] = !main_context.empty();
    audit["completeness"] = "full_text";
    audit["content_length"] = utf8_length(text);
    // Called directly and not through the participant version, because the target may be a
    // provider without a participant.
    im.add_response_locked(slot, n, {.provider_id = target_provider_id,
                                 .provider_name = provider_display_name(target_provider_id),
                                 .provider_type = resolve_provider_type(target_provider_id),
                                 .phase = "critique",
                                 .target_provider_id = source_provider_id,
                                 .input = text,
                                 .participant_id = target_slot,
                                 .context_audit = finish_audit(audit, s),
                                 .started_at = im.now()}, im.window_of_locked(*slot, target_slot), text, target_provider_id, on_event, sends);
    ++slot->version;
  }
  return im.finish_operation(slot, std::move(sends));
}

oj DeliberationService::switch_provider(const fs::path& project_dir, std::string_view session_id,
                                        const std::string& participant_id, const std::string& provider_instance_id) {
  // The same steps without the new run, so there are no events to listen to.
  return switch_and_rerun_impl(project_dir, session_id, participant_id, provider_instance_id, {}, false);
}

oj DeliberationService::switch_and_rerun(const fs::path& project_dir, std::string_view session_id,
                                         const std::string& participant_id, const std::string& provider_instance_id,
                                         DeliberationEventCallback on_event) {
  return switch_and_rerun_impl(project_dir, session_id, participant_id, provider_instance_id, std::move(on_event),
                               true);
}

oj DeliberationService::switch_and_rerun_impl(const fs::path& project_dir, std::string_view session_id,
                                              const std::string& participant_id,
                                              const std::string& provider_instance_id,
                                              DeliberationEventCallback on_event, bool rerun) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  std::string pid, window;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    if (text_field(s, "state") == "cancelled") return deliberation_error("session is cancelled");
    const oj* p = participant_by_id(s, participant_id);
    // A session stored without participants gets them first; its callers may know a participant by
    // its provider id only, so that is accepted as well.
    if (!p && s["participants"].empty()) {
      backfill_participants(s, im.lookup(), true);
      im.request_save_locked(slot, true);
      for (const auto& q : s["participants"])
        if (text_field(q, "id") == participant_id || text_field(q, "provider_instance_id") == participant_id) {
          p = &q;
          break;
        }
    }
    if (!p) return deliberation_error("participant " + participant_id + " not found");
    pid = text_field(*p, "id");
    // A rerun would start a second answer beside the running one. A plain switch is allowed: the
    // running response is then cancelled below.
    if (rerun && !s["rounds"].empty())
      for (const auto& r : s["rounds"].back()["responses"])
        if (response_slot_key(r) == pid && is_running(r))
          return deliberation_error("participant " + participant_id + " has a running response");
    bool configured = false;
    // Settings that cannot be read are treated as "not configured", so the switch is refused and
    // not made blindly.
    try {
      configured = provider_instances().get_provider_config_by_id(provider_instance_id).has_value();
    } catch (const std::exception&) {
    }
    if (!configured) return deliberation_error("provider instance " + provider_instance_id + " not found");
    window = im.window_of_locked(*slot, pid);
  }
  // The switch stops the window's runner; a failure ends the operation before any change.
  im.windows.sessions().deactivate_window(slot->id, kDeliberationModule, window);
  std::vector<DeliberationSend> sends;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    const double t = im.now();
    // What the stopped runner was answering can no longer end: it is cancelled, and its
    // late events are dropped.
    for (const auto& rid : im.stop_window_runs_locked(*slot, window))
      for (auto& round : s["rounds"])
        for (auto& r : round["responses"])
          if (text_field(r, "response_id") == rid && is_running(r)) Impl::cancel_response(r, t);
    // Read after the old runner has stopped; name, type and model in the record come from this one
    // lookup.
    const DeliberationProviderInfo info = im.provider_info(provider_instance_id);
    oj provider_ids = oj::array();
    for (auto& p : s["participants"]) {
      if (text_field(p, "id") == pid) {
        p["provider_instance_id"] = provider_instance_id;
        p["provider_name"] = info.name;
        p["provider_type"] = info.type;
        p["model"] = info.model;
      }
      // Rebuilt in the order of the participants, so the two lists keep matching by position.
      provider_ids.push_back(p["provider_instance_id"]);
    }
    s["provider_ids"] = provider_ids;
    s["updated_at"] = t;
    if (rerun) {
      // The new provider gets what the old one was last asked: the input, phase and target of the
      // participant's newest completed response.
      std::string input, phase = "proposal";
      std::optional<std::string> target;
      for (auto round = s["rounds"].rbegin(); round != s["rounds"].rend() && input.empty(); ++round)
        for (auto r = (*round)["responses"].rbegin(); r != (*round)["responses"].rend(); ++r) {
          if (response_slot_key(*r) != pid || text_field(*r, "state") != "completed") continue;
          input = text_field(*r, "input");
          phase = text_field(*r, "phase", "proposal");
          if ((*r)["target_provider_id"].is_string()) target = (*r)["target_provider_id"].get<std::string>();
          break;
        }
      // Nothing completed yet, so the first request is put together again from the project context
      // and the question, and counts as a proposal.
      if (input.empty()) {
        phase = "proposal";
        target.reset();
        input = trim(text_field(s, "context_summary") + "\n\n" + heading_block("## 用户问题", text_field(s, "question")));
      }
      if (s["rounds"].empty()) s["rounds"].push_back(make_round(0, std::nullopt));
      oj& round = s["rounds"].back();
      // The rerun is numbered after the highest of the same participant, phase and target in this
      // round. An original without a number counts as 0, so its first rerun gets 1; with nothing
      // to compare, -1 + 1 gives 0.
      int64_t seq = -1;
      for (const auto& r : round["responses"])
        if (response_slot_key(r) == pid && text_field(r, "phase") == phase &&
            (target ? r["target_provider_id"] == *target : r["target_provider_id"].is_null()))
          seq = std::max<int64_t>(seq, r.value("rerun_seq", int64_t{0}));
      const oj* p = participant_by_id(s, pid);
      s["state"] = phase == "critique" ? "critiquing" : "consulting";
      // The response goes into the last round even if its input came from an earlier one. The
      // closing `true` forces a new conversation, as the old one belongs to the previous provider.
      im.add_response_locked(slot, round["round_num"].get<int64_t>(), {.provider_id = provider_instance_id,
                                   .provider_name = text_field(*p, "provider_name"),
                                   .provider_type = text_field(*p, "provider_type"),
                                   .phase = phase,
                                   .target_provider_id = target,
                                   .input = input,
                                   .participant_id = pid,
                                   .rerun_seq = seq + 1,
                                   .started_at = t}, window, input, provider_instance_id, on_event, sends, true);
    }
    ++slot->version;
  }
  return im.finish_operation(slot, std::move(sends));
}

// Stops the whole session: the record is settled under the lock first, with tokens moved on, and
// the runners are stopped afterwards. What they still send finds an old token.
oj DeliberationService::cancel(const fs::path& project_dir, std::string_view session_id) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  std::vector<std::string> windows;
  std::optional<std::string> summary_window;
  std::vector<std::string> brief_windows;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    const double t = im.now();
    if (s["conclusion"].is_object() && text_field(s["conclusion"], "status") == "running") {
      if (!text_field(s["conclusion"], "window_id").empty()) summary_window = text_field(s["conclusion"], "window_id");
      // Ends the conclusion's run for the record before its window is stopped below.
      if (summary_window) ++slot->aux_tokens[*summary_window];
      s["conclusion"]["status"] = "cancelled";
      s["conclusion"]["error"] = "cancelled";
      s["conclusion"]["updated_at"] = t;
    }
    for (auto& round : s["rounds"]) {
      oj& brief = round["brief"];
      if (!brief.is_object() || text_field(brief, "status") != "running") continue;
      if (!text_field(brief, "window_id").empty()) {
        brief_windows.push_back(text_field(brief, "window_id"));
        ++slot->aux_tokens[brief_windows.back()];
      }
      brief["status"] = "cancelled";
      brief["error"] = "cancelled";
      brief["updated_at"] = t;
    }
    // Every window the session runs in: the participants', and those that no participant
    // holds (a cross-analysis target's, an adoption's, which writes).
    std::set<std::string> every;
    for (const auto& p : s["participants"]) every.insert(im.window_of_locked(*slot, text_field(p, "id")));
    for (const auto& [w, run] : slot->runs) every.insert(w);
    if (text_field(s, "state") == "adopting" && s["adoption"].is_object() && !text_field(s["adoption"], "participant_id").empty())
      every.insert(im.window_of_locked(*slot, text_field(s["adoption"], "participant_id")));
    // A set first, because a window can be known both as a participant's and from its runs and
    // should be stopped once.
    windows.assign(every.begin(), every.end());
    // Only existing keys are passed, so the call adds no entry to the map this loop walks over.
    for (auto& [w, run] : slot->runs) im.stop_window_runs_locked(*slot, w);
    for (auto& round : s["rounds"])
      for (auto& r : round["responses"])
        if (is_running(r)) Impl::cancel_response(r, t);
    // An adoption stopped before its finalisation wrote nothing of its own: it names no file
    // (the target it would have written stays unnamed, and the plan routes find no document).
    if (text_field(s, "state") == "adopting" && s["adoption"].is_object() && !has_value(s["adoption"], "adopted_at")) {
      s["adoption"]["adoption_file"] = "";
      s["adoption"]["files"] = oj::array();
      slot->adoption_before.reset();
    }
    // The session stays usable after a cancel: follow-ups and critiques can start again from
    // "ready".
    s["state"] = "ready";
    s["updated_at"] = t;
    ++slot->version;
  }
  // Without the lock, and quietly: a window that cannot be stopped does not keep the others
  // running.
  if (summary_window) im.deactivate_quietly(slot->id, *summary_window, "failed to deactivate summary window");
  for (const auto& w : brief_windows) im.deactivate_quietly(slot->id, w, "failed to deactivate round brief window");
  for (const auto& w : windows) im.deactivate_quietly(slot->id, w, "failed to deactivate window");
  im.save_now(slot);
  std::lock_guard lock(slot->mu);
  return oj{{"session_id", slot->id}, {"state", slot->record["state"]}};
}

oj DeliberationService::cancel_provider(const fs::path& project_dir, std::string_view session_id,
                                        const std::string& provider_id,
                                        const std::optional<std::string>& target_provider_id,
                                        const std::optional<std::string>& participant_id) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  std::string window;
  {
    std::lock_guard lock(slot->mu);
    std::string key;
    // Several participants may use the same provider; without a participant id the first of them
    // is meant.
    for (const auto& p : slot->record["participants"])
      if (text_field(p, "provider_instance_id") == provider_id &&
          (!participant_id || text_field(p, "id") == *participant_id)) {
        key = p["id"];
        break;
      }
    // No participant matches, so the window is derived from the id given, as for a cross-analysis
    // target.
    if (key.empty()) key = participant_id.value_or(provider_id);
    window = im.window_of_locked(*slot, key);
  }
  bool cancelled = false;
  try {
    im.windows.sessions().deactivate_window(slot->id, kDeliberationModule, window);
    // True also when no response was running: the stop of the window itself counts as a success.
    cancelled = true;
  } catch (const std::exception& e) {
    deliberation_log()->warn("failed to deactivate window {}: {}", window, e.what());
  }
  std::vector<DeliberationSend> sends;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    const double t = im.now();
    // The window's runner is gone: its run is over, and what waited behind a response that is
    // not cancelled here goes on with a new runner.
    std::vector<DeliberationSend> waiting;
    // The waiting sends are taken out before the stop below, which empties the queue.
    DeliberationWindowRun& run = slot->runs[window];
    for (auto& w : run.waiting) waiting.push_back(std::move(w));
    im.stop_window_runs_locked(*slot, window);
    for (auto& round : s["rounds"])
      for (auto& r : round["responses"]) {
        if (!is_running(r) || text_field(r, "provider_id") != provider_id) continue;
        if (participant_id && text_field(r, "participant_id") != *participant_id) continue;
        // Narrows the cancel to the critique of one target; the participant's other responses go
        // on.
        if (target_provider_id && r["target_provider_id"] != *target_provider_id) continue;
        Impl::cancel_response(r, t);
        cancelled = true;
      }
    // Queued again in their old order: the first takes the free window under a new token and is
    // sent, the rest wait behind it. Those cancelled just now are left out.
    for (auto& w : waiting) {
      oj* r = im.response_locked(*slot, w.round_num, w.response_id);
      if (!r || !is_running(*r)) continue;
      if (auto send = im.enqueue_locked(*slot, std::move(w))) sends.push_back(std::move(*send));
    }
    s["updated_at"] = t;
    ++slot->version;
  }
  im.save_now(slot);
  im.dispatch(slot, std::move(sends));
  // The reconciliation of get_session returns a session with nothing left running to ready.
  get_session(project_dir, session_id);
  // The call above may have changed the state and only scheduled a save; this writes it before the
  // answer.
  impl_->save_now(slot);
  return oj{{"session_id", slot->id}, {"provider_id", provider_id}, {"cancelled", cancelled}};
}

oj DeliberationService::generate_summary(const fs::path& project_dir, std::string_view session_id,
                                         DeliberationEventCallback on_event) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  return impl_->start_summary(slot, on_event);
}

oj DeliberationService::cancel_summary(const fs::path& project_dir, std::string_view session_id) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  return impl_->cancel_aux(slot, std::nullopt);
}

oj DeliberationService::generate_round_brief(const fs::path& project_dir, std::string_view session_id,
                                             int64_t round_num, DeliberationEventCallback on_event, bool force) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  return impl_->start_round_brief(slot, round_num, on_event, force);
}

oj DeliberationService::cancel_round_brief(const fs::path& project_dir, std::string_view session_id,
                                           int64_t round_num) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  return impl_->cancel_aux(slot, round_num);
}

namespace {

// For comparisons that ignore order. Anything that is not an array gives an empty list, so null
// and [] compare as equal.
std::vector<std::string> sorted_texts(const oj& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(json_text(v));
  std::sort(out.begin(), out.end());
  return out;
}

// As above for round numbers; entries that are not whole numbers are left out.
std::vector<int64_t> sorted_numbers(const oj& list) {
  std::vector<int64_t> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

// A missing list is stored as [], so the history entries have arrays in these fields.
template <typename T>
oj json_list(const std::optional<std::vector<T>>& items) {
  oj out = oj::array();
  if (items)
    for (const auto& i : *items) out.push_back(i);
  return out;
}

}  // namespace

oj DeliberationService::send_brief_packet(const fs::path& project_dir, std::string_view session_id,
                                          const BriefPacketArgs& args, DeliberationEventCallback on_event) {
  Impl& im = *impl_;
  return sending_operation(im, project_dir, session_id, true,
                           [&](const std::shared_ptr<Slot>& slot, oj& s, const std::string& main_context,
                               std::vector<DeliberationSend>& sends) -> std::optional<oj> {
    // Targets, in slot order.
    std::set<std::string> answered_listed;
    // "others" means those who did not write what is being sent: the participants behind the
    // listed responses are noted here and passed over below.
    if (args.send_mode == "others" && args.response_ids)
      for (const auto& round : s["rounds"])
        for (const auto& r : round["responses"])
          if (std::find(args.response_ids->begin(), args.response_ids->end(), text_field(r, "response_id")) !=
              args.response_ids->end())
            answered_listed.insert(text_field(r, "participant_id"));
    std::vector<oj> targets;
    // A mode other than these two selects everyone. "selected" without a list selects nobody and
    // is refused below.
    for (const auto& p : s["participants"]) {
      const std::string pid = text_field(p, "id");
      if (args.send_mode == "selected") {
        if (!args.target_participant_ids ||
            std::find(args.target_participant_ids->begin(), args.target_participant_ids->end(), pid) ==
                args.target_participant_ids->end())
          continue;
      } else if (args.send_mode == "others") {
        if (answered_listed.count(pid)) continue;
      }
      targets.push_back(p);
    }
    if (targets.empty()) return deliberation_error("no target participants");
    std::vector<int64_t> rounds;
    if (args.round_nums) {
      // Numbers of rounds the session does not have select nothing.
      for (int64_t n : *args.round_nums)
        if (round_at(s, n) && std::find(rounds.begin(), rounds.end(), n) == rounds.end()) rounds.push_back(n);
    } else {
      // Without a choice, the rounds that hold at least one completed output are taken, each once.
      for (const auto& round : s["rounds"])
        for (const auto& r : round["responses"])
          if (text_field(r, "state") == "completed" && !text_field(r, "output").empty()) {
            rounds.push_back(round["round_num"].get<int64_t>());
            break;
          }
    }
    // The packet may use the rounds' briefs, so it is not built while one of them is still being
    // written.
    for (int64_t n : rounds)
      if (const oj* round = round_at(s, n); round && text_field((*round)["brief"], "status") == "running")
        return deliberation_error("round brief is running");
    if (rounds.empty()) return deliberation_error("no completed responses selected");
    const DebatePacketResult packet = build_debate_packet(s, {.round_nums = rounds,
                                                              .response_ids = args.response_ids,
                                                              .claim_ids = args.claim_ids,
                                                              .packet_type = args.packet_type,
                                                              .intent = args.intent});
    // The last of the refusals; up to here the record has not been changed.
    if (trim(packet.text).empty()) return deliberation_error("empty debate packet");
    const oj& audit = packet.audit;
    oj target_ids = oj::array();
    for (const auto& p : targets) target_ids.push_back(p["id"]);
    // Two packets are the same when rounds, responses, claims, targets, type and intent agree.
    // Lists are compared without regard to order, so rounds [2, 1] equal [1, 2]; entries without a
    // type or intent count with the default values.
    const auto same = [&](const oj& item) {
      return sorted_numbers(item.value("round_nums", oj::array())) == sorted_numbers(audit["round_nums"]) &&
             sorted_texts(item.value("response_ids", oj::array())) == sorted_texts(json_list(args.response_ids)) &&
             sorted_texts(item.value("claim_ids", oj::array())) == sorted_texts(json_list(args.claim_ids)) &&
             sorted_texts(item.value("target_participant_ids", oj::array())) == sorted_texts(target_ids) &&
             text_field(item, "packet_type", "round_brief") == text_field(audit, "packet_type") &&
             text_field(item, "intent", "continue") == args.intent;
    };
    const oj& history = s["cross_history"];
    // Tested before the new entry joins the history, or it would match itself. A repeat is only
    // marked and still sent.
    const bool duplicate = std::any_of(history.begin(), history.end(), same);
    const double t = im.now();
    // Goes into the history entry and into each response's audit, which is how
    // mark_packet_answered_locked finds the entry again.
    const std::string history_id = random_hex(6);
    oj item{{"id", history_id},
            {"sent_at", t},
            {"packet_type", audit["packet_type"]},
            {"intent", args.intent},
            {"round_nums", audit["round_nums"]},
            {"response_ids", json_list(args.response_ids)},
            {"claim_ids", json_list(args.claim_ids)},
            {"brief_round_nums", audit["brief_round_nums"]},
            {"target_participant_ids", target_ids},
            {"send_mode", args.send_mode},
            {"duplicate", duplicate},
            {"responded", false}};
    const int64_t n = static_cast<int64_t>(s["rounds"].size());
    // The round keeps the packet alone as its message; the main window's text goes to the
    // participants but is not stored here.
    s["rounds"].push_back(make_round(n, packet.text));
    s["cross_history"].push_back(std::move(item));
    s["state"] = "consulting";
    s["updated_at"] = t;
    const std::string message = join_blocks(
        {main_context.empty() ? "" : heading_block("## 主窗口最近对话", main_context), packet.text});
    for (const auto& p : targets) {
      // One audit for each target, because the participant and provider it names differ; the rest
      // is taken over from the packet.
      oj a = base_audit(args.intent, text_field(audit, "packet_type"));
      for (const char* k : {"round_nums", "response_ids", "brief_round_nums", "claim_ids", "truncated"}) a[k] = audit[k];
      a["completeness"] = text_field(audit, "completeness", "summarized");
      a["includes_main_context"] = !main_context.empty();
      a["target_participant_id"] = p["id"];
      a["target_provider_id"] = p["provider_instance_id"];
      a["content_length"] = utf8_length(message);
      a["duplicate"] = duplicate;
      a["history_id"] = history_id;
      im.add_participant_response_locked(
          slot, n, p, {.phase = "followup", .input = message, .context_audit = finish_audit(a, s), .started_at = t},
          on_event, sends);
    }
    return std::nullopt;
  });
}

oj DeliberationService::preview_adoption(const fs::path& project_dir, std::string_view session_id,
                                         const std::string& provider_id, const std::optional<int64_t>& round_num,
                                         const std::optional<std::string>& response_id,
                                         const std::optional<std::string>& participant_id) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  // Only reads, so a user can look at the result before adopting without changing the session.
  std::lock_guard lock(slot->mu);
  const AdoptionSelector selector{provider_id, round_num, response_id, participant_id};
  const auto picked = select_adopted_response(slot->record, selector, true);
  if (!picked) return deliberation_error("selected provider output not found");
  return build_adoption_preview(slot->record, provider_id, *picked);
}

oj DeliberationService::adopt(const fs::path& project_dir, std::string_view session_id, const AdoptArgs& args,
                              DeliberationEventCallback on_event) {
  Impl& im = *impl_;
  auto slot = im.load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  const AdoptionSelector selector{args.provider_id, args.round_num, args.response_id, args.participant_id};
  oj snapshot;
  {
    // A first test that spares the slow work below when the request cannot succeed; it is repeated
    // when the state is set.
    std::lock_guard lock(slot->mu);
    if (text_field(slot->record, "state") == "adopting") return deliberation_error("adoption already in progress");
    if (!select_adopted_response(slot->record, selector, false))
      return deliberation_error("selected provider output not found");
    snapshot = slot->record;
  }
  // What needs the files and the main window, outside the session lock.
  const std::string main_context = main_window_context(project_dir, im.windows, snapshot);
  const AdoptionTarget target = select_adoption_target(project_dir, snapshot);
  // Taken before the run starts: what differs from it afterwards is what finalize_adoption counts
  // as written.
  const AdoptionFileState before = snapshot_adoption_files(target, slot->id);
  std::string prompt, slot_id, window, name, skill_prompt;
  int64_t adoption_round = 0;
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    // Tested again under the lock that sets it: two adoptions never both start.
    if (text_field(s, "state") == "adopting") return deliberation_error("adoption already in progress");
    // Picked anew, since the responses may have changed while the lock was free.
    const auto picked = select_adopted_response(s, selector, false);
    if (!picked) return deliberation_error("selected provider output not found");
    // The participant that uses this provider now, for answers that carry no participant id.
    std::string bound;
    for (const auto& p : s["participants"])
      if (text_field(p, "provider_instance_id") == args.provider_id &&
          (!args.participant_id || text_field(p, "id") == *args.participant_id)) {
        bound = text_field(p, "id");
        break;
      }
    const auto preview_pick = select_adopted_response(
        s, {args.provider_id, picked->round_num, text_field(picked->response, "response_id"), picked->participant_id.empty() ? std::nullopt : std::optional(picked->participant_id)}, true);
    const oj preview =
        preview_pick ? build_adoption_preview(s, args.provider_id, *preview_pick) : empty_adoption_preview();
    const double t = im.now();
    const oj entry = create_decision_entry(s, {.provider_id = args.provider_id,
                                               .instruction = args.instruction,
                                               .selected_round_num = picked->round_num,
                                               .selected_response_id = text_field(picked->response, "response_id"),
                                               .selected_participant_id = picked->participant_id,
                                               .selected_provider_name = text_field(picked->response, "provider_name"),
                                               .preview = preview},
                                           static_cast<int64_t>(t * 1000));
    s["decision_ledger"].push_back(entry);
    // Built before the adoption's own round is added, so the context holds the debate alone.
    const std::string context = build_adoption_context(s, *picked, main_context);
    adoption_round = static_cast<int64_t>(s["rounds"].size());
    s["rounds"].push_back(make_round(adoption_round, std::nullopt));
    // The window to write in: that of the answer's participant, else of the provider's
    // participant, else one named after the provider.
    slot_id = !picked->participant_id.empty() ? picked->participant_id : !bound.empty() ? bound : args.provider_id;
    s["state"] = "adopting";
    // Keeps what the finalisation needs later: the target, the start time, the round to read the
    // answer from, and the entry id that identifies this adoption.
    s["adoption"] = oj{{"provider_id", args.provider_id},
                       {"provider_name", text_field(picked->response, "provider_name")},
                       {"instruction", args.instruction},
                       {"selected_text", text_field(picked->response, "output")},
                       {"selected_round_num", picked->round_num},
                       {"selected_response_id", text_field(picked->response, "response_id")},
                       {"adoption_file", target.path.string()},
                       {"target_in_place", target.in_place},
                       {"round_num", adoption_round},
                       {"participant_id", slot_id},
                       {"project_id", json_or_null<oj>(args.project_id)},
                       {"adoption_started_at", t},
                       {"decision_entry_id", entry["entry_id"]}};
    s["updated_at"] = t;
    // Stored together with the new state, so a finalisation that sees "adopting" also finds the
    // file state that belongs to it.
    slot->adoption_before = before;
    slot->adoption_finalizing = false;
    prompt = args.prompt_override.value_or(build_adoption_prompt(target, context));
    // Added in either case, so the user's extra wishes are also kept when the prompt was
    // overridden.
    if (!args.instruction.empty()) prompt += "\n\n## 用户补充要求\n" + args.instruction;
    window = im.window_of_locked(*slot, slot_id);
    name = text_field(s, "name");
    skill_prompt = text_field(s, "skill_prompt");
    // Whatever the slot's window still runs ends with the adoption's start.
    for (const auto& rid : im.stop_window_runs_locked(*slot, window))
      for (auto& round : s["rounds"])
        for (auto& r : round["responses"])
          if (text_field(r, "response_id") == rid && is_running(r)) Impl::cancel_response(r, t);
    ++slot->version;
  }
  // The prompt holds the whole debate: only its size and digest go to the log.
  deliberation_log()->info("adoption prompt: session={} provider={} response={} round={} chars={} sha256={}", slot->id,
                           args.provider_id, args.response_id.value_or(""), args.round_num ? *args.round_num : -1,
                           utf8_length(prompt), sha256_hex(prompt).substr(0, 16));
  // The decision and the new state are on disk before any runner may write to the project.
  im.save_now(slot);
  std::vector<DeliberationSend> sends;
  try {
    im.windows.store().register_window(project_dir, kDeliberationModule, window, name + " - adoption");
    // The participant's runner was started with read-only tools. It has to go, so that the send
    // below starts one with the adoption's tools.
    im.windows.sessions().deactivate_window(slot->id, kDeliberationModule, window);
  } catch (const std::exception& e) {
    deliberation_log()->warn("adoption window not ready: session={} window={}: {}", slot->id, window, e.what());
    return deliberation_error(e.what());
  }
  {
    std::lock_guard lock(slot->mu);
    oj& s = slot->record;
    const double t = im.now();
    // The record keeps the first part of the prompt only, since its content is already in the
    // earlier rounds; the full prompt goes into the send.
    oj response = make_response({.provider_id = args.provider_id,
                                 .provider_name = provider_display_name(args.provider_id),
                                 .provider_type = resolve_provider_type(args.provider_id),
                                 .phase = "adoption",
                                 .input = std::string(utf8_prefix(prompt, 500)),
                                 .participant_id = slot_id,
                                 .started_at = t});
    const std::string response_id = response["response_id"];
    if (oj* round = round_at(s, adoption_round)) (*round)["responses"].push_back(std::move(response));
    std::weak_ptr<Impl> weak = impl_;
    const std::string sid = slot->id;
    // The skill prompt goes alone, without the plan-only rule the participants get, and `writes`
    // lets the tools passed here replace the read-only list.
    if (auto send = im.enqueue_locked(*slot, {.window_id = window,
                                              .response_id = response_id,
                                              .round_num = adoption_round,
                                              .message = prompt,
                                              .system_prompt = skill_prompt,
                                              .provider_instance_id = args.provider_id,
                                              .on_event = on_event,
                                              .writes = true,
                                              .tools = args.allowed_tools,
                                              .on_turn_complete = [weak, sid] {
                                                // The hook holds a weak pointer and the id, so a
                                                // runner that outlives the service finds nothing to
                                                // finalise.
                                                if (auto self = weak.lock()) self->finalize_adoption(sid);
                                              }}))
      sends.push_back(std::move(*send));
    ++slot->version;
  }
  return im.finish_operation(slot, std::move(sends));
}

oj DeliberationService::record_verification_feedback(const fs::path& project_dir, std::string_view session_id,
                                                     const oj& feedback) {
  auto slot = impl_->load(project_dir, session_id);
  if (!slot) return deliberation_error(kSessionNotFound);
  oj answer;
  {
    std::lock_guard lock(slot->mu);
    oj entry = apply_verification_feedback(slot->record, feedback, impl_->now());
    // The refusal leaves before the version moves, so nothing is saved for it.
    if (entry.contains("error")) return entry;
    slot->record["updated_at"] = impl_->now();
    ++slot->version;
    // Built under the lock, so the entry and the statistics describe the same state.
    answer = oj{{"session_id", slot->id}, {"entry", std::move(entry)}, {"quality_stats", build_quality_stats(slot->record)}};
  }
  impl_->save_now(slot);
  return answer;
}

oj DeliberationService::record_decision_feedback(const fs::path& project_dir, std::string_view session_id,
                                                 const std::string& entry_id, const oj& feedback) {
  // Feedback that is not an object is replaced by an empty one. The entry id of the call overrides
  // one inside the feedback.
  oj report = feedback.is_object() ? feedback : oj::object();
  report["decision_entry_id"] = entry_id;
  return record_verification_feedback(project_dir, session_id, report);
}

bool DeliberationService::attach_plan_to_decision(const fs::path& project_dir, std::string_view session_id,
                                                  const oj& plan) {
  std::shared_ptr<Slot> slot;
  // A file that cannot be read counts like a missing session here: the caller gets false and no
  // exception, so its plan is not held up by the debate.
  try {
    slot = impl_->load(project_dir, session_id);
  } catch (const std::exception& e) {
    deliberation_log()->warn("deliberation session {} not read: {}", session_id, e.what());
  }
  if (!slot) return false;
  {
    std::lock_guard lock(slot->mu);
    attach_plan_to_latest_decision(slot->record, plan);
    slot->record["updated_at"] = impl_->now();
    ++slot->version;
  }
  impl_->save_now(slot);
  return true;
}

void DeliberationService::flush() {
  // The list is copied first and saved without `cache_mu`, because the write takes that lock
  // itself to count the file. Sessions without changes are passed over by save_now.
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(impl_->cache_mu);
    for (auto& [id, slot] : impl_->cache) slots.push_back(slot);
  }
  for (auto& slot : slots) impl_->save_now(slot);
}

size_t DeliberationService::evict_idle_sessions(bool all_idle) { return impl_->evict(all_idle); }

// Counts successful writes in this process, not requests; 0 for an id that was not written.
uint64_t DeliberationService::saves_written(std::string_view session_id) const {
  std::lock_guard lock(impl_->cache_mu);
  auto it = impl_->save_counts.find(std::string(session_id));
  return it == impl_->save_counts.end() ? 0 : it->second;
}

size_t DeliberationService::cached_sessions() const {
  std::lock_guard lock(impl_->cache_mu);
  return impl_->cache.size();
}

// Goes through process_object, so its callers share one service and with it one cache; two caches
// could overwrite each other's session files.
DeliberationService& deliberation_service() { return process_object<DeliberationService>(); }

}  // namespace quorvanel
