/*
 * Ranks the entries of global.md for a prompt, wraps the picked ones in a text block, and keeps
 * usage counts that feed back into the ranking. An injection raises hit counts and notes which
 * task last received an entry in a project; an accepted task is later matched against that note
 * and raises success counts, which lift the entry next time. Entry text and counts live in two
 * files joined by stats_key, and they are changed through change_global and change_usage.
 * Deletions write global.md first and prune the usage records afterwards, once the first lock is
 * released.
 */
#include "backend/memory/global_memory.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/memory/memory_files.h"
#include "backend/memory/memory_scoring.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::global_memory {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using memory_entry::SplitFile;

const NamedLogger global_log{"global_memory"};

constexpr std::string_view kGlobalIntro = "以下是跨项目通用的偏好和约定（全局生效）：";

// The usage data {version, entries, ...}: `ok` false when the file exists but could not be read
// as an object, so that it is never saved over.
struct Usage {
  oj data = {{"version", 1}, {"entries", oj::object()}};
  bool ok = true;
};

// A missing file gives the default data with ok still true, so the first change can create it.
// Text that fails to parse, or parses to something other than an object, gives the same default
// with ok false: readers may go on with empty counts, while change_usage refuses to save.
Usage load_usage() {
  Usage u;
  const fs::path file = global_usage_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return u;
  try {
    oj parsed = oj::parse(memory_files::read_for_change(file, ""));
    if (!parsed.is_object()) throw std::runtime_error("not a JSON object");
    // Repairs only the two fields other code indexes without checking; {"entries": []} becomes an
    // empty object here, and unknown top-level fields are kept. combined_stats reads
    // data["entries"] through a const reference, which nlohmann does not allow for an absent key.
    if (!parsed.contains("entries") || !parsed["entries"].is_object()) parsed["entries"] = oj::object();
    if (!parsed.contains("version")) parsed["version"] = 1;
    u.data = std::move(parsed);
  } catch (const std::exception& e) {
    global_log()->warn("读取全局 memory 使用统计失败，使用空统计: {}", e.what());
    u.ok = false;
  }
  return u;
}

// Expects the caller to hold the usage file's lock, as change_usage does. The replace handler
// turns invalid UTF-8, which a path or title may carry, into a replacement character; the default
// handler would throw and lose the whole save.
void save_usage(oj& data) {
  data["updated_at"] = memory_entry::now_iso();
  memory_files::write_whole(global_usage_file(), data.dump(2, ' ', false, oj::error_handler_t::replace) + "\n");
}

