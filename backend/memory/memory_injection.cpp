/*
 * Chooses stored memory entries for a coding prompt or a chat message and wraps them in a tagged
 * text block. Both builders follow one path: the task or message becomes a MemoryContext,
 * patterns.md is split into entries, these are ranked, and the ranking is walked under a count
 * limit and a character budget. Global memory gets what the project entries leave of the budget,
 * or all of it when they use none. Counters are raised only after the selection, and a failure
 * there or in global memory is logged without losing the project block.
 */
#include "backend/memory/memory_injection.h"

#include <algorithm>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/memory/global_memory.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_lifecycle.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_injection {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger injection_log{"memory_injection"};

constexpr std::string_view kProjectIntro = "以下是本项目沉淀的架构决策、工程约定和已验证的坑，请在实现时参考：";
constexpr std::string_view kChatIntro =
    "以下是和本轮对话相关的项目/全局记忆。请将它们作为偏好、约定和踩坑参考；如果与当前项目文件或用户最新要求冲突，以当前事实和用户最新要求为准。";

// The texts a mention or an attachment brings to the chat context.
void collect_item_texts(const nlohmann::json& v, std::vector<std::string>& out, int depth = 0) {
  // Only arrays recurse, so this bounds the stack on deeply nested input; whatever lies deeper is
  // dropped without an error.
  if (depth > 32 || v.is_null()) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_boolean()) {
    out.emplace_back(v.get<bool>() ? "True" : "False");
  } else if (v.is_number()) {
    out.push_back(v.dump());
  } else if (v.is_object()) {
    // Only these keys are read, in this order, and other fields are ignored. A value that is not a
    // string goes in as its JSON text: {"title": "Login", "id": 7} gives "7" and then "Login".
    for (const char* key : {"id", "title", "name", "path", "category", "type", "content", "description"}) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) continue;
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      if (!text.empty()) out.push_back(std::move(text));
    }
  } else if (v.is_array()) {
    for (const auto& item : v) collect_item_texts(item, out, depth + 1);
  }
}

// One entry of patterns.md as the selection sees it.
struct Candidate {
  ScoredEntry inputs;
  // The text that goes into the blocks; score_inputs fills it from the stored entry.
  std::string clean;
  int64_t recency = 0;
  int64_t score = 0;
};

// Keeps file order, one candidate per entry, so an index into the result is also an index into
// split.entries. The ranking and the selection pass such positions around and rely on this.
std::vector<Candidate> candidates_of(const SplitFile& split, const MemoryContext& context) {
  std::vector<Candidate> out;
  out.reserve(split.entries.size());
  const int64_t n = static_cast<int64_t>(split.entries.size());
  for (int64_t i = 0; i < n; ++i) {
    const std::string& e = split.entries[static_cast<size_t>(i)];
    // The last entry of the file counts as the newest: with three entries, positions 0, 1 and 2
    // get recency 2, 1 and 0.
    Candidate c{.recency = n - 1 - i};
    c.inputs = score_inputs(e, &c.clean);
    c.score = memory_entry_relevance_score(c.inputs, context, c.recency);
    out.push_back(std::move(c));
  }
  return out;
}

// Sorts positions and leaves the candidates where they are. Higher scores come first; on equal
// scores the smaller recency wins, which is the entry nearer the end of the file.
std::vector<size_t> by_score(const std::vector<Candidate>& cs, std::vector<size_t> positions) {
  std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    if (cs[a].score != cs[b].score) return cs[a].score > cs[b].score;
    return cs[a].recency < cs[b].recency;
  });
  return positions;
}

