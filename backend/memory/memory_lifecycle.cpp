/*
 * Maintains patterns.md over time: it drops stale entries, credits entries a successful task had
 * used, and adds entries learned from tasks and chat turns. The parts meet in the metadata of each
 * entry. Injection sets last_used_feature and raises the hit count, record_reuse_success finds
 * entries by that field and raises the success count, and eviction reads both counts. Eviction and
 * crediting read, edit and write the file within one hold of its lock; learned entries go through
 * upsert_into_patterns, which takes the lock itself.
 */
#include "backend/memory/memory_lifecycle.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "backend/memory/feature_extraction.h"
#include "backend/memory/global_memory.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_scoring.h"
#include "backend/memory/memory_signals.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/turn_extraction.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_lifecycle {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger lifecycle_log{"memory_lifecycle"};

}  // namespace

SystemPath eviction_marker(const fs::path& project_dir) {
  return memory_files::memory_dir(project_dir).child(".last_eviction");
}

// Returns the titles of the removed entries. MemoryFileUnreadable and lock timeouts pass through
// to the caller, and the file is then left as it was.
std::vector<std::string> evict_stale_entries(const fs::path& project_dir, int64_t max_age_days) {
  std::vector<std::string> evicted;
  const SystemPath file = memory_files::patterns_file(project_dir);
  memory_files::with_file_lock(file, [&] {
    memory_entry::SplitFile split =
        memory_entry::split_entries(memory_files::read_for_change(file, memory_files::kPatternsDefault));
    if (split.entries.empty()) return;
    const std::string today = memory_entry::today();
    std::vector<std::string> kept;
    for (auto& e : split.entries) {
      const oj meta = memory_entry::parse_entry_metadata(e);
      const auto age = memory_entry::days_since(meta.value("created", std::string()), today);
      bool evict = false;
      // Pinned entries and entries whose age can't be worked out are kept. The comparison is
      // strict, so an entry exactly max_age_days old stays as well.
      if (!meta.value("pinned", false) && age && *age > max_age_days) {
        const int64_t hits = meta.value("hit_count", int64_t{0});
        const std::string source = meta.value("source", std::string("unknown"));
        // An entry without a source reads as "unknown" and so falls under the stricter rule for
        // automatic sources.
        const bool automatic = source == "turn-extraction" || source == "feature-extraction" || source == "unknown";
        // Past the age limit, an entry that was never hit goes, whatever its source. An automatic
        // one older than kAutoSourceMaxAgeDays also goes with a single hit and no success; one
        // success or a second hit saves it.
        evict = hits == 0 || (automatic && *age > kAutoSourceMaxAgeDays && hits <= 1 &&
                              meta.value("success_count", int64_t{0}) == 0);
      }
      if (evict) {
        evicted.push_back(memory_entry::entry_title(e));
        lifecycle_log()->info("evicting the stale memory entry \"{}\" ({} days old)", evicted.back(), *age);
      } else {
        kept.push_back(std::move(e));
      }
    }
    // Entries were moved out of `split` by the loop, so it must not be joined before `kept` is put
    // back. Here nothing was evicted and the file needs no write.
    if (evicted.empty()) return;
    split.entries = std::move(kept);
    memory_files::write_whole(file, split.join());
  });
  return evicted;
}

void maybe_run_eviction(const fs::path& project_dir, int64_t min_interval_hours) {
  const SystemPath marker = eviction_marker(project_dir);
  if (system_files::exists(marker)) {
    try {
      // read_for_change throws on an unreadable marker where a display read would hide the
      // problem. That error, like a text that is not a time, is logged below, and eviction then
      // runs as if it were due.
      const auto last = parse_iso_epoch(trim(memory_files::read_for_change(marker, "")));
      if (!last) throw std::runtime_error("not a time");
      // With an interval of 24 hours the bound is 86400 seconds: a marker written 23 hours ago
      // (82800) returns here, one written 25 hours ago goes on.
      if (epoch_seconds() - *last < static_cast<double>(min_interval_hours) * 3600.0) return;
    } catch (const std::exception& e) {
      lifecycle_log()->debug("the eviction marker of {} was not read: {}", project_dir.string(), e.what());
    }
  }
  // The marker is written before the eviction, so an eviction that fails is not tried again on
  // every call but only after the interval has passed.
  memory_files::write_whole(marker, memory_entry::now_iso());
  const auto evicted = evict_stale_entries(project_dir);
  if (!evicted.empty()) lifecycle_log()->info("evicted {} stale memory entries of {}", evicted.size(), project_dir.string());
}

