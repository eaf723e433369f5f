// backend/memory/memory_entry.h: the memory entry format shared by patterns.md, pending.md and
// the global memory file, and the text operations on one entry and on a file of entries.
//
// An entry is a Markdown section: "## [label] title", one metadata comment line
// "<!-- key:value | key:value -->", the body and an optional "> Why: " line. A file is a header
// followed by entries; each entry keeps its exact text, so the header and the entries joined
// give back the file byte for byte. Nothing here fails on malformed text: defaults apply.
//
// Threads: any thread (pure text operations; today() and now_iso() read the clock).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::memory_entry {

inline constexpr size_t kMaxActiveItems = 20;  // unpinned entries of a file
inline constexpr size_t kMaxPinnedItems = 4;   // pinned entries of a file
inline constexpr std::string_view kDefaultTypeLabel = "工程约定";
inline constexpr std::string_view kUntitledTitle = "未命名记忆";

// The current UTC date, 2026-05-11; the current UTC time, 2026-05-11T03:04:05.678901+00:00
// (without the fraction when it is zero).
std::string today();
std::string now_iso();
// Whole days from `created` (YYYY-MM-DD) to `today`; nullopt when `created` is not such a date.
std::optional<int64_t> days_since(std::string_view created, std::string_view today);

// The canonical label of `label` (aliases mapped, "[" "]" around it removed); nullopt for a
// dropped label ("里程碑总结", "milestone_note"); an unknown one becomes `fallback` when that is
// canonical, else "工程约定" (logged).
std::optional<std::string> normalize_memory_type(std::string_view label,
                                                 std::string_view fallback = kDefaultTypeLabel);

// A metadata value as the formatter writes it: trimmed, "|" -> "/", "-->" removed, newlines
// -> blanks. Every value that goes into a comment passes through it.
std::string clean_metadata_value(std::string_view value);
// 1.0 -> "1", 0.8 -> "0.8", 0.85 -> "0.85"; clamped to 0..1, NaN -> "1".
std::string format_confidence(double confidence);

struct FormatOptions {
  std::string created;  // empty: today
  bool pinned = false;
  int64_t hit_count = 0;
  std::string last_hit;
  std::string risk = "low";
  double confidence = 1.0;
  std::string why;
};

// The canonical entry (no trailing newline), or "" for a dropped label.
std::string format_memory_entry(std::string_view type_label, std::string_view title, std::string_view body,
                                std::string_view source, const FormatOptions& options = {});

struct LooseEntry {
  std::string type_label;  // raw, not yet normalised
  std::string title;
  std::string body;
  std::string why;
};
// A loose entry in the old or the new layout; nullopt when it does not start with a heading or
// carries a dropped label.
std::optional<LooseEntry> parse_markdown_entry(std::string_view text);

// A model's Markdown answer as at most `max_entries` canonical entries joined by a blank line.
std::string normalize_markdown_entries(std::string_view text, std::string_view source, std::string_view created = {},
                                       std::string_view risk = "low", double confidence = 0.8,
                                       size_t max_entries = 2);

// The metadata of the first comment, with defaults: source "unknown", created "", pinned
// (boolean) false, hit_count / success_count / negative_count (integers) 0, last_hit,
// last_success, last_negative, last_negative_reason, last_used_feature, tags, file_globs ""
// and every other key as text.
nlohmann::ordered_json parse_entry_metadata(std::string_view entry);

// The entry with one metadata field set (the value cleaned first) or the pin state changed.
std::string update_metadata_field(std::string_view entry, std::string_view key, std::string_view value,
                                  std::string_view today);
std::string set_pinned(std::string_view entry, bool pinned, std::string_view today);
std::string increment_hit_count(std::string_view entry, std::string_view today);
std::string increment_success_count(std::string_view entry, std::string_view today);
std::string increment_negative_count(std::string_view entry, std::string_view reason, std::string_view today);

struct SplitFile {
  std::string header;
  std::vector<std::string> entries;
  std::string join() const;
};
SplitFile split_entries(std::string_view content);
size_t count_entries(std::string_view content);
// Why a batch of `ids` can't be removed from `split`: {success: false, deleted: 0, invalid_ids
// | stale_ids, error} for ids out of range or a given fingerprint that differs; null when none.
nlohmann::ordered_json batch_refusal(const SplitFile& split, const std::set<int64_t>& ids,
                                     const std::map<int64_t, std::string>& fingerprints);

// The content with `entry` added: the first entry of the same key, else of the same topic, is
// replaced in place; otherwise it is appended and the file truncated.
std::string upsert_entry(std::string_view content, std::string_view entry, size_t max_items = kMaxActiveItems,
                         size_t max_pinned_items = kMaxPinnedItems);
// The header, the newest `max_pinned_items` pinned entries, then the newest `max_items`
// unpinned ones.
std::string truncate_oldest(std::string_view content, size_t max_items = kMaxActiveItems,
                            size_t max_pinned_items = kMaxPinnedItems);

// Derived values.
std::string entry_title(std::string_view entry);       // heading without "## ", label kept
std::string entry_type_label(std::string_view entry);  // label inside the brackets, or "工程约定"
std::string entry_body(std::string_view entry);        // lines after the heading, no comments
std::string clean_entry_text(std::string_view entry);  // the entry without its comment lines
std::string plain_entry_text(std::string_view entry);  // title "\n" body, lower case
std::string extract_entry_key(std::string_view entry);
std::string extract_entry_topic(std::string_view entry);
// 16 hex digits over source, created, the pin state and the clean text.
std::string entry_fingerprint(std::string_view entry);

}  // namespace quorvanel::memory_entry
