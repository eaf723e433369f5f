// backend/project_services/product_service.h: the product stage's data of a project reached by
// its id: product documents and the RICE requirements pool (product_ops), the product chat
// history and the assistant module's older history (product_data), product files for download
// and deletion (product_files), and whether development has been initialised.
//
// Every operation looks the id up in the registry first: an unregistered id answers
// {success: false, error: "项目不存在"} (other forms below) and nothing is created or written.
// Any other failure is logged with the operation's name and answered {success: false, error};
// no operation throws but with the stores' 409 (a system folder that leads out of the project).
// The assistant history is the same store rooted at the assistant folder .kelvory/qa of the
// project (product_data::ProductRoot::assistant, created when missing), so its single file is
// .kelvory/qa/.kelvory/product/conversations.json.
//
//   product_service::check_dev_initialized("p1");   // {initialized, feature_count}
//   product_service::get_download_file_info("p1", "generated", "prd/需求.md");
//   // {file_path, file_ext "md", encoded_filename "prd/%E9%9C%80%E6%B1%82.md"}
//
// Threads: any thread but the event loop (files, the registry, the document registry).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/product/product_ops.h"

namespace quorvanel::product_service {

inline constexpr const char* PROJECT_UNKNOWN = "项目不存在";
inline constexpr const char* DOWNLOAD_NOT_FOUND = "文件不存在";
inline constexpr const char* DELETE_NOT_FOUND = "文件不存在或已被删除";

// The registered project's folder, or none. Throws when the registry can't be read.
std::optional<std::filesystem::path> project_folder(const std::string& project_id);

// {initialized, feature_count}: whether .kelvory/feature-list.json exists and its task count (0
// when it can't be read); unregistered {initialized: false, error}.
nlohmann::ordered_json check_dev_initialized(const std::string& project_id);
// The placeholder answer; the product chat runs over the chat socket.
nlohmann::ordered_json product_chat(const std::string& message);

nlohmann::ordered_json list_documents(const std::string& project_id, const std::optional<std::string>& doc_type);
nlohmann::ordered_json create_document(const std::string& project_id, const std::string& doc_type,
                                       const std::string& title, const std::string& content,
                                       const nlohmann::ordered_json* metadata);
nlohmann::ordered_json list_requirements(const std::string& project_id, const std::optional<std::string>& status);
nlohmann::ordered_json create_requirement(const std::string& project_id, const std::string& title,
                                          const std::string& description, int64_t reach, product_ops::Number impact,
                                          product_ops::Number confidence, product_ops::Number effort,
                                          const nlohmann::ordered_json* metadata);
nlohmann::ordered_json prioritize_requirements(const std::string& project_id);

// {success, conversations (the page), total}; limit 0 the whole history.
nlohmann::ordered_json get_conversations(const std::string& project_id, int64_t offset = 0, int64_t limit = 0);
nlohmann::ordered_json get_assistant_conversations(const std::string& project_id, int64_t offset = 0,
                                                   int64_t limit = 0);
// Empties the root's single-file history; the chat windows' files stay.
nlohmann::ordered_json clear_conversations(const std::string& project_id);
nlohmann::ordered_json clear_assistant_conversations(const std::string& project_id);

// File type "project" (relative to the project folder) or "generated" (relative to docs):
// {file_path, file_ext, encoded_filename}; {error} for an unregistered project, a name that
// leads out of its folder or names no regular file ("文件不存在"), or a failure.
nlohmann::ordered_json get_download_file_info(const std::string& project_id, const std::string& file_type,
                                              const std::string& file_name);
// Type "project" deletes a project file, any other type a file below docs (then the document
// registry is rescanned; a failing rescan is only a warning): {success: true}, or {success:
// false, error "文件不存在或已被删除"} when nothing was deleted.
nlohmann::ordered_json delete_file(const std::string& project_id, const std::string& file_type,
                                   const std::string& file_name);

// The text after the last "." of the name, lower-cased (the whole name when it has none).
std::string download_extension(const std::string& file_name);

}  // namespace quorvanel::product_service
