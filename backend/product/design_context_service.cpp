/*
 * Builds the design context of a project: a JSON record that joins its DESIGN.md, a style request
 * and a visual contract of style values. prepare_design_context first makes sure that DESIGN.md
 * exists, then builds the context and stores it twice, as a snapshot and as the latest one.
 * prepare_reference_design_context reads that latest file back and, when it is absent or
 * unreadable, builds a fallback in memory without writing it. Both build through
 * design_context_build, where the contract is layered from preset, DESIGN.md and request, later
 * layers winning.
 */
#include "backend/product/design_context_service.h"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/atomic_json.h"
#include "backend/product/design_matcher.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/paths.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Limits the wait for the lock that guards the snapshot and latest files, in milliseconds.
constexpr std::chrono::milliseconds kDesignContextLockTimeout{10000};
// DESIGN.md is read for its summary and style words only: a larger file is read this far.
constexpr size_t kDesignMdMaxBytes = 1 << 20;
// A latest context larger than this is not one of ours: it counts as unreadable.
constexpr size_t kLatestContextMaxBytes = 4 << 20;
// The preset is inferred from only the start of DESIGN.md, so words further down don't sway it.
constexpr size_t kPresetSampleChars = 1000;
// Both summary limits apply: lines are counted while collecting, and the joined text is cut
// afterwards.
constexpr size_t kSummaryMaxLines = 80;
constexpr size_t kSummaryMaxChars = 4000;

const char* const kFallbackWarning = "未找到原型生成前的 design-context，reference 使用导出时兜底上下文。";
const char* const kLatestUnreadableWarning = "latest-design-context.json 读取失败，已创建导出兜底设计上下文。";

const NamedLogger design_context_log{"design_context"};

// A plain substring search without word boundaries: "app" is also found in "application". The
// words are lower case, so callers pass text that is already lowered.
bool design_context_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool design_context_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool design_context_is_digit(char c) { return c >= '0' && c <= '9'; }

// A file of the project read as UTF-8 text (bad bytes replaced), at most `max_bytes`;
// nullopt when it does not exist, can't be read or resolves (links followed) outside the
// project folder.
std::optional<std::string> design_context_read_inside(const fs::path& root, const fs::path& file, size_t max_bytes) {
  std::error_code ec;
  // Links are resolved before the comparison, so a DESIGN.md that links to a file elsewhere is
  // judged by its target. The root must be resolved as well, or a project reached through a link
  // would seem to lie outside itself.
  const fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec || !path_is_within(root, resolved)) {
    // Only a file that really exists is worth a warning; a path that can't be resolved is dropped
    // silently.
    if (!ec && fs::exists(file, ec))
      design_context_log()->warn("{} leads out of the project folder; not read", file.string());
    return std::nullopt;
  }
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  std::optional<std::string> text = read_file_prefix(resolved, max_bytes);
  if (!text) return std::nullopt;
  // The byte limit can cut a multi-byte character in half, so the text is repaired after the cut.
  return to_valid_utf8(*text);
}

// Any scope other than "project", including an empty or misspelt one, falls back to the narrower
// one.
std::string design_context_scope(std::string_view scope) {
  return scope == "project" ? "project" : "current_prototype";
}

// The project-relative form of a checked source path; empty stays empty. Throws
// DesignContextError "非法路径" when it leads out of the project.
std::string design_context_checked_source(const fs::path& root, std::string_view source_path) {
  std::string given = trim(source_path);
  if (given.empty()) return given;
  try {
    // Leading slashes are dropped for the check, so "/pages/a.html" is looked up as "pages/a.html"
    // under the root and not from the root of the file system.
    std::string relative = given;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    safe_resolve(root, relative);
  } catch (const UnsafePathError&) {
    throw DesignContextError("非法路径");
  }
  return std::string(source_path);
}

// Gathers what the two public prepare functions feed into design_context_build. root is expected
// resolved, since DESIGN.md is compared against it.
struct DesignContextInputs {
  std::string project_id;
  fs::path root;
  std::string page_type;
  std::string style_request;
  std::string prototype_engine;
  std::string scope;
  std::string source_path;
  bool design_md_created = false;
  bool fallback = false;
};