// An absent key, a string such as "3" and a float such as 3.0 all give 0. find also answers end()
// when v is not an object, so no type check is needed first.
int64_t int_of(const oj& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// The inline metadata as global memory reads it: counts that are not integers read as 0.
oj inline_meta(std::string_view entry) { return memory_entry::parse_entry_metadata(entry); }

// Recency is the distance from the end of the file, so the newest entry starts at 100 and the base
// reaches 0 at distance 100. Caps are reached at 5 successes, 12 hits, 4 negatives and 12 shared
// tokens. Example: pinned, recency 2, 3 successes, 4 hits, 1 negative and 5 shared tokens give 98
// + 500 + 105 + 20 - 70 + 110 = 763. A pin is a large bonus and no guarantee: with 4 negatives it
// can rank below a well-used unpinned entry.
int64_t global_entry_score(const memory_injection::ScoredEntry& s, const memory_injection::MemoryContext& context,
                           const oj& stats, int64_t recency) {
  int64_t score = std::max<int64_t>(0, 100 - recency);
  if (s.pinned) score += 500;
  score += std::min<int64_t>(150, 35 * int_of(stats, "success_count"));
  score += std::min<int64_t>(60, 5 * int_of(stats, "hit_count"));
  score -= std::min<int64_t>(220, 70 * int_of(stats, "negative_count"));
  if (!context.empty())
    score += std::min<int64_t>(260, 22 * static_cast<int64_t>(
                                             memory_injection::shared_token_count(context.tokens, s.tokens)));
  return score;
}

// Global memory's terms: the tokens of the title and body (the heading's comment excluded).
memory_injection::ScoredEntry global_inputs(std::string_view entry) {
  memory_injection::ScoredEntry s = memory_injection::score_inputs(entry);
  // Overwrites the tokens score_inputs set, so that words of the inline metadata can't count as a
  // match with the task.
  s.tokens = memory_injection::tokenize_memory_text(memory_entry::entry_title(entry) + "\n" +
                                                    memory_entry::entry_body(entry));
  s.pinned = inline_meta(entry).value("pinned", false);
  s.review_topic = memory_injection::entry_review_topic(entry);
  s.choice = memory_injection::entry_choice(entry);
  return s;
}

// The entries picked for a prompt, in taken order, with the loaded usage data.
struct Picked {
  SplitFile split;
  std::vector<size_t> taken;
};

// Scores every entry, orders the candidates, keeps one per conflict topic, then fills the limit
// and budget. The vectors are all indexed by the entry's position in the file, and order and taken
// hold such positions, so nothing may be skipped in the first loop before its push_backs. Nothing
// is recorded here; the callers do that with the result.
Picked pick_global(const nlohmann::json& /*feature*/, const memory_injection::MemoryContext& context,
                   int64_t limit, int64_t budget_chars, bool only_matching, const oj& usage) {
  Picked p;
  const std::string text = load_global_memory();
  const std::string trimmed = trim(text);
  if (trimmed.empty() || trimmed == kGlobalHeader) return p;
  p.split = memory_entry::split_entries(text);
  const size_t n = p.split.entries.size();
  std::vector<memory_injection::ScoredEntry> inputs;
  std::vector<std::string> topics, choices, cleans;
  std::vector<int64_t> scores, recency;
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) {
    const std::string& e = p.split.entries[i];
    inputs.push_back(global_inputs(e));
    topics.push_back(inputs.back().review_topic);
    choices.push_back(inputs.back().choice);
    cleans.push_back(memory_entry::clean_entry_text(e));
    recency.push_back(static_cast<int64_t>(n - 1 - i));
    scores.push_back(global_entry_score(inputs.back(), context, combined_stats(usage, e), recency.back()));
    // With only_matching, an entry sharing no token with the context is dropped before the topic
    // choice, so it can't displace a matching entry of the same topic.
    if (!only_matching || memory_injection::shared_token_count(context.tokens, inputs.back().tokens) > 0)
      order.push_back(i);
  }
  // Equal scores go to the entry nearer the end of the file. Recency is distinct for each entry,
  // so the order is fully determined.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return scores[a] != scores[b] ? scores[a] > scores[b] : recency[a] < recency[b];
  });
  // Runs on the sorted order and before the limit, so entries dropped over a topic conflict use up
  // neither places nor budget.
  order = memory_injection::select_best_per_conflict_topic(topics, choices, order);
  int64_t used = 0;
  for (size_t i : order) {
    if (limit > 0 && static_cast<int64_t>(p.taken.size()) >= limit) break;
    const auto len = static_cast<int64_t>(utf8_length(cleans[i]));
    if (only_matching && cleans[i].empty()) continue;
    // Skips instead of stopping, so a shorter entry further down can still fit: with a budget of
    // 1000 and lengths 600, 500 and 300, the first and third are taken. Lengths are those of the
    // cleaned entry texts; the intro, tags and blank lines of global_block_text are not counted.
    if (budget_chars >= 0 && used + len > budget_chars) continue;
    used += len;
    p.taken.push_back(i);
  }
  return p;
}

