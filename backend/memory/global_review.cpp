// The health check of global memory: per-entry deletions and downgrades back to a project,
// merges and rewrites of entries that say the same or conflict, and applying the chosen ones
// after a snapshot of both global files.
//
// Applying takes one memory file's lock at a time. Downgraded entries are first copied into
// their projects (each patterns.md under its own lock); then global.md is re-read and re-reviewed
// under its lock, snapshotted and rewritten with the suggestions that still match (a downgrade
// only when its copy was made); last global-usage.json is updated under its lock. A change made
// meanwhile can thus leave a downgraded entry in both places, never in neither.
#include "backend/memory/global_memory.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_review.h"
#include "backend/memory/memory_scoring.h"
#include "backend/memory/memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"

namespace quorvanel::global_memory {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger global_review_log{"global_review"};

// A counter that is absent reads as 0, so an entry without usage is judged like one that was never
// used.
int64_t review_count(const oj& stats, const char* key) { return stats.value(key, int64_t{0}); }

// The resolved project folder of `dir` when it is a folder registered as a project's path.
std::string valid_project_target(const std::string& dir) {
  if (dir.empty()) return {};
  try {
    std::error_code ec;
    // canonical resolves links and ".." and fails for a path that does not exist. Both sides of
    // the comparison below go through it, so two spellings of one folder compare equal and a
    // vanished folder gives no target.
    const fs::path resolved = fs::canonical(fs::absolute(expand_user(dir)), ec);
    if (ec || !fs::is_directory(resolved, ec)) return {};
    const oj projects = project_data::load_projects();
    for (const auto& [id, record] : projects.items()) {
      if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) continue;
      // A registered path that cannot be resolved sets ec and is passed over; the search goes on,
      // since the next successful call clears ec again.
      const fs::path p = fs::canonical(fs::absolute(expand_user(record["path"].get<std::string>())), ec);
      if (!ec && p == resolved) return resolved.string();
    }
  } catch (const std::exception& e) {
    // Any failure here ends in an empty target, which makes the downgrade visible but not
    // applyable; it does not abort the review.
    global_review_log()->debug("no downgrade target for {}: {}", dir, e.what());
  }
  return {};
}

// What the review reads of one global entry, computed once.
struct GlobalFacts {
  oj stats;  // combined statistics (+ "record")
  std::string title, key, topic, choice, source, created;
  memory_injection::TokenSet tokens;
  bool pinned = false;
};

GlobalFacts global_facts_of(const oj& usage, const std::string& e) {
  // Missing metadata gets defaults: the source becomes "unknown", which automatic_source counts as
  // automatic, so such an entry is open to the low-value check.
  const oj meta = memory_entry::parse_entry_metadata(e);
  GlobalFacts f{.stats = combined_stats(usage, e),
                .title = memory_entry::entry_title(e),
                .key = memory_entry::extract_entry_key(e),
                .topic = memory_injection::entry_review_topic(e),
                .choice = memory_injection::entry_choice(e),
                .source = meta.value("source", std::string("unknown")),
                .created = meta.value("created", std::string()),
                .tokens = memory_injection::tokenize_memory_text(memory_entry::plain_entry_text(e)),
                .pinned = meta.value("pinned", false)};
  return f;
}

// entries and facts run in parallel, so i must mean the same entry in both. The id is just the
// position in this split, while the fingerprint is derived from the entry itself.
oj global_entry_ref(const std::vector<std::string>& entries, const std::vector<GlobalFacts>& facts, size_t i) {
  const GlobalFacts& f = facts[i];
  return {{"id", i},
          {"fingerprint", memory_entry::entry_fingerprint(entries[i])},
          {"title", f.title},
          {"body", memory_entry::entry_body(entries[i])},
          {"source", f.source},
          {"pinned", f.pinned},
          {"hit_count", review_count(f.stats, "hit_count")},
          {"success_count", review_count(f.stats, "success_count")},
          {"negative_count", review_count(f.stats, "negative_count")},
          {"created", f.created}};
}

