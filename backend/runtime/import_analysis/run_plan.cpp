#include "backend/runtime/import_analysis/run_plan.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"

namespace quorvanel {

namespace {
// A plan lists a handful of routes; anything this big is not one.
constexpr size_t kMaxRunPlanBytes = 4 * 1024 * 1024;
}  // namespace

std::filesystem::path run_plan_path(const std::filesystem::path& project_dir) {
  return project_data_dir(project_dir) / "runtime" / "import-run-plan.json";
}

std::optional<nlohmann::ordered_json> load_run_plan(const std::filesystem::path& project_dir) {
  const auto file = run_plan_path(project_dir);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) throw std::runtime_error("无法读取导入运行计划 " + file.string() + ": " + ec.message());
    return std::nullopt;
  }
  int error = 0;
  bool truncated = false;
  auto text = read_file_prefix(file, kMaxRunPlanBytes, &truncated, &error);
  if (!text) throw std::runtime_error("无法读取导入运行计划 " + file.string() + ": " + std::strerror(error));
  if (truncated) throw std::runtime_error("导入运行计划过大: " + file.string());
  auto plan = parse_ordered_json(*text);
  if (!plan) throw std::runtime_error("导入运行计划不是有效的 JSON: " + file.string());
  return plan;
}

}  // namespace quorvanel
