#include "backend/foundation/settings/settings_io.h"

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"

namespace quorvanel::settings_io {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies a string literal starting at text[i] (a '"') to out; returns the index after it.
size_t copy_string(std::string_view text, size_t i, std::string& out) {
  out += text[i++];
  while (i < text.size()) {
    char c = text[i++];
    out += c;
    if (c == '\\' && i < text.size()) {
      out += text[i++];
    } else if (c == '"') {
      break;
    }
  }
  return i;
}

}  // namespace

std::string strip_comments_and_trailing_commas(std::string_view text) {
  // Pass 1: line comments.
  std::string no_comments;
  no_comments.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, no_comments);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      no_comments += c;
      ++i;
    }
  }
  // Pass 2: commas followed only by white space and then a closing bracket.
  std::string out;
  out.reserve(no_comments.size());
  std::string_view s = no_comments;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = copy_string(s, i, out);
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < s.size() && is_ws(s[j])) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
        ++i;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<nlohmann::ordered_json> try_read_settings(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nlohmann::ordered_json::object();
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

nlohmann::ordered_json read_settings(const std::filesystem::path& path) {
  auto v = try_read_settings(path);
  return v ? std::move(*v) : nlohmann::ordered_json::object();
}

void write_settings(const std::filesystem::path& path, const nlohmann::ordered_json& settings) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  write_file_atomic(target, dump_pretty(settings), {.mode = 0600});
}

}  // namespace quorvanel::settings_io
