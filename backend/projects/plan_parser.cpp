/*
 * Finds plan markers in agent text, turns them into events, and works out which questions a
 * planning answer puts to the user. The whole-text parse and the streamed one share the same two
 * steps: find_plan_markers yields byte spans, and plan_marker_event turns a span into an event or
 * nothing. PlanStreamBuffer adds the state that has to survive between chunks, so its chunks must
 * be fed in answer order and flush() called once the answer ends. Question events, whether read
 * from a marker or inferred by detect_implicit_question, go through annotate_plan_question_event,
 * which stores the intent chosen by classify_plan_question_intent. The scans assume valid UTF-8,
 * so incoming text is repaired before it is searched.
 */
#include "backend/projects/plan_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

const NamedLogger plan_parser_log{"plan_parser"};

// ---- whitespace as Python's str.isspace() sees it ----

bool plan_is_space(char32_t c) {
  // Works on code points, because a byte-wise std::isspace would miss characters such as the
  // full-width space U+3000 that is common in Chinese text.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at byte `i` of valid UTF-8 text and its length.
std::pair<char32_t, size_t> plan_code_point_at(std::string_view s, size_t i) {
  // The caller must pass `i` below the size and on a lead byte. For U+3000, bytes E3 80 80, the
  // length is 3, the lead contributes 3, and two shifts by six bits give 0x3000.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// The byte length of the whitespace character that ends at byte `end`, or 0.
size_t plan_space_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  // Steps back over continuation bytes to the lead, four bytes at most. The final check that the
  // decoded length ends exactly at `end` refuses a lead that does not fit the bytes found. A text
  // ending in U+3000 gives 3, one ending in a Chinese character gives 0.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = plan_code_point_at(s, start);
  return start + len == end && plan_is_space(cp) ? len : 0;
}

size_t plan_space_after(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto [cp, len] = plan_code_point_at(s, pos);
  return plan_is_space(cp) ? len : 0;
}

std::string_view plan_rstrip(std::string_view s) {
  size_t end = s.size();
  while (size_t n = plan_space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view plan_strip(std::string_view s) {
  s = plan_rstrip(s);
  size_t pos = 0;
  while (size_t n = plan_space_after(s, pos)) pos += n;
  return s.substr(pos);
}

bool plan_is_blank(std::string_view s) { return plan_strip(s).empty(); }

// ---- finding markers ----

struct MarkerSpan {
  // Half-open byte ranges that hold only for the exact string that was scanned; slicing another
  // copy with different bytes would cut in the wrong place.
  size_t begin = 0, end = 0;              // the whole marker
  size_t json_begin = 0, json_end = 0;    // "{" ... "}"
  std::string type;                       // lower-cased
};

const Pattern& marker_head_pattern() {
  static const Pattern pattern(R"(<!--\s*plan:(\w+)\s+\{)");
  return pattern;
}

// Every complete marker of valid UTF-8 text, left to right, without overlap. A marker ends at
// the first "}" after its "{" that is followed by optional whitespace and "-->": the candidate
// closers are collected first (one pass), then the openers take them in order.
std::vector<MarkerSpan> find_plan_markers(std::string_view text) {
  std::vector<MarkerSpan> out;
  if (text.find("<!--") == std::string_view::npos) return out;
  std::vector<std::pair<size_t, size_t>> closers;  // (position of "}", end of "-->")
  // Walking back over whitespace from each "-->" stays linear, since a run stops at the ">" of the
  // previous closer at the latest. In `{"a":1} -->` the "-->" starts at 8, the walk stops at 7,
  // and the pair stored is (6, 11).
  for (size_t c = text.find("-->"); c != std::string_view::npos; c = text.find("-->", c + 1)) {
    size_t k = c;
    while (size_t n = plan_space_before(text, k)) k -= n;
    if (k > 0 && text[k - 1] == '}') closers.emplace_back(k - 1, c + 3);
  }
  size_t next_closer = 0;
  size_t pos = 0;
  while (next_closer < closers.size()) {
    size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    auto head = marker_head_pattern().match_spans_at(text, open, true);
    // Moves on by one byte rather than past the whole comment, so that in "<!-- <!-- plan:step {"
    // the second opener is still found.
    if (!head) {
      pos = open + 1;
      continue;
    }
    // The head pattern ends with the brace, so its last matched byte is the start of the JSON.
    // Closers left of that brace can be dropped for good, because later openers lie even further
    // right; this is what keeps next_closer moving in one direction.
    size_t brace = (*head)[0].end - 1;
    while (next_closer < closers.size() && closers[next_closer].first <= brace) ++next_closer;
    if (next_closer == closers.size()) break;  // no opener further on can close either
    MarkerSpan span;
    span.begin = open;
    span.end = closers[next_closer].second;
    span.json_begin = brace;
    span.json_end = closers[next_closer].first + 1;
    span.type = to_lower(text.substr((*head)[1].begin, (*head)[1].end - (*head)[1].begin));
    // Continuing after the closer means that an opener inside the JSON of this marker cannot start
    // a second, overlapping one.
    pos = span.end;
    out.push_back(std::move(span));
    ++next_closer;
  }
  return out;
}

bool is_valid_plan_type(std::string_view type) {
  return std::find(VALID_PLAN_TYPES.begin(), VALID_PLAN_TYPES.end(), type) != VALID_PLAN_TYPES.end();
}

// The event of a marker; nullopt for an unlisted type (no warning) and for broken JSON (warning).
std::optional<ordered_json> plan_marker_event(std::string_view text, const MarkerSpan& span) {
  if (!is_valid_plan_type(span.type)) return std::nullopt;
  auto data = parse_ordered_json(text.substr(span.json_begin, span.json_end - span.json_begin));
  if (!data || !data->is_object()) {
    plan_parser_log()->warn("Plan 标记 JSON 解析失败: {}",
                            std::string(utf8_prefix(text.substr(span.begin, span.end - span.begin), 100)));
    return std::nullopt;
  }
  ordered_json event = ordered_json::object();
  event["type"] = "plan_" + span.type;
  event["data"] = std::move(*data);
  return annotate_plan_question_event(event);
}

// The text the scans read: the input itself when it is valid UTF-8.
std::string plan_scan_text(std::string_view text) {
  // Spans found in this string must be applied to this string, not to the raw input: a bad byte
  // replaced by U+FFFD takes three bytes and shifts everything after it.
  return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
}

// Where a tail that may still become a marker starts, or npos: from the leftmost "<" on, the
// rest is "<" or "<!", "<!-", "<!--" (a single line break after these still counts as the
// end), or "<!--", whitespace and a beginning of "plan:", or "<!--", whitespace, "plan:" and
// anything without a "-->".
size_t held_tail_start(std::string_view buffer) {
  size_t last_close = buffer.rfind("-->");
  size_t from = last_close == std::string_view::npos ? 0 : last_close + 1;
  constexpr std::string_view kWord = "plan:";
  for (size_t i = buffer.find('<', from); i != std::string_view::npos; i = buffer.find('<', i + 1)) {
    std::string_view rest = buffer.substr(i);
    std::string_view core = rest;
    if (!core.empty() && core.back() == '\n') core.remove_suffix(1);
    // Comparing with a prefix of "<!--" as long as the tail itself accepts each unfinished opener:
    // "a <!-" gives 2, while the "<" of "a <b" is passed over.
    if (std::string_view("<!--").substr(0, core.size()) == core) return i;
    if (rest.substr(0, 4) != "<!--") continue;
    size_t k = 4;
    while (size_t n = plan_space_after(rest, k)) k += n;
    // At the end of the buffer `word` may be shorter than "plan:" or empty, hence the prefix test.
    // "<!-- pl" is held because "pl" may still grow into "plan:", whereas "<!-- note" is an
    // ordinary comment and is let go.
    std::string_view word = rest.substr(k, kWord.size());
    if (kWord.substr(0, word.size()) == word) return i;  // "plan:" begun (or not yet), no "-->" after it
  }
  return std::string_view::npos;
}

// The length of a UTF-8 sequence cut off at the end of `s` (its first bytes arrived, the rest
// has not), or 0.
size_t cut_utf8_tail(std::string_view s) {
  // Three bytes back are enough, since a cut sequence lacks at least one of its four possible
  // bytes. With two bytes of a three-byte character present, the lead is found at back = 2 and 3 >
  // 2 returns 2; with all three present the result is 0.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

// Missing, null and blank values all come out as "", so callers need to test only for emptiness.
std::string plan_question_piece(const ordered_json& data, std::string_view key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  return trim(json_text(*it));
}

// ---- intent patterns ----

const Pattern& final_execute_pattern() {
  // The gaps exclude line breaks, so a confirmation word and an action word must share a line.
  // "确认后我将开始执行" matches through the second branch, which has no length limit; the others allow 20
  // or 12 characters between the words.
  static const Pattern pattern(
      "(?i)最终确认"
      "|确认后[^\\n]*(?:执行|实现|修复|修改|改动|应用|提交)"
      "|(?:确认|批准|approve|confirm)[^\\n]{0,20}(?:执行|实现|修复|修改|改动|应用|提交|implement|apply)"
      "|(?:开始|现在|立即)[^\\n]{0,12}(?:执行|实现|修复|修改|改动|应用|提交|implement|apply)"
      "|(?:执行|实现|修复|修改|改动|应用|提交)[^\\n]{0,12}(?:方案|这些|上述|以上|计划)");
  return pattern;
}

const Pattern& continue_pattern() {
  static const Pattern pattern("(?i)继续|下一步|下一轮|继续规划|继续分析|进入下一步|proceed|continue|next step");
  return pattern;
}

// Latin words stand alone: no ASCII letter or digit right before or after them.
const Pattern& rejection_pattern() {
  static const Pattern pattern(
      "(?i)取消|拒绝|否|不|停止|暂停"
      "|(?<![A-Za-z0-9])(?:cancel|reject|decline|no|stop|do\\s+not|don['’]?t)(?![A-Za-z0-9])");
  return pattern;
}

const Pattern& approval_pattern() {
  // The lookarounds check ASCII letters and digits only, so a Latin word directly beside a Chinese
  // character still counts, as in "好ok".
  static const Pattern pattern(
      "(?i)确认执行|确认|批准|同意|可以|开始|执行|实现|应用|提交|继续"
      "|(?<![A-Za-z0-9])(?:approved?|confirm|yes|ok|okay|go\\s+ahead|proceed|execute|implement|apply)(?![A-Za-z0-9])");
  return pattern;
}

const Pattern& option_id_pattern() {
  static const Pattern pattern("[A-Za-z0-9][A-Za-z0-9_-]*");
  return pattern;
}

// FNV-1a over the bytes: 8 lower-case hexadecimal digits.
std::string plan_text_hash(std::string_view text) {
  // The unsigned multiplication wraps modulo 2^32, which the hash relies on. Equal text gives
  // equal digits, so inferring a question twice from one answer yields the same question_id and
  // therefore the same event signature.
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

ordered_json make_implicit_question(std::string question_id, std::string prompt) {
  ordered_json data = ordered_json::object();
  data["plan_id"] = "";
  data["question_id"] = std::move(question_id);
  data["prompt"] = std::move(prompt);
  data["type"] = "simple";
  data["options"] = ordered_json::array();
  data["auto_detected"] = true;
  ordered_json event = ordered_json::object();
  event["type"] = "plan_question";
  event["data"] = std::move(data);
  return annotate_plan_question_event(event);
}

// Returns at least one line, an empty one for empty text, which detect_implicit_question needs
// when it takes the last. The views point into `text`, which must outlive them.
std::vector<std::string_view> plan_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool plan_ends_with_any(std::string_view s, std::initializer_list<std::string_view> endings) {
  for (auto e : endings)
    if (s.size() >= e.size() && s.substr(s.size() - e.size()) == e) return true;
  return false;
}

// A line that asks for confirmation: a confirmation word after which the line holds no
// "？", "?", "。", "！" or "!" (one of the last three may end it).
bool plan_asks_confirmation(std::string_view line) {
  // Only one closing stop is removed, then the part after the last remaining mark is searched.
  // "方案如下。请确认。" leaves "请确认" and is accepted; "请确认。然后我会等待。" leaves "然后我会等待" and is not. A line
  // ending in "！！" leaves nothing to search.
  std::string core(plan_rstrip(line));
  for (std::string_view stop : {"。", "！", "!"}) {
    if (plan_ends_with_any(core, {stop})) {
      core.resize(core.size() - stop.size());
      break;
    }
  }
  size_t after = 0;
  for (std::string_view mark : {"？", "?", "。", "！", "!"}) {
    size_t p = core.rfind(mark);
    if (p != std::string::npos) after = std::max(after, p + mark.size());
  }
  std::string rest = to_lower(std::string_view(core).substr(after));
  for (std::string_view word : {"确认", "开始实现", "开始执行", "approve", "confirm", "proceed", "go ahead", "批准",
                                "审批", "开始吧"})
    if (rest.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// ---- whole text ----

PlanParseResult parse_plan_markers(std::string_view input) {
  std::string text = plan_scan_text(input);
  PlanParseResult result;
  auto spans = find_plan_markers(text);
  for (const auto& span : spans)
    if (auto event = plan_marker_event(text, span)) result.events.push_back(std::move(*event));
  if (result.events.empty()) {
    result.text = std::move(text);
    return result;
  }
  std::string clean;
  clean.reserve(text.size());
  size_t pos = 0;
  for (const auto& span : spans) {
    clean.append(text, pos, span.begin - pos);
    pos = span.end;
  }
  clean.append(text, pos, std::string::npos);
  // Only the outer ends are trimmed. Line breaks on both sides of a removed marker stay, so "A", a
  // marker and "B" on three lines become "A", an empty line and "B".
  result.text = std::string(plan_strip(clean));
  return result;
}

// ---- streaming ----

PlanParseResult PlanStreamBuffer::feed(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  const std::string incoming = cut_utf8_ + std::string(chunk);
  const std::string_view whole(incoming);
  // The cut character is set aside before the validity check; otherwise its first bytes would be
  // replaced by U+FFFD although the rest arrives with the next chunk.
  const std::string_view complete = whole.substr(0, whole.size() - cut_utf8_tail(whole));
  cut_utf8_ = std::string(whole.substr(complete.size()));
  if (is_valid_utf8(complete)) buffer_.append(complete);
  else buffer_ += to_valid_utf8(complete);

  PlanParseResult result;
  auto spans = find_plan_markers(buffer_);
  size_t pos = 0;
  for (const auto& span : spans) {
    std::string_view before = std::string_view(buffer_).substr(pos, span.begin - pos);
    // Only a piece that is whitespace as a whole is dropped: when text of it went out before,
    // the rest goes too.
    if (!(piece_blank_ && plan_is_blank(before))) result.text.append(before);
    if (auto event = plan_marker_event(buffer_, span)) result.events.push_back(std::move(*event));
    pos = span.end;
    piece_blank_ = true;
  }
  std::string_view rest = std::string_view(buffer_).substr(pos);
  // Only the text after the last complete marker can hold an unfinished one. For the chunk "好的
  // <!-- pl" the text "好的 " goes out and "<!-- pl" is kept; a following `an:end {"plan_id":"p"}
  // -->` completes the marker and gives an event without text.
  size_t held = held_tail_start(rest);
  std::string_view release = rest.substr(0, held == std::string_view::npos ? rest.size() : held);
  std::string keep;
  if (piece_blank_ && plan_is_blank(release)) {
    keep = std::string(rest);  // whitespace that a marker may still follow
  } else {
    result.text.append(release);
    piece_blank_ = false;
    if (held != std::string_view::npos) keep = std::string(rest.substr(held));
  }
  // Without this limit an opener that is never closed would keep the rest of the answer from the
  // user and be scanned again with each chunk.
  if (keep.size() > kMaxHeldBytes) {
    plan_parser_log()->debug("{} bytes held back for a plan marker; released as text", keep.size());
    // Released whitespace leaves the flag set, so further whitespace before the next marker is
    // still dropped.
    if (!plan_is_blank(keep)) piece_blank_ = false;
    result.text += keep;
    keep.clear();
  }
  buffer_ = std::move(keep);
  return result;
}

PlanParseResult PlanStreamBuffer::flush() {
  std::string held;
  {
    std::lock_guard lock(mutex_);
    // Taking the content out under the lock lets the parse below run without it. The signatures of
    // sent events are left alone, so is_duplicate still knows them when the whole answer is parsed
    // again afterwards.
    held.swap(buffer_);
    held += to_valid_utf8(cut_utf8_);
    cut_utf8_.clear();
    piece_blank_ = true;
  }
  if (held.empty()) return {};
  return parse_plan_markers(held);
}

void PlanStreamBuffer::mark_sent(const ordered_json& event) {
  std::string signature = plan_event_signature(event);
  std::lock_guard lock(mutex_);
  // The set answers lookups and the deque remembers age, so both must change together under the
  // lock. Marking a known signature again does not make it younger, and the string is moved into
  // the deque only after the set has copied it.
  if (!sent_.insert(signature).second) return;
  sent_order_.push_back(std::move(signature));
  while (sent_order_.size() > kMaxSignatures) {
    sent_.erase(sent_order_.front());
    sent_order_.pop_front();
  }
}

bool PlanStreamBuffer::is_duplicate(const ordered_json& event) const {
  std::string signature = plan_event_signature(event);
  std::lock_guard lock(mutex_);
  return sent_.count(signature) > 0;
}

std::string plan_event_signature(const ordered_json& event) {
  std::string type = text_field(event, "type");
  const ordered_json empty = ordered_json::object();
  // contains() has to come first, because operator[] on a const object requires the key to exist.
  // `empty` is a named variable so that the reference has something to bind to.
  const ordered_json& data = event.is_object() && event.contains("data") ? event["data"] : empty;
  auto field = [&](std::string_view key) -> std::string {
    if (!data.is_object()) return "None";
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return "None";
    return json_text(*it);
  };
  // The status is part of the signature so that a step going from active to done counts as a new
  // event and not as a repeat.
  if (type == "plan_step")
    return type + ":" + field("plan_id") + ":" + field("step_index") + ":" + field("status");
  if (type == "plan_question") return type + ":" + field("plan_id") + ":" + field("question_id");
  return type + ":" + field("plan_id");
}

// ---- questions ----

ordered_json annotate_plan_question_event(const ordered_json& event) {
  // Annotating an event twice changes nothing further: the stored intent is read back as the
  // explicit one, and a filled default_choice is kept.
  if (!event.is_object() || text_field(event, "type") != "plan_question") return event;
  ordered_json data = event.contains("data") && event["data"].is_object() ? event["data"] : ordered_json::object();
  std::string intent = classify_plan_question_intent(data);
  data["intent"] = intent;
  data["auto_continue_eligible"] = intent == "continue";
  if (intent == "continue") {
    // Looked up only after the two assignments above, since ordered_json keeps its members in a
    // vector and inserting a key can invalidate iterators. For the same reason `choice` is a
    // string of its own and not a reference into the options.
    auto current = data.find("default_choice");
    bool empty = current == data.end() || current->is_null() ||
                 (current->is_string() && trim(current->get<std::string>()).empty());
    if (empty) {
      std::string choice = "继续";
      auto options = data.find("options");
      if (options != data.end() && options->is_array() && options->size() == 1) {
        const ordered_json& only = (*options)[0];
        if (only.is_object()) {
          for (const char* key : {"id", "label"}) {
            auto it = only.find(key);
            if (it != only.end() && json_truthy(*it)) {
              choice = json_text(*it);
              break;
            }
          }
        } else if (json_truthy(only)) {
          choice = json_text(only);
        }
      }
      data["default_choice"] = choice;
    }
  }
  ordered_json out = event;
  out["data"] = std::move(data);
  return out;
}

std::string classify_plan_question_intent(const ordered_json& data) {
  std::string explicit_intent = to_lower(plan_question_piece(data, "intent"));
  if (std::find(VALID_PLAN_QUESTION_INTENTS.begin(), VALID_PLAN_QUESTION_INTENTS.end(), explicit_intent) ==
      VALID_PLAN_QUESTION_INTENTS.end())
    explicit_intent.clear();

  std::vector<std::string> parts;
  for (const char* key : {"prompt", "title", "description"}) parts.push_back(plan_question_piece(data, key));
  const ordered_json* options = nullptr;
  if (data.is_object()) {
    auto it = data.find("options");
    if (it != data.end() && it->is_array()) options = &*it;
  }
  if (options) {
    for (const auto& option : *options) {
      if (option.is_object()) {
        parts.push_back(plan_question_piece(option, "label"));
        parts.push_back(plan_question_piece(option, "description"));
      } else if (!option.is_null()) {
        parts.push_back(trim(json_text(option)));
      }
    }
  }
  // The pieces are joined into one line, so a pattern can match across them: the prompt "确认方案"
  // with an option labelled "执行" reads "确认方案 执行" and counts as final_execute.
  std::string question;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!question.empty()) question += ' ';
    question += part;
  }
  question = to_valid_utf8(question);

  // The order of these tests decides what may be continued automatically. The wording comes before
  // the explicit intent, so a question that leads to execution stays ineligible even when the
  // agent labelled it "continue"; two or more options likewise override that label.
  if (final_execute_pattern().search(question)) return "final_execute";
  if (options && options->size() > 1) return "decision";
  if (!explicit_intent.empty()) return explicit_intent;
  if (continue_pattern().search(question)) return "continue";
  return "decision";
}

bool is_plan_execution_approval(std::string_view choice) {
  std::string text = trim(to_valid_utf8(choice));
  if (text.empty()) return false;
  // Without this step "do_not_execute" would count as approval: the rejection pattern wants
  // whitespace between "do" and "not", while "execute" after "_" already stands as a word.
  if (option_id_pattern().full_match(text)) {
    std::replace(text.begin(), text.end(), '_', ' ');
    std::replace(text.begin(), text.end(), '-', ' ');
  }
  // Rejection is tested first because refusals often contain an approval word, as "不同意" contains
  // "同意".
  if (rejection_pattern().search(text)) return false;
  return approval_pattern().search(text).has_value();
}

bool is_valid_plan_question(const ordered_json& event) {
  if (!event.is_object() || !event.contains("data")) return false;
  const ordered_json& data = event["data"];
  return !plan_question_piece(data, "question_id").empty() && !plan_question_piece(data, "prompt").empty();
}

std::optional<ordered_json> detect_implicit_question(std::string_view input, bool force_fallback) {
  if (input.empty()) return std::nullopt;
  std::string text = plan_scan_text(input);
  // The marker's type alone decides, so a question marker with broken JSON also prevents an
  // inferred question.
  for (const auto& span : find_plan_markers(text))
    if (span.type == "question") return std::nullopt;

  // Trailing whitespace is removed first, so it uses up none of the 300 characters and the last
  // line is not blank unless the whole answer is.
  std::string_view tail = utf8_suffix(plan_rstrip(text), 300);
  auto lines = plan_split_lines(tail);
  std::string last_line(plan_strip(lines.back()));
  const std::string hash = plan_text_hash(text);

  for (auto line : lines) {
    // The line that matched selects the id prefix, but the prompt is still the last line: "用哪种方案？"
    // followed by "请告诉我" asks "请告诉我".
    if (plan_ends_with_any(plan_rstrip(line), {"?", "？"})) return make_implicit_question("auto_" + hash, last_line);
  }
  for (auto line : lines) {
    if (plan_asks_confirmation(line)) return make_implicit_question("auto_confirm_" + hash, last_line);
  }
  // The fallback is classified like other questions: "确认后" is followed by no action word, so it is
  // not final_execute, and "继续" makes it continue with the default choice "继续". An answer of
  // exactly 200 characters gets none.
  if (force_fallback && utf8_length(text) > 200)
    return make_implicit_question("auto_continue_" + hash, "以上分析是否符合预期？确认后继续下一步。");
  return std::nullopt;
}

}  // namespace quorvanel
