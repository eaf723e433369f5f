/*
 * Finds entries of patterns.md worth deleting, merging or rewriting and carries out the
 * suggestions a user picks. A review splits the text, gathers the facts of each entry once, then
 * makes three passes: verdicts on single entries, groups of related entries, and leftovers that
 * are disliked or seldom used. The flags `to_delete` and `grouped` carry the results of one pass
 * to the next, so the order of the passes matters. Applying trusts no earlier result: under the
 * file lock it reviews the current text again, matches the chosen ids against the fresh ones,
 * writes a snapshot and only then rewrites the file.
 */
#include "backend/memory/memory_review.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_scoring.h"
#include "backend/utils/hash.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_review {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger review_log{"memory_review"};

// Stored as the `why` of the entries that merge_memory_entries builds, so it ends up in
// patterns.md.
constexpr std::string_view kMergeWhy = "AI 记忆体检整理重复或冲突条目后生成。";

// What the review reads of one entry, computed once.
struct Facts {
  // Kept whole because the last pass still reads `created` from it.
  oj meta;
  std::string plain, key, topic, choice, source;
  // Kept here because grouping compares entries pairwise: 100 entries can mean 4950 comparisons,
  // and tokenizing inside each would repeat the same work.
  memory_injection::TokenSet tokens;
  bool pinned = false, protected_entry = false, automatic = false;
  int64_t hits = 0, successes = 0, negatives = 0;
};

// Missing metadata falls back to source "unknown", not pinned and zero counts. "unknown" counts as
// automatic, so an entry without a source can be suggested for deletion. So does "memory-review",
// the source given to merged entries: the result of an earlier merge is judged like other learned
// entries unless it is pinned.
Facts facts_of(const std::string& e) {
  Facts f;
  f.meta = memory_entry::parse_entry_metadata(e);
  f.plain = memory_entry::plain_entry_text(e);
  f.key = memory_entry::extract_entry_key(e);
  f.topic = memory_injection::entry_review_topic(e);
  f.choice = memory_injection::entry_choice(e);
  f.source = f.meta.value("source", std::string("unknown"));
  f.tokens = memory_injection::tokenize_memory_text(f.plain);
  f.pinned = f.meta.value("pinned", false);
  f.protected_entry = f.pinned || f.source == "user-explicit";
  f.automatic = f.source == "turn-extraction" || f.source == "feature-extraction" || f.source == "llm" ||
                f.source == "unknown" || f.source == "memory-review";
  f.hits = f.meta.value("hit_count", int64_t{0});
  f.successes = f.meta.value("success_count", int64_t{0});
  f.negatives = f.meta.value("negative_count", int64_t{0});
  return f;
}

// True when one of the fixed terms occurs anywhere in the text, or when the pattern below finds a
// change verb followed closely by a word for a small piece of UI.
bool low_value_plain(const std::string& plain) {
  static const std::vector<std::string_view> terms = {"文案", "copy", "提示语", "本地统计", "官方 quota",
                                                      "quota", "去掉", "删除", "改字", "错别字",
                                                      "按钮", "颜色", "样式", "标题", "placeholder"};
  for (auto t : terms)
    if (plain.find(t) != std::string::npos) return true;
  // Catches wordings without a fixed term: "调整导出字段" holds none of the terms above, but matches as
  // 调整, a short gap, then 字段. Static, so the pattern is built on the first call only.
  static const Pattern verb_then_word(
      "(已|把|将|去|删|改|调整|清理).{0,24}(文案|copy|提示|按钮|样式|颜色|标题|字段|一行|这行|这个)");
  return verb_then_word.search(plain).has_value();
}

// Describes one entry for the client. `id` is its position in the split file and shifts when
// entries before it come or go; `fingerprint` ties the description to the entry's content.
oj entry_ref(const std::vector<std::string>& entries, size_t i) {
  const std::string& e = entries[i];
  const oj meta = memory_entry::parse_entry_metadata(e);
  return {{"id", i},
          {"title", memory_entry::entry_title(e)},
          {"body", memory_entry::entry_body(e)},
          {"source", meta.value("source", std::string("unknown"))},
          {"pinned", meta.value("pinned", false)},
          {"hit_count", meta.value("hit_count", int64_t{0})},
          {"success_count", meta.value("success_count", int64_t{0})},
          {"negative_count", meta.value("negative_count", int64_t{0})},
          {"created", meta.value("created", std::string())},
          {"fingerprint", memory_entry::entry_fingerprint(e)}};
}

