/*
 * Turns a task type's JSON definition into the starting fields of a task, filling "{name}"
 * placeholders on the way. The definitions are loaded once and not changed afterwards, so lookups
 * after the load need no lock of their own. build_task_payload fetches a copy of the definition,
 * renders the title, target and actions, copies the display values and steps, and lays the
 * caller's overrides on top. A type with no definition still gives an object, built from the
 * overrides alone.
 */
#include "backend/projects/task_definition_service.h"

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
using nlohmann::ordered_json;

namespace {

const NamedLogger task_definition_log{"task_definition_service"};

bool task_placeholder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string task_variable_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return format_python_float(value.get<double>());
  return dump_line(value);
}

// Scans the text once from left to right, so a brace inside an inserted value is not expanded
// again. With a = 1, "{a}-{b c}" becomes "1-{b c}": the space ends the name before a closing brace
// is found, so that brace is copied as plain text.
std::string render_task_text(const std::string& text, const ordered_json& variables) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && task_placeholder_char(text[j])) ++j;
      // At least one name character is needed, so "{}" stays in the text, as does a brace still
      // open at the end.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        std::string name = text.substr(i + 1, j - i - 1);
        if (variables.is_object()) {
          auto it = variables.find(name);
          // An unknown or null name adds nothing, yet the placeholder is still skipped: "Run {x}"
          // without x gives "Run ".
          if (it != variables.end() && !it->is_null()) out += task_variable_text(*it);
        }
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Gives null when the steps are not a list. Otherwise it copies each usable step and adds the
// run-time fields it lacks; a field already present keeps its value, even a null one.
ordered_json task_definition_steps(const ordered_json& steps) {
  if (!steps.is_array()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& step : steps) {
    // A step that is no object, or whose id is missing or counts as false, such as an empty
    // string, is dropped.
    if (!step.is_object() || !json_truthy(step.value("id", ordered_json()))) continue;
    ordered_json copy = step;
    if (!copy.contains("status")) copy["status"] = "pending";
    if (!copy.contains("message")) copy["message"] = "";
    if (!copy.contains("progress")) copy["progress"] = nullptr;
    if (!copy.contains("started_at")) copy["started_at"] = nullptr;
    if (!copy.contains("completed_at")) copy["completed_at"] = nullptr;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

ordered_json render_task_template(const ordered_json& value, const ordered_json& variables) {
  if (value.is_string()) return render_task_text(value.get<std::string>(), variables);
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(render_task_template(item, variables));
    return out;
  }
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = render_task_template(it.value(), variables);
    return out;
  }
  return value;
}

TaskDefinitionRegistry::TaskDefinitionRegistry(std::filesystem::path file)
    : file_(file.empty() ? project_root() / "task_definitions.json" : std::move(file)) {}

void TaskDefinitionRegistry::load() {
  // A failed read is caught inside the lambda, so the call counts as done and is not tried again
  // in this registry. Threads that arrive during the first load wait here until it ends, which is
  // why get() may read definitions_ right after load().
  std::call_once(loaded_, [this] {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
      task_definition_log()->warn("task definition file not found: {}", file_.string());
      return;
    }
    try {
      int err = 0;
      auto text = read_text_file(file_, &err);
      if (!text) throw std::system_error(err, std::generic_category(), file_.string());
      ordered_json parsed = parse_ordered_json_or_throw(*text);
      // Any other top level leaves the member as the empty object it started as, so find() in
      // get() simply finds nothing.
      if (parsed.is_object()) definitions_ = std::move(parsed);
    } catch (const std::exception& e) {
      task_definition_log()->warn("failed to load task definitions: {}", e.what());
    }
  });
}

std::optional<ordered_json> TaskDefinitionRegistry::get(std::string_view task_type) {
  load();
  auto it = definitions_.find(std::string(task_type));
  if (it == definitions_.end() || !it->is_object()) return std::nullopt;
  return *it;
}

ordered_json TaskDefinitionRegistry::build_task_payload(std::string_view task_type, const ordered_json& variables,
                                                         const ordered_json& overrides) {
  ordered_json payload = ordered_json::object();
  if (auto definition = get(task_type)) {
    const ordered_json& d = *definition;
    std::string title;
    // The first key that renders to a non-empty text wins. If title_template is "{project_name}"
    // and that variable is missing, the result is empty and label is tried; if that is empty too,
    // the task type itself becomes the title.
    for (const char* key : {"title_template", "label"}) {
      auto it = d.find(key);
      if (it == d.end() || it->is_null()) continue;
      ordered_json rendered = render_task_template(*it, variables);
      title = rendered.is_string() ? rendered.get<std::string>() : json_text(rendered);
      if (!title.empty()) break;
    }
    payload["title"] = title.empty() ? std::string(task_type) : title;
    payload["cancelable"] = json_truthy(d.value("cancelable", ordered_json(false)));
    auto target = d.find("target_template");
    payload["target"] = target == d.end() ? ordered_json(nullptr) : render_task_template(*target, variables);
    ordered_json display = ordered_json::object();
    for (const char* key : {"label", "group", "icon", "tone", "status_labels"})
      if (auto it = d.find(key); it != d.end()) display[key] = *it;
    payload["display"] = std::move(display);
    payload["steps"] = task_definition_steps(d.value("steps", ordered_json()));
    auto actions = d.find("actions");
    payload["actions"] = actions == d.end() ? ordered_json(nullptr) : render_task_template(*actions, variables);
  }
  // Overrides replace whole top-level entries and are not merged: a given `display` drops the
  // defaults for icon and tone. A null override keeps the default, so it cannot be used to clear a
  // field.
  if (overrides.is_object())
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
      if (!it->is_null()) payload[it.key()] = it.value();
  return payload;
}

TaskDefinitionRegistry& task_definition_registry() { return process_object<TaskDefinitionRegistry>(); }

}  // namespace quorvanel