// Counts against data read afresh under the lock, not the copy used for scoring, so hits recorded
// by others in between are kept. The project's last_used_feature written here is what
// record_global_reuse_success looks for later.
void record_global_injection(const fs::path& project_dir, const nlohmann::json& feature, const Picked& p) {
  const std::string project_key = project_dir.string();
  const std::string fid = memory_injection::feature_id(feature);
  const std::string today = memory_entry::today();
  change_usage([&](oj& data) {
    for (size_t i : p.taken) {
      oj& rec = usage_for_key(data, stats_key(p.split.entries[i]));
      rec["hit_count"] = int_of(rec, "hit_count") + 1;
      rec["last_hit"] = today;
      rec["last_used_project"] = project_key;
      rec["last_used_feature"] = fid;
      // Without a project folder only the record's own fields change, so there is no project
      // record through which a later success could be credited.
      if (!project_key.empty()) {
        oj& proj = rec["projects"][project_key];
        // operator[] has just created a null for a project seen for the first time; this turns it,
        // or a damaged value, into a record before its fields are set.
        if (!proj.is_object()) proj = {{"hit_count", 0}, {"success_count", 0}};
        proj["hit_count"] = int_of(proj, "hit_count") + 1;
        proj["last_hit"] = today;
        if (!fid.empty()) proj["last_used_feature"] = fid;
      }
    }
    return true;
  });
}

std::string global_block_text(const Picked& p) {
  std::vector<std::string> texts;
  for (size_t i : p.taken) texts.push_back(memory_entry::clean_entry_text(p.split.entries[i]));
  return "\n<global-memory>\n" + std::string(kGlobalIntro) + "\n\n" + join(texts, "\n\n") + "\n</global-memory>\n";
}

// Ties go to the even number under the default rounding mode: 1 of 8 is 12.5 and gives 12, 3 of 8
// is 37.5 and gives 38. A zero whole gives 0 instead of a division by zero.
int64_t rounded_rate(int64_t part, int64_t whole) {
  if (whole == 0) return 0;
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
}

// Drops the usage records of `removed` keys that no entry of `kept` carries; saves always.
void drop_orphan_usage(const std::vector<std::string>& removed, const std::vector<std::string>& kept) {
  std::set<std::string> live;
  for (const auto& e : kept) live.insert(stats_key(e));
  change_usage([&](oj& data) {
    for (const auto& e : removed) {
      const std::string key = stats_key(e);
      if (!live.count(key)) data["entries"].erase(key);
    }
    return true;
  });
}

// Changes the split global.md under its lock; saves when `change` answers true.
template <typename Change>
void change_global(Change&& change) {
  const fs::path file = global_memory_file();
  memory_files::with_file_lock(file, [&] {
    SplitFile split = memory_entry::split_entries(memory_files::read_for_change(file, ""));
    if (change(split)) memory_files::write_whole(file, split.join());
  });
}

}  // namespace

oj blank_usage_stats() {
  return {{"hit_count", 0},           {"success_count", 0},   {"negative_count", 0},  {"last_hit", ""},
          {"last_success", ""},       {"last_negative", ""},  {"last_used_project", ""}, {"last_used_feature", ""},
          {"projects", oj::object()}, {"origin_project_dir", ""}, {"origin_project_id", ""}};
}

// The reference points into an ordered_json object, which stores its members in a vector: adding
// another key to entries may move them, so fetch the record again after each such call and don't
// hold two at once. Existing values are kept, and only absent fields are filled in.
oj& usage_for_key(oj& data, const std::string& key) {
  oj& entries = data["entries"];
  if (!entries.contains(key) || !entries[key].is_object()) entries[key] = oj::object();
  oj& rec = entries[key];
  const oj blank = blank_usage_stats();
  for (const auto& [k, v] : blank.items())
    if (!rec.contains(k)) rec[k] = v;
  if (!rec["projects"].is_object()) rec["projects"] = oj::object();
  return rec;
}

std::string stats_key(std::string_view entry) {
  std::string key = memory_entry::extract_entry_key(entry);
  return key.empty() ? memory_entry::entry_title(entry) : key;
}

