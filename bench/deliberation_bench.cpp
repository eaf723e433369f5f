// bench/deliberation_bench.cpp: the deliberation session store under streaming and reads.
//
// 1. Streaming: one session with two participants, the fake agent as `claude` and `codex`
//    (tests/fixtures/fake_agent), each streaming about 5,000 text events over about 10 s.
//    Reported: the text events applied, the session file writes in all and the most in any
//    one second (sampled every 100 ms), and the wall time.
// 2. GET of a 2 MB session: a session file with about 2 MB of answers, read through
//    get_session and serialised, 200 times (the first read loads the file); p50, p95, max.
// 3. Listing: 200 session files of a project, listed by a fresh service (nothing cached):
//    the first 100 (the route's largest page) and a filter that matches none (every file
//    read).
//
// Usage: deliberation_bench <fake agent bin folder>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/chat/window_manager.h"
#include "backend/deliberation/deliberation_service.h"
#include "backend/foundation/settings/config.h"
#include "backend/utils/atomic_json.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's samples in the order they were taken. There must be
// at least one sample. With 200 samples, 0.95 picks index 190 of the sorted values.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void write_text(const fs::path& p, const std::string& text) {
  // The scenarios folder does not exist before the first call, and opening a file does not create
  // its folder.
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Wraps one line of tool output as a scenario step; a pause is a step of its own, with "sleep_ms"
// in place of "out".
oj out(const oj& line) { return oj{{"out", line}}; }

