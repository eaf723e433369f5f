#include "backend/tools/product_data.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/utf8.h"

namespace quorvanel::product_data {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> product_data_log() {
  static auto instance = get_logger("product_data");
  return instance;
}

bool product_data_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The direct copy of the built-in product and development skills, when the workspace could
// not render the skills.
void product_data_copy_builtin_skills(const fs::path& project_dir) {
  const fs::path skills = project_dir / ".claude" / "skills";
  std::error_code ec;
  if (fs::is_directory(skills / "product", ec)) return;
  fs::create_directories(skills);
  const fs::path product = resolve_resource_dir({".claude", "skills", "product"});
  if (product_data_exists(product)) {
    fs::remove_all(skills / "product");
    copy_tree_preserving(product, skills / "product", {.follow_links = true});
    product_data_log()->info("已为项目部署 Product Skills");
  }
  const fs::path dev = resolve_resource_dir({".claude", "skills", "dev"});
  if (product_data_exists(dev) && !product_data_exists(skills / "dev")) {
    copy_tree_preserving(dev, skills / "dev", {.follow_links = true});
    product_data_log()->info("已为项目部署 Dev Skills");
  }
}

}  // namespace

fs::path product_dir(const fs::path& project_dir) { return project_dir / ".kelvory" / "product"; }

fs::path init_product_dir(const fs::path& project_dir) {
  const fs::path dir = product_dir(project_dir);
  fs::create_directories(dir);
  fs::create_directories(project_dir / "docs" / "attachments");
  const fs::path conversations = dir / "conversations.json";
  if (!product_data_exists(conversations)) {
    write_file_atomic(conversations, dump_pretty(nlohmann::ordered_json{{"conversations", nlohmann::ordered_json::array()}}));
  }
  const auto* hooks = find_process_object<ProductDataHooks>();
  if (hooks && hooks->render_skills) {
    try {
      hooks->render_skills(project_dir);
    } catch (const std::exception& e) {
      product_data_log()->warn("Skills 同步失败: {}", e.what());
      product_data_copy_builtin_skills(project_dir);
    }
  }
  return dir;
}

std::optional<nlohmann::ordered_json> load_product_summary(const fs::path& project_dir) {
  const fs::path file = init_product_dir(project_dir) / "summary.json";
  if (!product_data_exists(file)) return std::nullopt;
  int error = 0;
  auto text = read_text_file(file, &error);
  if (!text) throw std::runtime_error("无法读取 " + file.string() + ": " + std::strerror(error ? error : EIO));
  require_utf8(*text, file);
  try {
    return nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

}  // namespace quorvanel::product_data
