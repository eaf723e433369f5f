/*
 * Turns a project id into its registered folder and opens the test case store of that folder. The
 * id is checked before the registry is asked, and the store is opened through store_call, so a
 * damaged store or a refused record leaves here as an HTTP error. Opening is tried a second time,
 * without an installation root, when the file system refuses the first.
 */
#include "backend/issues/testing_route_support.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/issues/project_scanner.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/safe_path.h"

namespace quorvanel {
namespace fs = std::filesystem;

fs::path testing_project_dir(const std::string& project_id) {
  bool plain = false;
  try {
    // Comparing the result with the input also refuses an id the check would accept only in a
    // changed form.
    plain = safe_path_component(project_id, "project_id") == project_id;
  } catch (const std::invalid_argument&) {
  }
  if (!plain) throw InvalidInputError("Invalid project_id");
  auto record = project_data::get_project(project_id);
  if (!record || !record->is_object() || text_field(*record, "path").empty()) throw NotFoundError("项目不存在");
  return fs::path(text_field(*record, "path"));
}

TestCaseManager testing_store(const fs::path& project_dir, const std::string& project_id) {
  TestCaseStoreOptions options;
  options.install_root = project_root();
  options.module_hash = [](const fs::path& dir, std::string_view key) { return compute_module_hash(dir, key); };
  try {
    return store_call([&] { return TestCaseManager(project_dir, project_id, options); });
  } catch (const fs::filesystem_error& e) {
    // An installation folder we may not write to: the store works without the generated-tests
    // folder (only script files are kept there).
    get_logger("testing_routes")->warn("无法创建生成测试目录，测试脚本文件将不会写入: {}", e.what());
    options.install_root.clear();
    return store_call([&] { return TestCaseManager(project_dir, project_id, options); });
  }
}

}  // namespace quorvanel