// A stored session of `rounds` rounds of two answers of `answer_chars` characters each.
oj stored_session(const std::string& id, const fs::path& project, int rounds, size_t answer_chars) {
  // The participant ids and provider ids here must agree with those in the answers below: slot_a
  // goes with cl-1 and slot_b with cx-1.
  oj s{{"session_id", id},           {"project_dir", project.string()}, {"session_type", "plan"},
       {"question", "q"},            {"skill_prompt", "skill"},        {"provider_ids", {"cl-1", "cx-1"}},
       {"state", "ready"},           {"rounds", oj::array()},          {"created_at", 1.0},
       {"updated_at", 1.0},          {"name", "bench"},
       {"participants",
        {{{"id", "slot_a"}, {"provider_instance_id", "cl-1"}, {"provider_name", "C"}, {"provider_type", "claude"}, {"model", ""}},
         {{"id", "slot_b"}, {"provider_instance_id", "cx-1"}, {"provider_name", "X"}, {"provider_type", "codex"}, {"model", ""}}}}};
  for (int n = 0; n < rounds; ++n) {
    // Each round holds one answer per slot. The response id drops the six characters of "delib_"
    // from the session id, then adds the round and the slot, such as 00000000b2b20slot_a, so it
    // differs for each answer in the session. An id shorter than six characters would make substr
    // throw.
    oj responses = oj::array();
    for (const char* slot : {"slot_a", "slot_b"})
      responses.push_back(oj{{"provider_id", std::string(slot) == "slot_a" ? "cl-1" : "cx-1"},
                             {"provider_name", "P"}, {"provider_type", "claude"}, {"phase", "proposal"},
                             {"target_provider_id", nullptr}, {"input", "in"},
                             {"output", std::string(answer_chars, 'o') + " test"}, {"state", "completed"},
                             {"participant_id", slot}, {"response_id", id.substr(6) + std::to_string(n) + slot}});
    s["rounds"].push_back(oj{{"round_num", n}, {"responses", responses}});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fake agent bin folder>\n", argv[0]);
    return 2;
  }
  // Made absolute because it goes into environment variables, where a relative path would depend
  // on the working folder of whichever process reads it.
  const fs::path bin = fs::absolute(argv[1]);
  const fs::path home = fs::temp_directory_path() / ("qv-delib-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CLAUDE_CLI_PATH", (bin / "claude").c_str(), 1);
  // The fake folder comes first, so a lookup through PATH finds its `codex` before an installed
  // one. The rest of PATH stays for the other programs, with a plain default when PATH is not set.
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  config().reload();
  config().modify([](ConfigSettings& s) {
    // The ids cl-1 and cx-1 are the ones the streaming session asks for and the stored sessions
    // name, so a change here must be made in all three places.
    s.custom_providers = nlohmann::json::parse(
        R"([{"id": "cl-1", "type": "claude", "name": "C"}, {"id": "cx-1", "type": "codex", "name": "X"}])");
    s.provider = "custom";
    s.selected_custom_id = "cl-1";
  });

  // 1. Streaming: 5,000 pieces from each tool, one every 2 ms.
  const int pieces = 5000;
  const fs::path scenarios = home / "scenarios";
  // The whole reply is one text of 5,000 x 8 = 40,000 characters. Cut into chunks of 8 bytes with
  // 2 ms between them, it arrives as 5,000 deltas over about 10 s.
  oj claude{{"turns", {{out(oj{{"type", "assistant"},
                              {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", std::string(pieces * 8, 'c')}}}}}}}),
                        out(oj{{"type", "result"}, {"subtype", "success"}, {"result", "done"}, {"session_id", "s"}})}}},
            {"partial_chunk_bytes", 8},
            {"partial_delay_ms", 2}};
  // Here the pieces are 5,000 complete messages, each followed by a 2 ms sleep, so this side also
  // streams for about 10 s. The thread start must come before them and the turn's end after them.
  oj codex_steps = oj::array({out(oj{{"type", "thread.started"}, {"thread_id", "th"}})});
  for (int i = 0; i < pieces; ++i) {
    codex_steps.push_back(out(oj{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "piece "}}}}));
    codex_steps.push_back(oj{{"sleep_ms", 2}});
  }
  codex_steps.push_back(out(oj{{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
  write_text(scenarios / "claude.json", claude.dump());
  write_text(scenarios / "codex.json", oj{{"steps", codex_steps}, {"metadata_warning", false}}.dump());
  ::setenv("FAKE_CLAUDE_SCENARIO", (scenarios / "claude.json").c_str(), 1);
  ::setenv("FAKE_CODEX_SCENARIO", (scenarios / "codex.json").c_str(), 1);
  ::setenv("FAKE_AGENT_START_MS", "0", 1);  // the fake tool starts at once: the backend is measured

  const fs::path project = home / "proj";
  fs::create_directories(project);
  {
    // The service keeps a pointer to the window manager, so the manager is declared first and
    // destroyed last; the later parts follow the same order.
    WindowManager windows(WindowManagerOptions{.idle_timer_thread = false});
    DeliberationService service(DeliberationServiceOptions{.windows = &windows});
    // Atomic because the event callback can add to it while this thread is polling the session.
    std::atomic<int64_t> text_events{0};
    const auto start = Clock::now();
    oj s = service.create_session(project,
                                  {.session_type = "plan", .question = "bench", .provider_ids = {"cl-1", "cx-1"},
                                   .skill_prompt_override = "skill"},
                                  [&](const oj& e) {
                                    // Other event types also come through this callback and are
                                    // left out of the count.
                                    if (e["type"] == "agent_text") text_events.fetch_add(1);
                                  });
    const std::string id = s["session_id"];
    uint64_t last = 0, max_per_second = 0;
    std::vector<uint64_t> samples;
    // The session is polled until its state is ready. After 60 s the loop gives up, and the
    // figures reached so far are still printed.
    while (ms_since(start) < 60000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      samples.push_back(service.saves_written(id));
      // Samples are about 100 ms apart, so the one ten places back is about a second old: with 11
      // samples, the last is compared with index 0, and counts of 3 and then 7 give 4 writes. The
      // window slides by one sample each time. A run that ends within ten samples leaves the
      // maximum at 0.
      if (samples.size() > 10) max_per_second = std::max(max_per_second, samples.back() - samples[samples.size() - 11]);
      oj now = service.get_session(project, id);
      if (now["state"] == "ready") break;
    }
    // Read again after the loop, since a write can still land between the last sample and the
    // ready state.
    last = service.saves_written(id);
    std::printf("streaming: %lld text events in %.1f s; %llu session file writes (at most %llu in one second)\n",
                static_cast<long long>(text_events.load()), ms_since(start) / 1000.0,
                static_cast<unsigned long long>(last), static_cast<unsigned long long>(max_per_second));
  }

  // 2. GET of a 2 MB session.
  {
    const std::string id = "delib_00000000b2b2";
    // 4 rounds x 2 answers x 250,000 characters make the 2 MB. The file is written before the
    // service exists, so the first read has to take it from disk.
    atomic_write_json(project / ".kelvory/deliberation" / (id + ".json"), stored_session(id, project, 4, 250000));
    std::printf("GET 2 MB: file %.2f MB\n",
                static_cast<double>(fs::file_size(project / ".kelvory/deliberation" / (id + ".json"))) / 1e6);
    WindowManager windows(WindowManagerOptions{.idle_timer_thread = false});
    DeliberationService service(DeliberationServiceOptions{.windows = &windows});
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      const auto t = Clock::now();
      // The time covers both fetching the session and turning it into text.
      const std::string body = service.get_session(project, id).dump();
      times.push_back(ms_since(t));
      // Half the expected size is the floor: a reply below it did not carry the stored answers,
      // and its time would say nothing about a 2 MB read.
      if (body.size() < 1000000) std::printf("short body\n");
    }
    // The first read is shown apart because it includes loading the file; it also stays among the
    // samples, so it can be the maximum.
    std::printf("GET 2 MB session: first %.1f ms, p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", times[0],
                percentile(times, 0.5), percentile(times, 0.95), *std::max_element(times.begin(), times.end()));
  }

  // 3. Listing 200 sessions.
  {
    const fs::path other = home / "listed";
    for (int i = 0; i < 200; ++i) {
      char id[32];
      // The number is padded to 12 hex digits, so 199 gives delib_0000000000c7. That keeps the ids
      // distinct, in the same form as the one above, and within the buffer.
      std::snprintf(id, sizeof id, "delib_%012x", i);
      // 3 rounds x 2 answers x 1,500 characters come to about 9 kB of answers per file.
      atomic_write_json(other / ".kelvory/deliberation" / (std::string(id) + ".json"), stored_session(id, other, 3, 1500));
    }
    WindowManager windows(WindowManagerOptions{.idle_timer_thread = false});
    for (const char* status : {"", "no-such-state"}) {
      // A new service for each filter, so the second listing cannot gain from what the first one
      // loaded.
      DeliberationService service(DeliberationServiceOptions{.windows = &windows});
      const auto t = Clock::now();
      oj listed = service.list_sessions(other, 100, status);
      std::printf("list_sessions (limit 100%s): %zu summaries in %.1f ms\n", *status ? ", a filter that matches none" : "",
                  listed["sessions"].size(), ms_since(t));
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
