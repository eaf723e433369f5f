#include "backend/memory/memory_scoring.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::memory_injection {
namespace {

using oj = nlohmann::ordered_json;

const std::array<std::vector<std::string_view>, kDomainCount>& domain_hints() {
  static const std::array<std::vector<std::string_view>, kDomainCount> hints{{
      {"test", "测试", "pytest", "vitest", "playwright", "jest"},
      {"deploy", "docker", "部署", "tauri", "打包", "ci"},
      {"api", "接口", "路由", "endpoint", "worker/status", "status"},
      {"memory", "记忆", "上下文", "context"},
      {"frontend", "前端", "组件", "vue", "react"},
      {"backend", "后端", "fastapi", "数据库"},
  }};
  return hints;
}

std::array<bool, kDomainCount> domains_of(std::string_view lower) {
  std::array<bool, kDomainCount> out{};
  for (size_t d = 0; d < kDomainCount; ++d)
    for (std::string_view hint : domain_hints()[d])
      if (lower.find(hint) != std::string_view::npos) {
        out[d] = true;
        break;
      }
  return out;
}

bool is_ascii_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == ':' ||
         c == '-';
}

// The CJK ideograph (U+4E00..U+9FFF, always 3 bytes) starting at `at`, or false.
bool cjk_at(std::string_view s, size_t at) {
  if (at + 3 > s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[at]), b1 = static_cast<unsigned char>(s[at + 1]),
             b2 = static_cast<unsigned char>(s[at + 2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return cp >= 0x4E00 && cp <= 0x9FFF;
}

bool is_stop_token(std::string_view t) {
  return t == "pinned" || t == "source" || t == "created" || t == "last_hit" || t == "hit_count";
}

// Calls `take` with every token of the lower-cased text (repeats included), in one pass.
template <typename Take>
void for_each_token(std::string_view s, Take&& take) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_ascii_token_char(c)) {
      size_t j = i;
      while (j < s.size() && is_ascii_token_char(static_cast<unsigned char>(s[j]))) ++j;
      if (j - i >= 3) take(s.substr(i, j - i));
      i = j;
    } else if (cjk_at(s, i)) {
      size_t j = i;
      while (cjk_at(s, j)) j += 3;
      const size_t n = (j - i) / 3;
      if (n >= 2) take(s.substr(i, j - i));
      if (n >= 3)
        for (size_t len = 2; len <= 4; ++len)
          for (size_t k = 0; k + len <= n; ++k) take(s.substr(i + 3 * k, 3 * len));
      i = j;
    } else {
      ++i;
    }
  }
}

void add_text(std::vector<std::string>& parts, const nlohmann::json& v) {
  if (v.is_string()) parts.push_back(v.get<std::string>());
  else if (v.is_null()) parts.emplace_back("None");
  else if (v.is_boolean()) parts.emplace_back(v.get<bool>() ? "True" : "False");
  else parts.push_back(v.dump());
}

void add_list_items(std::vector<std::string>& parts, const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (item.is_null() || (item.is_string() && item.get<std::string>().empty())) continue;
    if (item.is_boolean() && !item.get<bool>()) continue;
    if (item.is_number() && item == 0) continue;
    if ((item.is_array() || item.is_object()) && item.empty()) continue;
    add_text(parts, item);
  }
}

}  // namespace