int64_t record_reuse_success(const fs::path& project_dir, const nlohmann::json& task) {
  const std::string fid = memory_injection::feature_id(task);
  if (fid.empty()) return 0;
  try {
    // Comes before the auto memory check, so global memory is credited even when the project's own
    // memory is off. A failure here does not stop the project credit.
    global_memory::record_global_reuse_success(project_dir, task);
  } catch (const std::exception& e) {
    lifecycle_log()->debug("global memory was not credited for task {}: {}", fid, e.what());
  }
  if (!user_memory_service::is_auto_memory_enabled(project_dir)) return 0;
  int64_t credited = 0;
  const SystemPath file = memory_files::patterns_file(project_dir);
  memory_files::with_file_lock(file, [&] {
    memory_entry::SplitFile split =
        memory_entry::split_entries(memory_files::read_for_change(file, memory_files::kPatternsDefault));
    const std::string today = memory_entry::today();
    for (auto& e : split.entries) {
      // The field holds only the latest use. An entry injected for this task and then for another
      // one carries the other id and gets no credit here.
      if (memory_entry::parse_entry_metadata(e).value("last_used_feature", std::string()) != fid) continue;
      e = memory_entry::increment_success_count(e, today);
      ++credited;
    }
    if (credited > 0) memory_files::write_whole(file, split.join());
  });
  // The result counts project entries only, so 0 does not mean that global memory was not
  // credited.
  if (credited == 0) return 0;
  memory_files::append_usage_event(project_dir, "feature_success",
                                   {{"scope", "project"}, {"feature_id", fid}, {"updated_count", credited}});
  lifecycle_log()->info("task {} of {} credited {} memory entries", fid, project_dir.string(), credited);
  return credited;
}

// Only writes a usage event: no entry loses hits or successes through a failed task. The issue
// list is cut in number and in length to keep the event line small.
void record_reuse_failure(const fs::path& project_dir, const nlohmann::json& task,
                          const std::vector<std::string>& issues, std::optional<int64_t> retry_count) {
  const std::string fid = memory_injection::feature_id(task);
  if (fid.empty()) return;
  oj kept = oj::array();
  for (size_t i = 0; i < issues.size() && i < kMaxFailureIssues; ++i)
    kept.push_back(std::string(utf8_prefix(issues[i], kMaxFailureIssueChars)));
  memory_files::append_usage_event(project_dir, "feature_failed",
                                   {{"scope", "project"},
                                    {"feature_id", fid},
                                    {"retry_count", json_or_null<oj>(retry_count)},
                                    {"issues", std::move(kept)}});
}

