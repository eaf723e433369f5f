#include "backend/memory/memory_entry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/utils/hash.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_entry {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger memory_entry_log{"memory_entry"};

constexpr std::array<std::string_view, 5> kCanonicalLabels = {"工程约定", "架构决策", "用户偏好", "禁止事项", "已验证的坑"};

struct LabelAlias {
  std::string_view alias;
  std::string_view canonical;
};
constexpr std::array<LabelAlias, 16> kTypeLabelAliases = {{
    {"项目技术选型", "架构决策"},
    {"技术选型", "架构决策"},
    {"架构", "架构决策"},
    {"architecture_pattern", "架构决策"},
    {"坑", "已验证的坑"},
    {"gotchas", "已验证的坑"},
    {"gotcha", "已验证的坑"},
    {"preference", "用户偏好"},
    {"偏好", "用户偏好"},
    {"engineering_convention", "工程约定"},
    {"convention", "工程约定"},
    {"约定", "工程约定"},
    {"tool_choice", "工程约定"},
    {"correction", "工程约定"},
    {"prohibition", "禁止事项"},
    {"禁止", "禁止事项"},
}};

bool is_dropped_label(std::string_view label) { return label == "里程碑总结" || label == "milestone_note"; }
bool is_canonical_label(std::string_view label) {
  return std::find(kCanonicalLabels.begin(), kCanonicalLabels.end(), label) != kCanonicalLabels.end();
}

bool entry_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Trailing whitespace removed.
std::string entry_rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(0, end));
}

std::vector<std::string> entry_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

bool is_comment_line(std::string_view line) { return entry_starts_with(trim(line), "<!--"); }

// The first metadata comment: its whole text and its content.
struct CommentMatch {
  size_t begin = 0;
  size_t length = 0;
  std::string content;
};
std::optional<CommentMatch> find_comment(std::string_view entry) {
  static const Pattern comment(R"(<!--\s*(.+?)\s*-->)");
  auto m = comment.search(entry);
  if (!m) return std::nullopt;
  size_t at = entry.find((*m)[0]);
  return CommentMatch{at, (*m)[0].size(), (*m)[1]};
}

std::string with_comment(std::string_view entry, const CommentMatch& c, std::string_view content) {
  std::string out(entry.substr(0, c.begin));
  out += "<!-- ";
  out += content;
  out += " -->";
  out += entry.substr(c.begin + c.length);
  return out;
}

// The entry with `comment_line` inserted after its heading.
std::string insert_comment_line(std::string_view entry, std::string_view comment_line) {
  size_t nl = entry.find('\n');
  std::string out;
  if (nl == std::string_view::npos) {
    out = std::string(entry) + "\n" + std::string(comment_line) + "\n";
  } else {
    out = std::string(entry.substr(0, nl)) + "\n" + std::string(comment_line) + "\n" + std::string(entry.substr(nl + 1));
  }
  return out;
}

std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') out += '\\';
    out += c;
  }
  return out;
}

// Replaces every match of `pattern` in `text` by `replacement` (taken literally).
std::string replace_all_matches(std::string_view text, const Pattern& pattern, std::string_view replacement) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    std::optional<std::vector<Pattern::Span>> found;
    size_t at = pos;
    for (; at <= text.size(); ++at) {
      if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
      found = pattern.match_spans_at(text, at);
      if (found) break;
    }
    if (!found) break;
    out += text.substr(pos, at - pos);
    out += replacement;
    size_t end = (*found)[0].end;
    if (end == at) {
      if (at < text.size()) out += text[at];
      end = at + 1;
    }
    pos = end;
  }
  if (pos < text.size()) out += text.substr(pos);
  return out;
}