// Expects data["entries"] to exist, as load_usage ensures. For each count the record wins if it is
// not 0, and the two are never added: record 2 and inline 6 give 2, record 0 and inline 6 give 6.
// Dates follow the same rule with the empty string. "record" holds the stored fields over blank
// defaults, without the inline fallback.
oj combined_stats(const oj& data, std::string_view entry) {
  const oj meta = inline_meta(entry);
  oj rec = blank_usage_stats();
  const oj& entries = data["entries"];
  auto it = entries.find(stats_key(entry));
  if (it != entries.end() && it->is_object())
    for (const auto& [k, v] : it->items()) rec[k] = v;
  oj out;
  for (const char* k : {"hit_count", "success_count", "negative_count"})
    out[k] = int_of(rec, k) != 0 ? int_of(rec, k) : int_of(meta, k);
  for (const char* k : {"last_hit", "last_success", "last_negative"})
    out[k] = !text_field(rec, k).empty() ? text_field(rec, k) : text_field(meta, k);
  out["record"] = rec;
  return out;
}

oj load_usage_data(bool for_change) {
  Usage u = load_usage();
  if (for_change && !u.ok) throw std::runtime_error("global-usage.json can't be read; it is left unchanged");
  return std::move(u.data);
}

// The load, the change and the save happen under one lock, so changes made through here don't
// overwrite each other. Data obtained earlier from load_usage_data is only a snapshot; apply the
// change to the argument instead.
void change_usage(const std::function<bool(oj&)>& change) {
  memory_files::with_file_lock(global_usage_file(), [&] {
    Usage u = load_usage();
    if (!u.ok) throw std::runtime_error("global-usage.json can't be read; it is left unchanged");
    if (change(u.data)) save_usage(u.data);
  });
}

// A value ends at whitespace or "|". With "user-manual", "source:auto | risk:low" becomes
// "source:user-manual | risk:low", while an empty value as in "source: | risk:low" stays empty.
// Matches anywhere in the text count, in the body as well as in the metadata. The unsigned char
// cast matters because isspace is undefined for the negative values UTF-8 bytes can have.
std::string replace_source_values(std::string_view text, std::string_view source) {
  std::string out;
  size_t at = 0;
  for (size_t p; (p = text.find("source:", at)) != std::string_view::npos;) {
    size_t end = p + 7;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '|') ++end;
    out += text.substr(at, p - at);
    out += "source:";
    if (end > p + 7) out += source;
    at = end;
  }
  out += text.substr(at);
  return out;
}

void merge_usage_stats(oj& target, const oj& source) {
  for (const char* k : {"hit_count", "success_count", "negative_count"}) target[k] = int_of(target, k) + int_of(source, k);
  // Dates are compared as text, which needs a format whose text order is time order. An empty date
  // loses to any date that is set.
  for (const char* k : {"last_hit", "last_success", "last_negative"})
    if (text_field(source, k) > text_field(target, k)) target[k] = text_field(source, k);
  const std::string src_hit = text_field(source, "last_hit");
  // Must follow the loop above: the target's last_hit is by now the later of the two, so this
  // holds only when the source's date won or tied. The last project and task thus stay with the
  // latest hit, and a tie goes to the source.
  if (!src_hit.empty() && src_hit >= text_field(target, "last_hit"))
    for (const char* k : {"last_used_project", "last_used_feature"})
      if (!text_field(source, k).empty()) target[k] = text_field(source, k);
  for (const char* k : {"origin_project_dir", "origin_project_id"})
    if (text_field(target, k).empty()) target[k] = text_field(source, k);
  auto projects = source.find("projects");
  if (projects == source.end() || !projects->is_object()) return;
  if (!target.contains("projects") || !target["projects"].is_object()) target["projects"] = oj::object();
  for (const auto& [key, src] : projects->items()) {
    if (!src.is_object()) continue;
    oj& dst = target["projects"][key];
    if (!dst.is_object()) dst = {{"hit_count", 0}, {"success_count", 0}};
    for (const char* k : {"hit_count", "success_count"}) dst[k] = int_of(dst, k) + int_of(src, k);
    for (const char* k : {"last_hit", "last_success"})
      if (text_field(src, k) > text_field(dst, k)) dst[k] = text_field(src, k);
    if (!text_field(src, "last_used_feature").empty()) dst["last_used_feature"] = text_field(src, "last_used_feature");
  }
}

