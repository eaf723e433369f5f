/*
 * Turns a session's finished adoption into a stored plan. The session JSON is read from disk, the
 * adopted Markdown is collected from its files or from the selected text, and its headings are cut
 * into steps; question, source, instruction and a digest of the rounds form the description.
 * Adoption must be complete before a plan can be made. Bad session input ends in
 * InvalidInputError, whereas a single unreadable adoption file is logged or passed over and the
 * rest still count.
 */
#include "backend/deliberation/deliberation_plan.h"

#include <cstring>
#include <string>
#include <vector>

#include "backend/deliberation/deliberation_service.h"
#include "backend/projects/plan_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger deliberation_plan_log{"deliberation.plan"};

// These limits apply to each message and each response in the digest; kPlanDescriptionChars then
// bounds the whole description.
constexpr size_t kPlanRoundMessageChars = 500;
constexpr size_t kPlanResponseChars = 800;

// Newline is left out because the text has already been split at '\n' before lines are tested.
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The title of a level-2 or level-3 heading line ("## x", "###\tx"), nothing for any other line.
std::optional<std::string> step_heading(std::string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes != 2 && hashes != 3) return std::nullopt;
  // A blank must follow the hashes: "## x" gives "x", while "##x", "# x" and "#### x" are ordinary
  // lines. So is "## " with nothing after it, and an indented heading, whose hash count is 0.
  if (hashes >= line.size() || !is_blank_char(line[hashes])) return std::nullopt;
  std::string title = trim(line.substr(hashes));
  if (title.empty()) return std::nullopt;
  return title;
}

// position counts from 1, so the first step is "s1". The description is shortened here, which
// keeps both kinds of parsed step within the same limit.
oj plan_step(size_t position, std::string title, std::string_view description) {
  return oj{{"step_id", "s" + std::to_string(position)},
            {"title", std::move(title)},
            {"description", std::string(utf8_prefix(description, kPlanStepDescriptionChars))}};
}

// The session as stored, nothing when it is missing or unreadable.
std::optional<oj> read_stored_session(const fs::path& project_dir, std::string_view session_id) {
  // The id becomes part of a file name, so it is checked before the path is built.
  if (!DeliberationService::valid_session_id(session_id)) return std::nullopt;
  const SystemPath file = SystemPath::data(project_dir, "deliberation").child(std::string(session_id) + ".json");
  // A missing file returns without a log line; read and parse failures are logged, and the caller
  // sees the same empty result for all of them.
  if (!system_files::is_regular_file(file)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(file, &error);
  if (!text) {
    deliberation_plan_log()->warn("Failed to read deliberation session {}: {}", session_id, std::strerror(error));
    return std::nullopt;
  }
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) {
    deliberation_plan_log()->warn("Failed to read deliberation session {}: not a JSON object", session_id);
    return std::nullopt;
  }
  return parsed;
}

// The text of the adopted files that still lie inside the project folder, joined by rules.
std::string adopted_content(const fs::path& project_dir, const oj& adoption) {
  std::vector<std::string> paths;
  if (auto it = adoption.find("files"); it != adoption.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string() && !f.get_ref<const std::string&>().empty()) paths.push_back(f.get<std::string>());
  // adoption_file is consulted only when the files list yields no non-empty string.
  if (paths.empty()) {
    std::string single = text_field(adoption, "adoption_file");
    if (!single.empty()) paths.push_back(std::move(single));
  }
  std::vector<std::string> texts;
  for (const auto& stored : paths) {
    fs::path resolved;
    // safe_resolve reports a refused path by throwing. Catching it inside the loop skips that one
    // path and keeps the others.
    try {
      resolved = safe_resolve(project_dir, stored);
    } catch (const std::exception& e) {
      deliberation_plan_log()->warn("Failed to read adoption file {}: {}", stored, e.what());
      continue;
    }
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw, and a file that has since gone
    // is skipped silently.
    if (!fs::is_regular_file(resolved, ec)) continue;
    int error = 0;
    auto text = read_text_file(resolved, &error);
    if (!text) {
      deliberation_plan_log()->warn("Failed to read adoption file {}: {}", stored, std::strerror(error));
      continue;
    }
    // The text ends up in JSON, whose serialiser by default throws on invalid UTF-8.
    texts.push_back(to_valid_utf8(*text));
  }
  // The blank line before the rule matters in Markdown: directly under a line of text, "---" would
  // make that line a heading. A file that was read but is empty still counts, so selected_text is
  // returned only when no file could be read.
  if (!texts.empty()) return join(texts, "\n\n---\n\n");
  return text_field(adoption, "selected_text");
}

