/*
 * Renders a window's stored conversation as plain text for a new agent session, in three levels of
 * detail. Each builder loads the messages, narrows them with newest_messages, formats them and
 * adds its closing marker. The summary hands the messages themselves to
 * _format_messages_with_budget, which fits them one by one. The capsule and the visible history
 * first write one entry per message, then pass the joined text through the same function as a
 * single "context" message. A builder with nothing to show returns an empty string, without
 * markers.
 */
#include "backend/chat/context_payload_builder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "backend/utils/json_io.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Caps the tool names and, separately, the generated files listed for one message of the capsule.
constexpr size_t kCapsuleToolLimit = 8;
// The same two caps for one message of the visible history.
constexpr size_t kHistoryToolLimit = 10;
constexpr size_t kHistoryToolSummaryChars = 300;

// A number as the context texts write it: shortest decimal form (12, 0.0012, 12.0).
std::string payload_number_text(const ojson& value) {
  // A null counts as zero, so a token field that is present but null reads "in=0".
  if (value.is_null()) return "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return format_python_float(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return json_text(value);
}

// Returns null for a non-object as well as for a missing key, so callers need no type check of
// their own. A key holding JSON null still gives a pointer. The pointer refers into `object` and
// must not outlive it.
const ojson* payload_field(const ojson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// " (cost=$.., tokens in=.. out=..[, cache_read=..])", or "" without statistics.
std::string payload_stats_text(const ojson& message, bool with_cache_read) {
  const ojson* stats = payload_field(message, "stats");
  if (!stats || !stats->is_object()) return {};
  std::vector<std::string> parts;
  if (const auto* cost = payload_field(*stats, "costUsd"); cost && !cost->is_null())
    parts.push_back("cost=$" + payload_number_text(*cost));
  const auto* in = payload_field(*stats, "inputTokens");
  const auto* out = payload_field(*stats, "outputTokens");
  // One of the two counts is enough for this part; the other is written as 0. With costUsd 0.0012
  // and inputTokens 12 alone, the result is " (cost=$0.0012, tokens in=12 out=0)".
  if (in || out)
    parts.push_back("tokens in=" + payload_number_text(in ? *in : ojson(0)) +
                    " out=" + payload_number_text(out ? *out : ojson(0)));
  if (with_cache_read)
    if (const auto* cache = payload_field(*stats, "cacheReadTokens"); cache && !cache->is_null())
      parts.push_back("cache_read=" + payload_number_text(*cache));
  if (parts.empty()) return {};
  std::string text = " (";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text + ")";
}

std::string payload_tool_name(const ojson& call) {
  for (const char* key : {"display_name", "name"})
    if (const auto* v = payload_field(call, key); v && json_truthy(*v)) return json_text(*v);
  return "tool";
}

std::string payload_join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// "\n  generated: a, b" for a non-empty `generated_files` list, else "".
std::string payload_files_text(const ojson& message, size_t limit) {
  const ojson* files = payload_field(message, "generated_files");
  if (!files || !files->is_array() || files->empty()) return {};
  std::vector<std::string> names;
  for (const auto& f : *files) {
    // The limit counts collected names, so entries skipped for lacking a usable path or name do
    // not use it up.
    if (names.size() >= limit) break;
    if (!f.is_object()) continue;
    std::string name;
    for (const char* key : {"path", "name"})
      if (const auto* v = payload_field(f, key); v && json_truthy(*v)) {
        name = json_text(*v);
        break;
      }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return "\n  generated: " + payload_join(names, ", ");
}

// A missing or null role gives the fallback. An empty role does so only with `empty_is_missing`;
// otherwise the marker becomes "[]".
std::string payload_role(const ojson& message, std::string_view fallback, bool empty_is_missing) {
  const auto* role = payload_field(message, "role");
  if (!role || role->is_null()) return std::string(fallback);
  auto text = json_text(*role);
  if (text.empty() && empty_is_missing) return std::string(fallback);
  return text;
}

std::string payload_content(const ojson& message) {
  const auto* content = payload_field(message, "content");
  return content ? conversation_content_text(*content) : std::string();
}

// The newest `max_messages` of the first `up_to_index` messages.
ojson newest_messages(ojson messages, int64_t max_messages, std::optional<int64_t> up_to_index) {
  // The up-to cut comes before the count limit, so the newest messages are chosen from those
  // before the index. With 30 messages, index 25 and a maximum of 20, the first step keeps 0 to 24
  // and the second drops the oldest five, leaving 5 to 24. A negative index keeps nothing; one
  // past the end changes nothing.
  if (up_to_index) {
    auto keep = static_cast<size_t>(std::max<int64_t>(0, *up_to_index));
    if (keep < messages.size()) messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(keep), messages.end());
  }
  if (max_messages <= 0) return ojson::array();
  auto limit = static_cast<size_t>(max_messages);
  if (messages.size() > limit)
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - limit));
  return messages;
}