// Works on the snapshots it is given and saves nothing; the caller files the result under the
// returned key. Indices out of range are ignored.
std::pair<std::string, oj> aggregate_usage_for_replacement(const oj& usage, const std::vector<std::string>& entries,
                                                            const std::vector<size_t>& indices,
                                                            std::string_view new_entry) {
  oj merged = blank_usage_stats();
  std::set<std::string> seen;
  const oj* stored_entries = usage.is_object() && usage.contains("entries") && usage["entries"].is_object()
                                 ? &usage["entries"]
                                 : nullptr;
  for (size_t i : indices) {
    if (i >= entries.size()) continue;
    const std::string key = stats_key(entries[i]);
    const oj meta = inline_meta(entries[i]);
    oj contribution = blank_usage_stats();
    // usage.end() only gives the conditional a value of the right type. The next line tests
    // stored_entries first, so that iterator is never compared with one of another container,
    // which nlohmann rejects with an exception.
    auto it = stored_entries ? stored_entries->find(key) : usage.end();
    const bool stored = stored_entries && it != stored_entries->end() && it->is_object();
    // A stored record belongs to its key, so a second entry with that key adds a blank
    // contribution: two entries sharing a record of 7 hits give 7, not 14. Entries without a
    // stored record each add their own inline counts.
    if (stored && !seen.insert(key).second) {
      merge_usage_stats(merged, contribution);
      continue;
    }
    if (stored)
      for (const auto& [k, v] : it->items()) contribution[k] = v;
    // The same fallback as in combined_stats, so a merged entry keeps the counts shown for it
    // before the merge.
    for (const char* k : {"hit_count", "success_count", "negative_count"})
      if (int_of(contribution, k) == 0) contribution[k] = int_of(meta, k);
    for (const char* k : {"last_hit", "last_success", "last_negative"})
      if (text_field(contribution, k).empty()) contribution[k] = text_field(meta, k);
    merge_usage_stats(merged, contribution);
  }
  return {stats_key(new_entry), merged};
}

fs::path global_memory_dir() { return data_dir() / "memory"; }
fs::path global_memory_file() { return global_memory_dir() / "global.md"; }
fs::path global_usage_file() { return global_memory_dir() / "global-usage.json"; }

std::string load_global_memory() {
  return memory_files::read_for_display(global_memory_file(), "", "读取全局 memory 失败: ");
}

bool project_allows_global_memory(const fs::path& project_dir) {
  if (project_dir.empty()) return true;
  try {
    const oj settings = user_memory_service::load_user_memory_settings(project_dir);
    auto it = settings.find("global_memory_enabled");
    return it == settings.end() || json_truthy(*it);
  } catch (const std::exception& e) {
    global_log()->debug("读取 global memory 项目开关失败，默认开启: {}", e.what());
    return true;
  }
}

