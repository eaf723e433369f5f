/*
 * Keeps the stage progress of a window by loading its JSON state, changing it in memory and
 * writing it back whole. The changing methods hold lock_ across both steps and call load_stages
 * and save_stages, which take it again, so the mutex has to be recursive. Ids are checked before
 * the lock is taken, so a refused request reads and writes no file. A parsed state passes through
 * product_stage_complete, which is why later code can index "stages" without testing it first.
 */
#include "backend/product/product_stage_service.h"

#include <nlohmann/json.hpp>

#include "backend/utils/atomic_json.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger product_stage_log{"product_stage_service"};

ojson product_stage_entry() { return ojson{{"completed", false}, {"outputs", ojson::array()}}; }

// The stage number of a stored or given value; none when it names no stage.
std::optional<int> product_stage_number_of(const nlohmann::json& value) {
  // A value parsed from 3.0 is a float to the JSON library, not an integer, so it falls through
  // and names no stage.
  if (value.is_number_integer()) {
    // Unsigned values are capped before the cast so that they fit int64_t: 18446744073709551615
    // becomes 1000 and then fails the range check.
    const auto n = value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), 1000))
                                              : value.get<int64_t>();
    if (n >= 0 && n < ProductStageService::STAGE_COUNT) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    // Exactly one digit: " 5 " is trimmed and gives 5, while "05" fails on its length and "7" on
    // the range.
    if (text.size() == 1 && all_digits(text) && text[0] - '0' < ProductStageService::STAGE_COUNT) return text[0] - '0';
  }
  return std::nullopt;
}

// Missing or malformed stage entries filled in; current_stage a whole number.
void product_stage_complete(ojson& state) {
  if (!state.contains("stages") || !state["stages"].is_object()) state["stages"] = ojson::object();
  auto& stages = state["stages"];
  for (int i = 0; i < ProductStageService::STAGE_COUNT; ++i) {
    const std::string key = std::to_string(i);
    // An entry that is already an object is kept as it stands, even without "outputs";
    // complete_stage checks for that itself.
    if (!stages.contains(key) || !stages[key].is_object()) stages[key] = product_stage_entry();
  }
  const auto current = state.contains("current_stage") ? product_stage_number_of(nlohmann::json(state["current_stage"]))
                                                       : std::nullopt;
  // Adding a key to an ordered_json object can move its members, so the `stages` reference must
  // not be used after this assignment.
  state["current_stage"] = current.value_or(0);
}

}  // namespace

SystemPath ProductStageService::_stages_file(const fs::path& project_dir, std::string_view window_id) const {
  // The id becomes part of a file name, so it is checked before the path is built.
  if (!is_plain_file_name(window_id))
    throw InvalidInputError("无效的窗口 ID: " + dump_line(nlohmann::json(to_valid_utf8(window_id))));
  return SystemPath::data(project_dir, "product/windows").child(std::string(window_id) + "_stages.json");
}

ojson ProductStageService::_default_state() {
  ojson stages = ojson::object();
  for (int i = 0; i < STAGE_COUNT; ++i) stages[std::to_string(i)] = product_stage_entry();
  return ojson{{"current_stage", 0}, {"stages", std::move(stages)}};
}

int ProductStageService::_stage_number(const nlohmann::json& stage_id) {
  if (auto n = product_stage_number_of(stage_id)) return *n;
  throw InvalidInputError("无效阶段 ID: " + to_valid_utf8(json_text(stage_id, "None")));
}

ojson ProductStageService::load_stages(const fs::path& project_dir, std::string_view window_id) {
  const SystemPath file = _stages_file(project_dir, window_id);
  std::lock_guard guard(lock_);
  if (!system_files::exists(file)) return _default_state();
  auto text = system_files::read(file);
  // A failed read and a failed parse both leave `parsed` empty and share the reset below.
  auto parsed = text ? parse_ordered_json(to_valid_utf8(*text)) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    product_stage_log()->warn("阶段数据损坏，重置: {}", file.display());
    return _default_state();
  }
  product_stage_complete(*parsed);
  return std::move(*parsed);
}

void ProductStageService::save_stages(const fs::path& project_dir, std::string_view window_id, const ojson& state) {
  const SystemPath file = _stages_file(project_dir, window_id);
  if (!state.is_object()) throw InvalidInputError("阶段数据必须是 JSON 对象");
  std::lock_guard guard(lock_);
  system_files::write_json(file, state);
}

ojson ProductStageService::update_current_stage(const fs::path& project_dir, std::string_view window_id,
                                                const nlohmann::json& stage_id) {
  // Called for its check alone: when both ids are bad, the window id is the one reported.
  _stages_file(project_dir, window_id);
  const int stage = _stage_number(stage_id);
  std::lock_guard guard(lock_);
  ojson state = load_stages(project_dir, window_id);
  state["current_stage"] = stage;
  save_stages(project_dir, window_id, state);
  return state;
}

ojson ProductStageService::complete_stage(const fs::path& project_dir, std::string_view window_id,
                                          const nlohmann::json& stage_id,
                                          const std::optional<std::vector<std::string>>& outputs) {
  _stages_file(project_dir, window_id);
  const int stage = _stage_number(stage_id);
  std::lock_guard guard(lock_);
  ojson state = load_stages(project_dir, window_id);
  // load_stages has filled in all seven entries, so this finds an object and does not create a
  // null.
  auto& entry = state["stages"][std::to_string(stage)];
  entry["completed"] = true;
  if (outputs && !outputs->empty()) {
    if (!entry.contains("outputs") || !entry["outputs"].is_array()) entry["outputs"] = ojson::array();
    // Outputs are appended without comparing them, so completing a stage twice with the same
    // output lists it twice.
    for (const auto& output : *outputs) entry["outputs"].push_back(to_valid_utf8(output));
  }
  // The position follows the stage just completed, not the furthest one reached: completing 2
  // while at 5 moves the window to 3.
  if (stage < STAGE_COUNT - 1) state["current_stage"] = stage + 1;
  save_stages(project_dir, window_id, state);
  return state;
}

ojson ProductStageService::reset_stages(const fs::path& project_dir, std::string_view window_id) {
  // Nothing is loaded first, so extra keys of the stored object are dropped here, and the lock
  // taken inside save_stages is enough.
  ojson state = _default_state();
  save_stages(project_dir, window_id, state);
  return state;
}

ProductStageService& product_stage_service() { return process_object<ProductStageService>(); }

}  // namespace quorvanel