oj global_suggestion(std::string_view action, const std::vector<std::string>& entries,
                     const std::vector<GlobalFacts>& facts, std::vector<size_t> ids, const std::string& title,
                     const std::string& reason, std::string_view severity, const oj& new_entry,
                     const std::string& target = {}) {
  oj out = memory_review::review_suggestion(action, entries, std::move(ids), title, reason, severity, new_entry,
                                            [&](size_t i) { return global_entry_ref(entries, facts, i); });
  // A downgrade without a valid target is still listed for the user, but chosen_suggestions drops
  // it even when it is selected.
  out["applyable"] = action != "downgrade" || !target.empty();
  out["target_project_dir"] = target;
  return out;
}

bool automatic_source(const std::string& source) {
  return source == "turn-extraction" || source == "feature-extraction" || source == "llm" || source == "unknown";
}

// Two passes: the first judges each entry alone, the second groups the entries not marked for
// deletion. Callers match selected ids against a fresh run of this function, and plan_apply uses
// the positions it returns, so split must be the same one in both.
oj review_global_split(const SplitFile& split, const oj& usage) {
  const auto& entries = split.entries;
  const size_t n = entries.size();
  std::vector<GlobalFacts> facts;
  facts.reserve(n);
  for (const auto& e : entries) facts.push_back(global_facts_of(usage, e));
  oj suggestions = oj::array();
  std::vector<bool> deleted(n, false);

  for (size_t i = 0; i < n; ++i) {
    const GlobalFacts& f = facts[i];
    const int64_t negatives = review_count(f.stats, "negative_count");
    const int64_t successes = review_count(f.stats, "success_count");
    const int64_t hits = review_count(f.stats, "hit_count");
    // The first check that matches ends the entry's turn. A single recorded success rules out all
    // three delete checks: 2 negatives with 0 successes is a deletion, 2 negatives with 1 success
    // is not.
    if (negatives >= 2 && successes == 0) {
      suggestions.push_back(global_suggestion("delete", entries, facts, {i}, "删除负反馈全局记忆：" + f.title,
                                              "用户负反馈 " + std::to_string(negatives) + " 次，且没有成功复用记录。",
                                              "high", nullptr));
      deleted[i] = true;
      continue;
    }
    if (automatic_source(f.source) && successes == 0 && memory_review::is_low_value_review_entry(entries[i])) {
      suggestions.push_back(global_suggestion("delete", entries, facts, {i}, "删除低价值全局记忆：" + f.title,
                                              "这条更像一次性文案/UI 调整，不适合作为跨项目全局规则。", "medium",
                                              nullptr));
      deleted[i] = true;
      continue;
    }
    const auto age = memory_review::entry_age_days(entries[i]);
    // Without a known age this check is skipped. With no success and 1 hit, an entry of 61 days is
    // suggested for deletion, while one of 60 days stays.
    if (age && *age > 60 && hits <= 1 && successes == 0) {
      suggestions.push_back(global_suggestion("delete", entries, facts, {i}, "删除低复用全局记忆：" + f.title,
                                              "已存在 " + std::to_string(*age) + " 天，几乎未被注入且没有成功复用。",
                                              "low", nullptr));
      deleted[i] = true;
      continue;
    }
    // A downgrade does not mark the entry as deleted, so the same entry can also turn up in a
    // merge below. If both are selected, plan_apply takes the downgrade, which comes first in the
    // list.
    if (is_project_specific_entry(entries[i], false)) {
      // f is const, so this lookup cannot add a missing key: combined_stats has to supply
      // "record", and as an object, because value() throws on other types.
      const oj& record = f.stats["record"];
      const std::string origin = record.value("origin_project_dir", std::string());
      suggestions.push_back(global_suggestion("downgrade", entries, facts, {i}, "降级项目专属记忆：" + f.title,
                                              "这条包含项目路径或项目专属表述，不适合作为跨项目全局 Memory。",
                                              "medium", nullptr, valid_project_target(origin)));
    }
  }

  const auto groups = memory_review::join_groups(n, deleted, [&](size_t i, size_t j) {
    const GlobalFacts &a = facts[i], &b = facts[j];
    // A shared key or topic joins two entries even when their choices differ; that is how
    // conflicting entries land in one group and lead to a rewrite.
    if (a.key == b.key || (!a.topic.empty() && a.topic == b.topic)) return true;
    // Similar wording alone is not enough when both entries state different choices. A missing
    // choice counts as agreeing.
    const bool choices_agree = a.choice.empty() || b.choice.empty() || a.choice == b.choice;
    return choices_agree && memory_review::token_similarity(a.tokens, b.tokens) >= memory_review::kSimilarityThreshold;
  });
  for (const auto& members : groups) {
    if (members.size() < 2) continue;
    // Empty choices are left out of the set: A, A and none give one choice and a merge, while A
    // and B give two and a rewrite.
    std::set<std::string> choices;
    for (size_t m : members)
      if (!facts[m].choice.empty()) choices.insert(facts[m].choice);
    const size_t best = memory_review::best_entry_index(entries, members);
    const bool rewrite = choices.size() > 1;
    const std::string action = rewrite ? "rewrite" : "merge";
    const std::string merged =
        replace_source_values(memory_review::merge_memory_entries(entries, members, action), "global-review");
    if (rewrite) {
      // Members can be grouped by key or by similar wording without having a topic, so the key
      // stands in for it in the heading.
      const std::string topic = facts[best].topic.empty() ? facts[best].key : facts[best].topic;
      suggestions.push_back(global_suggestion("rewrite", entries, facts, members, "重写冲突全局记忆：" + topic,
                                              "同一主题存在不同选择，建议保留复用更高的版本并清理冲突。", "high",
                                              merged));
    } else {
      suggestions.push_back(global_suggestion("merge", entries, facts, members, "合并重复全局记忆：" + facts[best].key,
                                              "这些全局条目主题相近或标题重复，合并后能减少跨项目上下文噪音。",
                                              "medium", merged));
    }
  }

  oj summary = get_global_summary();
  summary["suggestions"] = suggestions.size();
  // All four counts are written, zeros included, so a reader of the summary finds every key.
  for (const char* action : {"delete", "merge", "rewrite", "downgrade"}) {
    int64_t count = 0;
    for (const auto& s : suggestions) count += s["action"] == action ? 1 : 0;
    summary[action] = count;
  }
  return {{"summary", summary}, {"suggestions", suggestions}};
}