std::string feature_id(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string feature_context_text(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  std::vector<std::string> parts;
  for (const char* key : {"id", "description", "category", "status", "priority", "milestone_domain"}) {
    auto it = record.find(key);
    if (it != record.end()) add_text(parts, *it);
  }
  for (const char* key : {"steps", "tags", "changed_files", "files"}) add_list_items(parts, record, key);
  auto contract = record.find("exec_contract");
  if (contract != record.end() && contract->is_object()) {
    auto scope = contract->find("scope");
    if (scope != contract->end() && scope->is_object()) {
      add_list_items(parts, *scope, "files");
      add_list_items(parts, *scope, "modules");
    }
    add_list_items(parts, *contract, "acceptance");
  }
  return join(parts, "\n");
}

TokenSet tokenize_memory_text(std::string_view text) {
  const std::string lower = to_lower(text);
  TokenSet out;
  for_each_token(lower, [&](std::string_view t) {
    if (!is_stop_token(t)) out.emplace(t);
  });
  return out;
}

MemoryContext make_memory_context(std::string_view context_text) {
  MemoryContext c;
  c.lower_text = to_lower(context_text);
  for_each_token(c.lower_text, [&](std::string_view t) {
    if (!is_stop_token(t) && c.tokens.find(t) == c.tokens.end()) c.tokens.emplace(t);
  });
  c.domains = domains_of(c.lower_text);
  return c;
}

ScoredEntry score_inputs(std::string_view entry) {
  const oj meta = memory_entry::parse_entry_metadata(entry);
  const std::string clean = memory_entry::clean_entry_text(entry);
  ScoredEntry s{.tokens = tokenize_memory_text(clean),
                .domains = domains_of(to_lower(clean)),
                .pinned = meta.value("pinned", false),
                .success_count = meta.value("success_count", int64_t{0}),
                .negative_count = meta.value("negative_count", int64_t{0}),
                .review_topic = entry_review_topic(entry),
                .choice = entry_choice(entry)};
  return s;
}

size_t shared_token_count(const TokenSet& a, const TokenSet& b) {
  const TokenSet& small = a.size() <= b.size() ? a : b;
  const TokenSet& large = a.size() <= b.size() ? b : a;
  size_t n = 0;
  for (const auto& t : small) n += large.count(t);
  return n;
}

int64_t content_points(const ScoredEntry& entry, const MemoryContext& context) {
  if (context.empty()) return 0;
  int64_t points = std::min<int64_t>(300, 24 * static_cast<int64_t>(shared_token_count(context.tokens, entry.tokens)));
  for (size_t d = 0; d < kDomainCount; ++d)
    if (context.domains[d] && entry.domains[d]) points += 60;
  return points;
}

int64_t memory_entry_relevance_score(const ScoredEntry& entry, const MemoryContext& context, int64_t recency_rank) {
  int64_t score = std::max<int64_t>(0, 120 - recency_rank);
  if (entry.pinned) score += 1000;
  score += std::min<int64_t>(120, 30 * std::max<int64_t>(0, entry.success_count));
  score -= std::min<int64_t>(180, 60 * std::max<int64_t>(0, entry.negative_count));
  return score + content_points(entry, context);
}

std::string entry_review_topic(std::string_view entry) {
  const std::string topic = memory_entry::extract_entry_topic(entry);
  if (!topic.empty()) return utf8_lower(topic);
  std::string key = utf8_lower(memory_entry::extract_entry_key(entry));
  size_t cut = std::string::npos;
  for (std::string_view word : {"统一用", "统一使用", "优先用", "优先使用", "使用", "采用", "改为", "换成", "改用", "不要使用",
                                "禁止使用", "避免使用", "用"})
    cut = std::min(cut, key.find(word));
  if (cut != std::string::npos) key.resize(cut);
  key = trim(key);
  return utf8_length(key) >= 2 ? key : std::string();
}

std::string entry_choice(std::string_view entry) {
  const std::string plain = memory_entry::plain_entry_text(entry);
  auto word_at = [&](size_t at) -> std::string {
    while (at < plain.size() && (plain[at] == ' ' || plain[at] == '\t' || plain[at] == '\n' || plain[at] == '\r' ||
                                 plain[at] == '\f' || plain[at] == '\v'))
      ++at;
    auto ascii = [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '@' || c == '.' || c == '/' || c == '+' || c == '-';
    };
    size_t j = at;
    while (j < plain.size() && static_cast<unsigned char>(plain[j]) < 0x80 && ascii(plain[j])) ++j;
    if (j > at) return to_lower(trim(plain.substr(at, j - at)));
    size_t n = 0;
    while (n < 20 && cjk_at(plain, j)) {
      j += 3;
      ++n;
    }
    return n >= 2 ? plain.substr(at, j - at) : std::string();
  };
  auto search = [&](std::initializer_list<std::string_view> verbs) -> std::string {
    for (size_t at = 0; at < plain.size(); ++at) {
      if ((static_cast<unsigned char>(plain[at]) & 0xC0) == 0x80) continue;
      for (std::string_view verb : verbs) {
        if (plain.compare(at, verb.size(), verb) != 0) continue;
        std::string word = word_at(at + verb.size());
        if (!word.empty()) return word;
      }
    }
    return {};
  };
  std::string banned = search({"不要使用", "禁止使用", "避免使用", "不要再用", "禁用"});
  if (!banned.empty()) return "!" + banned;
  return search({"统一用", "统一使用", "优先用", "优先使用", "使用", "采用", "改为", "换成", "改用", "用"});
}

std::vector<size_t> select_best_per_conflict_topic(const std::vector<std::string>& topics,
                                                   const std::vector<std::string>& choices,
                                                   const std::vector<size_t>& ranked) {
  std::vector<size_t> out;
  std::unordered_set<std::string> seen;
  for (size_t i : ranked) {
    const std::string& topic = topics[i];
    if (topic.empty() || choices[i].empty()) {
      out.push_back(i);
      continue;
    }
    if (seen.count(topic)) continue;
    seen.insert(topic);
    out.push_back(i);
  }
  return out;
}

}  // namespace quorvanel::memory_injection