int64_t metadata_int(const oj& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string metadata_text(const oj& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string clean_title(std::string_view title) {
  std::string t = trim(collapse_whitespace(title));
  size_t hashes = t.find_first_not_of('#');
  t = hashes == std::string::npos ? std::string() : trim(t.substr(hashes));
  t = std::string(utf8_prefix(t, 80));
  return t.empty() ? std::string(kUntitledTitle) : t;
}

std::optional<int64_t> parse_whole_number(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size() || !all_digits(std::string_view(t).substr(i))) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string today() { return format_utc(std::chrono::system_clock::now(), "%Y-%m-%d"); }

std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  std::string text = utc_iso_micros_offset(now);
  // Without the fraction when it is zero.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros == 0) {
    size_t dot = text.find('.');
    size_t plus = text.find('+', dot == std::string::npos ? 0 : dot);
    if (dot != std::string::npos && plus != std::string::npos) text.erase(dot, plus - dot);
  }
  return text;
}

std::optional<std::string> normalize_memory_type(std::string_view label, std::string_view fallback) {
  std::string raw = trim(label);
  size_t b = raw.find_first_not_of("[]");
  size_t e = raw.find_last_not_of("[]");
  raw = b == std::string::npos ? std::string() : raw.substr(b, e - b + 1);
  if (is_dropped_label(raw)) return std::nullopt;
  if (is_canonical_label(raw)) return raw;
  for (const auto& a : kTypeLabelAliases)
    if (a.alias == raw) return std::string(a.canonical);
  memory_entry_log()->warn("unknown memory type label {:?}, using the default", raw);
  return is_canonical_label(fallback) ? std::string(fallback) : std::string(kDefaultTypeLabel);
}

std::string clean_metadata_value(std::string_view value) {
  std::string t = trim(value);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t.compare(i, 3, "-->") == 0) {
      i += 2;
    } else if (t[i] == '|') {
      out += '/';
    } else if (t[i] == '\n' || t[i] == '\r') {
      out += ' ';
    } else {
      out += t[i];
    }
  }
  // Removing one arrow may form another ("--->" -> "-" + ">"... "---->"): repeat until none.
  while (out.find("-->") != std::string::npos) out = clean_metadata_value(out);
  return out;
}

std::string format_confidence(double confidence) {
  if (std::isnan(confidence)) confidence = 1.0;
  confidence = std::clamp(confidence, 0.0, 1.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", confidence);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string format_memory_entry(std::string_view type_label, std::string_view title, std::string_view body,
                                std::string_view source, const FormatOptions& options) {
  auto label = normalize_memory_type(type_label);
  if (!label) return {};
  const std::string risk = clean_metadata_value(options.risk) == "high" ? "high" : "low";
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"source", clean_metadata_value(source)},
      {"created", clean_metadata_value(options.created.empty() ? today() : options.created)},
      {"pinned", options.pinned ? "true" : "false"},
      {"hit_count", std::to_string(options.hit_count)},
      {"last_hit", clean_metadata_value(options.last_hit)},
      {"risk", risk},
      {"confidence", format_confidence(options.confidence)},
  };
  std::string comment = "<!-- ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) comment += " | ";
    comment += pairs[i].first + ":" + pairs[i].second;
  }
  comment += " -->";
  std::vector<std::string> lines = {"## [" + *label + "] " + clean_title(title), comment};
  std::string b = trim(body);
  if (!b.empty()) lines.push_back(b);
  std::string why = trim(options.why);
  if (!why.empty()) lines.push_back("> Why: " + why);
  return trim(join_lines(lines));
}

