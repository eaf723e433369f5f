/*
 * Edits the entries of patterns.md and routes what a user message or a finished task teaches into
 * it. The entry changes go through change_patterns, which hands a split copy of the file to a
 * callback and saves it only when the callback answers true. Callers get an id from list_entries
 * and send it back with the entry's fingerprint, since an id is just a position and may name
 * another entry by then. An instruction found in a message is either stored at once or parked in
 * pending memory, depending on its risk. The prompt, reuse and extraction functions hand over to
 * the injection and lifecycle modules.
 */
#include "backend/memory/memory_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_injection.h"
#include "backend/memory/memory_lifecycle.h"
#include "backend/memory/memory_signals.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger memory_service_log{"memory_service"};

// Casts the size to signed so that a negative id isn't turned into a huge unsigned value by the
// comparison.
bool entry_in_range(int64_t id, const SplitFile& split) {
  return id >= 0 && id < static_cast<int64_t>(split.entries.size());
}

// The entry is in range and, when a fingerprint is given, still the one it names.
bool entry_matches(int64_t id, const SplitFile& split, std::string_view fingerprint) {
  // The range test has to come first: the fingerprint is computed from the entry at that index. An
  // empty fingerprint accepts whatever entry stands there now.
  return entry_in_range(id, split) &&
         (fingerprint.empty() || memory_entry::entry_fingerprint(split.entries[static_cast<size_t>(id)]) == fingerprint);
}

// Runs `change` on the split patterns.md under its lock and saves what it leaves when it
// answers true. An unreadable patterns.md throws before `change` runs.
template <typename Change>
void change_patterns(const fs::path& project_dir, Change&& change) {
  const SystemPath file = memory_files::patterns_file(project_dir);
  memory_files::with_file_lock(file, [&] {
    // The read happens inside the lock, so the split copy can't go stale before it is written
    // back. Ids are checked against this fresh copy, not against what the caller saw when listing.
    SplitFile split = memory_entry::split_entries(memory_files::read_for_change(file, memory_files::kPatternsDefault));
    // When `change` answers false the file isn't rewritten at all, so a refused request leaves it
    // as it was, even if the callback had touched the copy.
    if (change(split)) memory_files::write_whole(file, split.join());
  });
}

}  // namespace

bool is_auto_memory_enabled(const fs::path& project_dir) { return user_memory_service::is_auto_memory_enabled(project_dir); }

// Display reading falls back to the default text. Don't build a change on this result: saving it
// would replace an unreadable file with the default, which is why change_patterns uses
// read_for_change.
std::string load_patterns_md(const fs::path& project_dir) {
  return memory_files::read_for_display(memory_files::patterns_file(project_dir), memory_files::kPatternsDefault,
                                        "读取 patterns.md 失败: ");
}

void save_patterns_md(const fs::path& project_dir, std::string_view content) {
  const SystemPath file = memory_files::patterns_file(project_dir);
  // The old text isn't read or compared here, so the last whole-file save wins over entry changes
  // made since the caller loaded its text.
  memory_files::with_file_lock(file, [&] { memory_files::write_whole(file, content); });
}

// The ids are valid only for this snapshot; no lock is taken here, and a later insert or delete
// can shift them.
oj list_entries(const fs::path& project_dir) {
  const SplitFile split = memory_entry::split_entries(load_patterns_md(project_dir));
  oj out = oj::array();
  for (size_t i = 0; i < split.entries.size(); ++i) {
    const std::string& e = split.entries[i];
    oj item{{"id", i},
            {"title", memory_entry::entry_title(e)},
            {"body", memory_entry::entry_body(e)},
            {"raw", e},
            {"fingerprint", memory_entry::entry_fingerprint(e)}};
    const oj meta = memory_entry::parse_entry_metadata(e);
    // Metadata is merged last, so a metadata key that equals one of the fixed keys, such as
    // "title", replaces the value set above.
    for (const auto& [k, v] : meta.items()) item[k] = v;
    out.push_back(std::move(item));
  }
  return out;
}