oj global_review_failure(std::string_view error) { return {{"success", false}, {"applied", 0}, {"error", error}}; }

// The suggestions of `review` that were selected and can be applied, in the review's order.
std::vector<oj> chosen_suggestions(const oj& review, const std::set<std::string>& wanted) {
  // A selected id that the review no longer produces is dropped without an error, so an empty
  // result means that nothing selected can be applied now.
  std::vector<oj> out;
  for (const auto& s : review["suggestions"])
    if (wanted.count(s["id"].get<std::string>()) && s["applyable"].get<bool>()) out.push_back(s);
  return out;
}

// What applying the chosen suggestions does to global.md, worked out before anything changes.
struct ApplyPlan {
  // Indexed by position in the split the plan was made from, so a plan is valid for that split
  // only. Members of a merge are marked here too; their new text is held in replacement.
  std::vector<bool> removed;
  std::map<size_t, std::string> replacement;  // at the smallest member's position
  struct Merge {
    std::vector<size_t> members;
    std::string text;
  };
  // Kept next to replacement because the usage update needs all the member positions, while
  // replacement knows only where the text goes.
  std::vector<Merge> merges;
  struct Downgrade {
    std::string id, target;
    std::vector<std::string> entries;
  };
  std::vector<Downgrade> downgrades;
  oj applied = oj::array();
};

