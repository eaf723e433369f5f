#include "backend/orchestration/event_bus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/task.h"
#include "backend/orchestration/project_state.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/worker_pool.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger event_bus_log{"event_bus"};

// The types the usage store keeps a row of (usage_db::record_event ignores the rest; checking
// here keeps the other events off the usage queue).
constexpr std::array<std::string_view, 8> kUsageEventTypes = {"agent_usage", "agent_stats", "tool_call",
                                                              "session_start", "error", "memory_injection",
                                                              "memory_extraction", "memory_extraction_skipped"};

std::string_view event_type_of(const ordered_json& event) {
  if (!event.is_object()) return {};
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

double round_to(double value, int digits) {
  double scale = std::pow(10.0, digits);
  return std::nearbyint(value * scale) / scale;
}

}  // namespace

namespace detail {

// Shared with the registrations, so that one outliving the bus removes nothing.
struct EventHub {
  struct Entry {
    EventBus::ListenerId id;
    std::shared_ptr<const EventBus::Listener> listener;
  };
  using Entries = std::vector<Entry>;

  mutable std::mutex mu;
  EventBus::ListenerId next_id = 1;
  // Copy on write: an emit takes the current list with one reference, and a change while
  // listeners run builds a new list instead of disturbing the one being walked.
  std::map<std::string, std::shared_ptr<const Entries>> listeners;
  std::map<std::string, std::deque<ordered_json>> replay;

  EventBus::ListenerId add(const std::string& project_id, std::shared_ptr<const EventBus::Listener> listener) {
    std::lock_guard lock(mu);
    EventBus::ListenerId id = next_id++;
    auto& slot = listeners[project_id];
    auto copy = slot ? std::make_shared<Entries>(*slot) : std::make_shared<Entries>();
    copy->push_back({id, std::move(listener)});
    slot = std::move(copy);
    return id;
  }

  void remove(const std::string& project_id, EventBus::ListenerId id) {
    std::lock_guard lock(mu);
    auto it = listeners.find(project_id);
    if (it == listeners.end()) return;
    auto copy = std::make_shared<Entries>(*it->second);
    auto found = std::find_if(copy->begin(), copy->end(), [id](const Entry& e) { return e.id == id; });
    if (found == copy->end()) return;
    copy->erase(found);
    if (copy->empty()) {
      listeners.erase(it);
    } else {
      it->second = std::move(copy);
    }
  }

  std::shared_ptr<const Entries> of(const std::string& project_id) const {
    std::lock_guard lock(mu);
    auto it = listeners.find(project_id);
    return it == listeners.end() ? nullptr : it->second;
  }
};

// The one writer of the `agent.log` lines: a thread that takes what is queued and appends the
// lines of one file in one write. Lines are queued as text (made on the emitting thread, invalid
// UTF-8 replaced); the queue is bounded by the bytes it holds. Lines dropped for want of room
// leave a gap per file, written as one `log_lines_dropped` line where they are missing: before
// the next line of that file that gets in, or after everything queued when the writer next
// takes its batch.
struct AgentLogQueue {
  struct Item {
    std::filesystem::path project_dir;  // whose .kelvory/agent.log gets the line
    std::string line;
  };
  struct Gap {
    std::string project_id;
    uint64_t lines = 0;
  };
  // What one queued line costs beyond its text (the item, its path, the deque's share).
  static constexpr size_t kItemOverhead = 96;

  AgentLogQueue(size_t limit_bytes, std::chrono::milliseconds wait) : limit_bytes(limit_bytes), wait(wait) {}
  ~AgentLogQueue() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    room_cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  static size_t cost(const Item& item) { return item.line.size() + item.project_dir.native().size() + kItemOverhead; }

  // Queues the line; off the event loop waits for room up to `wait`. False: dropped.
  bool push(const std::string& project_id, Item item) {
    const size_t size = cost(item);
    std::unique_lock lock(mu);
    auto fits = [&] { return stopping || queued_bytes == 0 || queued_bytes + size <= limit_bytes; };
    // After one wait in vain the writer counts as stuck (a file that does not take writes):
    // no emit waits again until it takes its next batch, so a stuck file costs one wait, not
    // one per line.
    if (!fits() && !writer_stuck && !http::on_loop_thread()) writer_stuck = !room_cv.wait_for(lock, wait, fits);
    if (!fits() || stopping) {
      ++dropped;
      Gap& gap = gaps[item.project_dir];
      gap.project_id = project_id;
      ++gap.lines;
      return false;
    }
    // The writer waits only on an empty queue: only the first line after it needs a wake-up
    // (a system call each, which the loop would otherwise pay per line).
    const bool wake = items.empty();
    if (auto gap = gaps.find(item.project_dir); gap != gaps.end()) {
      Item marker = gap_item(gap->first, gap->second);
      queued_bytes += cost(marker);
      items.push_back(std::move(marker));
      ++queued_total;
      gaps.erase(gap);
    }
    queued_bytes += size;
    items.push_back(std::move(item));
    ++queued_total;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    lock.unlock();
    if (wake) cv.notify_one();
    return true;
  }

