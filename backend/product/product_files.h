// backend/product/product_files.h: the files of a project's product stage in its `docs`
// folder: the attachments the user uploaded to the product chat (docs/attachments) and the
// generated files (everything else under docs: product documents, agent-written documents,
// diagrams, the HTML prototype).
//
// A name a client sends is joined to the folder of its kind and accepted only when the
// result, symbolic links and ".." followed, lies inside that folder, compared component by
// component (a sibling "docs-old" is not inside "docs"); the base folder is resolved the same
// way. Kinds and their folders:
//   attachment    docs/attachments
//   generated     docs
//   deliberation  deliberation-docs, else (when the file is only there) .kelvory/deliberation
//   project       the project folder
//
// Only list_generated_files lays out the product folders (product_data::init_product_dir);
// the other operations create nothing.
//
// Threads: any thread but the event loop (files, the document registry).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::product_files {

// {name, path "docs/attachments/<name>", size, type (MIME by suffix), uploaded_at (local ISO
// modification time)} for every regular file directly in docs/attachments (hidden ones too;
// folders and links leading out of the folder left out), by name in code-point order. Empty
// when the folder does not exist (nothing is created).
nlohmann::ordered_json list_attachments(const std::filesystem::path& project_dir);

// The generated files, newest first: the document registry's rows of category "product" of
// the project (`project_id`, else the folder's name; a registry failure is logged at debug
// level and leaves them out) and every file found below docs (hidden files and the
// attachments folder left out), a found file replacing the registry row of its path. Each
// {name, path (project-relative), size, type, generated_at}; below docs/prototypes only
// ".html" files are shown. Lays out the product folders first.
nlohmann::ordered_json list_generated_files(const std::filesystem::path& project_dir,
                                            std::string_view project_id = {});

// The resolved path of the regular file that `name` names for `kind`, or none: unknown kind,
// a name that leads outside its folder, or no such regular file.
std::optional<std::filesystem::path> get_file_path(const std::filesystem::path& project_dir, std::string_view kind,
                                                   std::string_view name);

// Deletes the regular file `name` (relative to docs) when it resolves inside docs; a link
// inside docs is removed itself, never the file it leads to. True when an entry was deleted.
bool delete_generated_file(const std::filesystem::path& project_dir, std::string_view name);

// The text of an attachment for a chat prompt, by lower-cased suffix: ".md" and ".txt" the
// file's text (bytes that are not UTF-8 replaced by U+FFFD); ".pdf" the text of its pages, or
// "[无法读取 PDF: <error>]"; ".xls" and ".xlsx" "[无法读取 Excel: <error>]" (this system has
// no spreadsheet reader); ".png", ".jpg", ".jpeg", ".gif" "[图片文件: <name>]". None for other
// suffixes and for a name that resolves to no attachment. Never throws for a file's content.
std::optional<std::string> read_attachment_content(const std::filesystem::path& project_dir, std::string_view name);

}  // namespace quorvanel::product_files