// The id is the position in the file and shifts when an earlier entry is deleted; the fingerprint
// in the same view lets the delete functions notice that an id now names another entry.
oj list_global_entries() {
  const std::string text = load_global_memory();
  oj out = oj::array();
  if (trim(text).empty()) return out;
  const SplitFile split = memory_entry::split_entries(text);
  const oj usage = load_usage().data;
  for (size_t i = 0; i < split.entries.size(); ++i) {
    const std::string& e = split.entries[i];
    const oj stats = combined_stats(usage, e);
    const oj& rec = stats["record"];
    oj view{{"id", i},
            {"key", stats_key(e)},
            {"title", memory_entry::entry_title(e)},
            {"body", memory_entry::entry_body(e)},
            {"raw", e},
            {"fingerprint", memory_entry::entry_fingerprint(e)}};
    const oj meta = inline_meta(e);
    // Copied before the counts and dates below, so that the combined values replace the inline
    // ones of the same name.
    for (const auto& [k, v] : meta.items()) view[k] = v;
    // With no total in the record or inline, the hits of the projects are summed: 2 and 3 give 5.
    // The reuse rate below uses this figure too.
    int64_t hits = int_of(stats, "hit_count");
    if (hits == 0)
      for (const auto& [k, v] : rec["projects"].items())
        if (v.is_object()) hits += int_of(v, "hit_count");
    view["hit_count"] = hits;
    for (const char* k : {"success_count", "negative_count", "last_hit", "last_success", "last_negative"})
      view[k] = stats[k];
    std::string last_used = text_field(stats, "last_hit");
    if (last_used.empty()) last_used = text_field(meta, "last_used");
    view["last_used"] = last_used;
    for (const char* k : {"last_used_project", "last_used_feature", "origin_project_dir", "origin_project_id"})
      view[k] = text_field(rec, k);
    oj projects = oj::array();
    // ordered_json keeps insertion order, so the keys are sorted to give a stable list.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec["projects"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) projects.push_back(k);
    view["projects_used"] = projects;
    view["reuse_rate"] = rounded_rate(int_of(stats, "success_count"), hits);
    out.push_back(std::move(view));
  }
  return out;
}

// The overall rate divides the totals and is not a mean of the entry rates: entries with 1 success
// of 1 and 1 of 9 give 2 of 10, so 20. A project that used several entries is counted once.
oj get_global_summary() {
  const oj views = list_global_entries();
  int64_t injected = 0, success = 0, negative = 0;
  std::set<std::string> projects;
  for (const auto& v : views) {
    injected += int_of(v, "hit_count");
    success += int_of(v, "success_count");
    negative += int_of(v, "negative_count");
    for (const auto& p : v["projects_used"])
      if (!p.get<std::string>().empty()) projects.insert(p.get<std::string>());
  }
  return {{"entries", views.size()},      {"injected", injected},
          {"successful_reuse", success},  {"negative", negative},
          {"projects_used", projects.size()}, {"reuse_rate", rounded_rate(success, injected)}};
}