// Learns entries from a task. The checks that need no model come first, and each early return says
// in `source` and `analysis` how far it got. Errors from reading, extracting or storing are not
// caught here.
oj extract_and_store_with_meta(const fs::path& project_dir, const nlohmann::json& task, std::string_view summary,
                               const nlohmann::json& tool_calls, const std::optional<std::string>& provider_instance_id) {
  if (!user_memory_service::is_auto_memory_enabled(project_dir)) {
    return {{"new_entries", oj::array()},
            {"analysis", {{"should_extract", false}, {"reason", "auto_memory_disabled"}}},
            {"source", "disabled"}};
  }
  memory_extraction::CandidateAnalysis analysis =
      memory_extraction::analyze_extraction_candidate(task, summary, tool_calls);
  if (!analysis.should_extract) return {{"new_entries", oj::array()}, {"analysis", analysis.to_json()}, {"source", "none"}};
  // This text only shows the extraction what is already known, so the default is good enough if
  // the file can't be read. The upsert below reads the file again under its lock and throws in
  // that case.
  const std::string patterns =
      memory_files::read_for_display(memory_files::patterns_file(project_dir), memory_files::kPatternsDefault,
                                     "读取 patterns.md 失败: ");
  const std::optional<std::string> md = memory_extraction::extract_patterns_md(
      {.project_dir = project_dir,
       .feature = &task,
       .summary = std::string(summary),
       .changed_files = analysis.changed_files,
       .tags = analysis.tags,
       .existing_patterns_md = patterns,
       .provider_instance_id = provider_instance_id,
       .get_extraction_provider = memory_extraction::get_extraction_provider});
  if (!md || trim(*md).empty()) {
    analysis.reason = "llm_returned_empty";
    return {{"new_entries", oj::array()}, {"analysis", analysis.to_json()}, {"source", "llm"}};
  }
  // Despite its name, kMaxStoredTags limits both lists joined here, the tags and the changed
  // files.
  auto first_joined = [](const std::vector<std::string>& items) {
    return join(std::vector<std::string>(items.begin(), items.begin() + std::min(items.size(), kMaxStoredTags)), ",");
  };
  const std::string today = memory_entry::today();
  std::vector<std::string> pieces;
  for (std::string piece : memory_entry::split_entries(*md).entries) {
    // The tags and file globs from the analysis are set on each extracted entry. An empty list
    // leaves the entry's own value alone.
    if (!analysis.tags.empty()) piece = memory_entry::update_metadata_field(piece, "tags", first_joined(analysis.tags), today);
    if (!analysis.changed_files.empty())
      piece = memory_entry::update_metadata_field(piece, "file_globs", first_joined(analysis.changed_files), today);
    pieces.push_back(std::move(piece));
  }
  memory_files::upsert_into_patterns(project_dir, pieces, memory_entry::kMaxActiveItems);
  // Collects the heading lines of the extracted text itself, not of the stored file. "##
  // A\ntext\n## B" gives two; a "### " line does not count, as its third character is not a space.
  oj headings = oj::array();
  size_t from = 0;
  while (from < md->size()) {
    size_t nl = md->find('\n', from);
    std::string line = md->substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.rfind("## ", 0) == 0) headings.push_back(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  lifecycle_log()->info("feature {} of {} taught {} memory entries", memory_injection::feature_id(task),
                        project_dir.string(), headings.size());
  // Taken before `headings` is moved into the result, where its size could no longer be read.
  const size_t item_count = headings.size();
  return {{"new_entries", std::move(headings)},
          {"analysis", analysis.to_json()},
          {"source", "llm"},
          {"content_length", utf8_length(*md)},
          {"item_count", item_count}};
}

oj extract_from_turn(const fs::path& project_dir, std::string_view user_message, std::string_view answer,
                     const std::optional<std::string>& provider_instance_id) {
  if (!user_memory_service::is_auto_memory_enabled(project_dir))
    return {{"written", false}, {"entry", nullptr}, {"reason", "auto_memory_disabled"}};
  // A turn with a blank side is refused before any provider is asked.
  if (trim(user_message).empty() || trim(answer).empty()) return {{"written", false}, {"entry", nullptr}};
  const std::optional<std::string> entry = memory_extraction::extract_turn_memory(
      {.project_dir = project_dir,
       .user_message = std::string(user_message),
       .assistant_response = std::string(answer),
       .provider_instance_id = provider_instance_id,
       .get_extraction_provider = memory_extraction::get_extraction_provider});
  if (!entry) return {{"written", false}, {"entry", nullptr}};
  // A high-risk entry is not put into patterns.md here. It goes to the pending memory, and the
  // result reports it as unwritten and waiting for confirmation.
  if (memory_signals::classify_risk(*entry) == "high") {
    try {
      pending_memory::add_pending(project_dir, *entry);
    } catch (const std::exception& e) {
      lifecycle_log()->warn("turn extraction 写入 pending 失败: {}", e.what());
    }
    return {{"written", false}, {"entry", *entry}, {"needs_confirmation", true}};
  }
  memory_files::upsert_into_patterns(project_dir, {*entry}, memory_entry::kMaxActiveItems);
  return {{"written", true}, {"entry", *entry}};
}

}  // namespace quorvanel::memory_lifecycle