oj record_negative_feedback(const fs::path& project_dir, int64_t entry_id, std::string_view reason,
                            std::string_view fingerprint) {
  std::string title;
  int64_t count = 0;
  bool found = false;
  // The results are carried out through captured locals, because the callback's own answer only
  // decides whether the file is saved.
  change_patterns(project_dir, [&](SplitFile& split) {
    if (!entry_matches(entry_id, split, fingerprint)) return false;
    found = true;
    std::string& e = split.entries[static_cast<size_t>(entry_id)];
    e = memory_entry::increment_negative_count(e, reason, memory_entry::today());
    title = memory_entry::entry_title(e);
    // The count is parsed back from the rewritten entry, so the caller and the usage event get the
    // number that the file will hold. A missing count reads as 0.
    count = memory_entry::parse_entry_metadata(e).value("negative_count", int64_t{0});
    return true;
  });
  // Without a fingerprint the only possible refusal is an id out of range; with one, the entry may
  // also have changed, so the message asks for a refresh.
  if (!found) return {{"success", false}, {"error", fingerprint.empty() ? "条目不存在" : "条目不存在或已变化，请刷新后重试"}};
  // The event is logged after the lock is released and only for a saved change. The reason is cut
  // to 200 characters here, while increment_negative_count received it whole.
  memory_files::append_usage_event(project_dir, "negative_feedback",
                                   {{"scope", "project"},
                                    {"entry_id", entry_id},
                                    {"entry_title", title},
                                    {"negative_count", count},
                                    {"reason", std::string(utf8_prefix(reason, 200))}});
  return {{"success", true}, {"entry_id", entry_id}, {"negative_count", count}};
}

bool pin_entry(const fs::path& project_dir, int64_t entry_id, std::string_view fingerprint) {
  bool done = false;
  change_patterns(project_dir, [&](SplitFile& split) {
    if (!entry_matches(entry_id, split, fingerprint)) return false;
    // Counts over the whole file under the lock, so two simultaneous pins can't both take the last
    // place. The entry itself is counted too: pinning an already pinned entry while the limit is
    // reached answers false.
    size_t pinned = std::count_if(split.entries.begin(), split.entries.end(), [](const std::string& e) {
      return memory_entry::parse_entry_metadata(e).value("pinned", false);
    });
    if (pinned >= memory_entry::kMaxPinnedItems) return false;
    std::string& e = split.entries[static_cast<size_t>(entry_id)];
    e = memory_entry::set_pinned(e, true, memory_entry::today());
    // The assignment yields true, which both reports success to the caller and tells
    // change_patterns to save.
    return done = true;
  });
  return done;
}

// No limit applies when unpinning. An entry that wasn't pinned is still passed through set_pinned
// and answers true.
bool unpin_entry(const fs::path& project_dir, int64_t entry_id, std::string_view fingerprint) {
  bool done = false;
  change_patterns(project_dir, [&](SplitFile& split) {
    if (!entry_matches(entry_id, split, fingerprint)) return false;
    std::string& e = split.entries[static_cast<size_t>(entry_id)];
    e = memory_entry::set_pinned(e, false, memory_entry::today());
    return done = true;
  });
  return done;
}

bool delete_entry(const fs::path& project_dir, int64_t entry_id, std::string_view fingerprint) {
  bool done = false;
  change_patterns(project_dir, [&](SplitFile& split) {
    if (!entry_in_range(entry_id, split)) return false;
    auto at = split.entries.begin() + entry_id;
    if (!fingerprint.empty() && memory_entry::entry_fingerprint(*at) != fingerprint) return false;
    // Erasing moves later entries down by one: after deleting id 1 of four, the entry that was 2
    // is now 1. Deleting several by repeated calls with old ids would therefore hit the wrong
    // ones; delete_entries handles that case.
    split.entries.erase(at);
    return done = true;
  });
  return done;
}

