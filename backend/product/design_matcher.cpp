/*
 * Control runs from copy_design_to_project: it stops when DESIGN.md is already there, asks
 * match_design_with_ai for a name, turns to match_design when that gives nullopt, and copies the
 * reference file of that name. Both matchers load INDEX.json afresh, so an edited index counts
 * from the next call on. The agent's reply is free text, so it passes through
 * _normalize_design_name and must then equal an entry of the index's file list. The agent hook is
 * process-wide and has to be set before an agent choice can succeed; until then the keyword choice
 * does the work.
 */
#include "backend/product/design_matcher.h"

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger design_matcher_log{"design_matcher"};

// Asks for a bare name because the reply is reduced to its first line and compared whole with the
// index; an explanation on that line would make the answer invalid.
constexpr const char* kDesignSystemPrompt =
    "你是 Quorvanel 产品管理阶段的设计系统选择器。\n"
    "你的任务是把当前产品和平台设计参考库做相似度判断，选择最接近的项目级 DESIGN.md。\n"
    "只能输出一个可选设计风格名称，不要输出解释、Markdown 或 JSON。";

// An index that is not a JSON object counts as empty too. Callers rely on this check before
// value(), which throws on anything but an object.
bool design_index_empty(const ojson& index) { return !index.is_object() || index.empty(); }

// Entries that are not strings are dropped, so an empty result can mean that the list is absent,
// of the wrong type or without usable names. The contains test must come first: operator[] on a
// const object needs an existing key.
std::vector<std::string> design_files(const ojson& index) {
  std::vector<std::string> files;
  if (index.contains("files") && index["files"].is_array()) {
    for (const auto& f : index["files"]) {
      if (f.is_string()) files.push_back(f.get<std::string>());
    }
  }
  return files;
}

// The choices come from the index's descriptions while the reply is checked against its file list,
// so a name missing from that list can be offered but not accepted. A description that is not a
// string is shown as its JSON text.
std::string design_user_prompt(const ojson& descriptions, const std::vector<std::string>& files,
                               const std::string& description) {
  std::string choices;
  for (auto it = descriptions.begin(); it != descriptions.end(); ++it) {
    if (!choices.empty()) choices += "\n";
    const std::string& name = it.key();
    const std::string text = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    choices += "- " + name + ": " + text + "；参考文件：resources/design-references/" + name + ".md；preview demo：" + name +
               "-preview.html / " + name + "-preview-dark.html";
  }
  // These names only illustrate the reply format at the end of the prompt. With a single file both
  // examples are the same name.
  const std::string first = files.empty() ? "vercel" : files.front();
  const std::string second = files.size() > 1 ? files[1] : first;
  return "平台内置了一组真实产品设计参考。每个参考都有对应的 DESIGN.md 和 preview demo，可用于生成项目的统一设计规范。\n\n"
         "请阅读当前产品描述，并在可选设计风格中选择一个“最像这个产品应该参考的真实产品设计”的风格。\n\n"
         "可选设计风格：\n" +
         choices + "\n\n产品描述：\n" + description + "\n\n只回复设计风格的名称（如 " + first + "、" + second +
         "），不要回复其他内容。";
}