// Walks the chosen suggestions in order, skipping one whose entries an earlier one took; with
// `copied`, a downgrade is applied only when its entries were copied to their project.
ApplyPlan plan_apply(const SplitFile& split, const std::vector<oj>& chosen, const std::set<std::string>* copied) {
  const size_t n = split.entries.size();
  ApplyPlan plan;
  plan.removed.assign(n, false);
  for (const auto& s : chosen) {
    std::vector<size_t> ids;
    // Entries that are not integers or lie outside the split are dropped: with 3 entries, [1, 5,
    // -1] leaves just 1.
    for (const auto& id : s["entry_ids"])
      if (id.is_number_integer() && id.get<int64_t>() >= 0 && id.get<size_t>() < n) ids.push_back(id.get<size_t>());
    // One taken entry rules out the whole suggestion, so none is applied in part. After a
    // downgrade of 2, a merge of 0 and 2 is skipped and entry 0 stays as it was.
    if (ids.empty() || std::any_of(ids.begin(), ids.end(), [&](size_t i) { return plan.removed[i]; })) continue;
    const std::string action = s["action"];
    const std::string id = s["id"];
    if (action == "merge" || action == "rewrite") {
      const std::string fresh = s["new_entry"].is_string() ? trim(s["new_entry"].get<std::string>()) : "";
      // The new text must start with a "## " heading. Otherwise the suggestion is skipped before
      // its members are marked, and they stay in the file.
      if (fresh.rfind("## ", 0) != 0) continue;
      // Members 4 and 1 put the merged text at position 1, so it appears where the first of them
      // stood.
      plan.replacement[*std::min_element(ids.begin(), ids.end())] = fresh + "\n";
      plan.merges.push_back({ids, fresh + "\n"});
    } else if (action == "downgrade") {
      const std::string target = s.value("target_project_dir", std::string());
      // The first planning pass gives null for copied and accepts every downgrade with a target;
      // the second demands that the id was copied.
      if (target.empty() || (copied && !copied->count(id))) continue;
      ApplyPlan::Downgrade d{.id = id, .target = target, .entries = {}};
      for (size_t i : ids) d.entries.push_back(split.entries[i]);
      plan.downgrades.push_back(std::move(d));
    } else if (action != "delete") {
      continue;
    }
    // Reached only by suggestions that passed every check, so the entries of a skipped one remain
    // free for a later suggestion.
    for (size_t i : ids) plan.removed[i] = true;
    plan.applied.push_back({{"id", id}, {"action", action}, {"entry_ids", s["entry_ids"]}, {"title", s["title"]}});
  }
  return plan;
}

// The global.md text as read under its lock (unreadable: MemoryFileUnreadable).
std::string global_text_for_change() {
  const fs::path file = global_memory_file();
  std::string text;
  memory_files::with_file_lock(file, [&] { text = memory_files::read_for_change(file, ""); });
  return text;
}

}  // namespace

oj review_global_entries() {
  return review_global_split(memory_entry::split_entries(load_global_memory()), load_usage_data(false));
}