// Makes the whole block one message, so the budget cuts it as a unit: an overlong block loses its
// heading and oldest entries first and keeps its end. The marker "[context]: " takes 11 characters
// of the budget, so 10000 leaves 9989 for the joined lines.
std::string format_context_block(const std::vector<std::string>& lines, int64_t max_chars) {
  ojson single = ojson::array({ojson{{"role", "context"}, {"content", payload_join(lines, "\n")}}});
  return ContextPayloadBuilder::_format_messages_with_budget(single, max_chars);
}

}  // namespace

// Walks from the newest message back and stops at the first one that does not fit whole, so no
// older message is kept beyond a cut one. Example with max_chars 30: the newest line "[assistant]:
// done" uses 17; a line break leaves 12 for user "please continue", whose marker takes 8, so the
// last 4 characters stay: "[user]: inue". The total is 17 + 1 + 12 = 30.
std::string ContextPayloadBuilder::_format_messages_with_budget(const ojson& messages, int64_t max_chars) {
  if (max_chars <= 0 || !messages.is_array()) return {};
  std::vector<std::string> kept;
  int64_t used = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    std::string prefix = "[" + payload_role(*it, "unknown", false) + "]: ";
    std::string content = payload_content(*it);
    auto prefix_len = static_cast<int64_t>(utf8_length(prefix));
    auto line_len = prefix_len + static_cast<int64_t>(utf8_length(content));
    // The line break is charged to the older line, since the newest one has nothing after it.
    int64_t separator = kept.empty() ? 0 : 1;
    int64_t remaining = max_chars - used - separator;
    if (remaining <= 0) break;
    std::string line;
    if (line_len > remaining) {
      int64_t keep = remaining - prefix_len;
      // With no room for at least one character of content after the role marker, the line is left
      // out rather than its marker cut.
      if (keep <= 0) break;
      line = prefix + std::string(utf8_suffix(content, static_cast<size_t>(keep)));
      line_len = remaining;
    } else {
      line = prefix + content;
    }
    kept.push_back(std::move(line));
    used += separator + line_len;
    if (used >= max_chars) break;
  }
  // Lines were gathered newest first; the text must read oldest first.
  std::reverse(kept.begin(), kept.end());
  return payload_join(kept, "\n");
}

std::string ContextPayloadBuilder::build_context_summary(const fs::path& project_dir, std::string_view module,
                                                               std::string_view window_id, int64_t max_messages,
                                                               int64_t max_chars, std::optional<int64_t> up_to_index) {
  auto messages = newest_messages(conversations_.load_conversations(project_dir, module, window_id), max_messages, up_to_index);
  if (messages.empty()) return {};
  auto body = _format_messages_with_budget(messages, max_chars);
  if (body.empty()) return {};
  // The heading and closing marker are added after the budget is spent, so the returned text can
  // be longer than `max_chars`.
  return "[Previous Conversation Context]\n" + body + "\n[End of Previous Conversation Context]\n\n";
}

