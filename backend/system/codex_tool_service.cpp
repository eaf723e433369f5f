/*
 * Runs the Codex CLI as child processes and keeps an in-memory table of the tasks. review and
 * rescue turn a request into arguments and an optional prompt for standard input, and Impl::start
 * enters a task and runs it in the caller's thread or a background one. Impl::run reads the
 * child's output, forwards events to the sink and records the end state. status, result and cancel
 * use the same table under one mutex, which is not held while output is read or a child is waited
 * for, so they can answer during a run.
 */
#include "backend/system/codex_tool_service.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/codex_runner.h"
#include "backend/agents/runner_factory.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/epoch_clock.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/ref_name.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

const NamedLogger codex_tool_log{"codex_tool_service"};

constexpr size_t kCodexMaxLineBytes = 1 << 20;      // one JSONL line
constexpr size_t kCodexMaxOutputBytes = 4 << 20;    // the collected text of a run
constexpr size_t kCodexMaxStderrBytes = 64 << 10;   // the tail of standard error kept
// The time between the polite signal and the hard one, used by cancel, by shutdown and in the
// child's own options.
constexpr auto kCodexKillGrace = std::chrono::seconds(5);

// Wall clock seconds with a fraction, for the times shown to clients and for ordering tasks. Run
// durations use the steady clock instead, which clock changes don't affect.
double codex_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string first_chars(const std::string& text, size_t n) {
  // Cut on a UTF-8 character boundary.
  if (text.size() <= n) return text;
  // Bytes of the form 10xxxxxx continue a character. With n = 300 and a three-byte character at
  // bytes 299 to 301, byte 300 is a continuation, so the cut moves back to 299 and drops that
  // character whole.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// A missing or non-numeric count is 0, so an incomplete usage record lowers the totals instead of
// ending the run with an exception.
int64_t usage_count(const ojson& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

// One run of the CLI. The state goes from "pending" to "running" and then to "completed", "failed"
// or "cancelled". Once the task is in the table, its changing fields are written under Impl::mu,
// because other requests read them during the run.
struct CodexTask {
  std::string task_id;
  std::string task_type;
  std::string project_dir;
  std::string state = "pending";
  std::string output;
  std::string error;
  double created_at = 0;
  double completed_at = 0;
  // Set while the process runs and reset when run is done with it. Shared, so cancel and shutdown
  // can keep signalling it after releasing the lock.
  std::shared_ptr<ChildProcess> child;

  // Called with the mutex held. completed_at is 0 until the task has ended, and session_id is an
  // empty string for each task.
  ojson to_dict() const {
    return ojson{{"task_id", task_id}, {"task_type", task_type}, {"state", state}, {"output", output},
                 {"error", error}, {"session_id", ""}, {"created_at", created_at}, {"completed_at", completed_at}};
  }
  // A cancelled task counts as finished as soon as cancel marks it, even if its process is still
  // ending.
  bool finished() const { return state == "completed" || state == "failed" || state == "cancelled"; }
};

// The arguments without the program itself, which start puts in front. Without an input the
// child's standard input is closed with nothing written to it.
struct CodexCommand {
  std::vector<std::string> argv;
  std::optional<std::string> input;
};

// The instance the tasks run on: the first codex instance of the settings with a key.
struct CodexToolInstance {
  std::string api_key;
  std::string base_url;
};

// Looks through the settings on each call, so a changed key or address applies from the next task
// on. Entries of another type, or without a non-empty string key, are passed over.
std::optional<CodexToolInstance> codex_tool_instance() {
  const nlohmann::json providers = config().custom_providers();
  if (!providers.is_array()) return std::nullopt;
  for (const auto& p : providers) {
    // Asking for a json value, not a string, keeps an entry whose "type" is a number from
    // throwing; it simply compares unequal.
    if (!p.is_object() || p.value("type", nlohmann::json()) != "codex") continue;
    const auto key = p.find("api_key");
    if (key == p.end() || !key->is_string() || key->get<std::string>().empty()) continue;
    const auto url = p.find("base_url");
    return CodexToolInstance{key->get<std::string>(), url != p.end() && url->is_string() ? url->get<std::string>() : ""};
  }
  return std::nullopt;
}

// The options the Codex runner passes for that instance (its address as the custom provider,
// whose key is OPENAI_API_KEY); none without one or for the default address.
std::vector<std::string> codex_tool_provider_args() {
  auto instance = codex_tool_instance();
  return instance ? codex_custom_provider_args(instance->base_url) : std::vector<std::string>{};
}

}  // namespace

bool is_codex_effort(const std::string& effort) {
  return std::any_of(CODEX_EFFORTS.begin(), CODEX_EFFORTS.end(), [&](const char* e) { return effort == e; });
}

// The task table, the background threads and the code that runs a task.
struct CodexToolService::Impl {
  // One lock over the table and every task's fields.
  std::mutex mu;
  // Shared pointers, since a run still uses its task after retain has removed it from the table,
  // which can happen to a cancelled one.
  std::vector<std::shared_ptr<CodexTask>> tasks;  // creation order
  // Background threads with their "ended" flag; the ended ones are joined at the next start.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  // Set by shutdown and not reset. It is read under mu wherever a task, a child or a thread is
  // added.
  bool stopping = false;

  // The caller holds mu. Answers null for an unknown id.
  std::shared_ptr<CodexTask> find(const std::string& id) {
    for (const auto& t : tasks)
      if (t->task_id == id) return t;
    return nullptr;
  }

  // Removes the project's oldest finished tasks until CODEX_FINISHED_TASKS_KEPT remain (under mu).
  void retain(const std::string& project_dir) {
    std::vector<std::shared_ptr<CodexTask>> finished;
    for (const auto& t : tasks)
      if (t->project_dir == project_dir && t->finished()) finished.push_back(t);
    if (finished.size() <= CODEX_FINISHED_TASKS_KEPT) return;
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& a, const auto& b) { return a->completed_at < b->completed_at; });
    // The vector is sorted oldest first, so shortening it by the number to keep leaves exactly the
    // tasks to remove. With two more finished tasks than are kept, the two that ended first remain
    // in it and are erased below.
    finished.resize(finished.size() - CODEX_FINISHED_TASKS_KEPT);
    std::erase_if(tasks, [&](const auto& t) { return std::find(finished.begin(), finished.end(), t) != finished.end(); });
  }

  std::shared_ptr<CodexTask> create(const std::string& type, const std::string& project_dir) {
    auto task = std::make_shared<CodexTask>();
    task->task_id = "codex_" + random_hex(6);
    task->task_type = type;
    task->project_dir = project_dir;
    task->created_at = codex_now();
    std::lock_guard lock(mu);
    // Tested under the same lock that shutdown takes, so no task enters the table once stopping is
    // set.
    if (stopping) throw std::runtime_error("Codex 服务正在关闭");
    tasks.push_back(task);
    // Trimming happens when a task is added, so the table is bounded per project without a timer.
    // Pending and running tasks are not touched.
    retain(project_dir);
    return task;
  }

  // Built anew for each child, so that it carries the key of the instance in the current settings.
  // Without such an instance the two key variables stay as enrich_env_for_cli left them.
  static Environment child_env() {
    Environment env = enrich_env_for_cli();
    env.erase("CLAUDECODE");
    // codex reads the key of its own provider from CODEX_API_KEY, a custom provider's from
    // OPENAI_API_KEY (its env_key).
    if (auto instance = codex_tool_instance()) {
      env["CODEX_API_KEY"] = instance->api_key;
      env["OPENAI_API_KEY"] = instance->api_key;
    }
    return env;
  }

  // The short answer of a finished run. A task that did not complete gives its error text as the
  // output; for a cancelled one that text is empty, as run does not set it.
  static ojson result_of(const CodexTask& t) {
    if (t.state == "completed") return ojson{{"task_id", t.task_id}, {"output", t.output}, {"success", true}};
    return ojson{{"task_id", t.task_id}, {"output", t.error}, {"success", false}};
  }

  // Runs the task to its end; answers the task result.
  ojson run(const std::shared_ptr<CodexTask>& task, const CodexCommand& cmd, const CodexEventSink& sink) {
    // Each event passes through here, so a sink that throws costs one event and not the run.
    auto emit = [&](const std::string& type, const ojson& data) {
      if (!sink) return;
      try {
        sink(type, data);
      } catch (const std::exception& e) {
        codex_tool_log()->debug("Codex 事件回调失败: {}", e.what());
      }
    };
    const auto started = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      if (task->state == "cancelled") return result_of(*task);
      task->state = "running";
    }
    codex_tool_log()->info("[Codex] 启动任务 {} | cmd: {} | cwd: {}", task->task_id, join(cmd.argv, " "), task->project_dir);
    // These live outside the try block's inner scopes, because the reader thread and the closing
    // steps both use them.
    std::string collected, stderr_tail, model = "codex";
    int64_t in_total = 0, out_total = 0, cache_total = 0;
    int turns = 0;
    try {
      auto child = std::make_shared<ChildProcess>(
          cmd.argv, subprocess_options({.env = child_env(), .cwd = task->project_dir, .stdin_mode = Stdio::kPipe,
                                        .kill_grace = kCodexKillGrace, .text = true, .max_line_bytes = kCodexMaxLineBytes}));
      {
        // Publishing the child and testing the state form one step under the lock. A cancel or
        // shutdown that came earlier found no child to signal, so the signal is sent here; one
        // that comes later finds the child in the task.
        std::lock_guard lock(mu);
        task->child = child;
        if (task->state == "cancelled" || stopping) child->signal_group(SIGTERM);
      }
      // Standard error is drained on its own thread, because a child that fills that pipe would
      // otherwise block while this thread waits for standard output.
      std::thread err_reader([&] {
        std::string line;
        ReadStatus st;
        // An overlong line does not end the loop; stopping there would leave the pipe undrained.
        while ((st = child->read_line(ChildStream::kStderr, line)) == ReadStatus::kLine || st == ReadStatus::kTooLong) {
          stderr_tail += line + "\n";
          // Drops bytes from the front, so the latest messages survive, which are the ones most
          // likely to explain a failure.
          if (stderr_tail.size() > kCodexMaxStderrBytes) stderr_tail.erase(0, stderr_tail.size() - kCodexMaxStderrBytes);
        }
      });
      if (cmd.input) child->write_stdin(*cmd.input);
      // Closing gives the child the end of its input. A prompt read from standard input, asked for
      // by the "-" argument, is complete only then.
      child->close_stdin();
      // Currency and rate are fetched once, so all usage events and the closing stats of a run
      // agree.
      const std::string currency = get_currency("codex");
      const double rate = exchange_rate_service().get_rate("USD", "CNY");
      const std::string agent_type = "codex_" + task->task_type;
      std::vector<std::string> texts;
      auto collect = [&](const std::string& text) {
        // A piece that would pass the limit is dropped whole, not cut, so no character is split.
        // Its event is still sent, so a listener may see more text than the stored output holds.
        if (collected.size() + text.size() > kCodexMaxOutputBytes) return;
        collected += text;
        texts.push_back(text);
      };
      std::string raw;
      ReadStatus st;
      while ((st = child->read_line(ChildStream::kStdout, raw)) == ReadStatus::kLine || st == ReadStatus::kTooLong) {
        const std::string line = trim(raw);
        if (line.empty()) continue;
        // The last argument turns exceptions off: a line that is no JSON gives a discarded value.
        // Such a line is treated as plain text of the answer and not as an error.
        ojson j = ojson::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          collect(line);
          emit("agent_text", ojson{{"text", line + "\n"}});
          continue;
        }
        // A missing or non-string type becomes an empty string, which matches neither branch below
        // but still counts as progress.
        const std::string type = j.value("type", nlohmann::json()).is_string() ? j["type"].get<std::string>() : "";
        if (type == "item.completed" && j.contains("item") && j["item"].is_object() &&
            j["item"].value("type", nlohmann::json()) == "agent_message") {
          const ojson& item = j["item"];
          // codex writes the answer as the item's `text`; older versions as `content` parts.
          if (const auto text = item.find("text"); text != item.end() && text->is_string() && !text->empty()) {
            collect(text->get<std::string>());
            emit("agent_text", ojson{{"text", *text}});
          }
          if (item.contains("content") && item["content"].is_array())
            for (const auto& part : item["content"]) {
              std::string text;
              if (part.is_object() && part.value("type", nlohmann::json()) == "output_text" && part.contains("text") &&
                  part["text"].is_string())
                text = part["text"].get<std::string>();
              else if (part.is_string())
                text = part.get<std::string>();
              else
                continue;
              collect(text);
              if (!text.empty()) emit("agent_text", ojson{{"text", text}});
            }
        } else if (type == "turn.completed" && j.contains("usage") && j["usage"].is_object() && !j["usage"].empty()) {
          const ojson& usage = j["usage"];
          const int64_t cached = usage_count(usage, "cached_input_tokens");
          // The input count includes the cached tokens, so they are taken out to avoid counting
          // them twice. With 1000 input and 800 cached tokens, 200 are new; max keeps odd numbers
          // from going below zero.
          const int64_t input = std::max<int64_t>(0, usage_count(usage, "input_tokens") - cached);
          const int64_t output = usage_count(usage, "output_tokens");
          in_total += input;
          out_total += output;
          cache_total += cached;
          ++turns;
          // The model named last is kept, and the cost of the whole run is worked out for it.
          // Until one is named the placeholder "codex" stands.
          if (j.contains("model") && j["model"].is_string() && !j["model"].get<std::string>().empty())
            model = j["model"].get<std::string>();
          emit("agent_usage", ojson{{"input_tokens", input}, {"output_tokens", output}, {"cache_read_tokens", cached},
                                    {"cache_creation_tokens", 0}, {"cost_usd", 0}, {"currency", currency},
                                    {"exchange_rate", rate}, {"model", model}, {"provider", "codex"},
                                    {"agent_type", agent_type}});
          codex_tool_log()->info("[Codex] turn {}: in={} out={} cache={}", turns, input, output, cached);
        }
        // Sent for each JSON object, whatever its type, so a listener sees that the task is alive
        // even when no text arrives.
        emit("codex_task_progress", ojson{{"task_id", task->task_id}, {"event_type", type}});
      }
      const int rc = child->wait();
      // The join must come before stderr_tail is read below, as the reader thread writes it
      // without a lock.
      err_reader.join();
      std::string output;
      // The pieces "A" and "B" become "A\nB": a newline goes before each piece but the first.
      for (size_t i = 0; i < texts.size(); ++i) output += (i ? "\n" : "") + texts[i];
      output = trim(output);
      const double cost = calculate_cost(model, in_total, out_total, cache_total);
      // A run that reported no tokens sends no stats, so it adds no empty entry to the usage.
      if (in_total || out_total || cache_total) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        emit("agent_stats", ojson{{"input_tokens", in_total}, {"output_tokens", out_total}, {"cache_read_tokens", cache_total},
                                  {"cache_creation_tokens", 0}, {"tokens_used", in_total + out_total + cache_total},
                                  {"cost_usd", cost}, {"currency", currency}, {"exchange_rate", rate}, {"duration_ms", ms},
                                  {"num_turns", turns}, {"model", model}, {"provider", "codex"}, {"agent_type", agent_type}});
      }
      const std::string err_text = trim(stderr_tail);
      codex_tool_log()->info("[Codex] 进程结束 pid={} rc={} turns={} in={} out={} cost={:.4f} stderr={}", child->pid(), rc,
                             turns, in_total, out_total, cost, err_text.empty() ? "(empty)" : first_chars(err_text, 300));
      // Taken after the events have been sent, so the sink does not run under the lock and may
      // take its time.
      std::lock_guard lock(mu);
      task->child.reset();
      // cancel has already written the state and the end time. Going on would turn the task into a
      // failed one because of the exit code its signal caused.
      if (task->state == "cancelled") return result_of(*task);
      task->completed_at = codex_now();
      if (rc != 0) {
        task->state = "failed";
        // Standard error is preferred as the explanation; a tool that failed without writing there
        // is explained by its output.
        task->error = err_text.empty() ? output : err_text;
        codex_tool_log()->warn("[Codex] 任务失败 {}: {}", task->task_id, first_chars(task->error, 300));
      } else {
        task->state = "completed";
        task->output = output;
        codex_tool_log()->info("[Codex] 任务完成 {} | output_len={}", task->task_id, output.size());
      }
      return result_of(*task);
    } catch (const std::exception& e) {
      // The exception becomes the task's result, so callers get an answer of the usual shape and a
      // background thread does not end on it. A cancelled task keeps its state here too.
      std::lock_guard lock(mu);
      task->child.reset();
      if (task->state != "cancelled") {
        task->state = "failed";
        task->error = e.what();
        task->completed_at = codex_now();
        codex_tool_log()->error("[Codex] 任务异常 {}: {}", task->task_id, e.what());
      }
      return result_of(*task);
    }
  }

  // Enters the task, completes the command with the CLI's path and runs it. In the foreground it
  // answers the final result; in the background it answers the task id and state while the run
  // goes on.
  ojson start(const std::string& type, const std::string& project_dir, const CodexCommand& cmd,
              const CodexEventSink& sink, bool background) {
    // The CLI is looked up again when the command is built (after the task was entered).
    auto task = create(type, project_dir);
    std::optional<std::string> cli = find_codex_cli();
    if (!cli) throw std::runtime_error("Codex CLI not found. Please install: npm install -g @openai/codex");
    CodexCommand full = cmd;
    full.argv.insert(full.argv.begin(), *cli);
    if (!background) return run(task, full, sink);
    std::lock_guard lock(mu);
    // Tested again because shutdown may have come since create. A thread added after shutdown took
    // the list would not be joined, and destroying a joinable std::thread ends the process.
    if (stopping) throw std::runtime_error("Codex 服务正在关闭");
    for (auto it = threads.begin(); it != threads.end();) {
      // The flag is set as the thread's last step, so this join returns almost at once although
      // the mutex is held.
      if (it->second->load()) {
        it->first.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Task, command and sink are copied, as start returns long before the thread ends. The pointer
    // to Impl stays valid because the service's destructor joins the threads first.
    std::thread th([this, task, full, sink, ended] {
      if (sink) {
        try {
          sink("codex_task_start", ojson{{"task_id", task->task_id}, {"task_type", task->task_type}});
        } catch (const std::exception&) {
        }
      }
      ojson res = run(task, full, sink);
      if (sink) {
        try {
          // Anything but success, a cancellation included, is announced as codex_task_error.
          sink(res.value("success", false) ? "codex_task_complete" : "codex_task_error", res);
        } catch (const std::exception&) {
        }
      }
      ended->store(true);
    });
    // Linux allows 15 characters in a thread name: "codex-" takes 6 and leaves 9. substr starts at
    // 6 to skip the "codex_" of the id.
    pthread_setname_np(th.native_handle(), ("codex-" + task->task_id.substr(6, 9)).c_str());
    threads.emplace_back(std::move(th), std::move(ended));
    // The mutex is still held, and the new thread needs it to leave "pending", so that is the
    // state answered.
    return ojson{{"task_id", task->task_id}, {"state", task->state}};
  }
};

CodexToolService::CodexToolService() : impl_(std::make_unique<Impl>()) {}
// Impl must outlive its threads, so they are joined before impl_ is destroyed.
CodexToolService::~CodexToolService() { shutdown(); }

CodexToolService& codex_tool_service() { return process_object<CodexToolService>(); }

void CodexToolService::shutdown() {
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock first, so a run that has yet to publish its child sees it and signals
    // that child itself.
    impl_->stopping = true;
    for (const auto& t : impl_->tasks)
      if (t->child) children.push_back(t->child);
    // The threads are moved out so that they can be joined without the lock, which each run needs
    // to record its end. Joining under it would deadlock.
    threads.swap(impl_->threads);
  }
  // Children are ended before the joins, because a thread returns only when its child's output has
  // ended. A second call finds no threads and does nothing more there.
  for (const auto& c : children) c->terminate_group(kCodexKillGrace);
  for (auto& th : threads)
    if (th.first.joinable()) th.first.join();
}

