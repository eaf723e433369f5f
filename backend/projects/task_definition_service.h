// backend/projects/task_definition_service.h: the display defaults of each task type of the
// task box, read from the data file `task_definitions.json` of the backend's resource folder.
//
// The file is one JSON object keyed by task type; each definition may give `title_template`,
// `label`, `cancelable`, `target_template`, `group`, `icon`, `tone`, `status_labels`, `steps`
// and `actions`. Texts of the title, the label, the target and the actions may hold
// placeholders "{name}" (ASCII letters, digits, "_"), filled from the task's variables
// (`project_id`, `project_name` and what the creator passes); steps and display values are
// copied as they are. The file is read once, at the first use or by load(), and kept for the
// life of the process.
//
// Threads: any thread (one lock guards the loading); the first use reads the file, so start-up
// calls load() on the worker pool and the event loop then never waits for it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

class TaskDefinitionRegistry {
 public:
  // `file` empty: task_definitions.json in the resource folder (paths.h project_root()).
  explicit TaskDefinitionRegistry(std::filesystem::path file = {});

  // Reads the file unless it was read before. A missing file logs "task definition file not
  // found: <path>", any other failure "failed to load task definitions: <reason>"; then, and
  // when the top level is no object, there are no definitions.
  void load();

  // A deep copy of the type's definition when it is an object, else nullopt.
  std::optional<nlohmann::ordered_json> get(std::string_view task_type);

  // The defaults of a new task: {`title`, `cancelable`, `target`, `display`, `steps`,
  // `actions`} from the definition, then every entry of `overrides` whose value is not null
  // put over them (or added). Without a definition: only those overrides.
  nlohmann::ordered_json build_task_payload(std::string_view task_type, const nlohmann::ordered_json& variables,
                                            const nlohmann::ordered_json& overrides);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::once_flag loaded_;
  nlohmann::ordered_json definitions_ = nlohmann::ordered_json::object();
};

// The process-wide registry.
TaskDefinitionRegistry& task_definition_registry();

// `value` with the placeholders of every text filled from `variables` (an object; a missing
// or null variable fills nothing); lists and objects element by element (keys untouched),
// other values as they are. A variable's text: a string as it is, numbers and true/false as
// Python writes them, anything else as one-line JSON.
nlohmann::ordered_json render_task_template(const nlohmann::ordered_json& value, const nlohmann::ordered_json& variables);

}  // namespace quorvanel