// Walks `ranked` and takes the entries that `fits` accepts, at most `limit` (no limit when 0 or
// less), leaving out an entry whose conflict topic an earlier entry with a choice already had.
// Topic and choice are worked out only for the entries the walk reaches.
template <typename Fits>
std::vector<size_t> take_in_rank_order(const SplitFile& split, const std::vector<size_t>& ranked, int64_t limit,
                                       Fits&& fits) {
  std::vector<size_t> taken;
  std::set<std::string> topics_seen;
  for (size_t i : ranked) {
    if (limit > 0 && static_cast<int64_t>(taken.size()) >= limit) break;
    const std::string& e = split.entries[i];
    std::string topic = entry_review_topic(e);
    // An entry without a topic or without a choice neither claims a topic nor is held back by one.
    // The topic is claimed before `fits` is asked, so an entry turned down for its length still
    // keeps lower-ranked entries of that topic out.
    if (!topic.empty() && !entry_choice(e).empty() && !topics_seen.insert(std::move(topic)).second) continue;
    // A refusal does not end the walk: a shorter entry further down may still fit the room that is
    // left.
    if (fits(i)) taken.push_back(i);
  }
  return taken;
}

// Raises the hit counters of the selected entries (still matched by fingerprint) under the
// lock of patterns.md, saves it, and appends the "memory_injected" event `event` with the
// selected positions and titles.
void record_injection(const fs::path& project_dir, const SplitFile& selected_from, const std::vector<size_t>& selected,
                      const std::string& used_feature, oj event) {
  // Runs parallel to `selected`: fingerprints[k] belongs to the entry that stood at position
  // selected[k] when it was chosen.
  std::vector<std::string> fingerprints;
  oj ids = oj::array(), titles = oj::array();
  for (size_t i : selected) {
    fingerprints.push_back(memory_entry::entry_fingerprint(selected_from.entries[i]));
    ids.push_back(i);
    titles.push_back(memory_entry::entry_title(selected_from.entries[i]));
  }
  const SystemPath file = memory_files::patterns_file(project_dir);
  memory_files::with_file_lock(file, [&] {
    // The file may have changed since the selection, so the counters are raised on this new text.
    // Writing back the text the selection used would undo changes made in between.
    SplitFile split = memory_entry::split_entries(memory_files::read_for_change(file, memory_files::kPatternsDefault));
    bool changed = false;
    const std::string today = memory_entry::today();
    // Marks entries already counted, so two selected entries with the same fingerprint raise two
    // different entries and not one of them twice.
    std::vector<bool> done(split.entries.size(), false);
    std::vector<std::string> now(split.entries.size());  // fingerprints, computed when needed
    auto fingerprint_at = [&](size_t i) -> const std::string& {
      // The cached value is not refreshed after an entry is updated; that is fine because `done`
      // is tested before the fingerprint.
      if (now[i].empty()) now[i] = memory_entry::entry_fingerprint(split.entries[i]);
      return now[i];
    };
    for (size_t k = 0; k < fingerprints.size(); ++k) {
      const std::string& fp = fingerprints[k];
      // Usually the entry is still where it was selected; else the first entry that carries it.
      const size_t was = selected[k];
      const bool in_place = was < split.entries.size() && !done[was] && fingerprint_at(was) == fp;
      // If an entry was selected at position 4 and another was inserted before it, position 4 no
      // longer matches and the search from 0 finds it at 5. An entry removed meanwhile matches
      // nothing and is passed over.
      for (size_t i = in_place ? was : 0; i < split.entries.size(); ++i) {
        if (done[i] || fingerprint_at(i) != fp) continue;
        std::string e = memory_entry::increment_hit_count(split.entries[i], today);
        // record_reuse_success in memory_lifecycle.cpp later finds the entries to credit by this
        // field. Without a task the id is empty and the previous value stays.
        if (!used_feature.empty()) e = memory_entry::update_metadata_field(e, "last_used_feature", used_feature, today);
        split.entries[i] = std::move(e);
        done[i] = changed = true;
        break;
      }
    }
    if (changed) memory_files::write_whole(file, split.join());
  });
  // These are positions from the selection, which may differ from those in the file just saved.
  // The event is appended after the lock is released, and not at all if the update threw.
  event["entry_ids"] = ids;
  event["entry_titles"] = titles;
  memory_files::append_usage_event(project_dir, "memory_injected", event);
}

std::string injection_patterns(const fs::path& project_dir) {
  return memory_files::read_for_display(memory_files::patterns_file(project_dir), memory_files::kPatternsDefault,
                                        "读取 patterns.md 失败: ");
}

}  // namespace