// Binds the shared builder to the entries of this file. Deletions pass nullptr as `new_entry`,
// which becomes a JSON null.
oj suggestion(std::string_view action, const std::vector<std::string>& entries, std::vector<size_t> ids,
              const std::string& title, const std::string& reason, std::string_view severity, const oj& new_entry) {
  return review_suggestion(action, entries, std::move(ids), title, reason, severity, new_entry,
                           [&](size_t i) { return entry_ref(entries, i); });
}

oj review_split(const SplitFile& split) {
  const auto& entries = split.entries;
  const size_t n = entries.size();
  std::vector<Facts> facts;
  facts.reserve(n);
  for (const auto& e : entries) facts.push_back(facts_of(e));
  const std::string today = memory_entry::today();
  oj suggestions = oj::array();
  std::vector<bool> to_delete(n, false), grouped(n, false);

  for (size_t i = 0; i < n; ++i) {
    const Facts& f = facts[i];
    // Pinned and user-explicit entries are exempt from the single-entry verdicts here and in the
    // last pass, but they can still join a group below and so be part of a merge or rewrite.
    if (f.protected_entry) continue;
    const std::string title = memory_entry::entry_title(entries[i]);
    // Two negative marks decide by the successes: with none, the entry is to be deleted and leaves
    // the later passes; with at least one, a rewrite is suggested and the entry stays available
    // for grouping, since `to_delete` is not set.
    if (f.negatives >= 2) {
      const std::string reason =
          "用户已标记 " + std::to_string(f.negatives) + " 次不准或不再有用，建议删除或重写后再参与注入。";
      if (f.successes == 0) {
        suggestions.push_back(suggestion("delete", entries, {i}, "处理负反馈记忆：" + title, reason, "high", nullptr));
        to_delete[i] = true;
      } else {
        suggestions.push_back(
            suggestion("rewrite", entries, {i}, "处理负反馈记忆：" + title, reason, "high", entries[i]));
      }
      // Without this, an entry with negative marks that also looks low in value would get a second
      // delete suggestion.
      continue;
    }
    // One recorded success outweighs the wording: an automatic entry that proved useful is kept
    // even when it mentions a button or a title.
    if (f.automatic && f.successes == 0 && low_value_plain(f.plain)) {
      suggestions.push_back(suggestion("delete", entries, {i}, "删除低价值记忆：" + title,
                                       "更像一次性文案/UI 微调记录，不会稳定改变后续 agent 行为。", "medium", nullptr));
      to_delete[i] = true;
    }
  }

  // Links entries by equal key, equal topic or similar tokens. Differing choices block only the
  // similarity link; with an equal key or topic they must still meet in one group, or the conflict
  // below would go unseen. For the threshold of 0.72: sets of 5 and 8 tokens sharing 4 score 0.8
  // and link, sharing 3 they score 0.6 and do not.
  const auto groups = join_groups(n, to_delete, [&](size_t i, size_t j) {
    const Facts &a = facts[i], &b = facts[j];
    const bool same_key = a.key == b.key;
    // Two empty topics must not count as equal, or every entry without a topic would fall into one
    // group.
    const bool same_topic = !a.topic.empty() && a.topic == b.topic;
    const bool choices_agree = a.choice.empty() || b.choice.empty() || a.choice == b.choice;
    return same_key || same_topic || (choices_agree && token_similarity(a.tokens, b.tokens) >= kSimilarityThreshold);
  });
  for (const auto& members : groups) {
    if (members.size() < 2) continue;
    // Takes the members out of the last pass, so an entry already up for merging is not suggested
    // for deletion as well.
    for (size_t m : members) grouped[m] = true;
    // Entries without a choice neither cause nor prevent a conflict; two different non-empty
    // choices make one. Links are transitive, so members can differ in choice even when the pair
    // itself was never linked directly.
    std::set<std::string> choices;
    for (size_t m : members)
      if (!facts[m].choice.empty()) choices.insert(facts[m].choice);
    const size_t best = best_entry_index(entries, members);
    // A conflict cannot be settled by uniting the lines, as both choices would survive. The
    // "rewrite" action therefore keeps only the best entry's body, while "merge" collects the
    // distinct lines of all members.
    if (choices.size() > 1) {
      const std::string topic = facts[best].topic.empty() ? facts[best].key : facts[best].topic;
      suggestions.push_back(suggestion("rewrite", entries, members, "重写冲突记忆：" + topic,
                                       "同一主题存在不同选择，建议保留命中/复用更高的一条并删除冲突版本。", "high",
                                       merge_memory_entries(entries, members, "rewrite")));
    } else {
      suggestions.push_back(suggestion("merge", entries, members, "合并重复记忆：" + facts[best].key,
                                       "这些条目主题相近或标题重复，合并后能减少上下文噪音。", "medium",
                                       merge_memory_entries(entries, members, "merge")));
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const Facts& f = facts[i];
    if (to_delete[i] || grouped[i] || f.protected_entry) continue;
    const std::string title = memory_entry::entry_title(entries[i]);
    // Catches what the first pass let through, such as a single negative mark with no success and
    // at most one hit.
    if (f.negatives > f.successes && f.hits <= 1) {
      suggestions.push_back(suggestion("delete", entries, {i}, "删除负反馈记忆：" + title,
                                       "负反馈次数高于成功复用次数，且几乎没有被实际选中。", "medium", nullptr));
      continue;
    }
    // No value when the age cannot be told from `created`; such an entry is left alone rather than
    // taken for old. An age of exactly 45 days is still kept, 46 is not.
    const auto age = memory_entry::days_since(f.meta.value("created", std::string()), today);
    if (f.automatic && age && *age > kStaleAgeDays && f.hits <= 1 && f.successes == 0)
      suggestions.push_back(suggestion("delete", entries, {i}, "删除低复用记忆：" + title,
                                       "已存在 " + std::to_string(*age) + " 天，注入不超过 1 次且没有成功复用信号。",
                                       "low", nullptr));
  }

  // Sums the negative marks of all entries, protected ones included; it is not a number of
  // suggestions. The three action counts below do add up to `suggestions`.
  int64_t negative = 0;
  for (const auto& f : facts) negative += f.negatives;
  std::map<std::string, int64_t> per_action{{"delete", 0}, {"merge", 0}, {"rewrite", 0}};
  for (const auto& s : suggestions) ++per_action[s["action"].get<std::string>()];
  return {{"summary",
           {{"entries", n},
            {"suggestions", suggestions.size()},
            {"delete", per_action["delete"]},
            {"merge", per_action["merge"]},
            {"rewrite", per_action["rewrite"]},
            {"negative", negative}}},
          {"suggestions", suggestions}};
}

// A snapshot file of its own: patterns-<UTC seconds>.md, with -2, -3, ... when taken.
SystemPath snapshot_path(const fs::path& project_dir) {
  const SystemPath folder = memory_files::memory_dir(project_dir).child("review-snapshots");
  return folder.child("patterns-" + memory_files::free_snapshot_stamp(folder, "patterns-", ".md") + ".md");
}

// The shape shared by all refusals of apply_review_suggestions, with the same `success` and
// `applied` keys a successful result has.
oj review_failure(std::string_view error) { return {{"success", false}, {"applied", 0}, {"error", error}}; }

}  // namespace