std::optional<LooseEntry> parse_markdown_entry(std::string_view text) {
  std::vector<std::string> lines = entry_lines(trim(text));
  for (auto& l : lines) l = entry_rstrip(l);
  if (lines.empty() || !entry_starts_with(lines[0], "## ")) return std::nullopt;
  std::string heading = trim(std::string_view(lines[0]).substr(3));
  LooseEntry out;
  static const Pattern labelled(R"(^\[([^\]]+)\](.*)$)");
  if (auto m = labelled.search(heading)) {
    out.type_label = (*m)[1];
    out.title = trim((*m)[2]);
  } else {
    out.type_label = std::string(kDefaultTypeLabel);
    out.title = heading;
  }
  if (is_dropped_label(trim(out.type_label))) return std::nullopt;
  std::vector<std::string> body;
  std::vector<std::string> why;
  bool body_started = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (t.empty()) {
      if (body_started) body.emplace_back();
      continue;
    }
    if (entry_starts_with(t, "<!--")) continue;
    if (t[0] == '>') {
      size_t k = t.find_first_not_of('>');
      std::string quote = k == std::string::npos ? std::string() : trim(t.substr(k));
      std::string lower = to_lower(quote);
      if (entry_starts_with(lower, "source:")) continue;
      if (entry_starts_with(lower, "why:")) {
        why.push_back(trim(quote.substr(quote.find(':') + 1)));
      } else if (entry_starts_with(quote, "为什么")) {
        why.push_back(quote);
      } else if (why.empty()) {
        why.push_back(quote);
      }
      continue;
    }
    body.push_back(lines[i]);
    body_started = true;
  }
  out.body = trim(join_lines(body));
  if (out.body.empty()) out.body = out.title;
  std::vector<std::string> parts;
  for (auto& w : why)
    if (!w.empty()) parts.push_back(w);
  out.why = trim(join_lines(parts, " "));
  return out;
}

std::string normalize_markdown_entries(std::string_view text, std::string_view source, std::string_view created,
                                       std::string_view risk, double confidence, size_t max_entries) {
  std::string t = trim(text);
  if (entry_starts_with(t, "```")) {
    std::vector<std::string> kept;
    for (auto& l : entry_lines(t))
      if (!entry_starts_with(trim(l), "```")) kept.push_back(l);
    t = join_lines(kept);
  }
  std::vector<std::string> entries;
  SplitFile split = split_entries(t);
  for (const std::string& chunk : split.entries) {
    if (entries.size() >= max_entries) break;
    auto loose = parse_markdown_entry(chunk);
    if (!loose) continue;
    std::string e = format_memory_entry(loose->type_label, loose->title, loose->body, source,
                                        {.created = std::string(created),
                                         .risk = std::string(risk),
                                         .confidence = confidence,
                                         .why = loose->why});
    if (!e.empty()) entries.push_back(std::move(e));
  }
  return join_lines(entries, "\n\n");
}