  static Item gap_item(const std::filesystem::path& path, const Gap& gap) {
    ordered_json event{{"type", "log_lines_dropped"}, {"data", {{"dropped_lines", gap.lines}}}};
    return Item{path, dump_line(agent_log_line(gap.project_id, event, local_iso_micros()))};
  }

  void flush() {
    std::unique_lock lock(mu);
    uint64_t target = queued_total;
    done_cv.wait(lock, [&] { return written_total >= target || !thread.joinable(); });
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !items.empty() || !gaps.empty(); });
      if (items.empty() && gaps.empty() && stopping) return;
      std::deque<Item> batch;
      batch.swap(items);
      // A gap still open lies after every line of its file in the batch.
      for (const auto& [path, gap] : gaps) batch.push_back(gap_item(path, gap));
      queued_total += gaps.size();
      gaps.clear();
      queued_bytes = 0;
      writer_stuck = false;
      lock.unlock();
      room_cv.notify_all();
      write(batch);
      lock.lock();
      written_total += batch.size();
      done_cv.notify_all();
    }
  }

  // The lines of a file whose way leads out of its project (`.kelvory`, or agent.log itself, a
  // link out) are dropped: the file is checked where it is written, and after a refusal not
  // again for a minute, so a busy run logs one refusal a minute.
  // The checked agent.log of the project, nullopt while it is refused.
  std::optional<std::filesystem::path> checked_log_file(const std::filesystem::path& project_dir) {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = refused_until.find(project_dir); it != refused_until.end()) {
      if (now < it->second) return std::nullopt;
      refused_until.erase(it);
    }
    try {
      return SystemPath::data(project_dir, "agent.log").resolved();
    } catch (const ProjectFolderOutsideError&) {
      if (refused_until.size() >= 1024) refused_until.clear();
      refused_until[project_dir] = now + std::chrono::minutes(1);
      return std::nullopt;
    }
  }

  void write(std::deque<Item>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
      const std::filesystem::path& project_dir = batch[i].project_dir;
      std::vector<std::string> lines;
      size_t j = i;
      for (; j < batch.size() && batch[j].project_dir == project_dir; ++j) lines.push_back(std::move(batch[j].line));
      try {
        if (std::optional<std::filesystem::path> file = checked_log_file(project_dir))
          write_agent_log_lines(*file, lines);
      } catch (const std::exception& e) {
        event_bus_log()->error("写入 agent.log 失败 ({}): {}", project_dir.string(), e.what());
      }
      i = j;
    }
  }

  const size_t limit_bytes;
  const std::chrono::milliseconds wait;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable room_cv;
  std::condition_variable done_cv;
  std::deque<Item> items;
  size_t queued_bytes = 0;
  bool writer_stuck = false;
  std::map<std::filesystem::path, Gap> gaps;
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> refused_until;  // the writer's own
  uint64_t queued_total = 0;
  uint64_t written_total = 0;
  uint64_t dropped = 0;
  bool stopping = false;
  std::thread thread;
};

// Jobs run one after the other on the worker pool (at most one pool job drains it at a time),
// so a cost check queued after a session's rows runs after them.
struct UsageQueue : std::enable_shared_from_this<UsageQueue> {
  explicit UsageQueue(size_t limit) : limit(limit) {}

  bool post(std::function<void()> job) {
    std::unique_lock lock(mu);
    if (jobs.size() >= limit) {
      count_dropped_locked(1);
      return false;
    }
    jobs.push_back(std::move(job));
    ++queued_total;
    if (draining) return true;
    draining = true;
    lock.unlock();
    std::weak_ptr<UsageQueue> weak = weak_from_this();
    auto drain_job = [weak] {
      if (auto self = weak.lock()) self->drain();
    };
    auto dropped_job = [weak] {
      if (auto self = weak.lock()) self->abandon();
    };
    if (!worker_pool().post(drain_job, dropped_job)) abandon();
    return true;
  }