// Strips any of `chars` (UTF-8 characters) from both ends.
std::string design_strip(std::string text, const std::vector<std::string_view>& chars) {
  // Passes repeat until one removes nothing, since taking off one mark can bare another that was
  // tried earlier. For "vercel"。 the first pass removes the leading quote and the stop, the second
  // the closing quote, and the third ends the loop.
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (auto c : chars) {
      if (text.size() >= c.size() && text.compare(0, c.size(), c) == 0) {
        text.erase(0, c.size());
        changed = true;
      }
      if (text.size() >= c.size() && text.compare(text.size() - c.size(), c.size(), c) == 0) {
        text.erase(text.size() - c.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

fs::path design_references_dir() {
  // The references sit in "resources/design-references" of the resource root; the build tree
  // and the packaged program link the resource files themselves at the root.
  fs::path nested = resolve_resource_dir({"resources", "design-references"});
  std::error_code ec;
  if (fs::is_directory(nested, ec)) return nested;
  fs::path flat = resolve_resource_dir({"design-references"});
  // When neither folder exists the nested path is returned all the same, so callers must expect a
  // folder that isn't there.
  return fs::is_directory(flat, ec) ? flat : nested;
}

ojson _load_index() {
  const fs::path file = design_references_dir() / "INDEX.json";
  std::error_code ec;
  // A missing index is a normal state and ends in no match, whereas a file that exists but can't
  // be read throws.
  if (!fs::exists(file, ec)) return ojson::object();
  auto text = read_text_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  return parse_ordered_json_or_throw(*text);
}

std::string _normalize_design_name(const std::optional<std::string>& answer) {
  std::string text = utf8_lower(trim(answer.value_or("")));
  // The fence goes before the first line is taken, otherwise that line would be the fence itself.
  // A fenced Vercel on a line of its own thus ends as vercel.
  if (text.rfind("```", 0) == 0) text = trim(design_strip(text, {"`"}));
  text = trim(text.substr(0, text.find('\n')));
  return design_strip(text, {"`", "'", "\"", "，", "。", ",", ".", " "});
}

std::optional<std::string> match_design_with_ai(const std::string& description, const std::optional<fs::path>& project_dir) {
  if (description.empty()) return std::nullopt;
  // Loaded outside the try block, so a damaged index reaches the caller instead of passing for a
  // failed agent turn.
  const ojson index = _load_index();
  if (design_index_empty(index)) return std::nullopt;
  const ojson descriptions = index.value("file_descriptions", ojson::object());
  const std::vector<std::string> files = design_files(index);
  if (!descriptions.is_object() || descriptions.empty() || files.empty()) return std::nullopt;
  try {
    const auto& hooks = process_object<DesignMatcherHooks>();
    // Thrown into the handler below, so a missing hook takes the same path as a failed turn: a
    // warning, then nullopt.
    if (!hooks.ask_agent) throw std::runtime_error("no agent runner is available");
    const std::string reply = hooks.ask_agent(project_dir, kDesignSystemPrompt, design_user_prompt(descriptions, files, description));
    const std::string name = _normalize_design_name(reply);
    // The comparison is exact and the reply is already lower-cased, so an entry of the list has to
    // be lower case to be chosen.
    if (std::find(files.begin(), files.end(), name) != files.end()) {
      design_matcher_log()->info("产品对话 runner 匹配设计风格: {}", name);
      return name;
    }
    design_matcher_log()->warn("产品对话 runner 返回无效设计风格: {}", std::string(utf8_prefix(reply, 200)));
    return std::nullopt;
  } catch (const std::exception& e) {
    design_matcher_log()->warn("产品对话 runner 设计匹配失败，将降级到关键词匹配: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> match_design(const std::string& description) {
  if (description.empty()) return std::nullopt;
  const ojson index = _load_index();
  if (design_index_empty(index)) return std::nullopt;
  const std::string lower = utf8_lower(description);
  // Points into index, which stays alive and unchanged until the function returns.
  const ojson* best = nullptr;
  size_t best_hits = 0;
  if (index.contains("categories") && index["categories"].is_array()) {
    for (const auto& category : index["categories"]) {
      if (!category.is_object() || !category.contains("keywords") || !category["keywords"].is_array()) continue;
      size_t hits = 0;
      for (const auto& k : category["keywords"]) {
        // Substring search in the lower-cased description: a keyword must be stored in lower case
        // to match, also hits inside longer words, and counts once however often it occurs.
        if (k.is_string() && lower.find(k.get<std::string>()) != std::string::npos) ++hits;
      }
      // Strictly greater keeps the earlier category on a tie: hits of 2, 3 and 3 choose the
      // second. A category without hits is never chosen.
      if (hits > best_hits) {
        best_hits = hits;
        best = &category;
      }
    }
  }
  // A winning category without a text design falls through to the default, not to the runner-up.
  if (best && (*best).contains("design") && (*best)["design"].is_string()) return (*best)["design"].get<std::string>();
  if (index.contains("default_design") && index["default_design"].is_string()) {
    return index["default_design"].get<std::string>();
  }
  return std::string("vercel");
}

bool copy_design_to_project(const fs::path& project_dir, const std::string& description) {
  if (description.empty()) return false;
  const fs::path target = project_dir / "DESIGN.md";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling DESIGN.md link also counts as present
  // and nothing is written through it.
  if (fs::exists(fs::symlink_status(target, ec))) {
    design_matcher_log()->debug("DESIGN.md 已存在，跳过: {}", target.string());
    return false;
  }
  std::optional<std::string> name = match_design_with_ai(description, project_dir);
  if (!name) name = match_design(description);
  if (!name) return false;
  const fs::path source = design_references_dir() / (*name + ".md");
  // The name comes from the index or a validated answer; it must still be a plain file name.
  if (name->find('/') != std::string::npos || *name == "." || *name == ".." || !fs::is_regular_file(source, ec)) {
    design_matcher_log()->warn("设计规范文件不存在: {}", source.string());
    return false;
  }
  try {
    // Never replaces a DESIGN.md that appeared meanwhile.
    fs::copy_file(source, target, fs::copy_options::none);
    fs::last_write_time(target, fs::last_write_time(source));
    fs::permissions(target, fs::status(source).permissions());
    design_matcher_log()->info("已复制设计规范 {}.md → {}", *name, target.string());
    return true;
  } catch (const std::exception& e) {
    design_matcher_log()->error("复制设计规范失败: {}", e.what());
    return false;
  }
}

}  // namespace quorvanel
