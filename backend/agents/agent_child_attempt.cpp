#include "backend/agents/detail/agent_child_attempt.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "backend/agents/agent_child_slot.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

AgentChildAttempt::AgentChildAttempt(AgentChildSetup setup) : setup_(std::move(setup)) {}

AgentChildAttempt::~AgentChildAttempt() {
  if (!released_) close();
  if (child_ && (errors_.joinable() || stdin_writer_.joinable())) join_threads();
}

void AgentChildAttempt::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  // A start again after one that failed half-way (a helper thread that could not be made):
  // the child of the first start and its threads end before the new one comes.
  if (child_) {
    close();
    join_threads();
    child_.reset();
    pid_ = -1;
  }
  released_ = false;
  // Listed before the child runs its program: a backend killed at any instant of the start
  // leaves either a listed agent to the watcher or a child that ends without running.
  ChildOptions listed = options;
  listed.before_start = [this, earlier = options.before_start](int pid) {
    if (earlier) earlier(pid);
    if (setup_.listing == AgentPidListing::kClaudeCode) cli_pid_registry::register_pid(pid);
    else cli_pid_registry::register_agent(pid, setup_.tool);
  };
  listed.start_failed = [this, earlier = options.start_failed](int pid) {
    if (setup_.listing == AgentPidListing::kClaudeCode) cli_pid_registry::unregister_pid(pid);
    else cli_pid_registry::unregister_agent(pid);
    if (earlier) earlier(pid);
  };
  auto child = std::make_shared<ChildProcess>(argv, listed);
  child_ = child;
  pid_ = child->pid();
  setup_.slot.adopt(child);
  listed_ = true;
  if (setup_.on_started) setup_.on_started(pid_);
}

void AgentChildAttempt::read_errors() { errors_.start(*child_); }

void AgentChildAttempt::read_errors(std::function<bool(const std::string& line)> on_line,
                                    const std::string& thread_name) {
  errors_.start(*child_, std::move(on_line), thread_name);
}

void AgentChildAttempt::watch(std::chrono::milliseconds interval, std::function<bool()> stop_test,
                              std::function<void()> stop) {
  watchdog_.start(interval, std::move(stop_test), std::move(stop));
}

void AgentChildAttempt::feed_stdin(std::string text, std::function<void(ChildProcess& child)> on_failure) {
  stdin_writer_ = std::thread([child = child_, text = std::move(text), on_failure = std::move(on_failure)] {
    if (!text.empty() && !child->write_stdin(text) && on_failure) on_failure(*child);
    child->close_stdin();
  });
}

std::optional<int> AgentChildAttempt::end_child(const std::shared_ptr<ChildProcess>& child, const AgentChildEnd& end,
                                                spdlog::logger& log) noexcept {
  if (!child) return std::nullopt;
  std::optional<int> seen;
  try {
    seen = child->poll();
    if (!seen && end.stop) {
      end.stop(child);
      if (end.stop_wait.count() > 0 && !child->wait_for(end.stop_wait) && end.on_late) end.on_late(*child, end.stop_wait);
    }
    // Whatever else of the group is left (a grandchild that ignores SIGTERM, a helper that
    // lingers after the tool exited) goes too.
    runner_kill_group_within(*child, end.group_wait);
    if (end.reap_wait.count() > 0) child->wait_for(end.reap_wait);
  } catch (const std::exception& e) {
    log.error("{}: {}", end.failure_words, e.what());
  }
  return seen;
}

std::optional<int> AgentChildAttempt::end() noexcept {
  watchdog_.finish();
  return end_child(child_, setup_.end, setup_.log);
}

void AgentChildAttempt::release(std::optional<int> status, bool join) noexcept {
  if (released_) return;
  released_ = true;
  if (child_) {
    if (setup_.on_exited) setup_.on_exited(pid_, status);
    if (join) join_threads();
    setup_.slot.forget(child_);
  }
  if (listed_) {
    if (setup_.listing == AgentPidListing::kClaudeCode) cli_pid_registry::unregister_pid(pid_);
    else cli_pid_registry::unregister_agent(pid_);
    listed_ = false;
  }
  if (setup_.on_released && pid_ > 0) setup_.on_released(pid_);
}

std::optional<int> AgentChildAttempt::close() noexcept {
  const std::optional<int> seen = end();
  release(seen, true);
  return seen;
}

std::shared_ptr<ChildProcess> AgentChildAttempt::hand_over() {
  released_ = true;
  listed_ = false;
  return std::exchange(child_, nullptr);
}

void AgentChildAttempt::join_threads() noexcept {
  child_->end_reads();
  if (stdin_writer_.joinable()) stdin_writer_.join();
  errors_.join();
}

}  // namespace quorvanel