  // The pool refused or dropped the drain: what waits is dropped too (logged), so the queue
  // never waits for a drain that will not come.
  void abandon() {
    std::lock_guard lock(mu);
    if (!jobs.empty()) count_dropped_locked(jobs.size());
    done_total += jobs.size();
    jobs.clear();
    draining = false;
    done_cv.notify_all();
  }

  void drain() {
    std::unique_lock lock(mu);
    while (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        event_bus_log()->warn("a usage job failed: {}", e.what());
      }
      lock.lock();
      ++done_total;
      done_cv.notify_all();
    }
    draining = false;
  }

  // Usage rows and cost checks lost: counted, and warned about at the first and every 1,000th.
  void count_dropped_locked(uint64_t n) {
    const uint64_t before = dropped;
    dropped += n;
    if (before == 0 || dropped / 1000 != before / 1000)
      event_bus_log()->warn("usage rows or cost checks dropped (queue full or the pool refused): {} so far", dropped);
  }
  uint64_t dropped_total() {
    std::lock_guard lock(mu);
    return dropped;
  }

  void flush() {
    std::unique_lock lock(mu);
    uint64_t target = queued_total;
    done_cv.wait(lock, [&] { return done_total >= target; });
  }
  // As flush, for at most `limit`; answers whether everything queued has run.
  bool flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    uint64_t target = queued_total;
    return done_cv.wait_for(lock, limit, [&] { return done_total >= target; });
  }

  const size_t limit;
  std::mutex mu;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> jobs;
  uint64_t queued_total = 0;
  uint64_t done_total = 0;
  uint64_t dropped = 0;
  bool draining = false;
};

}  // namespace detail

bool is_chat_inline_event(const ordered_json& event) {
  if (!event.is_object()) return false;
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return false;
  auto scope = data->find("execution_scope");
  if (scope == data->end() || !scope->is_string()) return false;
  const auto& text = scope->get_ref<const std::string&>();
  return std::find(CHAT_INLINE_EXECUTION_SCOPES.begin(), CHAT_INLINE_EXECUTION_SCOPES.end(), text) !=
         CHAT_INLINE_EXECUTION_SCOPES.end();
}

bool is_replayable_event_type(std::string_view type) {
  return std::find(REPLAYABLE_EVENT_TYPES.begin(), REPLAYABLE_EVENT_TYPES.end(), type) != REPLAYABLE_EVENT_TYPES.end();
}

ordered_json agent_log_line(const std::string& project_id, const ordered_json& event, const std::string& timestamp) {
  ordered_json line = ordered_json::object();
  line["timestamp"] = timestamp;
  line["project_id"] = project_id;
  auto type = event.find("type");
  line["type"] = type == event.end() ? ordered_json() : *type;
  auto data = event.find("data");
  line["data"] = data == event.end() ? ordered_json() : *data;
  ordered_json& stored = line["data"];
  if (stored.is_object()) {
    auto seed = stored.find("seed_account");
    if (seed != stored.end() && seed->is_object() && seed->contains("password")) (*seed)["password"] = "***";
  }
  auto origin = event.find("origin");
  bool has_origin = origin != event.end() && !origin->is_null() && !(origin->is_string() && origin->get_ref<const std::string&>().empty());
  if (has_origin) {
    line["origin"] = *origin;
    if (origin->is_string() && origin->get_ref<const std::string&>() == "harness")
      line["label"] = "[harness] " + (type != event.end() && type->is_string() ? type->get<std::string>() : std::string("None"));
  }
  return line;
}

// ---- ListenerRegistration ----

EventBus::ListenerRegistration::ListenerRegistration(std::weak_ptr<detail::EventHub> hub, std::string project_id,
                                                     ListenerId id)
    : hub_(std::move(hub)), project_id_(std::move(project_id)), id_(id) {}

EventBus::ListenerRegistration::ListenerRegistration(ListenerRegistration&& other) noexcept
    : hub_(std::move(other.hub_)), project_id_(std::move(other.project_id_)), id_(std::exchange(other.id_, 0)) {}