// Brings the content into entry form, then either replaces the entry with the same key or appends.
// Refusals are reported in the result and leave the file unwritten; a failure to read the file
// throws.
oj write_global_entry(std::string_view content, std::string_view source) {
  oj result;
  change_global([&](SplitFile& split) {
    const size_t count = split.entries.size();
    std::string text = trim(content);
    if (text.empty()) {
      result = {{"success", false}, {"error", "格式化后内容为空"}, {"entry_count", count}};
      return false;
    }
    if (text.rfind("## ", 0) != 0) text = "## " + text;
    if (text.find("<!--") == std::string::npos) {
      if (auto loose = memory_entry::parse_markdown_entry(text)) {
        text = memory_entry::format_memory_entry(loose->type_label, loose->title, loose->body, source,
                                                 {.risk = "low", .confidence = 1.0, .why = loose->why});
      } else {
        // The fallback for text parse_markdown_entry can't take apart: the metadata comment goes
        // between the heading and the rest. "Use tabs\nIn C files" becomes "## Use tabs", the
        // comment, then "In C files"; a single line has no rest.
        const size_t nl = text.find('\n');
        std::string rest = nl == std::string::npos ? std::string() : "\n" + text.substr(nl + 1);
        text = text.substr(0, nl) + "\n<!-- source:" + std::string(source) + " | created:" + memory_entry::today() +
               " | pinned:false | hit_count:0 | last_hit: | risk:low | confidence:1.0 -->" + rest;
      }
    } else {
      // Content that already carries a comment keeps its own dates, counts and other fields; only
      // the source changes.
      text = replace_source_values(text, source);
    }
    text = trim(text);
    const std::string key = memory_entry::extract_entry_key(text);
    // Comes before the limit check, so an existing entry can still be updated when the memory is
    // full. The entry keeps its position, hence its id and recency, and its usage record stays
    // valid because the key is the same.
    if (!key.empty() && !split.entries.empty()) {
      for (auto& e : split.entries)
        if (memory_entry::extract_entry_key(e) == key) {
          e = text + "\n";
          result = {{"success", true}, {"error", nullptr}, {"entry_count", count}};
          return true;
        }
    }
    if (count >= kMaxGlobalItems) {
      result = {{"success", false},
                {"error", "全局 memory 已达上限（" + std::to_string(kMaxGlobalItems) + " 条），请先删除旧条目"},
                {"entry_count", count}};
      return false;
    }
    if (trim(split.join()).empty()) {
      split.header = std::string(kGlobalHeader) + "\n\n";
      split.entries = {text + "\n"};
    } else {
      // Trailing whitespace is cut so that exactly one blank line separates the new entry from the
      // last, and the joined text is split again so that header and entries match what a later
      // read will see.
      std::string all = split.join();
      while (!all.empty() && std::isspace(static_cast<unsigned char>(all.back()))) all.pop_back();
      split = memory_entry::split_entries(all + "\n\n" + text + "\n");
    }
    result = {{"success", true}, {"error", nullptr}, {"entry_count", count + 1}};
    return true;
  });
  return result;
}

bool delete_global_entry(int64_t entry_id, std::string_view fingerprint) {
  std::vector<std::string> removed, kept;
  change_global([&](SplitFile& split) {
    if (entry_id < 0 || entry_id >= static_cast<int64_t>(split.entries.size())) return false;
    auto at = split.entries.begin() + entry_id;
    // Without a fingerprint the id alone decides, so a caller acting on an older listing should
    // pass one.
    if (!fingerprint.empty() && memory_entry::entry_fingerprint(*at) != fingerprint) return false;
    removed.push_back(*at);
    split.entries.erase(at);
    kept = split.entries;
    return true;
  });
  if (removed.empty()) return false;
  drop_orphan_usage(removed, kept);
  return true;
}

oj delete_global_entries(const std::vector<int64_t>& entry_ids, const std::map<int64_t, std::string>& fingerprints) {
  // The set removes repeated ids, so 2, 2, 5 reports 2 deleted, and deleted_ids comes out in
  // ascending order.
  const std::set<int64_t> ids(entry_ids.begin(), entry_ids.end());
  if (ids.empty()) return {{"success", false}, {"deleted", 0}, {"error", "未选择全局 Memory"}};
  oj result;
  std::vector<std::string> removed, kept;
  change_global([&](SplitFile& split) {
    if (trim(split.join()).empty()) {
      result = {{"success", false}, {"deleted", 0}, {"error", "全局 Memory 为空"}};
      return false;
    }
    // A null answer means the batch may go ahead; anything else is itself the result to return.
    // The check comes before any entry is moved, so a refusal deletes nothing.
    oj refusal = memory_entry::batch_refusal(split, ids, fingerprints);
    if (!refusal.is_null()) {
      result = std::move(refusal);
      return false;
    }
    oj titles = oj::array();
    for (size_t i = 0; i < split.entries.size(); ++i) {
      if (ids.count(static_cast<int64_t>(i))) {
        // The title must be read before the next line moves the entry's text away.
        titles.push_back(memory_entry::entry_title(split.entries[i]));
        removed.push_back(std::move(split.entries[i]));
      } else {
        kept.push_back(std::move(split.entries[i]));
      }
    }
    split.entries = kept;
    result = {{"success", true}, {"deleted", ids.size()}, {"deleted_ids", ids}, {"deleted_titles", titles}};
    return true;
  });
  if (!removed.empty()) drop_orphan_usage(removed, kept);
  return result;
}