// Dividing by the smaller set lets a short entry match a longer one that contains it: 4 tokens all
// found among 20 score 1.0, where a share of the union would give 0.2.
double token_similarity(const memory_injection::TokenSet& a, const memory_injection::TokenSet& b) {
  if (a.empty() || b.empty()) return 0.0;
  const size_t shared = memory_injection::shared_token_count(a, b);
  return static_cast<double>(shared) / static_cast<double>(std::max<size_t>(1, std::min(a.size(), b.size())));
}

// Union-find in which the root of a group is its smallest position. With n = 4 and the links 0-2
// and 2-3, parent becomes {0, 1, 0, 0} and the result {0, 2, 3}, {1}. `skip` must hold at least n
// elements.
std::vector<std::vector<size_t>> join_groups(size_t n, const std::vector<bool>& skip,
                                             const std::function<bool(size_t, size_t)>& joined) {
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  // Halves the path on the way up, so later lookups get shorter.
  auto find = [&](size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (size_t i = 0; i < n; ++i) {
    if (skip[i]) continue;
    for (size_t j = i + 1; j < n; ++j) {
      // The cheap tests come first: a pair already in one group never reaches `joined`, which may
      // compare whole token sets.
      if (skip[j] || find(i) == find(j) || !joined(i, j)) continue;
      const size_t a = find(i), b = find(j);
      // Hanging the larger root under the smaller keeps the smallest member as root; the ordered
      // map below relies on this for the order of the groups.
      parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::map<size_t, std::vector<size_t>> by_root;
  for (size_t i = 0; i < n; ++i)
    if (!skip[i]) by_root[find(i)].push_back(i);
  std::vector<std::vector<size_t>> out;
  for (auto& [root, members] : by_root) out.push_back(std::move(members));
  return out;
}

// Tokenizes both texts on each call, which suits single comparisons; review_split uses the token
// sets it has stored instead.
double entry_similarity(std::string_view a, std::string_view b) {
  return token_similarity(memory_injection::tokenize_memory_text(memory_entry::plain_entry_text(a)),
                          memory_injection::tokenize_memory_text(memory_entry::plain_entry_text(b)));
}

bool is_low_value_review_entry(std::string_view entry) { return low_value_plain(memory_entry::plain_entry_text(entry)); }

std::optional<int64_t> entry_age_days(std::string_view entry) {
  return memory_entry::days_since(memory_entry::parse_entry_metadata(entry).value("created", std::string()),
                                  memory_entry::today());
}

// Ranks by pinned, then successes, then hits, then `created` compared as text, later ones first.
// An entry with 2 successes and 1 hit beats one with none and 9 hits. On a full tie the member
// listed first stays. `members` must not be empty: at(0) throws.
size_t best_entry_index(const std::vector<std::string>& entries, const std::vector<size_t>& members) {
  auto rank = [&](size_t i) {
    const oj meta = memory_entry::parse_entry_metadata(entries[i]);
    return std::make_tuple(meta.value("pinned", false) ? 1 : 0, meta.value("success_count", int64_t{0}),
                           meta.value("hit_count", int64_t{0}), meta.value("created", std::string()));
  };
  size_t best = members.at(0);
  auto best_rank = rank(best);
  for (size_t i : members) {
    auto r = rank(i);
    if (r > best_rank) {
      best = i;
      best_rank = std::move(r);
    }
  }
  return best;
}

// Builds one entry that stands for all members. Type label and key come from the best one, the
// body depends on the action, and the counters are carried over so that merging loses no usage
// history.
std::string merge_memory_entries(const std::vector<std::string>& entries, const std::vector<size_t>& members,
                                 std::string_view action) {
  const size_t best = best_entry_index(entries, members);
  std::vector<size_t> sorted = members;
  std::sort(sorted.begin(), sorted.end());
  std::string body;
  if (action == "merge") {
    std::set<std::string> seen;
    std::vector<std::string> lines;
    for (size_t m : sorted) {
      const std::string member_body = memory_entry::entry_body(entries[m]);
      // The bound includes size() so that a last line without a newline is read too; at = nl + 1
      // then passes the end and stops the loop.
      for (size_t at = 0; at <= member_body.size();) {
        size_t nl = member_body.find('\n', at);
        if (nl == std::string::npos) nl = member_body.size();
        std::string line = trim(std::string_view(member_body).substr(at, nl - at));
        at = nl + 1;
        if (line.empty()) continue;
        // Lines count as equal regardless of case and spacing: after "Use  Tabs" a later "use
        // tabs" is dropped. The first spelling is the one kept.
        if (!seen.insert(utf8_lower(collapse_whitespace(line))).second) continue;
        lines.push_back(std::move(line));
      }
    }
    body = join(lines, "\n");
  }
  // Reached by each rewrite, and by a merge whose members have nothing but blank lines.
  if (body.empty()) body = memory_entry::entry_body(entries[best]);
  // Counts add up (3 and 4 hits give 7), while one pinned or one high-risk member is enough to
  // make the result so. For the two dates the greatest text wins, and a missing one is empty and
  // loses to any other.
  bool pinned = false, high = false;
  int64_t hits = 0, successes = 0, negatives = 0;
  std::string last_success, last_negative;
  for (size_t m : sorted) {
    const oj meta = memory_entry::parse_entry_metadata(entries[m]);
    pinned = pinned || meta.value("pinned", false);
    high = high || meta.value("risk", std::string()) == "high";
    hits += meta.value("hit_count", int64_t{0});
    successes += meta.value("success_count", int64_t{0});
    negatives += meta.value("negative_count", int64_t{0});
    last_success = std::max(last_success, meta.value("last_success", std::string()));
    last_negative = std::max(last_negative, meta.value("last_negative", std::string()));
  }
  const std::string today = memory_entry::today();
  std::string out = memory_entry::format_memory_entry(
      memory_entry::entry_type_label(entries[best]), memory_entry::extract_entry_key(entries[best]), body,
      "memory-review",
      {.pinned = pinned, .hit_count = hits, .risk = high ? "high" : "low", .confidence = 0.9, .why = std::string(kMergeWhy)});
  // These fields are written only when there is something to record, so a merge of unused entries
  // carries none of them.
  if (successes) out = memory_entry::update_metadata_field(out, "success_count", std::to_string(successes), today);
  if (!last_success.empty()) out = memory_entry::update_metadata_field(out, "last_success", last_success, today);
  if (negatives) out = memory_entry::update_metadata_field(out, "negative_count", std::to_string(negatives), today);
  if (!last_negative.empty()) out = memory_entry::update_metadata_field(out, "last_negative", last_negative, today);
  return trim(out) + "\n";
}

oj review_suggestion(std::string_view action, const std::vector<std::string>& entries, std::vector<size_t> ids,
                     const std::string& title, const std::string& reason, std::string_view severity,
                     const oj& new_entry, const std::function<oj(size_t)>& entry_ref) {
  // Sorted and freed of repeats before the id is built, so the same entries give the same id in
  // whatever order they were passed.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  oj refs = oj::array();
  for (size_t i : ids) refs.push_back(entry_ref(i));
  return {{"id", review_suggestion_id(action, entries, ids, reason)},
          {"action", action},
          {"entry_ids", ids},
          {"title", title},
          {"reason", reason},
          {"severity", severity},
          {"entries", refs},
          {"new_entry", new_entry}};
}

// Yields for example "merge-2-5-", ten hex digits and "-review". Position, content and reason all
// take part: an entry inserted above or an edited one changes the id. The reason for a stale entry
// names its age, so that id also changes from one day to the next.
std::string review_suggestion_id(std::string_view action, const std::vector<std::string>& entries,
                                 const std::vector<size_t>& members, std::string_view reason) {
  std::string suffix;
  // Each run of other characters, Chinese text included, shrinks to one dash: a reason whose only
  // ASCII words are "UI" and "agent" gives "-ui-agent-".
  for (char c : to_lower(reason)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) suffix += c;
    else if (suffix.empty() || suffix.back() != '-') suffix += '-';
  }
  // Cut before the dashes are trimmed, so a cut that ends on a dash leaves none behind. A reason
  // without ASCII letters or digits leaves nothing and becomes "review".
  suffix = suffix.substr(0, 24);
  const size_t a = suffix.find_first_not_of('-');
  suffix = a == std::string::npos ? std::string() : suffix.substr(a, suffix.find_last_not_of('-') - a + 1);
  if (suffix.empty()) suffix = "review";
  std::vector<std::string> fps, ids;
  for (size_t m : members) {
    fps.push_back(memory_entry::entry_fingerprint(entries[m]));
    ids.push_back(std::to_string(m));
  }
  return std::string(action) + "-" + join(ids, "-") + "-" + sha256_hex(join(fps, "|")).substr(0, 10) + "-" + suffix;
}

oj review_entries(const fs::path& project_dir) {
  return review_split(memory_entry::split_entries(memory_files::read_for_display(
      memory_files::patterns_file(project_dir), memory_files::kPatternsDefault, "读取 patterns.md 失败: ")));
}

// Ids the fresh review no longer yields are passed over without an error as long as one still
// matches; `applied` tells how many took effect.
oj apply_review_suggestions(const fs::path& project_dir, const std::vector<std::string>& suggestion_ids) {
  std::set<std::string> wanted;
  for (const auto& id : suggestion_ids)
    if (!trim(id).empty()) wanted.insert(id);
  if (wanted.empty()) return review_failure("未选择整理建议");
  oj result;
  const SystemPath file = memory_files::patterns_file(project_dir);
  // Reading, reviewing and writing share one hold of the lock, so the positions found stay right
  // until the file is written. A return in the lambda leaves only the lambda; the outcome travels
  // through `result`.
  memory_files::with_file_lock(file, [&] {
    const std::string text = memory_files::read_for_change(file, memory_files::kPatternsDefault);
    const SplitFile split = memory_entry::split_entries(text);
    std::vector<oj> kept;
    const oj review = review_split(split);
    // Collected in the order of the review, not of the request; this order decides which of two
    // overlapping suggestions wins.
    for (const auto& s : review["suggestions"])
      if (wanted.count(s["id"].get<std::string>())) kept.push_back(s);
    if (kept.empty()) {
      result = review_failure("所选建议已失效，请重新体检");
      return;
    }
    const SystemPath snapshot = snapshot_path(project_dir);
    // Written before patterns.md is touched: if the snapshot fails, the exception leaves the old
    // file as it was.
    memory_files::write_whole(snapshot, text);
    const size_t n = split.entries.size();
    std::vector<bool> removed(n, false);
    std::map<size_t, std::string> replacement;
    oj applied = oj::array();
    for (const auto& s : kept) {
      std::vector<size_t> ids;
      for (const auto& id : s["entry_ids"])
        if (id.get<int64_t>() >= 0 && id.get<size_t>() < n) ids.push_back(id.get<size_t>());
      // A suggestion is taken whole or not at all. If a rewrite of entry 3 was applied, a merge of
      // 3 and 5 is skipped and entry 5 stays unchanged.
      if (ids.empty() || std::any_of(ids.begin(), ids.end(), [&](size_t i) { return removed[i]; })) continue;
      const std::string action = s["action"];
      if (action == "merge" || action == "rewrite") {
        const std::string fresh = s["new_entry"].is_string() ? trim(s["new_entry"].get<std::string>()) : "";
        // A replacement without a level-two heading is refused before an entry is marked, so its
        // originals survive.
        if (fresh.rfind("## ", 0) != 0) continue;
        // The new text takes the place of the first member: merging 2, 5 and 7 puts it at 2 and
        // drops 5 and 7.
        replacement[*std::min_element(ids.begin(), ids.end())] = fresh + "\n";
      } else if (action != "delete") {
        continue;
      }
      for (size_t i : ids) removed[i] = true;
      applied.push_back({{"id", s["id"]}, {"action", action}, {"entry_ids", s["entry_ids"]}, {"title", s["title"]}});
    }
    if (applied.empty()) {
      result = review_failure("所选建议存在冲突，请重新体检");
      return;
    }
    SplitFile out{.header = split.header, .entries = {}};
    for (size_t i = 0; i < n; ++i) {
      // The replacement is looked up first because its position is marked as removed too; testing
      // `removed` first would lose the new text.
      if (auto r = replacement.find(i); r != replacement.end()) out.entries.push_back(r->second);
      else if (!removed[i]) out.entries.push_back(split.entries[i]);
    }
    memory_files::write_whole(file, out.join());
    review_log()->info("applied {} memory review suggestions in {}", applied.size(), project_dir.string());
    result = {{"success", true}, {"applied", applied.size()}, {"applied_suggestions", applied},
              {"snapshot", snapshot.display()}};
  });
  return result;
}

}  // namespace quorvanel::memory_review