oj apply_global_review_suggestions(const std::vector<std::string>& suggestion_ids) {
  std::set<std::string> wanted;
  // Blank ids are ignored and repeated ones collapse in the set. The id is stored untrimmed, so it
  // has to equal the suggestion's id exactly.
  for (const auto& id : suggestion_ids)
    if (!trim(id).empty()) wanted.insert(id);
  if (wanted.empty()) return global_review_failure("未选择整理建议");
  static constexpr std::string_view kStale = "所选建议不可执行或已失效，请重新体检";
  static constexpr std::string_view kConflict = "所选建议存在冲突，请重新体检";

  // A damaged usage file is never rewritten; refuse before anything changes.
  load_usage_data(true);
  const SplitFile before = memory_entry::split_entries(global_text_for_change());
  // This first review serves to find the downgrades to copy and to refuse a stale selection early.
  // Its positions are not used for changing global.md.
  const std::vector<oj> chosen_before = chosen_suggestions(review_global_split(before, load_usage_data(false)), wanted);
  if (chosen_before.empty()) return global_review_failure(kStale);
  std::set<std::string> copied;
  // The copies are made before global.md is written, so an exception from add_entry_manual leaves
  // every entry in global memory.
  for (const auto& d : plan_apply(before, chosen_before, nullptr).downgrades) {
    for (const auto& e : d.entries) memory_service::add_entry_manual(d.target, e);
    copied.insert(d.id);
  }

  oj result;
  // Declared outside the lambda because the usage update needs the plan and both splits after the
  // global.md lock is released.
  ApplyPlan plan;
  SplitFile split, rebuilt;
  const fs::path file = global_memory_file();
  memory_files::with_file_lock(file, [&] {
    const std::string text = memory_files::read_for_change(file, "");
    split = memory_entry::split_entries(text);
    // The file may have changed since the first review, so the suggestions are worked out again
    // and a selected id must come up in this run as well.
    const std::vector<oj> chosen = chosen_suggestions(review_global_split(split, load_usage_data(false)), wanted);
    if (chosen.empty()) {
      result = global_review_failure(kStale);
      return;
    }
    const fs::path folder = global_memory_dir() / "review-snapshots";
    // One stamp names both snapshot files, so the copy of global.md can be paired with the usage
    // file saved beside it. Both are written before global.md changes; if either write throws, the
    // file is still as it was.
    const std::string stamp = memory_files::free_snapshot_stamp(folder, "global-", ".md");
    const fs::path snapshot = folder / ("global-" + stamp + ".md");
    memory_files::write_whole(snapshot, text);
    std::error_code ec;
    if (fs::exists(global_usage_file(), ec))
      memory_files::write_whole(folder / ("global-usage-" + stamp + ".json"),
                                memory_files::read_for_change(global_usage_file(), ""));
    // A downgrade that came up only in this second review has no copy in its project, so passing
    // copied keeps its entry here.
    plan = plan_apply(split, chosen, &copied);
    // Suggestions were found, yet none passed the plan, for example a lone downgrade that was not
    // copied. global.md is left alone; the snapshot taken above stays.
    if (plan.applied.empty()) {
      result = global_review_failure(kConflict);
      return;
    }
    SplitFile out{.header = split.header, .entries = {}};
    for (size_t i = 0; i < split.entries.size(); ++i) {
      // The replacement goes in before the removed test, as its position is itself marked removed.
      // With entries 0 to 3 and a merge of 1 and 3, the result is 0, the merged text, 2.
      if (auto r = plan.replacement.find(i); r != plan.replacement.end()) out.entries.push_back(r->second);
      if (!plan.removed[i]) out.entries.push_back(split.entries[i]);
    }
    memory_files::write_whole(file, out.join());
    rebuilt = std::move(out);
    result = {{"success", true},
              {"applied", plan.applied.size()},
              {"applied_suggestions", plan.applied},
              {"snapshot", snapshot.string()}};
  });
  // After a refusal global.md is unchanged, so the usage data must not be changed either.
  if (!result.value("success", false)) return result;

  change_usage([&](oj& data) {
    // The totals are gathered before anything is erased, because they are read from records that
    // the loop below may delete. Two merges that end up with the same key are added together here.
    std::map<std::string, oj> pending;
    for (const auto& m : plan.merges) {
      auto [key, stats] = aggregate_usage_for_replacement(data, split.entries, m.members, m.text);
      if (key.empty()) continue;
      auto [it, fresh] = pending.try_emplace(key, blank_usage_stats());
      merge_usage_stats(it->second, stats);
    }
    std::set<std::string> live, removed_keys;
    for (const auto& e : rebuilt.entries) live.insert(stats_key(e));
    for (size_t i = 0; i < split.entries.size(); ++i)
      if (plan.removed[i]) removed_keys.insert(stats_key(split.entries[i]));
    // A record goes only when no remaining entry uses its key: if two entries share a key and one
    // is deleted, the statistics stay for the other.
    for (const auto& key : removed_keys)
      if (!live.count(key)) data["entries"].erase(key);
    for (auto& [key, stats] : pending) {
      // When a removed entry had this key, the gathered totals replace its record. Adding them
      // would count its share twice: members with 3 and 2 hits give 5, and adding that to the old
      // 3 would show 8.
      if (removed_keys.count(key)) {
        data["entries"][key] = stats;
        usage_for_key(data, key);
      } else {
        // No removed entry had this key, so an existing record holds counts of its own, and the
        // totals are added to them.
        merge_usage_stats(usage_for_key(data, key), stats);
      }
    }
    return true;
  });
  global_review_log()->info("applied {} global memory review suggestions", plan.applied.size());
  return result;
}

}  // namespace quorvanel::global_memory
