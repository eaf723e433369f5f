#include "backend/utils/secret_mask.h"

#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

constexpr std::string_view kSecretMask = "***";

bool secret_mask_is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool secret_mask_is_blank(char c) { return c == ' ' || c == '\t'; }

bool secret_mask_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A key as the rules compare it: lower case, "-" as "_".
std::string secret_mask_key_form(std::string_view name) {
  std::string key = to_lower(name);
  for (char& c : key)
    if (c == '-') c = '_';
  return key;
}

bool secret_mask_is_secret_key(std::string_view name) {
  const std::string key = secret_mask_key_form(name);
  return secret_mask_ends_with(key, "api_key") || (key.size() > 6 && secret_mask_ends_with(key, "_token")) ||
         key == "authorization" || key == "password";
}

// The token after "Bearer " becomes the mask.
std::string secret_mask_bearer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool word_start = i == 0 || !secret_mask_is_name_char(text[i - 1]);
    if (word_start && i + 6 < text.size() && iequals(text.substr(i, 6), "bearer") && secret_mask_is_blank(text[i + 6])) {
      size_t j = i + 6;
      while (j < text.size() && secret_mask_is_blank(text[j])) ++j;
      size_t k = j;
      auto token_char = [](char c) {
        return secret_mask_is_name_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
      };
      while (k < text.size() && token_char(text[k])) ++k;
      out.append(text.substr(i, j - i));
      if (k > j) out.append(kSecretMask);
      i = k;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// The quote that opens at `i` ("\"", "'" or an escaped "\\\""), or "" for none.
std::string_view secret_mask_quote_at(std::string_view text, size_t i) {
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return text.substr(i, 1);
  if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '"') return text.substr(i, 2);
  return {};
}

// The end of a quoted value that starts at `i` and closes with `quote`.
size_t secret_mask_quoted_end(std::string_view text, size_t i, std::string_view quote) {
  while (i < text.size()) {
    if (quote.size() == 1 && text[i] == '\\' && quote[0] == '"') {
      i += 2;  // an escaped character inside a JSON string
      continue;
    }
    if (text.substr(i, quote.size()) == quote) return i;
    ++i;
  }
  return text.size();
}

size_t secret_mask_plain_end(std::string_view text, size_t i, bool to_line_end) {
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == '"' ||
        c == '\'' || c == '\\')
      break;
    if (!to_line_end && (c == ' ' || c == '\t')) break;
    ++i;
  }
  return i;
}

std::string secret_mask_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!secret_mask_is_name_char(text[i]) || (i > 0 && secret_mask_is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && secret_mask_is_name_char(text[end])) ++end;
    std::string_view name = text.substr(i, end - i);
    out.append(name);
    i = end;
    if (!secret_mask_is_secret_key(name)) continue;
    // The closing quote of the key, blanks, the separator, blanks, the value's opening quote.
    size_t j = i + secret_mask_quote_at(text, i).size();
    while (j < text.size() && secret_mask_is_blank(text[j])) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && secret_mask_is_blank(text[j])) ++j;
    std::string_view open = secret_mask_quote_at(text, j);
    size_t value_start = j + open.size();
    size_t value_end = open.empty() ? secret_mask_plain_end(text, value_start, to_lower(name) == "authorization")
                                    : secret_mask_quoted_end(text, value_start, open);
    if (value_end == value_start) continue;
    out.append(text.substr(i, value_start - i));
    out.append(kSecretMask);
    i = value_end;
  }
  return out;
}

int secret_mask_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's name as the server reads it ("%5F" -> "_", "+" -> " ").
std::string secret_mask_query_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && secret_mask_hex(name[i + 1]) >= 0 && secret_mask_hex(name[i + 2]) >= 0) {
      out += static_cast<char>(secret_mask_hex(name[i + 1]) * 16 + secret_mask_hex(name[i + 2]));
      i += 2;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return out;
}

bool secret_mask_is_secret_parameter(std::string_view name) {
  if (secret_mask_is_secret_key(name)) return true;
  const std::string key = secret_mask_key_form(name);
  for (std::string_view word : {"token", "key", "apikey", "secret", "signature", "sig", "auth", "passwd", "pwd"})
    if (key == word) return true;
  return secret_mask_ends_with(key, "_secret");
}

}  // namespace

std::string mask_secrets(std::string_view text) { return secret_mask_keys(secret_mask_bearer(text)); }

std::string mask_query_secrets(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view part = query.substr(pos, amp - pos);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && eq + 1 < part.size() &&
        secret_mask_is_secret_parameter(secret_mask_query_name(part.substr(0, eq)))) {
      out.append(part.substr(0, eq + 1));
      out.append(kSecretMask);
    } else {
      out.append(part);
    }
    if (amp < query.size()) out += '&';
    pos = amp + 1;
  }
  return out;
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const size_t host = at + 3;
    if (host < done) continue;
    // The authority ends at the path, query or fragment, or where the URL itself ends.
    size_t end = host;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != '"' &&
           text[end] != '\'' && text[end] != '<' && text[end] != '>' && text[end] != '\\' &&
           !secret_mask_is_blank(text[end]) && text[end] != '\n' && text[end] != '\r')
      ++end;
    const size_t userinfo_end = text.substr(host, end - host).rfind('@');
    if (userinfo_end == std::string_view::npos || userinfo_end == 0) continue;
    out.append(text.substr(done, host - done));
    out.append(kSecretMask);
    done = host + userinfo_end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace quorvanel
