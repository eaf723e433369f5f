/*
 * Checks, repairs, measures, cuts and lowercases UTF-8 text. Decoding repairs its input first and
 * encoding replaces code points that can't be encoded, so lowercasing, which goes through both,
 * yields valid UTF-8 for any input. The length, prefix and suffix functions skip that step: they
 * count every byte that is not a continuation byte (10xxxxxx) as one character and rely on the
 * text being valid for exact results.
 */
#include "backend/utils/utf8.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace quorvanel {

std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // Stays 0 for bytes that can't start a character: continuation bytes, 0xC0 and 0xC1 (overlong
    // forms only) and those above 0xF4.
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // Checked before any following byte is read, so a character cut off at the end never reads
    // past the input.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      if (c == 0xE0 && s[i + 1] < 0xA0) ok = false;  // overlong
      if (c == 0xED && s[i + 1] > 0x9F) ok = false;  // surrogate
    }
    if (ok && len == 4) {
      if (c == 0xF0 && s[i + 1] < 0x90) ok = false;  // overlong
      if (c == 0xF4 && s[i + 1] > 0x8F) ok = false;  // above U+10FFFF
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves one byte only, so valid text right after a bad byte is kept. A cut-off E2 82 at the
      // end becomes two replacement characters, one for each byte.
      ++i;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, below the
    // 0x80 that two bytes require, and is refused as overlong.
    static constexpr unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void require_utf8(std::string_view text, const std::filesystem::path& path) {
  if (!is_valid_utf8(text)) throw Utf8DecodeError(path.string() + ": 不是有效的 UTF-8 文本");
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Stops at the first byte of the character after the wanted ones, so none is split. For "aéb"
    // and 2 it stops at index 3 and returns "aé", three bytes.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view utf8_suffix(std::string_view text, size_t count) {
  // Needs its own case: `++seen == count` is never true for 0, and the whole text would be
  // returned.
  if (count == 0) return text.substr(text.size());
  size_t seen = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Going backwards, a character's first byte is met last, so the cut falls right before it:
    // "aéb" with 2 gives "éb".
    if (++seen == count) return text.substr(i);
  }
  return text;
}

std::u32string utf8_decode(std::string_view text) {
  // Once repaired, every lead byte has its full, valid sequence, so the loop below needs no bounds
  // or continuation checks.
  std::string valid = to_valid_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
  size_t n = valid.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each step makes room for six more bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they become U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Maps each code point to exactly one other, so the result has as many code points as the input.
std::u32string unicode_lower(std::u32string_view code_points) {
  // One locale object for the process, made on first use and never freed; towlower_l reads it
  // without changing any thread's locale.
  static const locale_t utf8_locale = [] {
    // Gives a null locale where "C.UTF-8" is not available; then only ASCII letters are lowered
    // and the rest passes through unchanged.
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
  }();
  std::u32string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) {
    if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (utf8_locale) {
      out.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)));
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

// Bytes that are not valid UTF-8 come out as U+FFFD, so the result can differ from the input in
// more than case, and in byte length.
std::string utf8_lower(std::string_view text) { return utf8_encode(unicode_lower(utf8_decode(text))); }

}  // namespace quorvanel