// Reads DESIGN.md but writes nothing; storing the result is left to the caller.
ojson design_context_build(const DesignContextInputs& in) {
  const fs::path design_md_file = in.root / "DESIGN.md";
  std::error_code ec;
  // The link itself counts here: a DESIGN.md link that is broken or leads outside the project
  // gives design_md_exists true with an empty text, which then adds nothing to summary or
  // contract.
  const bool exists = fs::exists(fs::symlink_status(design_md_file, ec));
  const std::string design_md =
      exists ? design_context_read_inside(in.root, design_md_file, kDesignMdMaxBytes).value_or("") : std::string();
  const std::string style = trim(in.style_request);
  // Page type, request and the start of DESIGN.md are judged as one text, so a keyword in any of
  // them can pick the preset.
  const std::string preset = infer_platform_preset(
      in.page_type + " " + style + " " + std::string(utf8_prefix(design_md, kPresetSampleChars)));
  const VisualContract contract = build_visual_contract(preset, design_md, style);
  const std::string scope = design_context_scope(in.scope);

  const auto now = std::chrono::system_clock::now();
  ojson context;
  context["design_context_id"] = "dc_" + format_local(now, "%Y%m%d_%H%M%S");
  context["project_id"] = in.project_id;
  context["created_at"] = local_isoformat(now);
  context["source_path"] = in.source_path;
  context["fallback"] = in.fallback;
  context["design_source"] = ojson{{"design_md", exists ? "DESIGN.md" : ""},
                                   {"design_md_exists", exists},
                                   {"design_md_created", in.design_md_created},
                                   {"platform_preset", preset},
                                   {"prototype_engine", in.prototype_engine.empty() ? "default" : in.prototype_engine},
                                   {"page_type", in.page_type}};
  ojson priority = ojson::array();
  for (const char* p : DESIGN_CONTEXT_PRIORITY) priority.push_back(p);
  context["priority"] = std::move(priority);
  // An update of DESIGN.md is called for only when there is a style text after trimming and it is
  // meant for the whole project; a request for one prototype leaves the file's rules as they are.
  context["user_style_override"] = ojson{{"content", style},
                                         {"scope", scope},
                                         {"requires_design_md_update", !style.empty() && scope == "project"}};
  context["design_md_summary"] = summarize_design_md(design_md);
  ojson values = ojson::object();
  for (const auto& [key, value] : contract) values[key] = value;
  context["visual_contract"] = std::move(values);
  return context;
}

// Writes the minimal DESIGN.md unless one appeared meanwhile; true when it was written.
bool design_context_write_minimal(const fs::path& root, const std::string& description) {
  // The name function ignores its argument, so DESIGN.md is the only name tried. An EEXIST error
  // means that another writer got there first, and its file is kept; any other error goes on to
  // the caller.
  try {
    write_new_file(root, [](size_t) { return std::string("DESIGN.md"); },
                   minimal_design_md(description, infer_platform_preset(description)), 0644, 1);
    return true;
  } catch (const std::system_error& e) {
    if (e.code().value() == EEXIST) return false;
    throw;
  }
}

}  // namespace

// The groups are tested in order and the first hit decides: "marketing dashboard" contains
// "dashboard" and gives operational_compact, although "marketing" would match the second group.
// Text without any keyword, or empty text, gives balanced_saas.
std::string infer_platform_preset(std::string_view text) {
  const std::string lower = utf8_lower(text);
  if (design_context_contains_any(lower, {"后台", "管理", "admin", "dashboard", "crm", "订单"}))
    return "operational_compact";
  if (design_context_contains_any(lower, {"landing", "官网", "品牌", "marketing"})) return "brand_marketing";
  if (design_context_contains_any(lower, {"mobile", "app", "移动"})) return "mobile_app";
  return "balanced_saas";
}

// The lowest layer of the contract, which makes sure that background, text, spacing_grid, density
// and radius have a value. A preset not named below, such as mobile_app, keeps these defaults
// unchanged.
VisualContract preset_visual_contract(std::string_view preset) {
  VisualContract c{{"background", "var(--ds-bg-primary)"},
                   {"text", "var(--ds-text-primary)"},
                   {"spacing_grid", "8px"},
                   {"density", "default"},
                   {"radius", "var(--ds-radius-md)"}};
  if (preset == "operational_compact") {
    c["density"] = "compact";
  } else if (preset == "brand_marketing") {
    c["density"] = "comfortable";
    c["radius"] = "var(--ds-radius-lg)";
  }
  return c;
}