EventBus::ListenerRegistration& EventBus::ListenerRegistration::operator=(ListenerRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    hub_ = std::move(other.hub_);
    project_id_ = std::move(other.project_id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

EventBus::ListenerRegistration::~ListenerRegistration() { reset(); }

void EventBus::ListenerRegistration::reset() {
  if (id_ == 0) return;
  if (auto hub = hub_.lock()) hub->remove(project_id_, id_);
  id_ = 0;
  hub_.reset();
}

// ---- EventBus ----

EventBus::EventBus(EventBusOptions options)
    : options_(std::move(options)),
      hub_(std::make_shared<detail::EventHub>()),
      log_queue_(std::make_shared<detail::AgentLogQueue>(options_.log_queue_bytes, options_.log_queue_wait)),
      usage_queue_(std::make_shared<detail::UsageQueue>(options_.usage_queue_limit)) {}

EventBus::~EventBus() {
  // Usage rows and cost checks still queued run before the bus goes: a job left running after
  // it (a test's engine, or the process-wide one at exit) would reach the usage database while
  // the process's statics are being torn down. Bounded, and never on the event loop.
  if (http::on_loop_thread()) return;
  if (!usage_queue_->flush_for(std::chrono::seconds(10)))
    event_bus_log()->warn("usage rows or cost checks were still running when the event bus was destroyed");
}

EventBus::ListenerId EventBus::add_listener(const std::string& project_id, Listener listener) {
  return hub_->add(project_id, std::make_shared<const Listener>(std::move(listener)));
}

void EventBus::remove_listener(const std::string& project_id, ListenerId id) { hub_->remove(project_id, id); }

EventBus::ListenerRegistration EventBus::listener_context(const std::string& project_id, Listener listener) {
  ListenerId id = add_listener(project_id, std::move(listener));
  return ListenerRegistration(hub_, project_id, id);
}

size_t EventBus::listener_count(const std::string& project_id) const {
  auto entries = hub_->of(project_id);
  return entries ? entries->size() : 0;
}

std::vector<ordered_json> EventBus::replay(const std::string& project_id) const {
  std::lock_guard lock(hub_->mu);
  auto it = hub_->replay.find(project_id);
  if (it == hub_->replay.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void EventBus::reset_replay(const std::string& project_id) {
  std::lock_guard lock(hub_->mu);
  hub_->replay[project_id].clear();
}

void EventBus::flush_agent_log() { log_queue_->flush(); }
void EventBus::flush_usage() { usage_queue_->flush(); }

uint64_t EventBus::dropped_usage_jobs() const { return usage_queue_->dropped_total(); }

uint64_t EventBus::dropped_log_lines() const {
  std::lock_guard lock(log_queue_->mu);
  return log_queue_->dropped;
}

uint64_t EventBus::written_log_lines() const {
  std::lock_guard lock(log_queue_->mu);
  return log_queue_->written_total;
}

size_t EventBus::queued_log_lines() const {
  std::lock_guard lock(log_queue_->mu);
  return log_queue_->items.size();
}

void EventBus::_emit(const std::string& project_id, const ordered_json& event) {
  const std::string_view type = event_type_of(event);
  const bool chat_inline = is_chat_inline_event(event);
  std::shared_ptr<ProjectState> state;
  try {
    state = _run_state_for(project_id);
  } catch (const std::exception& e) {
    event_bus_log()->debug("no run state of {} for an event: {}", project_id, e.what());
  }

  // 1. The task the session locked.
  if (type == "feature_locked" && state) {
    try {
      auto data = event.find("data");
      if (data != event.end() && data->is_object()) {
        auto id = data->find("feature_id");
        if (id != data->end() && !id->is_null()) state->set_current_feature_id(*id);
      }
    } catch (const std::exception& e) {
      event_bus_log()->debug("feature_locked of {} not taken into the run state: {}", project_id, e.what());
    }
  }

  // 2. The agent.log line.
  if (!chat_inline) {
    if (state && !state->project_dir().empty()) {
      write_log_line(state, project_id, event);
    } else {
      event_bus_log()->debug("no run state of {}: its {} event is not logged", project_id, type);
    }
  }

  // 3. The usage row.
  if (std::find(kUsageEventTypes.begin(), kUsageEventTypes.end(), type) != kUsageEventTypes.end())
    record_usage(project_id, event);

  // 4. The replay buffer.
  if (!chat_inline && is_replayable_event_type(type)) {
    try {
      ordered_json copy = event;
      std::lock_guard lock(hub_->mu);
      auto& buffer = hub_->replay[project_id];
      buffer.push_back(std::move(copy));
      while (buffer.size() > _EVENT_CACHE_MAXLEN) buffer.pop_front();
    } catch (const std::exception& e) {
      event_bus_log()->debug("the replay buffer of {} took no event: {}", project_id, e.what());
    }
  }

  // 5. The cost alert.
  if (type == "session_end" && state) check_cost_alert(state, project_id);

  // 6. The status hook.
  if (type == "status" && options_.on_status_change) {
    try {
      auto data = event.find("data");
      std::string status = data != event.end() && data->is_string() ? data->get<std::string>() : std::string();
      options_.on_status_change(project_id, status);
    } catch (const std::exception& e) {
      event_bus_log()->debug("the status hook failed for {}: {}", project_id, e.what());
    }
  }

  // 7. The listeners.
  call_listeners(project_id, event);
}

void EventBus::write_log_line(const std::shared_ptr<ProjectState>& state, const std::string& project_id,
                              const ordered_json& event) {
  try {
    detail::AgentLogQueue::Item item{state->project_dir(),
                                     dump_line(agent_log_line(project_id, event, local_iso_micros()))};
    if (!log_queue_->push(project_id, std::move(item))) {
      uint64_t dropped = dropped_log_lines();
      if (dropped == 1 || dropped % 10000 == 0)
        event_bus_log()->warn("the agent.log writer is behind: {} line(s) dropped so far", dropped);
    }
  } catch (const std::exception& e) {
    event_bus_log()->error("写入 agent.log 失败 ({}): {}", project_id, e.what());
  }
}

void EventBus::record_usage(const std::string& project_id, const ordered_json& event) {
  if (!http::on_loop_thread()) {
    try {
      usage_db::record_event(project_id, event);
    } catch (const std::exception& e) {
      event_bus_log()->debug("the usage row of {} was not written: {}", project_id, e.what());
    }
    return;
  }
  try {
    auto copy = std::make_shared<const ordered_json>(event);
    // A drop is counted and warned about by the queue.
    usage_queue_->post([project_id, copy] { usage_db::record_event(project_id, *copy); });
  } catch (const std::exception& e) {
    event_bus_log()->debug("the usage row of {} was not scheduled: {}", project_id, e.what());
  }
}

void EventBus::check_cost_alert(const std::shared_ptr<ProjectState>& state, const std::string& project_id) {
  try {
    double threshold = config().cost_alert_threshold();
    if (threshold <= 0 || state->cost_alert_sent()) return;
    std::weak_ptr<detail::EventHub> weak_hub = hub_;
    auto check = [weak_hub, state, project_id, threshold] {
      try {
        ordered_json summary = usage_db::get_usage_summary({.project_id = project_id});
        double cost = summary.value("total_cost", 0.0);
        if (cost < threshold || !state->mark_cost_alert_sent()) return;
        auto hub = weak_hub.lock();
        if (!hub) return;
        ordered_json alert;
        alert["type"] = "cost_alert";
        alert["data"]["estimated_cost"] = round_to(cost, 4);
        alert["data"]["threshold"] = threshold;
        alert["data"]["total_tokens"] = summary.value("total_tokens", ordered_json(0));
        alert["data"]["message"] =
            fmt::format("项目累计费用已达 ${:.2f}，超过预警阈值 ${:.2f}", cost, threshold);
        if (auto entries = hub->of(project_id)) {
          for (const auto& entry : *entries) {
            try {
              (*entry.listener)(alert);
            } catch (const std::exception& e) {
              event_bus_log()->debug("a listener of {} failed on the cost alert: {}", project_id, e.what());
            }
          }
        }
      } catch (const std::exception& e) {
        event_bus_log()->debug("the cost alert check of {} failed: {}", project_id, e.what());
      }
    };
    if (http::on_loop_thread()) {
      usage_queue_->post(check);  // a drop is counted and warned about by the queue
    } else {
      check();
    }
  } catch (const std::exception& e) {
    event_bus_log()->debug("the cost alert check of {} failed: {}", project_id, e.what());
  }
}

void EventBus::call_listeners(const std::string& project_id, const ordered_json& event) {
  std::shared_ptr<const detail::EventHub::Entries> entries = hub_->of(project_id);
  if (!entries) return;
  for (const auto& entry : *entries) {
    try {
      (*entry.listener)(event);
    } catch (const std::exception& e) {
      event_bus_log()->debug("a listener of project {} failed on an event: {}", project_id, e.what());
    } catch (...) {
      event_bus_log()->debug("a listener of project {} failed on an event", project_id);
    }
  }
}

}  // namespace quorvanel
