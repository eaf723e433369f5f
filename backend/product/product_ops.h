// backend/product/product_ops.h: the product documents of a project (Markdown files with a
// front matter block in docs/<type>/) and its requirements pool scored by RICE
// (.kelvory/requirements-pool.json).
//
// Every operation answers one text for people (Chinese, with emoji markers) and never
// throws: a refusal or failure is a text starting with "❌".
//
// Front matter entries are "key: value" lines. A text (key or value) is written as it is
// unless it could break the block: one holding a control character (a line break), "---",
// a leading or trailing blank, a leading quote, or a key holding ":" is written as a
// double-quoted string with JSON escapes, and every "---" inside it as "--\u002d", so the
// block always ends at its own closing "---" line.
//
// The pool is rewritten whole and atomically under its lock; a pool that fails to load is
// never written back. A requirement's extra metadata is merged last and may replace any field
// but `id`.
//
// Threads: any thread but the event loop (files, the document registry).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::product_ops {

// The document types, in the order the list shows them.
inline constexpr std::string_view DOCUMENT_TYPES[] = {"analysis", "research", "prd", "architecture", "roadmap"};

// A number as the caller gave it: a whole number is stored and printed without a point,
// a fraction with at least one decimal ("4.0").
struct Number {
  template <std::integral T>
  Number(T v) : value(static_cast<double>(v)), whole(true) {}  // NOLINT: implicit on purpose
  Number(double v) : value(v), whole(false) {}                 // NOLINT
  double value;
  bool whole;
};

// Writes docs/<type>/<safe title>_<%Y%m%d_%H%M%S>.md (the same name within one second is
// replaced) with the front matter title, type, created_at, updated_at, version "1.0" and the
// keys of `metadata` (an object; a key repeating one of the five replaces its value in place),
// registers it with the document registry and answers "✅ 产品文档已创建: docs/<type>/<name>".
std::string create_product_document(const std::filesystem::path& project_dir, std::string_view doc_type,
                                     std::string_view title, std::string_view content,
                                     const nlohmann::ordered_json* metadata = nullptr);

// The ".md" documents of one type (or all five), newest first per type, at most `limit` per
// type (a negative limit counts as 0), with their title and creation date from the front
// matter; older documents of .kelvory/product/generated/<type>/ follow unless their name is
// taken.
std::string list_product_documents(const std::filesystem::path& project_dir,
                                   std::optional<std::string_view> doc_type = std::nullopt, int64_t limit = 50);

// Checks impact (0.25, 0.5, 1, 2 or 3), confidence (0 to 1) and effort (above 0), then appends
// {id, title, description, reach, impact, confidence, effort, rice_score, status "pending",
// created_at, updated_at} with `metadata` merged last to the pool; answers
// "✅ 需求已创建: #<id> <title> (RICE: <score>)".
std::string create_requirement(const std::filesystem::path& project_dir, std::string_view title,
                               std::string_view description, int64_t reach, Number impact, Number confidence,
                               Number effort, const nlohmann::ordered_json* metadata = nullptr);

// The requirements (of `status` when given) by RICE score, highest first, at most `limit`
// (a negative limit counts as 0).
std::string list_requirements(const std::filesystem::path& project_dir,
                              std::optional<std::string_view> status = std::nullopt, int64_t limit = 50);

// list_requirements of the pending requirements.
std::string prioritize_requirements(const std::filesystem::path& project_dir);

// reach × impact × confidence ÷ effort, rounded to 2 decimals of the exact binary value
// (an exact half to even: 0.125 gives 0.12).
double calculate_rice_score(int64_t reach, double impact, double confidence, double effort);

// The file name part of a title: letters and digits of any script, blanks, "-" and "_" kept,
// trimmed, blanks turned into "-".
std::string safe_document_title(std::string_view title);

}  // namespace quorvanel::product_ops