// The name must match exactly and in lower case; an unknown one gives an empty set, which changes
// nothing when laid over another. Both sets define background, text, border and radius, and
// design_md_visual_values relies on the first three.
VisualContract named_style_set(std::string_view name) {
  if (name == "vercel") {
    return {{"design_style", "vercel"},
            {"density", "compact"},
            {"background", "#ffffff"},
            {"surface", "#ffffff"},
            {"surface_muted", "#fafafa"},
            {"text", "#171717"},
            {"text_secondary", "#4d4d4d"},
            {"text_muted", "#666666"},
            {"border", "#ebebeb"},
            {"accent", "#0072f5"},
            {"button_primary", "#171717"},
            {"radius", "8px"},
            {"radius_sm", "6px"},
            {"font_family", "Geist, Arial, \"Apple Color Emoji\", \"Segoe UI Emoji\", \"Segoe UI Symbol\", sans-serif"},
            {"mono_font_family",
             "\"Geist Mono\", ui-monospace, SFMono-Regular, Menlo, Monaco, \"Liberation Mono\", \"Courier New\", monospace"},
            {"border_strategy", "shadow"},
            {"shadow_border", "0 0 0 1px rgba(0,0,0,.08)"},
            {"shadow_elevated", "0 0 0 1px rgba(0,0,0,.08), 0 2px 2px rgba(0,0,0,.04), 0 8px 8px -8px rgba(0,0,0,.04)"}};
  }
  if (name == "linear") {
    return {{"design_style", "linear"},
            {"density", "compact"},
            {"background", "#ffffff"},
            {"surface", "#ffffff"},
            {"surface_muted", "#f7f8fa"},
            {"text", "#111111"},
            {"text_secondary", "#5f6368"},
            {"text_muted", "#8a8f98"},
            {"border", "#e6e8eb"},
            {"accent", "#5e6ad2"},
            {"button_primary", "#111111"},
            {"radius", "6px"},
            {"radius_sm", "6px"},
            {"font_family", "Inter, ui-sans-serif, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"},
            {"border_strategy", "border"}};
  }
  return {};
}

// Takes style values out of free text in steps: a named style first, then colours, radius and
// density. Colours only fill gaps, while radius and density replace what the named style set. Keys
// without any hint stay absent, so the preset below shows through.
VisualContract design_md_visual_values(std::string_view design_md) {
  VisualContract values;
  if (design_md.empty()) return values;
  const std::string lower = utf8_lower(design_md);
  if (design_context_contains_any(lower, {"vercel", "geist"})) {
    values = named_style_set("vercel");
  } else if (lower.find("linear") != std::string::npos) {
    values = named_style_set("linear");
  }

  // The first three "#rrggbb" of the text as written fill background, text and border.
  const char* const colour_keys[] = {"background", "text", "border"};
  size_t found = 0;
  // Adding 7 to i, not subtracting it from the size, avoids wrap-around on texts shorter than a
  // colour and keeps i + 6 in range.
  for (size_t i = 0; i + 7 <= design_md.size() && found < 3; ++i) {
    if (design_md[i] != '#') continue;
    bool hex = true;
    for (size_t k = 1; k <= 6 && hex; ++k) hex = design_context_is_hex(design_md[i + k]);
    if (!hex) continue;
    const char* key = colour_keys[found++];
    // A named style already holds all three keys, so colours from the text take effect only when
    // no style was recognized.
    if (!values.contains(key)) values[key] = std::string(design_md.substr(i, 7));
    // Together with the loop's own step this moves past the whole colour.
    i += 6;
  }

  // "radius", then anything but digits, then digits and "px" (case ignored).
  const std::string ascii_lower = to_lower(design_md);
  // For "Radius: 12px" the scan starts at 6, skips ": " and reads the digits at 8 and 9, giving
  // "12px". With "radius 1.5rem" the digit is followed by "." and not "px", so the search goes on
  // at the next "radius". The first match wins.
  for (size_t at = ascii_lower.find("radius"); at != std::string::npos; at = ascii_lower.find("radius", at + 1)) {
    size_t j = at + 6;
    while (j < ascii_lower.size() && !design_context_is_digit(ascii_lower[j])) ++j;
    size_t digits = j;
    while (j < ascii_lower.size() && design_context_is_digit(ascii_lower[j])) ++j;
    if (j > digits && ascii_lower.compare(j, 2, "px") == 0) {
      values["radius"] = ascii_lower.substr(digits, j - digits) + "px";
      break;
    }
  }

  // Compact is tested first, so a text that mentions both densities counts as compact.
  if (design_context_contains_any(lower, {"compact", "紧凑", "高密度"})) {
    values["density"] = "compact";
  } else if (design_context_contains_any(lower, {"comfortable", "宽松", "舒适"})) {
    values["density"] = "comfortable";
  }
  return values;
}