// Turns each failure into an answer with available false and an error text, so a setup page can
// show the reason. The provider lookup is separate and is added in either case.
ojson CodexToolService::check_available() {
  ojson out;
  try {
    std::optional<std::string> cli = find_codex_cli();
    if (!cli) {
      out = ojson{{"available", false}, {"cli_path", nullptr}, {"version", nullptr},
                  {"error", "Codex CLI 未安装，请运行: npm install -g @openai/codex"}};
    } else {
      CommandResult r = run_command({*cli, "--version"}, subprocess_options({.timeout = std::chrono::seconds(10), .text = true,
                                                                            .max_capture_bytes = 64 << 10}));
      if (r.timed_out) throw std::runtime_error("Codex CLI --version timed out");
      const std::string version = trim(r.stdout_text);
      out = ojson{{"available", true}, {"cli_path", *cli}, {"version", version.empty() ? "unknown" : version}};
    }
  } catch (const std::exception& e) {
    out = ojson{{"available", false}, {"cli_path", nullptr}, {"version", nullptr}, {"error", e.what()}};
  }
  // Stays "claude" when the selected provider can't be resolved, so the key is always present in
  // the answer.
  std::string provider = "claude";
  try {
    provider = resolve_provider_type(config().selected_custom_id());
  } catch (const std::exception&) {
  }
  out["default_provider_type"] = provider;
  return out;
}

