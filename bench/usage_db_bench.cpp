// bench/usage_db_bench.cpp: write rate of record_event and query times of the usage
// database over 1,000,000 rows, in a temporary HOME. Prints one line per figure.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/sqlite.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/process_object.h"

using namespace quorvanel;
using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Median of `runs` timings of fn, in milliseconds.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    fn();
    t.push_back(ms_since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

const char* kModels[] = {"claude-sonnet-4-6", "claude-opus-4-7", "gpt-5", "gemini-2.5-pro", "deepseek-chat"};
const char* kProviders[] = {"claude", "codex", "gemini"};
const char* kAgents[] = {"coder", "product_interactive", "issue_analyzer", "reviewer"};
const char* kTools[] = {"Read", "Edit", "Bash", "Grep", "Write", "WebFetch"};

}  // namespace

int main(int argc, char** argv) {
  long total_rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  long write_calls = argc > 2 ? std::atol(argv[2]) : 20000;

  char tmpl[] = "/tmp/qv-usage-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path home = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("KELVORY_RESOURCES_PATH", tmpl, 1);
  ExchangeRateSettings rates;
  rates.url = [] { return std::string(); };
  make_process_object<ExchangeRateService>(rates);
  PricingSettings ps;
  ps.price_list_url = [] { return std::string(); };
  make_process_object<ModelPricingService>(ps);

  usage_db::_get_conn();  // schema and migrations outside the timings

  // 1. record_event, one row per call as the runners call it.
  std::mt19937 rng(42);
  {
    auto start = Clock::now();
    for (long i = 0; i < write_calls; ++i) {
      oj ev;
      if (i % 3 == 2) {
        ev = {{"type", "tool_call"},
              {"data", {{"name", kTools[i % 6]}, {"input_summary", "src/main.cpp"}, {"model", kModels[i % 5]},
                        {"provider", kProviders[i % 3]}, {"agent_type", kAgents[i % 4]}}}};
      } else {
        ev = {{"type", "agent_usage"},
              {"data", {{"provider", kProviders[i % 3]}, {"input_tokens", 1200}, {"output_tokens", 300},
                        {"cache_read_tokens", 20000}, {"cache_creation_tokens", 0},
                        {"reasoning_output_tokens", 0}, {"cost_usd", 0}, {"session_id", "sess-1"},
                        {"currency", "USD"}, {"exchange_rate", 7.2}, {"model", kModels[i % 5]},
                        {"agent_type", kAgents[i % 4]}}}};
      }
      usage_db::record_event("bench0001", ev);
    }
    double ms = ms_since(start);
    std::printf("record_event: %ld rows in %.1f ms = %.0f rows/s\n", write_calls, ms,
                write_calls / (ms / 1000.0));
  }

  // 2. Fill up to total_rows in bulk (not timed as record_event): 10 projects over 30 days.
  {
    auto conn = sqlite::Connection::open(usage_db::db_path());
    sqlite::Transaction tx(conn);
    auto st = conn.prepare(
        "INSERT INTO usage_records (project_id, timestamp, event_type, input_tokens, output_tokens, "
        "cache_read_tokens, cache_creation_tokens, cost_usd, model, provider, agent_type, tool_name, "
        "session_id, extra, currency, exchange_rate) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    long have = write_calls;
    for (long i = have; i < total_rows; ++i) {
      int r = static_cast<int>(rng() % 100);
      const char* type = r < 40 ? "agent_usage" : r < 50 ? "agent_stats" : r < 90 ? "tool_call" : r < 95 ? "error" : "session_start";
      long sec = static_cast<long>(i * (30L * 86400) / total_rows);
      char ts[64];
      std::snprintf(ts, sizeof ts, "2026-03-%02ldT%02ld:%02ld:%02ld.%06ld+00:00", 1 + sec / 86400, (sec / 3600) % 24,
                    (sec / 60) % 60, sec % 60, static_cast<long>(rng() % 1000000));
      bool tokens = r < 50;
      bool cny = (rng() % 4) == 0;
      st.reset();
      st.bind_all("proj" + std::to_string(rng() % 10), ts, type, tokens ? 1200 : 0, tokens ? 300 : 0,
                  tokens ? 20000 : 0, 0, r >= 40 && r < 50 ? 0.05 : 0.0, kModels[rng() % 5],
                  kProviders[rng() % 3], kAgents[rng() % 4], r >= 50 && r < 90 ? kTools[rng() % 6] : "",
                  "s" + std::to_string(rng() % 5000), "", cny ? "CNY" : "USD", 7.2);
      st.run();
    }
    tx.commit();
  }
  std::printf("rows: %ld\n", total_rows);

  usage_db::UsageQuery all;
  all.display_currency = "CNY";
  usage_db::UsageQuery project = all;
  project.project_id = "proj3";
  usage_db::UsageQuery week = all;
  week.start_date = "2026-03-08";
  week.end_date = "2026-03-15";

  struct Q {
    const char* name;
    std::function<void()> fn;
  } queries[] = {
      {"summary (all rows)", [&] { usage_db::get_usage_summary(all); }},
      {"summary (one project)", [&] { usage_db::get_usage_summary(project); }},
      {"summary (one week)", [&] { usage_db::get_usage_summary(week); }},
      {"top models (all rows)", [&] { usage_db::get_top_models(all); }},
      {"top models (one project)", [&] { usage_db::get_top_models(project); }},
      {"top models (one week)", [&] { usage_db::get_top_models(week); }},
      {"top tools (all rows)", [&] { usage_db::get_top_tools(all); }},
      {"top tools (one project)", [&] { usage_db::get_top_tools(project); }},
      {"day timeline (all rows)", [&] { usage_db::get_timeline(all, "day"); }},
      {"day timeline (one project)", [&] { usage_db::get_timeline(project, "day"); }},
      {"day timeline (one week)", [&] { usage_db::get_timeline(week, "day"); }},
      {"global usage (all rows)", [&] { usage_db::get_global_usage(all); }},
  };
  for (const auto& q : queries) std::printf("%-28s %8.1f ms\n", q.name, median_ms(5, q.fn));

  usage_db::close_thread_connection();
  std::error_code ec;
  if (const char* keep = std::getenv("QV_BENCH_KEEP"); keep && *keep) {
    std::printf("kept: %s\n", usage_db::db_path().c_str());
  } else {
    std::filesystem::remove_all(home, ec);
  }
  return 0;
}