nlohmann::ordered_json parse_entry_metadata(std::string_view entry) {
  oj meta{{"source", "unknown"},   {"created", ""},        {"pinned", false},        {"hit_count", 0},
          {"last_hit", ""},        {"success_count", 0},   {"last_success", ""},     {"negative_count", 0},
          {"last_negative", ""},   {"last_negative_reason", ""}, {"last_used_feature", ""}, {"tags", ""},
          {"file_globs", ""}};
  auto c = find_comment(entry);
  if (!c) return meta;
  size_t pos = 0;
  const std::string& content = c->content;
  while (pos <= content.size()) {
    size_t bar = content.find('|', pos);
    std::string part = trim(std::string_view(content).substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    pos = bar == std::string::npos ? content.size() + 1 : bar + 1;
    size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(part.substr(0, colon));
    std::string value = trim(part.substr(colon + 1));
    if (key == "pinned") {
      meta[key] = to_lower(value) == "true";
    } else if (key == "hit_count" || key == "success_count" || key == "negative_count") {
      if (auto n = parse_whole_number(value)) meta[key] = *n;
    } else {
      meta[key] = value;
    }
  }
  return meta;
}

std::string update_metadata_field(std::string_view entry, std::string_view key, std::string_view value,
                                  std::string_view today_date) {
  const std::string cleaned = clean_metadata_value(value);
  auto c = find_comment(entry);
  if (!c) {
    return insert_comment_line(entry, "<!-- source:unknown | created:" + std::string(today_date) +
                                          " | pinned:false | hit_count:0 | last_hit: | " + std::string(key) + ":" +
                                          cleaned + " -->");
  }
  const Pattern field("(?<![A-Za-z0-9_-])" + regex_escape(key) + ":[^|]*");
  std::string content;
  if (field.search(c->content)) {
    content = replace_all_matches(c->content, field, std::string(key) + ":" + cleaned);
  } else {
    content = c->content + " | " + std::string(key) + ":" + cleaned;
  }
  return with_comment(entry, *c, content);
}

std::string set_pinned(std::string_view entry, bool pinned, std::string_view today_date) {
  const std::string value = pinned ? "true" : "false";
  auto c = find_comment(entry);
  if (!c) {
    return insert_comment_line(entry, "<!-- source:unknown | created:" + std::string(today_date) + " | pinned:" + value +
                                          " | hit_count:0 | last_hit: -->");
  }
  std::string content;
  if (c->content.find("pinned:") != std::string::npos) {
    static const Pattern pin_field(R"(pinned:\s*\w+)");
    content = replace_all_matches(c->content, pin_field, "pinned:" + value);
  } else {
    content = c->content + " | pinned:" + value;
  }
  return with_comment(entry, *c, content);
}

std::string increment_hit_count(std::string_view entry, std::string_view today_date) {
  const oj meta = parse_entry_metadata(entry);
  std::string out = update_metadata_field(entry, "hit_count", std::to_string(metadata_int(meta, "hit_count") + 1), today_date);
  return update_metadata_field(out, "last_hit", today_date, today_date);
}

std::string increment_success_count(std::string_view entry, std::string_view today_date) {
  const oj meta = parse_entry_metadata(entry);
  std::string out =
      update_metadata_field(entry, "success_count", std::to_string(metadata_int(meta, "success_count") + 1), today_date);
  return update_metadata_field(out, "last_success", today_date, today_date);
}

std::string increment_negative_count(std::string_view entry, std::string_view reason, std::string_view today_date) {
  const oj meta = parse_entry_metadata(entry);
  std::string out =
      update_metadata_field(entry, "negative_count", std::to_string(metadata_int(meta, "negative_count") + 1), today_date);
  out = update_metadata_field(out, "last_negative", today_date, today_date);
  std::string cleaned = trim(clean_metadata_value(reason));
  if (!cleaned.empty()) out = update_metadata_field(out, "last_negative_reason", utf8_prefix(cleaned, 120), today_date);
  return out;
}

std::string SplitFile::join() const {
  std::string out = header;
  for (const auto& e : entries) out += e;
  return out;
}

SplitFile split_entries(std::string_view content) {
  SplitFile out;
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < content.size();) {
    if (content.compare(pos, 3, "## ") == 0) starts.push_back(pos);
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.header = std::string(content.substr(0, starts.empty() ? content.size() : starts[0]));
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : content.size();
    out.entries.emplace_back(content.substr(starts[i], end - starts[i]));
  }
  return out;
}

size_t count_entries(std::string_view content) { return split_entries(content).entries.size(); }

std::string truncate_oldest(std::string_view content, size_t max_items, size_t max_pinned_items) {
  SplitFile split = split_entries(content);
  std::vector<std::string> pinned, unpinned;
  for (auto& e : split.entries) {
    if (parse_entry_metadata(e).value("pinned", false)) pinned.push_back(std::move(e));
    else unpinned.push_back(std::move(e));
  }
  auto keep_last = [](std::vector<std::string>& v, size_t n) {
    if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
  };
  keep_last(pinned, max_pinned_items);
  keep_last(unpinned, max_items);
  std::string out = split.header;
  for (const auto& e : pinned) out += e;
  for (const auto& e : unpinned) out += e;
  return out;
}

std::string upsert_entry(std::string_view content, std::string_view entry, size_t max_items, size_t max_pinned_items) {
  auto append = [&] {
    return truncate_oldest(entry_rstrip(content) + "\n\n" + trim(entry) + "\n", max_items, max_pinned_items);
  };
  const std::string key = extract_entry_key(entry);
  if (key.empty()) return append();
  SplitFile split = split_entries(content);
  auto replace_first = [&](auto&& same) -> std::optional<std::string> {
    for (auto& e : split.entries) {
      if (same(e)) {
        e = trim(entry) + "\n";
        return split.join();
      }
    }
    return std::nullopt;
  };
  if (auto out = replace_first([&](const std::string& e) { return extract_entry_key(e) == key; })) return *out;
  const std::string topic = extract_entry_topic(entry);
  if (!topic.empty()) {
    if (auto out = replace_first([&](const std::string& e) { return extract_entry_topic(e) == topic; })) return *out;
  }
  return append();
}