std::string build_global_prompt_block(int64_t budget_chars, const fs::path& project_dir, const nlohmann::json& feature,
                                      int64_t limit, const memory_injection::MemoryContext* given) {
  if (!project_allows_global_memory(project_dir)) return {};
  std::optional<memory_injection::MemoryContext> own;
  if (!given) own = memory_injection::make_memory_context(memory_injection::feature_context_text(feature));
  const Usage usage = load_usage();
  const Picked p = pick_global(feature, given ? *given : *own, limit, budget_chars, false, usage.data);
  if (p.taken.empty()) return {};
  // Statistics are secondary here: if they can't be saved, the failure is logged and the prompt
  // still gets its block. Recording comes after the pick, so an injection doesn't influence its
  // own ranking.
  try {
    record_global_injection(project_dir, feature, p);
  } catch (const std::exception& e) {
    global_log()->debug("记录全局 memory 注入统计失败: {}", e.what());
  }
  return global_block_text(p);
}

oj build_global_chat_memory_context(const fs::path& project_dir, const nlohmann::json& feature,
                                    const memory_injection::MemoryContext& context, int64_t limit,
                                    int64_t budget_chars) {
  const oj empty = {{"text", ""}, {"entries", oj::array()}, {"count", 0}, {"content_length", 0}};
  try {
    if (!project_allows_global_memory(project_dir) || context.empty()) return empty;
    const Usage usage = load_usage();
    // A negative budget is raised to 0, because pick_global would take it as no budget at all.
    const Picked p = pick_global(feature, context, limit, std::max<int64_t>(0, budget_chars), true, usage.data);
    if (p.taken.empty()) return empty;
    // Unlike in build_global_prompt_block, a failure here reaches the outer catch and the chat
    // message gets no global memory.
    record_global_injection(project_dir, feature, p);
    oj entries = oj::array();
    for (size_t i : p.taken) entries.push_back({{"scope", "global"}, {"title", memory_entry::entry_title(p.split.entries[i])}});
    const std::string text = global_block_text(p);
    return {{"text", text},
            {"entries", entries},
            {"count", entries.size()},
            {"content_length", static_cast<int64_t>(utf8_length(text))}};
  } catch (const std::exception& e) {
    global_log()->debug("记录 chat global memory 注入统计失败: {}", e.what());
    return empty;
  }
}

// Call it once per accepted task: the match on last_used_feature is not cleared, so another call
// credits again. If an entry went to task A and then to task B in the same project, only B can
// still credit it. The folder must be spelled as it was at injection, since its string is the key.
int64_t record_global_reuse_success(const fs::path& project_dir, const nlohmann::json& feature) {
  const std::string fid = memory_injection::feature_id(feature);
  if (fid.empty() || !project_allows_global_memory(project_dir)) return 0;
  const std::string project_key = project_dir.string();
  const std::string today = memory_entry::today();
  int64_t credited = 0;
  change_usage([&](oj& data) {
    for (auto& [key, rec] : data["entries"].items()) {
      if (!rec.is_object() || !rec.contains("projects") || !rec["projects"].is_object()) continue;
      auto proj = rec["projects"].find(project_key);
      if (proj == rec["projects"].end() || !proj->is_object() || text_field(*proj, "last_used_feature") != fid)
        continue;
      rec["success_count"] = int_of(rec, "success_count") + 1;
      rec["last_success"] = today;
      rec["last_used_project"] = project_key;
      rec["last_used_feature"] = fid;
      (*proj)["success_count"] = int_of(*proj, "success_count") + 1;
      (*proj)["last_success"] = today;
      ++credited;
    }
    // With nothing credited the file is not rewritten, so its updated_at stays as it was.
    return credited > 0;
  });
  return credited;
}

}  // namespace quorvanel::global_memory
