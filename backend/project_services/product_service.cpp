#include "backend/project_services/product_service.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "backend/files/document_registry_service.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/request.h"
#include "backend/product/product_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/project_folders.h"

namespace quorvanel::product_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger product_service_log{"product_service"};

oj product_failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

// Runs `work` with the registered project's folder; the unregistered and failure answers.
template <class Fn>
oj with_product_project(const char* operation, const std::string& project_id, Fn&& work,
                        const oj& unknown = product_failure(PROJECT_UNKNOWN)) {
  try {
    std::optional<fs::path> folder = project_folder(project_id);
    if (!folder) return unknown;
    return work(*folder);
  } catch (const ProjectFolderOutsideError&) {
    throw;  // the stores' 409, as on every route of such a project
  } catch (const std::exception& e) {
    product_service_log()->error("{} 失败: project={}, error={}", operation, project_id, e.what());
    oj answer = unknown;
    answer["error"] = e.what();
    return answer;
  }
}

oj history_page(const product_data::ProductRoot& root, int64_t offset, int64_t limit) {
  oj page = product_data::load_conversations(root, offset, limit);
  return {{"success", true}, {"conversations", page}, {"total", product_data::load_conversations_total(root)}};
}

}  // namespace

std::optional<fs::path> project_folder(const std::string& project_id) {
  std::optional<oj> record = project_data::get_project(project_id);
  if (!record || !record->is_object()) return std::nullopt;
  return fs::path(text_field(*record, "path"));
}

oj check_dev_initialized(const std::string& project_id) {
  return with_product_project("check_dev_initialized", project_id, [](const fs::path& dir) {
    const fs::path list = task_lists::list_path(dir, task_lists::TaskList::feature);
    std::error_code ec;
    if (!fs::exists(list, ec)) return oj{{"initialized", false}, {"feature_count", 0}};
    size_t count = 0;
    try {
      count = task_lists::load_features(list).size();
    } catch (const std::exception& e) {
      product_service_log()->debug("读取 feature-list 数量失败: {} ({})", list.string(), e.what());
    }
    return oj{{"initialized", true}, {"feature_count", count}};
  }, oj{{"initialized", false}, {"error", PROJECT_UNKNOWN}});
}

oj product_chat(const std::string& message) {
  return {{"success", true}, {"message", "产品管理聊天功能开发中"}, {"response", "收到消息: " + message}};
}

oj list_documents(const std::string& project_id, const std::optional<std::string>& doc_type) {
  return with_product_project("list_documents", project_id, [&](const fs::path& dir) {
    std::optional<std::string_view> type;
    if (doc_type) type = *doc_type;
    return oj{{"success", true}, {"documents", product_ops::list_product_documents(dir, type)}};
  });
}

oj create_document(const std::string& project_id, const std::string& doc_type, const std::string& title,
                   const std::string& content, const oj* metadata) {
  return with_product_project("create_document", project_id, [&](const fs::path& dir) {
    return oj{{"success", true},
              {"message", product_ops::create_product_document(dir, doc_type, title, content, metadata)}};
  });
}

oj list_requirements(const std::string& project_id, const std::optional<std::string>& status) {
  return with_product_project("list_requirements", project_id, [&](const fs::path& dir) {
    std::optional<std::string_view> wanted;
    if (status) wanted = *status;
    return oj{{"success", true}, {"requirements", product_ops::list_requirements(dir, wanted)}};
  });
}

oj create_requirement(const std::string& project_id, const std::string& title, const std::string& description,
                      int64_t reach, product_ops::Number impact, product_ops::Number confidence,
                      product_ops::Number effort, const oj* metadata) {
  return with_product_project("create_requirement", project_id, [&](const fs::path& dir) {
    return oj{{"success", true},
              {"message", product_ops::create_requirement(dir, title, description, reach, impact, confidence, effort,
                                                          metadata)}};
  });
}

oj prioritize_requirements(const std::string& project_id) {
  return with_product_project("prioritize_requirements", project_id, [](const fs::path& dir) {
    return oj{{"success", true}, {"requirements", product_ops::prioritize_requirements(dir)}};
  });
}

oj get_conversations(const std::string& project_id, int64_t offset, int64_t limit) {
  return with_product_project("get_conversations", project_id,
                              [&](const fs::path& dir) { return history_page(dir, offset, limit); });
}

oj get_assistant_conversations(const std::string& project_id, int64_t offset, int64_t limit) {
  return with_product_project("get_assistant_conversations", project_id, [&](const fs::path& dir) {
    return history_page(product_data::ProductRoot::assistant(dir), offset, limit);
  });
}

oj clear_conversations(const std::string& project_id) {
  return with_product_project("clear_conversations", project_id, [](const fs::path& dir) {
    product_data::clear_conversations(dir);
    return oj{{"success", true}};
  });
}

oj clear_assistant_conversations(const std::string& project_id) {
  return with_product_project("clear_assistant_conversations", project_id, [](const fs::path& dir) {
    product_data::clear_conversations(product_data::ProductRoot::assistant(dir));
    return oj{{"success", true}};
  });
}

std::string download_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  return to_lower(dot == std::string::npos ? file_name : file_name.substr(dot + 1));
}

oj get_download_file_info(const std::string& project_id, const std::string& file_type, const std::string& file_name) {
  return with_product_project("get_download_file_info", project_id, [&](const fs::path& dir) {
    const std::string kind = file_type == "project" ? "project" : "generated";
    std::optional<fs::path> path = product_files::get_file_path(dir, kind, file_name);
    if (!path) return oj{{"error", DOWNLOAD_NOT_FOUND}};
    return oj{{"file_path", path->string()},
              {"file_ext", download_extension(file_name)},
              {"encoded_filename", http::url_encode(file_name, true)}};
  }, oj{{"error", PROJECT_UNKNOWN}});
}

oj delete_file(const std::string& project_id, const std::string& file_type, const std::string& file_name) {
  return with_product_project("delete_file", project_id, [&](const fs::path& dir) {
    bool deleted = false;
    if (file_type == "project") {
      if (std::optional<fs::path> path = product_files::get_file_path(dir, "project", file_name)) {
        std::error_code ec;
        deleted = fs::remove(*path, ec);
        if (ec) throw fs::filesystem_error("删除文件失败", *path, ec);
      }
    } else {
      deleted = product_files::delete_generated_file(dir, file_name);
    }
    if (!deleted) return product_failure(DELETE_NOT_FOUND);
    if (file_type == "generated") {
      try {
        document_registry_service().scan(dir, project_id);
      } catch (const std::exception& e) {
        product_service_log()->warn("delete_file succeeded but registry rescan failed: project={}, file={} ({})",
                                    project_id, file_name, e.what());
      }
    }
    return oj{{"success", true}};
  });
}

}  // namespace quorvanel::product_service
