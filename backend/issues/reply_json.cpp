#include "backend/issues/reply_json.h"

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"

namespace quorvanel {
using ojson = nlohmann::ordered_json;

namespace {

std::optional<ojson> parse_reply_part(std::string_view text) { return parse_ordered_json(text); }

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<ojson> field_of(const std::optional<ojson>& value, std::string_view field) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(std::string(field));
  if (it == value->end()) return std::nullopt;
  return *it;
}

}  // namespace

ojson _extract_json_field(std::string_view text, std::string_view field) {
  static const Pattern fence(R"(```json\s*([\s\S]*?)```)");
  for (const auto& match : fence.find_all(text))
    if (auto value = field_of(parse_reply_part(trim_blanks(match[1])), field)) return *value;

  const std::string quoted = "\"" + std::string(field) + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string_view::npos) return nullptr;
  if (const size_t open = text.rfind('{', at); open != std::string_view::npos) {
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] != '}' || --depth != 0) continue;
      auto parsed = parse_reply_part(text.substr(open, i - open + 1));
      if (auto value = field_of(parsed, field)) return *value;
      break;
    }
  }

  static const Pattern array_start(R"(\s*:\s*\[)");
  for (size_t from = text.find(quoted); from != std::string_view::npos; from = text.find(quoted, from + 1)) {
    auto spans = array_start.match_spans_at(text, from + quoted.size());
    if (!spans) continue;
    get_logger("reply_json")->debug("尝试修复被截断的 JSON...");
    ojson items = ojson::array();
    int depth = 0;
    size_t start = 0;
    for (size_t i = (*spans)[0].end; i < text.size(); ++i) {
      if (text[i] == '{') {
        if (depth++ == 0) start = i;
      } else if (text[i] == '}' && depth > 0 && --depth == 0) {
        if (auto item = parse_reply_part(text.substr(start, i - start + 1))) items.push_back(std::move(*item));
      }
    }
    if (!items.empty()) {
      get_logger("reply_json")->debug("从截断的 JSON 中修复出 {} 个对象", items.size());
      return items;
    }
    break;
  }
  get_logger("reply_json")->warn("无法从文本中提取 '{}' 字段", field);
  return nullptr;
}

}  // namespace quorvanel