std::string ContextPayloadBuilder::build_context_capsule(const fs::path& project_dir, std::string_view module,
                                                               std::string_view window_id, int64_t max_messages,
                                                               int64_t max_chars, std::optional<int64_t> up_to_index) {
  auto messages = newest_messages(conversations_.load_conversations(project_dir, module, window_id), max_messages, up_to_index);
  if (messages.empty()) return {};
  std::vector<std::string> lines{
      "[Compact Resume Context]",
      "The previous CLI turn was stopped or interrupted. Continue from this compact context instead of native "
      "session resume."};
  // One entry per message: role, statistics without cache reads, content, then tools and files on
  // indented lines. Tool inputs and statuses are left out here.
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string line = "[" + payload_role(m, "unknown", false) + "]" + payload_stats_text(m, false) + ": " +
                       payload_content(m);
    if (const auto* calls = payload_field(m, "toolCalls"); calls && calls->is_array() && !calls->empty()) {
      std::vector<std::string> names;
      for (const auto& call : *calls) {
        if (names.size() >= kCapsuleToolLimit) break;
        if (call.is_object()) names.push_back(payload_tool_name(call));
      }
      line += "\n  tools: " + payload_join(names, ", ");
    }
    line += payload_files_text(m, kCapsuleToolLimit);
    lines.push_back(std::move(line));
  }
  auto text = format_context_block(lines, max_chars);
  if (text.empty()) return {};
  // The closing marker is added after budgeting, so a cut cannot remove it, but it is not counted
  // in `max_chars`.
  return text + "\n[End Compact Resume Context]\n\n";
}

std::string ContextPayloadBuilder::build_visible_history_context(const fs::path& project_dir,
                                                                       std::string_view module,
                                                                       std::string_view window_id,
                                                                       int64_t max_messages, int64_t max_chars,
                                                                       std::optional<int64_t> up_to_index) {
  auto messages = newest_messages(conversations_.load_conversations(project_dir, module, window_id), max_messages, up_to_index);
  if (messages.empty()) return {};
  std::vector<std::string> lines{
      "[Visible Conversation History]",
      "This is Quorvanel-visible conversation history for continuing across CLI providers. It is not a native "
      "CLI session and does not include hidden provider state."};
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string line = "[" + payload_role(m, "message", true) + "]" + payload_stats_text(m, true) + ": " +
                       payload_content(m);
    const ojson* calls = payload_field(m, "toolCalls");
    // Tool calls may be stored under either key. The second is consulted when the first is absent
    // or holds a value that json_truthy rejects.
    if (!calls || !json_truthy(*calls)) calls = payload_field(m, "tool_calls");
    if (calls && calls->is_array() && !calls->empty()) {
      std::vector<std::string> items;
      for (const auto& call : *calls) {
        if (items.size() >= kHistoryToolLimit) break;
        if (!call.is_object()) continue;
        std::string item = payload_tool_name(call);
        // The prepared summary wins over the raw input. Either is cut to 300 characters, so one
        // large tool input cannot fill the whole budget. A full item reads "name: summary
        // (status)", and missing parts are dropped with their punctuation.
        const ojson* summary = payload_field(call, "input_summary");
        if (!summary || !json_truthy(*summary)) summary = payload_field(call, "input");
        std::string summary_text =
            summary && json_truthy(*summary)
                ? std::string(utf8_prefix(json_text(*summary), kHistoryToolSummaryChars))
                : std::string();
        if (!summary_text.empty()) item += ": " + summary_text;
        if (const auto* status = payload_field(call, "status"); status && json_truthy(*status))
          item += " (" + json_text(*status) + ")";
        items.push_back(std::move(item));
      }
      line += "\n  tools: " + payload_join(items, "; ");
    }
    line += payload_files_text(m, kHistoryToolLimit);
    lines.push_back(std::move(line));
  }
  auto text = format_context_block(lines, max_chars);
  if (text.empty()) return {};
  return text + "\n[End Visible Conversation History]\n\n";
}

std::string ContextPayloadBuilder::get_context_summary(const fs::path& project_dir, std::string_view module,
                                                       std::string_view window_id) {
  return build_context_summary(project_dir, module, window_id);
}

}  // namespace quorvanel