oj delete_entries(const fs::path& project_dir, const std::vector<int64_t>& entry_ids,
                  const std::map<int64_t, std::string>& fingerprints) {
  // The set drops repeats and sorts, so a request for 3, 1, 3 deletes two entries and reports
  // deleted_ids as 1, 3.
  const std::set<int64_t> ids(entry_ids.begin(), entry_ids.end());
  if (ids.empty()) return {{"success", false}, {"deleted", 0}, {"error", "未选择记忆条目"}};
  oj result;
  change_patterns(project_dir, [&](SplitFile& split) {
    // The whole batch is judged before anything is removed. A null answer means no objection;
    // otherwise the refusal becomes the result and nothing is saved.
    oj refusal = memory_entry::batch_refusal(split, ids, fingerprints);
    if (!refusal.is_null()) {
      result = std::move(refusal);
      return false;
    }
    oj titles = oj::array();
    std::vector<std::string> kept;
    // One pass over the original positions splits the entries into deleted and kept, so no id
    // shifts midway. Kept strings are moved out, which is fine because split.entries is replaced
    // right after.
    for (size_t i = 0; i < split.entries.size(); ++i) {
      if (ids.count(static_cast<int64_t>(i))) titles.push_back(memory_entry::entry_title(split.entries[i]));
      else kept.push_back(std::move(split.entries[i]));
    }
    split.entries = std::move(kept);
    result = {{"success", true}, {"deleted", ids.size()}, {"deleted_ids", ids}, {"deleted_titles", titles}};
    return true;
  });
  return result;
}

oj add_entry_manual(const fs::path& project_dir, std::string_view content) {
  std::string text = trim(content);
  if (text.empty()) return {{"success", false}, {"error", "内容不能为空"}};
  // The heading mark is what makes the text an entry of its own, so "use pnpm" becomes "## use
  // pnpm".
  if (text.rfind("## ", 0) != 0) text = "## " + text;
  std::string entry = text;
  // Text that already contains a comment mark anywhere is stored with its own metadata. Otherwise
  // metadata is generated, with source user-explicit and full confidence, since the user typed it.
  if (text.find("<!--") == std::string::npos) {
    if (auto loose = memory_entry::parse_markdown_entry(text)) {
      entry = memory_entry::format_memory_entry(loose->type_label, loose->title, loose->body, "user-explicit",
                                                {.risk = "low", .confidence = 1.0, .why = loose->why});
    } else {
      size_t nl = text.find('\n');
      // For a heading that parse_markdown_entry doesn't recognise, the metadata comment goes
      // between the heading and the body. With no newline, nl is npos, so substr takes the whole
      // text and no body follows.
      entry = text.substr(0, nl) + "\n<!-- source:user-explicit | created:" + memory_entry::today() +
              " | pinned:false | hit_count:0 | last_hit: | risk:low | confidence:1.0 -->";
      if (nl != std::string::npos) entry += "\n" + text.substr(nl + 1);
    }
  }
  memory_files::upsert_into_patterns(project_dir, {entry}, kMaxItems);
  // The title comes from the entry as stored, not from the input, because formatting may have
  // rebuilt the heading.
  std::string first = entry.substr(0, entry.find('\n'));
  if (first.rfind("## ", 0) == 0) first = first.substr(3);
  return {{"success", true}, {"title", trim(first)}};
}

nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& project_dir,
                                                 const ChatMemoryQuery& query) {
  return memory_injection::build_chat_memory_context(project_dir, query);
}

nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& project_dir, ChatMemoryQuery query,
                                                 const nlohmann::ordered_json& mentions,
                                                 const nlohmann::ordered_json& attachments) {
  const nlohmann::json plain_mentions = mentions;
  const nlohmann::json plain_attachments = attachments;
  // The query is a by-value copy, so these pointers to locals never reach the caller's query. The
  // two copies must live until the call below returns.
  query.mentions = &plain_mentions;
  query.attachments = &plain_attachments;
  return memory_injection::build_chat_memory_context(project_dir, query);
}

