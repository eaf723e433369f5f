// backend/product/prototype_reference_service.h: the reference package of a prototype.
//
// A prototype (as a rule docs/prototypes/index.html, a Markdown one is accepted too) is a
// preview for people; coding agents read a light reference package instead of its markup:
// page, interaction and state descriptions, the design variables the page uses, the design
// context in force, screenshots and a manifest. The package of a source is the folder named
// by its slug in .kelvory/product/prototype-reference/:
//
//   page.spec.md  interaction.spec.md  state.spec.md  design-tokens.md  design-context.json
//   screenshot.png + screenshots/  (when the screenshots succeeded)
//   screenshot-error.txt           (when they failed)
//   manifest.json
//
// Screenshots come from the front end's script frontend/scripts/capture-prototype-screenshot.mjs
// of the resource root, run with `node` (the backend's own environment, working folder the
// frontend folder) for at most PrototypeReferenceOptions::screenshot_timeout; the child
// leads its own process group, and on time-out or once it has ended the whole group (the
// browser included) is killed and reaped. Its output is kept bounded. A screenshot failure
// never fails the export: it becomes a warning and screenshot-error.txt.
//
// Every file is written whole through a temporary file; one project's exports are
// serialised by the lock prototype-reference.lock beside the packages folder.
//
// Threads: any thread but the event loop (files and a child of up to 90 s): the route calls
// it from a synchronous handler (run on the worker pool), the chat gateway from a worker. A
// call on the event-loop thread throws std::logic_error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/error_kinds.h"

namespace quorvanel {

// An export refused ("项目不存在", "非法路径", "原型文件不存在", the unsupported-type text);
// routes answer it as {"success": false, "error": what()}.
class PrototypeReferenceError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// A process-wide record (backend/utils/process_object.h); T() gives the defaults.
struct PrototypeReferenceOptions {
  // How long the screenshot script may run before its process group is terminated.
  std::chrono::milliseconds screenshot_timeout{90000};
  // Between SIGTERM and SIGKILL to the group on time-out.
  std::chrono::milliseconds kill_grace{3000};
};

// The supported source suffixes, lower case.
inline constexpr const char* PROTOTYPE_SOURCE_SUFFIXES[] = {".html", ".htm", ".md", ".markdown"};

// The slug of a source file name: the name without its suffix, every run of characters other
// than ASCII letters and digits, CJK ideographs (U+4E00..U+9FFF), "_" and "-" made one "-",
// hyphens trimmed from the ends, lower-cased; "prototype" when nothing is left.
std::string prototype_slug(std::string_view file_name);

struct PrototypeHeading {
  std::string level;  // "h1", "h2" or "h3"
  std::string text;
};
struct PrototypeLink {
  std::string text;
  std::string href;
};
struct PrototypeInput {
  std::string type, name, placeholder, aria_label;
};
struct PrototypeForm {
  std::string action, method;
};

// What the package is written from.
struct PrototypePage {
  std::string title;
  std::vector<PrototypeHeading> headings;
  std::vector<PrototypeLink> links;
  std::vector<std::string> buttons;
  std::vector<PrototypeInput> inputs;
  std::vector<PrototypeForm> forms;
  std::vector<std::string> visible_text;  // at most 30
};

// An HTML page read through the HTML tokenizer. The state holds only the most recently
// opened tag, not a tree: text of a nested element is credited to the inner one, so a button
// whose label sits in a span lists no button. Text of script, style and noscript (their own
// text) is never visible text. `fallback_title` when the page has no non-empty title.
PrototypePage parse_prototype_html(std::string_view html, std::string_view fallback_title);
// A Markdown page: headings of one to three "#", the first 30 non-empty lines as text.
PrototypePage parse_prototype_markdown(std::string_view markdown, std::string_view fallback_title);

// The distinct "--name" design variables after "var(" in a text, sorted.
std::vector<std::string> prototype_design_variables(std::string_view text);

// Exports the package of the prototype at `source_path` (project-relative; leading "/" and
// blanks ignored). With `force` the whole prototype-reference folder is emptied first.
// Answers {"success": true, "reference_path", "files", "warnings"} (paths project-relative).
// Throws PrototypeReferenceError for a refused export, the design context's
// DesignContextError "项目不存在", and the write error when a file can't be written.
nlohmann::ordered_json export_reference_package(std::string_view project_id, std::string_view source_path,
                                                bool force = true);

}  // namespace quorvanel
