// backend/product/product_stage_service.h: which of the seven product stages (0 to 6) each
// product chat window is at, and which stages it completed with the outputs recorded for them.
//
// One file per window, .kelvory/product/windows/<window id>_stages.json:
//   {"current_stage": 0..6, "stages": {"0": {"completed": false, "outputs": []}, ... "6": ...}}
// rewritten whole and atomically at every change; other keys of a stored object are kept.
// A missing file, or one that can't be read or parsed (a warning "阶段数据损坏，重置: <path>"),
// reads as the default state and is not written; missing stage entries are filled in on
// reading. `current_stage` is always answered and stored as a whole number (a stored text
// such as "5" reads as 5, anything unusable as 0), so readers can compare it with numbers.
//
// A stage id is a whole number from 0 to 6, or a text of such a number ("5"); anything else
// is refused with InvalidInputError "无效阶段 ID: <id>". A window id that is not a plain file
// name (it holds "/" or "\", or is "." or "..") is refused with InvalidInputError before any
// file is touched. Routes answer both with HTTP 400.
//
// Each read and each write, and each change as a whole (its load and its save), holds the
// service's lock, so two changes of one window at once both take effect.
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

class ProductStageService {
 public:
  static constexpr int STAGE_COUNT = 7;

  // The window's file (the window id checked).
  SystemPath _stages_file(const std::filesystem::path& project_dir, std::string_view window_id) const;
  // current_stage 0 and seven stages not completed, without outputs.
  static nlohmann::ordered_json _default_state();
  // The stage number of `stage_id` (a whole number 0 to 6 or its text); InvalidInputError
  // otherwise.
  static int _stage_number(const nlohmann::json& stage_id);

  nlohmann::ordered_json load_stages(const std::filesystem::path& project_dir, std::string_view window_id);
  // Writes `state` (an object) whole, folders created; InvalidInputError for another value.
  void save_stages(const std::filesystem::path& project_dir, std::string_view window_id,
                   const nlohmann::ordered_json& state);
  // Makes the stage current; answers the saved state.
  nlohmann::ordered_json update_current_stage(const std::filesystem::path& project_dir, std::string_view window_id,
                                              const nlohmann::json& stage_id);
  // Marks the stage completed, appends the outputs (when given and not empty) to its outputs,
  // and makes the next stage current (below stage 6; at 6 the current stage stays); answers
  // the saved state.
  nlohmann::ordered_json complete_stage(const std::filesystem::path& project_dir, std::string_view window_id,
                                        const nlohmann::json& stage_id,
                                        const std::optional<std::vector<std::string>>& outputs = std::nullopt);
  // Saves and answers the default state.
  nlohmann::ordered_json reset_stages(const std::filesystem::path& project_dir, std::string_view window_id);
  int get_stage_count() const { return STAGE_COUNT; }

 private:
  std::recursive_mutex lock_;
};

// The process-wide instance (backend/utils/process_object.h).
ProductStageService& product_stage_service();

}  // namespace quorvanel