std::string build_prompt_block(const std::filesystem::path& project_dir, const nlohmann::json& task,
                               int64_t max_entries) {
  return memory_injection::build_prompt_block(project_dir, task, max_entries);
}

int64_t record_reuse_success(const fs::path& project_dir, const nlohmann::json& task) {
  return memory_lifecycle::record_reuse_success(project_dir, task);
}

void record_reuse_failure(const fs::path& project_dir, const nlohmann::json& task,
                          const std::vector<std::string>& issues, std::optional<int64_t> retry_count) {
  memory_lifecycle::record_reuse_failure(project_dir, task, issues, retry_count);
}

nlohmann::ordered_json write_from_signal(const std::filesystem::path& project_dir, std::string_view message) {
  auto signal = memory_signals::detect_memory_signal(message);
  if (!signal) {
    return {{"written", false},
            {"entry", nullptr},
            {"signal_type", nullptr},
            {"risk_level", nullptr},
            {"needs_confirmation", false}};
  }
  // Risk is judged on the whole message, not just the matched line: "以后都用 pnpm" is low, but a
  // second line mentioning docker makes it high.
  const std::string risk = memory_signals::classify_risk(signal->content);
  const std::string entry =
      memory_signals::format_signal_entry(*signal, "user-explicit", memory_entry::today(), false, risk);
  if (risk == "high") {
    // Stays null when holding the entry fails. The failure is logged and not thrown, so the caller
    // still receives the entry text and its risk.
    oj pending_id = nullptr;
    try {
      pending_id = pending_memory::add_pending(project_dir, entry);
    } catch (const std::exception& e) {
      memory_service_log()->warn("a high-risk memory entry of {} was not held for confirmation: {}",
                                 project_dir.string(), e.what());
    }
    return {{"written", false},
            {"entry", entry},
            {"signal_type", signal->signal_type},
            {"risk_level", "high"},
            {"needs_confirmation", true},
            {"pending_id", pending_id}};
  }
  // Only low risk gets here. Unlike the pending branch, an exception from the write goes up to the
  // caller, so "written" is answered true only after the upsert returned.
  memory_files::upsert_into_patterns(project_dir, {entry}, kMaxItems);
  return {{"written", true},
          {"entry", entry},
          {"signal_type", signal->signal_type},
          {"risk_level", "low"},
          {"needs_confirmation", false}};
}

nlohmann::ordered_json extract_and_store_with_meta(const fs::path& project_dir, const nlohmann::json& task,
                                                   std::string_view summary, const nlohmann::json& tool_calls,
                                                   const std::optional<std::string>& provider_instance_id) {
  return memory_lifecycle::extract_and_store_with_meta(project_dir, task, summary, tool_calls, provider_instance_id);
}

std::vector<std::string> extract_and_store(const fs::path& project_dir, const nlohmann::json& task,
                                           std::string_view summary, const nlohmann::json& tool_calls,
                                           const std::optional<std::string>& provider_instance_id) {
  const oj meta = extract_and_store_with_meta(project_dir, task, summary, tool_calls, provider_instance_id);
  std::vector<std::string> out;
  // A result without new_entries gives an empty list.
  for (const auto& heading : meta.value("new_entries", oj::array())) out.push_back(heading.get<std::string>());
  return out;
}

nlohmann::ordered_json extract_from_turn(const fs::path& project_dir, std::string_view user_message,
                                         std::string_view answer,
                                         const std::optional<std::string>& provider_instance_id) {
  return memory_lifecycle::extract_from_turn(project_dir, user_message, answer, provider_instance_id);
}

}  // namespace quorvanel::memory_service
