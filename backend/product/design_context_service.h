// backend/product/design_context_service.h: the design context of a project's prototypes.
//
// The design reference of a project is DESIGN.md in its root. Before a prototype is made the
// front end asks for a design context: DESIGN.md is made sure of (a reference chosen by the
// design matcher, else a minimal file of our own), a compact visual contract of concrete
// style values is derived from the platform preset, DESIGN.md and the user's style request,
// and the result is kept as a snapshot in the product folder:
//
//   .kelvory/product/design-contexts/<design_context_id>.json   one per preparation
//   .kelvory/product/latest-design-context.json                 the newest one, same content
//
// Both are written whole (2-space JSON, non-ASCII kept) through a temporary file, together
// under the lock of the latest file, so the latest file always equals a snapshot. The
// prototype reference export takes the latest context, or builds a fallback that is not kept.
//
// Threads: any thread but the event loop (files, and the design matcher's agent turn); the
// routes call it from a synchronous handler, which runs on the worker pool. A preparation
// started on the event-loop thread throws std::logic_error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/error_kinds.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

// A project id that is not registered ("项目不存在") or a path that leads out of the project
// ("非法路径"); routes answer it as {"success": false, "error": what()}.
class DesignContextError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// The order of precedence of the style sources, highest first.
inline constexpr const char* DESIGN_CONTEXT_PRIORITY[] = {"user_style_override", "DESIGN.md", "platform_preset"};

// Text values of the visual contract, by key.
using VisualContract = std::map<std::string, std::string>;

// The platform presets, in the order inference tries them (the last one is the default).
inline constexpr const char* PLATFORM_PRESETS[] = {"operational_compact", "brand_marketing", "mobile_app",
                                                   "balanced_saas"};

// The preset for a text, on its lower-cased form, first match wins: "后台", "管理", "admin",
// "dashboard", "crm", "订单" -> operational_compact; "landing", "官网", "品牌", "marketing" ->
// brand_marketing; "mobile", "app", "移动" (also inside longer words) -> mobile_app; else
// balanced_saas.
std::string infer_platform_preset(std::string_view text);

// The base contract of a preset: background, text and spacing_grid of every preset with the
// preset's density and radius (an unknown name gives balanced_saas's).
VisualContract preset_visual_contract(std::string_view preset);

// The named style sets "vercel" and "linear" (an unknown name gives an empty set).
VisualContract named_style_set(std::string_view name);

// The values DESIGN.md gives (none for an empty text): its style set, its first three hex
// colours for background, text and border where the set gave none, a "radius ... Npx" and a
// density word.
VisualContract design_md_visual_values(std::string_view design_md);

// The values a style request gives (none for an empty one), later steps winning: the Linear
// set, the Vercel set, compact, a white background, black-and-grey text.
VisualContract style_request_visual_values(std::string_view request);

// The preset's contract with the DESIGN.md values and then the request's laid over it.
VisualContract build_visual_contract(std::string_view preset, std::string_view design_md, std::string_view request);

// DESIGN.md in short: each line's white space collapsed to one blank and trimmed, empty lines
// and lines starting with "<!--" dropped, the first 80 lines joined by line breaks, at most
// 4000 characters.
std::string summarize_design_md(std::string_view design_md);

// The minimal DESIGN.md written when the matcher gives none (ends with a line break).
std::string minimal_design_md(std::string_view description, std::string_view preset);

// The registered project's folder, fully resolved (it need not exist). Throws
// DesignContextError "项目不存在" for an id that is not registered (and the registry's own
// error for a damaged registry).
std::filesystem::path get_project_root(std::string_view project_id);

// .kelvory/product/latest-design-context.json and the snapshot folder of a project folder.
SystemPath latest_design_context_file(const std::filesystem::path& project_root);
SystemPath design_contexts_dir(const std::filesystem::path& project_root);

struct DesignContextRequest {
  std::string page_type;
  std::string user_style_override;
  std::string prototype_engine = "default";
  std::string scope = "current_prototype";  // "project" or "current_prototype"
  // The prototype file the context is meant for (project-relative; may be empty). A path that
  // leads out of the project is refused with "非法路径".
  std::string source_path;
};

// Makes sure DESIGN.md exists (the design matcher's choice, else the minimal file), builds
// the context and keeps it (snapshot, then the latest file). Answers the context with `path`,
// the snapshot's project-relative path, added. Throws DesignContextError (see above), and
// the write error when a file can't be written.
nlohmann::ordered_json prepare_design_context(std::string_view project_id, const DesignContextRequest& request = {});

struct ReferenceDesignContext {
  nlohmann::ordered_json context;
  std::vector<std::string> warnings;
};

// The context an export puts into its package: the latest one (its source_path replaced by
// `source_path` when that is not empty), else a fallback that is not kept (fallback true,
// with its warnings). Never fails for a missing or damaged latest file; throws
// DesignContextError "项目不存在".
ReferenceDesignContext prepare_reference_design_context(std::string_view project_id, std::string_view source_path = {},
                                                        std::string_view prototype_engine = "unknown");

}  // namespace quorvanel
