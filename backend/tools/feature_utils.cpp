#include "backend/tools/feature_utils.h"

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::feature_utils {

using nlohmann::ordered_json;

ordered_json load_features(const std::filesystem::path& path) {
  ordered_json out = ordered_json::array();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = read_text_file(path);
  if (!text) {
    get_logger("feature_utils")->error("读取 {} 失败: {}", path.string(), "无法读取文件");
    return out;
  }
  require_utf8(*text, path);
  ordered_json doc;
  try {
    doc = ordered_json::parse(*text);
  } catch (const ordered_json::parse_error& e) {
    get_logger("feature_utils")->error("读取 {} 失败: {}", path.string(), e.what());
    return out;
  }
  ordered_json items = ordered_json::array();
  if (doc.is_array()) {
    items = std::move(doc);
  } else if (doc.is_object()) {
    auto features = doc.find("features");
    if (features != doc.end() && features->is_array()) items = std::move(*features);
    else if (doc.contains("id")) items.push_back(std::move(doc));
  }
  for (auto& item : items)
    if (item.is_object()) out.push_back(std::move(item));
  return out;
}

}  // namespace quorvanel::feature_utils