std::string entry_title(std::string_view entry) {
  std::string first = entry_lines(entry)[0];
  size_t at = first.find("## ");
  if (at != std::string::npos) first.erase(at, 3);
  return trim(first);
}

std::string entry_type_label(std::string_view entry) {
  static const Pattern label(R"(^\[([^\]]+)\])");
  if (auto m = label.search(entry_title(entry))) return trim((*m)[1]);
  return std::string(kDefaultTypeLabel);
}

std::string entry_body(std::string_view entry) {
  std::vector<std::string> lines = entry_lines(entry);
  std::vector<std::string> kept;
  for (size_t i = 1; i < lines.size(); ++i)
    if (!is_comment_line(lines[i])) kept.push_back(lines[i]);
  return trim(join_lines(kept));
}

std::string clean_entry_text(std::string_view entry) {
  std::vector<std::string> kept;
  for (auto& l : entry_lines(entry))
    if (!is_comment_line(l)) kept.push_back(l);
  return trim(join_lines(kept));
}

std::string plain_entry_text(std::string_view entry) {
  return utf8_lower(entry_title(entry) + "\n" + entry_body(entry));
}

std::string extract_entry_key(std::string_view entry) {
  std::string title = entry_title(entry);
  static const Pattern label(R"(^\[.*?\]\s*)");
  if (auto m = label.search(title)) title = title.substr((*m)[0].size());
  return trim(title);
}

std::string extract_entry_topic(std::string_view entry) {
  static const Pattern shape(
      R"(^([^\s用使选采改换设统]+(?:\s+[^\s用使选采改换设统]+)?)\s*(?:用|使用|选|采用|改为|换成|改用|设为|设置为|统一用|统一使用)\s+\S)");
  auto m = shape.search(extract_entry_key(entry));
  if (!m) return {};
  std::string topic = trim((*m)[1]);
  if (utf8_length(topic) < 2) return {};
  for (std::string_view word : {"以后", "一律", "全部", "都", "总是", "永远", "必须", "不要", "禁止"})
    if (topic.find(word) != std::string::npos) return {};
  return topic;
}

std::string entry_fingerprint(std::string_view entry) {
  const oj meta = parse_entry_metadata(entry);
  std::string text = metadata_text(meta, "source") + "|" + metadata_text(meta, "created") + "|" +
                     (meta.value("pinned", false) ? "True" : "False") + "|" + clean_entry_text(entry);
  return sha256_hex(text).substr(0, 16);
}

// Whole days from `created` (YYYY-MM-DD) to today (UTC); nullopt for other text.
std::optional<int64_t> days_since(std::string_view created, std::string_view today) {
  auto valid = [](std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  if (!valid(created)) return std::nullopt;
  auto c = parse_iso_epoch(created), t = parse_iso_epoch(today);
  if (!c || !t) return std::nullopt;
  return static_cast<int64_t>((*t - *c) / 86400.0 + (*t >= *c ? 0.5 : -0.5));
}


nlohmann::ordered_json batch_refusal(const SplitFile& split, const std::set<int64_t>& ids,
                                     const std::map<int64_t, std::string>& fingerprints) {
  nlohmann::ordered_json invalid = nlohmann::ordered_json::array(), stale = nlohmann::ordered_json::array();
  for (int64_t id : ids)
    if (id < 0 || id >= static_cast<int64_t>(split.entries.size())) invalid.push_back(id);
  if (!invalid.empty())
    return {{"success", false}, {"deleted", 0}, {"invalid_ids", invalid}, {"error", "部分条目不存在，请刷新后重试"}};
  for (int64_t id : ids) {
    auto f = fingerprints.find(id);
    if (f != fingerprints.end() && !f->second.empty() &&
        entry_fingerprint(split.entries[static_cast<size_t>(id)]) != f->second)
      stale.push_back(id);
  }
  if (!stale.empty())
    return {{"success", false}, {"deleted", 0}, {"stale_ids", stale}, {"error", "部分条目已变化，请刷新后重试"}};
  return nullptr;
}

}  // namespace quorvanel::memory_entry