// Chooses between two forms of the command. With a focus or the adversarial flag, the instructions
// go as a prompt to plain `exec`; otherwise the CLI's own `exec review` does the work and needs no
// prompt.
ojson CodexToolService::review(const CodexReviewRequest& req) {
  std::optional<std::string> branch = req.base_branch;
  // An empty branch means none, so the review covers the uncommitted changes.
  if (branch && branch->empty()) branch.reset();
  // The name becomes a command argument and part of the prompt, so it is checked before either is
  // built.
  if (branch && !is_valid_branch_name(*branch)) throw InvalidInputError("无效的分支名: " + *branch);
  // The tool has no --full-auto any more: what it stood for (the workspace-write sandbox,
  // never asking) is given as such; `exec review` takes the sandbox as a setting only.
  const std::vector<std::string> provider = codex_tool_provider_args();
  CodexCommand cmd;
  const std::string branch_text = branch ? " Compare against branch: " + *branch : " Review uncommitted changes.";
  if (req.adversarial || !req.focus.empty()) {
    cmd.argv = {"exec", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--sandbox", "workspace-write"};
    if (req.adversarial) {
      std::string text =
          "Review this code as an adversarial reviewer. Question the implementation, design choices, hidden assumptions, "
          "and tradeoffs.";
      if (!req.focus.empty()) text += " Focus on: " + req.focus;
      cmd.input = text + branch_text;
    } else {
      // The focus "locking" with the branch "main" gives "Review this code. Focus on: locking
      // Compare against branch: main".
      cmd.input = "Review this code. Focus on: " + req.focus + branch_text;
    }
    cmd.argv.insert(cmd.argv.end(), provider.begin(), provider.end());
    // The dash tells the CLI to read the prompt from standard input. It follows the options as the
    // positional argument.
    cmd.argv.push_back("-");
  } else {
    cmd.argv = {"exec", "review", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "-c", "sandbox_mode=\"workspace-write\""};
    if (branch) {
      cmd.argv.push_back("--base");
      cmd.argv.push_back(*branch);
    } else {
      cmd.argv.push_back("--uncommitted");
    }
    cmd.argv.insert(cmd.argv.end(), provider.begin(), provider.end());
  }
  return impl_->start(req.adversarial ? "adversarial_review" : "review", req.project_dir, cmd, req.on_event,
                      req.background);
}

// Hands a free task to the CLI, in a new session or a resumed one. Bad values throw before start,
// so they leave no task in the table.
ojson CodexToolService::rescue(const CodexRescueRequest& req) {
  const nlohmann::json settings = config().codex_tools_config();
  // A missing, non-string or unreadable setting counts as empty, which means that the option is
  // not passed at all.
  auto setting = [&](const char* key) {
    return settings.is_object() && settings.contains(key) && settings[key].is_string() ? settings[key].get<std::string>()
                                                                                      : std::string();
  };
  const std::string model = req.model && !req.model->empty() ? *req.model : setting("model");
  const std::string effort = req.effort && !req.effort->empty() ? *req.effort : setting("effort");
  // Checked after the fallback, so an effort that comes from the settings is tested like one from
  // the request.
  if (!effort.empty() && !is_codex_effort(effort)) throw InvalidInputError("无效的推理强度: " + effort);
  // The session id is passed as a bare argument, where a leading dash would make the CLI take it
  // for an option.
  if (req.resume_session && req.resume_session->starts_with("-"))
    throw InvalidInputError("无效的会话: " + *req.resume_session);
  // A session goes on with `exec resume <session>`, which takes the sandbox as a setting only.
  const bool resume = req.resume_session && !req.resume_session->empty();
  // A rescue works in any project folder, also one that is no git repository (which the tool
  // refuses without --skip-git-repo-check), as the runner's runs do.
  CodexCommand cmd{.argv = {"exec", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check", "--sandbox",
                            "workspace-write"},
                   .input = req.task_description};
  // Only the arguments are replaced; the task description stays as the input and becomes the next
  // message of the session.
  if (resume)
    cmd.argv = {"exec", "resume", "--json", "-c", CODEX_NO_SHELL_SNAPSHOT_SETTING, "--skip-git-repo-check", "-c",
                "sandbox_mode=\"workspace-write\""};
  if (!model.empty()) cmd.argv.insert(cmd.argv.end(), {"-m", model});
  // The value is set in quotes because -c takes TOML. "high" gives model_reasoning_effort="high";
  // the effort check above keeps quotes out of it.
  if (!effort.empty()) cmd.argv.insert(cmd.argv.end(), {"-c", "model_reasoning_effort=\"" + effort + "\""});
  const std::vector<std::string> provider = codex_tool_provider_args();
  cmd.argv.insert(cmd.argv.end(), provider.begin(), provider.end());
  // The order is fixed: options first, then the session, then the dash for the prompt, as the CLI
  // reads the last two by position.
  if (resume) cmd.argv.push_back(*req.resume_session);
  cmd.argv.push_back("-");
  return impl_->start("rescue", req.project_dir, cmd, req.on_event, req.background);
}

// Copies the tasks to JSON under the lock, so each one is shown in a consistent state even while
// it runs.
ojson CodexToolService::status(const std::string& project_dir, const std::optional<std::string>& task_id) {
  std::lock_guard lock(impl_->mu);
  if (task_id) {
    auto t = impl_->find(*task_id);
    return t ? t->to_dict() : ojson{{"error", "任务 " + *task_id + " 不存在"}};
  }
  std::vector<std::shared_ptr<CodexTask>> mine;
  for (const auto& t : impl_->tasks)
    if (t->project_dir == project_dir) mine.push_back(t);
  std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a->created_at > b->created_at; });
  ojson list = ojson::array();
  // At most ten, newest first, since each entry carries its full output.
  for (size_t i = 0; i < mine.size() && i < 10; ++i) list.push_back(mine[i]->to_dict());
  return ojson{{"tasks", std::move(list)}};
}