// Later steps overwrite earlier ones, except for the dark text colours, which only fill gaps. An
// empty request gives no values and leaves the lower layers alone.
VisualContract style_request_visual_values(std::string_view request) {
  VisualContract values;
  if (request.empty()) return values;
  const std::string lower = utf8_lower(request);
  auto overlay = [&values](const VisualContract& more) {
    for (const auto& [k, v] : more) values[k] = v;
  };
  if (lower.find("linear") != std::string::npos) overlay(named_style_set("linear"));
  // Laid over linear, this set replaces every key of it, so a request naming both ends up purely
  // vercel.
  if (design_context_contains_any(lower, {"vercel", "geist"})) overlay(named_style_set("vercel"));
  if (design_context_contains_any(lower, {"紧凑", "高密度", "compact"})) values["density"] = "compact";
  if (design_context_contains_any(lower, {"白底", "white"})) {
    values["background"] = "#ffffff";
    values["surface"] = "#ffffff";
  }
  if (design_context_contains_any(lower, {"黑灰", "black", "gray", "grey"})) {
    // try_emplace keeps the colours of a named style: "linear black" stays at text "#111111",
    // while "black" alone gives "#171717".
    values.try_emplace("text", "#171717");
    values.try_emplace("text_secondary", "#4d4d4d");
  }
  return values;
}

// Each layer replaces only the keys it has. With preset brand_marketing the radius starts as
// var(--ds-radius-lg), a DESIGN.md saying "radius: 12px" makes it 12px, and a request for "vercel"
// makes it 8px.
VisualContract build_visual_contract(std::string_view preset, std::string_view design_md, std::string_view request) {
  VisualContract contract = preset_visual_contract(preset);
  for (const auto& [k, v] : design_md_visual_values(design_md)) contract[k] = v;
  for (const auto& [k, v] : style_request_visual_values(request)) contract[k] = v;
  return contract;
}

std::string summarize_design_md(std::string_view design_md) {
  std::string out;
  size_t kept = 0, start = 0;
  // start may equal the size, where substr still gives an empty line; after the last line it
  // becomes size + 1 and the loop ends.
  while (start <= design_md.size() && kept < kSummaryMaxLines) {
    size_t end = design_md.find('\n', start);
    if (end == std::string_view::npos) end = design_md.size();
    std::string line = collapse_whitespace(design_md.substr(start, end - start));
    start = end + 1;
    // Skipped lines don't count toward the line limit. Only a line that itself starts with the
    // comment mark is dropped, so further lines of a longer comment are kept.
    if (line.empty() || line.starts_with("<!--")) continue;
    // The separator goes before every kept line but the first, so the summary has no trailing
    // newline.
    if (kept++) out.push_back('\n');
    out += line;
  }
  return std::string(utf8_prefix(out, kSummaryMaxChars));
}

// The text has to stand on its own as a DESIGN.md, so an empty description is replaced by a
// placeholder and not left blank.
std::string minimal_design_md(std::string_view description, std::string_view preset) {
  const std::string summary = description.empty() ? std::string("未提供") : std::string(description);
  return "# DESIGN.md\n"
         "\n"
         "## 设计来源\n"
         "- 平台在原型生成前根据项目描述和页面需求自动创建。\n"
         "- 推断 preset: `" +
         std::string(preset) +
         "`\n"
         "- 输入摘要: " +
         summary +
         "\n"
         "\n"
         "## 基础风格\n"
         "- 使用清晰、克制、可执行的产品界面风格。\n"
         "- 优先使用项目内 design token，不直接散落硬编码样式。\n"
         "- 保持页面密度、间距、圆角和文字层级一致。\n";
}

// A missing record and a record without a path give the same DesignContextError. The folder itself
// need not exist yet.
fs::path get_project_root(std::string_view project_id) {
  std::optional<ojson> record = project_data::get_project(project_id);
  if (!record || !record->is_object()) throw DesignContextError("项目不存在");
  const std::string path = text_field(*record, "path");
  if (path.empty()) throw DesignContextError("项目不存在");
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts are missing, which prepare_design_context
  // needs before it creates the folder. If resolving fails, the path is only tidied as text and
  // links stay unresolved.
  fs::path root = fs::weakly_canonical(fs::absolute(expand_user(path), ec), ec);
  if (ec) root = fs::absolute(expand_user(path)).lexically_normal();
  return root;
}

SystemPath latest_design_context_file(const fs::path& project_root) {
  return product_data::product_dir(project_root).child("latest-design-context.json");
}

SystemPath design_contexts_dir(const fs::path& project_root) {
  return product_data::product_dir(project_root).child("design-contexts");
}

