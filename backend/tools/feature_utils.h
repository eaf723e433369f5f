// backend/tools/feature_utils.h: the one reader of a project's task list files
// (feature-list.json, issue-task-list.json, bug-task-list.json, chat-execute-task-list.json).
//
// Threads: any thread but the event loop (it reads the file).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace quorvanel::feature_utils {

// The task objects of a task list file, key order kept. Accepted forms: a JSON array of task
// objects, an object holding the array under `features`, or a single task object with an
// `id`. Entries that are not objects are dropped. A missing file gives an empty list; a file
// that can't be read or parsed gives an empty list and an error in the log. Throws
// Utf8DecodeError when the file is not UTF-8 text.
nlohmann::ordered_json load_features(const std::filesystem::path& path);

}  // namespace quorvanel::feature_utils