std::string plan_description(const oj& session, const oj& adoption) {
  std::vector<std::string> parts;
  if (std::string q = trim(text_field(session, "question")); !q.empty()) parts.push_back("博弈问题：" + q);
  if (std::string p = text_field(adoption, "provider_name"); !p.empty()) parts.push_back("采纳来源：" + p);
  if (std::string i = trim(text_field(adoption, "instruction")); !i.empty()) parts.push_back("采纳说明：" + i);
  std::vector<std::string> lines;
  if (auto rounds = session.find("rounds"); rounds != session.end() && rounds->is_array()) {
    for (const auto& round : *rounds) {
      // value() below throws on anything but an object, so other elements are skipped first.
      if (!round.is_object()) continue;
      const std::string n = json_text(round.value("round_num", oj()));
      if (std::string m = trim(text_field(round, "user_message")); !m.empty())
        lines.push_back("Round " + n + " 用户补充：" + std::string(utf8_prefix(m, kPlanRoundMessageChars)));
      auto responses = round.find("responses");
      if (responses == round.end() || !responses->is_array()) continue;
      for (const auto& r : *responses) {
        std::string out = trim(text_field(r, "output"));
        if (out.empty()) continue;
        std::string name = text_field(r, "provider_name");
        if (name.empty()) name = text_field(r, "provider_id");
        if (name.empty()) name = "provider";
        lines.push_back("Round " + n + " " + name + ": " + std::string(utf8_prefix(out, kPlanResponseChars)));
      }
    }
  }
  if (!lines.empty()) parts.push_back("博弈上下文摘要：\n" + join(lines, "\n\n"));
  // The cut falls at the end of the joined text, so the round digest is shortened before the
  // question, source and instruction are.
  return std::string(utf8_prefix(join(parts, "\n\n"), kPlanDescriptionChars));
}

}  // namespace

nlohmann::ordered_json parse_markdown_to_steps(std::string_view markdown) {
  oj steps = oj::array();
  if (trim(markdown).empty()) return steps;
  struct Section {
    std::string title;
    // These views point into the markdown argument, which must outlive the call; the steps hold
    // copies, so the result does not depend on it.
    std::vector<std::string_view> lines;
  };
  std::vector<Section> sections;
  for (std::string_view line : split_views(markdown, '\n')) {
    // Files with CRLF line ends leave a '\r' after the split, which would otherwise stay in the
    // step bodies.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto title = step_heading(line)) {
      // Levels 2 and 3 both open a step of equal rank, and text before the first heading is
      // dropped. "intro", "## A", "x", "### B", "y" gives s1 "A" with "x" and s2 "B" with "y".
      sections.push_back({std::move(*title), {}});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(line);
    }
  }
  // Text without such a heading is kept whole as a single step, up to the description limit.
  if (sections.empty()) {
    steps.push_back(plan_step(1, "执行采纳方案", trim(markdown)));
    return steps;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string body;
    for (size_t k = 0; k < sections[i].lines.size(); ++k) {
      if (k) body += '\n';
      body += sections[i].lines[k];
    }
    steps.push_back(plan_step(i + 1, sections[i].title, trim(body)));
  }
  return steps;
}

nlohmann::ordered_json generate_plan_from_deliberation(const fs::path& project_dir, std::string_view session_id) {
  auto session = read_stored_session(project_dir, session_id);
  if (!session) throw InvalidInputError("Deliberation session not found: " + std::string(session_id));
  oj adoption = session->value("adoption", oj::object());
  // value() falls back only for a missing key; a stored null or other non-object comes through and
  // is replaced here.
  if (!adoption.is_object()) adoption = oj::object();
  if (!json_truthy(adoption.value("adopted_at", oj()))) throw InvalidInputError("Deliberation has not finished adoption yet");

  oj steps = parse_markdown_to_steps(adopted_content(project_dir, adoption));
  const std::string name = text_field(*session, "name");
  // Steps are empty only when the adopted text is blank, for example when the adopted files are
  // empty. selected_text is then tried directly, so the plan has at least one step.
  if (steps.empty()) {
    std::string selected = std::string(utf8_prefix(text_field(adoption, "selected_text"), kPlanStepDescriptionChars));
    steps.push_back(oj{{"step_id", "s1"},
                       {"title", name.empty() ? std::string("采纳方案") : name},
                       {"description", selected.empty() ? std::string("无可解析内容") : selected}});
  }
  NewPlan plan;
  plan.title = name.empty() ? "Plan from deliberation " + std::string(session_id) : name;
  plan.description = plan_description(*session, adoption);
  plan.steps = std::move(steps);
  plan.source = "deliberation";
  plan.source_type = "deliberation";
  plan.source_ref = std::string(session_id);
  oj created = create_plan(project_dir, plan);
  // The plan store keeps the file's place in its index entry; the caller registers that file.
  if (text_field(created, "file_path").empty()) {
    const std::string plan_id = text_field(created, "plan_id");
    // The new plan is looked up by its id in the index; if no entry matches, created is returned
    // without a file path being filled in.
    for (const auto& entry : list_plans(project_dir))
      if (text_field(entry, "plan_id") == plan_id) {
        created["file_path"] = text_field(entry, "file_path");
        break;
      }
  }
  return created;
}

}  // namespace quorvanel