nlohmann::json build_chat_feature_context(const ChatMemoryQuery& q) {
  std::vector<std::string> parts{q.module, q.message, q.window_id};
  if (q.mentions) collect_item_texts(*q.mentions, parts);
  if (q.attachments) collect_item_texts(*q.attachments, parts);
  for (const auto& id : q.related_issue_ids) parts.push_back(id);
  std::vector<std::string> kept;
  // Empty parts are dropped so that the description has no blank lines from missing fields.
  for (auto& p : parts)
    if (!p.empty()) kept.push_back(std::move(p));
  // A missing window id becomes "default": module "m" without a window gives the id
  // "chat:m:default".
  return {{"id", "chat:" + q.module + ":" + (q.window_id.empty() ? std::string("default") : q.window_id)},
          {"category", "chat:" + q.module},
          {"description", join(kept, "\n")},
          {"tags", {q.module, "chat"}}};
}

std::string build_prompt_block(const fs::path& project_dir, const nlohmann::json& task, int64_t max_entries) {
  // Null, an empty object and a value that is not an object all count as no task, which selects
  // the ordering without scores below.
  const bool has_task = task.is_object() && !task.empty();
  const MemoryContext context = make_memory_context(has_task ? feature_context_text(task) : std::string());
  auto global_block = [&](int64_t budget) -> std::string {
    try {
      return global_memory::build_global_prompt_block(budget, project_dir, task, 5, &context);
    } catch (const std::exception& e) {
      injection_log()->warn("加载全局 memory 失败: {}", e.what());
      return {};
    }
  };
  // With auto memory off, the project's patterns.md is neither read nor evicted from here, and
  // global memory may use the full budget.
  if (!user_memory_service::is_auto_memory_enabled(project_dir)) return global_block(kTotalBudgetChars);
  try {
    // Runs before patterns.md is read, so entries evicted now can't be selected. A failure only
    // costs the cleanup, not the prompt.
    memory_lifecycle::maybe_run_eviction(project_dir);
  } catch (const std::exception& e) {
    injection_log()->warn("衰减淘汰失败: {}", e.what());
  }
  const std::string text = injection_patterns(project_dir);
  const std::string trimmed = trim(text);
  if (trimmed.empty() || trimmed == "# Project Patterns") return global_block(kTotalBudgetChars);
  const SplitFile split = memory_entry::split_entries(text);
  if (split.entries.empty()) return global_block(kTotalBudgetChars);

  const std::vector<Candidate> cs = candidates_of(split, context);
  std::vector<size_t> order(cs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (has_task) {
    order = by_score(cs, std::move(order));
  } else {
    // Without a task, pinned entries come first in file order, then the others from newest to
    // oldest. Five entries with only position 1 pinned give the order 1, 4, 3, 2, 0.
    std::vector<size_t> pinned, rest;
    for (size_t i = 0; i < cs.size(); ++i) (cs[i].inputs.pinned ? pinned : rest).push_back(i);
    std::reverse(rest.begin(), rest.end());
    order = pinned;
    order.insert(order.end(), rest.begin(), rest.end());
  }
  int64_t used = 0;
  const std::vector<size_t> selected = take_in_rank_order(split, order, max_entries, [&](size_t i) {
    // Measures the stored entry, although the block carries its `clean` text; the intro and the
    // tags are not counted either.
    const auto len = static_cast<int64_t>(utf8_length(split.entries[i]));
    if (used + len > kTotalBudgetChars) return false;
    used += len;
    return true;
  });
  if (selected.empty()) return global_block(kTotalBudgetChars);

  const std::string fid = has_task ? feature_id(task) : std::string();
  try {
    record_injection(project_dir, split, selected, fid, {{"scope", "project"}, {"feature_id", fid}});
  } catch (const std::exception& e) {
    injection_log()->warn("更新 hit_count 失败: {}", e.what());
  }

  std::vector<std::string> texts;
  for (size_t i : selected) texts.push_back(cs[i].clean);
  std::string block = "\n<project-patterns>\n" + std::string(kProjectIntro) + "\n\n" + join(texts, "\n\n") +
                      "\n</project-patterns>\n";
  // If the project entries used 6500 of the 8000 characters, global memory gets 1500. Its text is
  // placed before the project block.
  const int64_t remaining = std::max<int64_t>(0, kTotalBudgetChars - used);
  return remaining > 0 ? global_block(remaining) + block : block;
}

oj build_chat_memory_context(const fs::path& project_dir, const ChatMemoryQuery& query, int64_t limit,
                             int64_t budget_chars) {
  const nlohmann::json record = build_chat_feature_context(query);
  const std::string context_id = record["id"].get<std::string>();
  const MemoryContext context = make_memory_context(feature_context_text(record));
  std::vector<std::string> parts;
  oj summary = oj::array();
  int64_t used = 0;
  int64_t project_count = 0;

  if (user_memory_service::is_auto_memory_enabled(project_dir)) {
    const SplitFile split = memory_entry::split_entries(injection_patterns(project_dir));
    const std::vector<Candidate> cs = candidates_of(split, context);
    std::vector<size_t> candidates;
    // Entries without content points are left out before the ranking, so a chat message that
    // matches nothing gets no project entries, however recent they are.
    for (size_t i = 0; i < cs.size(); ++i)
      if (content_points(cs[i].inputs, context) > 0) candidates.push_back(i);
    const std::vector<size_t> order = by_score(cs, std::move(candidates));
    std::vector<size_t> selected;
    // take_in_rank_order reads 0 or less as no limit, while here it means no entries, so the walk
    // must be skipped.
    if (limit > 0)
      selected = take_in_rank_order(split, order, limit, [&](size_t i) {
        // Unlike the prompt block, the budget here counts the `clean` text, the same text that is
        // sent.
        const auto len = static_cast<int64_t>(utf8_length(cs[i].clean));
        if (cs[i].clean.empty() || used + len > budget_chars) return false;
        used += len;
        return true;
      });
    for (size_t i : selected) {
      parts.push_back(cs[i].clean);
      summary.push_back({{"scope", "project"}, {"title", memory_entry::entry_title(split.entries[i])}});
    }
    project_count = static_cast<int64_t>(selected.size());
    if (!selected.empty()) {
      try {
        // The chat's context id is passed as the used feature, so the entries counted here get a
        // last_used_feature such as "chat:m:default".
        record_injection(project_dir, split, selected, context_id,
                         {{"scope", "project"},
                          {"source", "chat"},
                          {"module", query.module},
                          {"window_id", query.window_id},
                          {"feature_id", context_id}});
      } catch (const std::exception& e) {
        injection_log()->debug("记录 chat project memory 注入失败: {}", e.what());
      }
    }
  }

  // With a limit of 4 and 3 project entries, global memory may add 1. When auto memory is off
  // nothing has been used, so it gets the whole limit and budget.
  const int64_t left_count = std::max<int64_t>(0, limit - project_count);
  const int64_t left_chars = std::max<int64_t>(0, budget_chars - used);
  if (left_count > 0 && left_chars > 0) {
    try {
      const oj global =
          global_memory::build_global_chat_memory_context(project_dir, record, context, left_count, left_chars);
      const std::string text = trim(global.value("text", std::string()));
      if (!text.empty()) {
        parts.push_back(text);
        for (const auto& e : global.value("entries", oj::array())) summary.push_back(e);
      }
    } catch (const std::exception& e) {
      injection_log()->debug("构建 chat global memory 注入失败: {}", e.what());
    }
  }
  if (parts.empty()) return {{"text", ""}, {"entries", oj::array()}, {"count", 0}, {"content_length", 0}};
  const std::string text =
      "\n<chat-memory>\n" + std::string(kChatIntro) + "\n\n" + trim(join(parts, "\n\n")) + "\n</chat-memory>\n";
  // `count` covers project and global entries together. `content_length` measures the finished
  // text with its intro and tags, so it can exceed budget_chars.
  return {{"text", text},
          {"entries", summary},
          {"count", summary.size()},
          {"content_length", static_cast<int64_t>(utf8_length(text))}};
}

}  // namespace quorvanel::memory_injection