// Blocks on the matcher, a file lock and disk writes, hence the thread test. The steps run in a
// fixed order: settle the root, check the source path, provide DESIGN.md, build, store.
ojson prepare_design_context(std::string_view project_id, const DesignContextRequest& request) {
  if (http::on_loop_thread())
    throw std::logic_error("prepare_design_context blocks on the design matcher: run it on the worker pool");
  fs::path root = get_project_root(project_id);
  system_files::create_directories(SystemPath::data(root));
  // canonical needs an existing path, so this comes after the folder is created. It settles links
  // once more, for the containment checks that follow.
  root = fs::canonical(root);
  // Checked before DESIGN.md is touched, so a refused path doesn't leave a new design file behind.
  const std::string source_path = design_context_checked_source(root, request.source_path);

  bool created = false;
  std::error_code ec;
  // Looks at the entry itself without following links: even a broken DESIGN.md link counts as
  // present and is left alone.
  if (!fs::exists(fs::symlink_status(root / "DESIGN.md", ec))) {
    const std::optional<ojson> record = project_data::get_project(project_id);
    std::string description;
    // Empty parts are skipped so that no double spaces arise: name "Shop", no description, page
    // type "landing" and no style give "Shop landing".
    for (const std::string& part : {record ? text_field(*record, "name") : std::string(),
                                    record ? text_field(*record, "description") : std::string(), request.page_type,
                                    request.user_style_override}) {
      if (part.empty()) continue;
      if (!description.empty()) description.push_back(' ');
      description += part;
    }
    description = trim(description);
    try {
      created = copy_design_to_project(root, description);
    } catch (const std::exception& e) {
      design_context_log()->warn("design matcher failed: {}", e.what());
      created = false;
    }
    // Asks the disk again and doesn't rely on created: this covers a matcher that threw as well as
    // one that copied nothing. created then tells whether the minimal file was written by this
    // call.
    if (!fs::exists(fs::symlink_status(root / "DESIGN.md", ec))) created = design_context_write_minimal(root, description);
  }

  ojson context = design_context_build({.project_id = std::string(project_id),
                                        .root = root,
                                        .page_type = request.page_type,
                                        .style_request = request.user_style_override,
                                        .prototype_engine = request.prototype_engine,
                                        .scope = request.scope,
                                        .source_path = source_path,
                                        .design_md_created = created,
                                        .fallback = false});

  // A link on the way out of the project is refused (409), never written through.
  const SystemPath snapshot = design_contexts_dir(root).child(context["design_context_id"].get<std::string>() + ".json");
  const SystemPath latest = latest_design_context_file(root);
  {
    // One lock on the latest file covers both writes, so concurrent calls can't interleave them.
    // The snapshot goes first: if writing it throws, the latest file still holds the previous
    // context.
    auto lock = system_files::lock(latest, kDesignContextLockTimeout);
    system_files::write_json(snapshot, context);
    system_files::write_json(latest, context);
  }
  // Added after the writes, so path is in the returned context but not in the stored files.
  context["path"] = snapshot.relative();
  return context;
}

// Prefers the stored latest context and otherwise builds a fallback. Nothing is written, so a
// later call looks for the latest file anew.
ReferenceDesignContext prepare_reference_design_context(std::string_view project_id, std::string_view source_path,
                                                        std::string_view prototype_engine) {
  const fs::path root = get_project_root(project_id);
  ReferenceDesignContext out;
  const SystemPath latest = latest_design_context_file(root);
  if (system_files::exists(latest)) {
    bool truncated = false;
    std::optional<std::string> text = system_files::read_prefix(latest, kLatestContextMaxBytes, &truncated);
    // A cut-off text is dropped outright and handled like a failed read, without trying to parse
    // it.
    if (truncated) text.reset();
    if (text) text = to_valid_utf8(*text);
    std::optional<ojson> parsed = text ? parse_ordered_json(*text) : std::nullopt;
    if (parsed && parsed->is_object()) {
      // Changes only the returned copy; with an empty argument the stored source_path stays.
      if (!source_path.empty()) (*parsed)["source_path"] = std::string(source_path);
      out.context = std::move(*parsed);
      return out;
    }
    // Falls through to the fallback, so an unreadable file yields two warnings, this one first,
    // while a missing file yields only the second.
    out.warnings.emplace_back(kLatestUnreadableWarning);
  }
  out.context = design_context_build({.project_id = std::string(project_id),
                                      .root = root,
                                      .page_type = "",
                                      .style_request = "",
                                      .prototype_engine = std::string(prototype_engine),
                                      .scope = "current_prototype",
                                      .source_path = std::string(source_path),
                                      .design_md_created = false,
                                      .fallback = true});
  out.warnings.emplace_back(kFallbackWarning);
  return out;
}

}  // namespace quorvanel