// With an id the task is answered in whatever state it is, so a client must look at "state".
// Without one, failed and cancelled tasks are passed over.
ojson CodexToolService::result(const std::string& project_dir, const std::optional<std::string>& task_id) {
  std::lock_guard lock(impl_->mu);
  if (task_id) {
    auto t = impl_->find(*task_id);
    return t ? t->to_dict() : ojson{{"error", "任务 " + *task_id + " 不存在"}};
  }
  std::shared_ptr<CodexTask> best;
  for (const auto& t : impl_->tasks)
    if (t->project_dir == project_dir && t->state == "completed" && (!best || t->completed_at > best->completed_at)) best = t;
  return best ? best->to_dict() : ojson{{"error", "没有找到已完成的任务"}};
}

// Works in two steps: the task is marked under the lock, then its process is signalled without it,
// so that run can take the lock and finish.
ojson CodexToolService::cancel(const std::string& project_dir, const std::optional<std::string>& task_id) {
  std::shared_ptr<CodexTask> task;
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(impl_->mu);
    if (task_id) {
      task = impl_->find(*task_id);
    } else {
      // The table is in creation order, so without an id the oldest running task of the project is
      // taken.
      for (const auto& t : impl_->tasks)
        if (t->project_dir == project_dir && t->state == "running") {
          task = t;
          break;
        }
    }
    if (!task) return ojson{{"error", "没有找到可取消的任务"}};
    // A task that has ended keeps its result; one still pending is refused as well.
    if (task->state != "running") return ojson{{"error", "任务状态为 " + task->state + "，无法取消"}};
    // Marked before the signal is sent, so that run finds "cancelled" when the child ends and
    // leaves the task alone.
    task->state = "cancelled";
    task->completed_at = codex_now();
    // May be null when the process has not been started yet; run then signals it right after
    // starting it.
    child = task->child;
  }
  if (child && child->running()) {
    // The group is signalled so that the CLI's own children end too. Where that fails, SIGKILL
    // goes to the child alone, and a group still running after the grace time gets SIGKILL as
    // well.
    if (!child->signal_group(SIGTERM)) child->send_signal(SIGKILL);
    if (!child->wait_for(kCodexKillGrace) && !child->signal_group(SIGKILL)) child->send_signal(SIGKILL);
  }
  return ojson{{"task_id", task->task_id}, {"state", "cancelled"}};
}

}  // namespace quorvanel
