// backend/foundation/stores/product_data.h: the product data store of a project, the folder
// .kelvory/product/ (the product chat history, the product summary summary.json) and the
// document folders docs/ and docs/attachments/ beside it.
//
// The product chat history is the single file conversations.json of the product folder; while
// it holds no message, the history is the merge of the chat windows' files
// conversations/<window id>.json (written by the chat window store), ordered by the text of
// each message's `timestamp`. Messages are answered exactly as the files hold them (entries
// that are not objects are left out); a file that can't be read, is not JSON or holds no list
// under `conversations` counts as empty. Bytes that are not UTF-8 are replaced (U+FFFD)
// before a file is parsed.
//
// Laying out the folders also has the agent workspace render the project's skills for every
// active agent tool; the workspace lies above this store, so it hands that step in through
// ProductDataHooks at start-up (backend/app/service_wiring.cpp).
//
// The assistant module keeps a history of the same shape in the project's data folder: its
// folder .kelvory/qa holds a data folder of its own (qa/.kelvory/product) and qa/docs/attachments,
// all reached through the file layer (ProductRoot::assistant).
//
// The files this store writes (conversations.json, summary.json) are replaced whole and
// atomically under their lock (file_lock.h).
//
// Threads: any thread but the event loop (files, and the skills rendering).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

// What the product data store takes from the application: a process-wide record
// (backend/utils/process_object.h).
struct ProductDataHooks {
  // Renders the project's skills (only) for every active agent tool, reason "ensure_skills".
  // Without it the layout renders nothing. When it throws, the built-in product and
  // development skills are copied into .claude/skills directly instead.
  std::function<void(const std::filesystem::path& project_dir)> render_skills;
};

namespace product_data {

// The folder whose product folders the functions below lay out and read: a project folder, or
// (assistant()) the assistant module's folder .kelvory/qa of a project.
class ProductRoot {
 public:
  // A project folder: the project's own docs/ beside its data folder.
  ProductRoot(std::filesystem::path project_dir) : dir_(std::move(project_dir)) {}  // NOLINT: implicit
  // The assistant's folder of `project_dir`, checked now; its docs/ lies in the project's data
  // folder and is made through the file layer.
  static ProductRoot assistant(const std::filesystem::path& project_dir);

  // The folder that holds the data folder ("project", or "project/.kelvory/qa").
  const std::filesystem::path& dir() const { return dir_; }
  // The docs folder when it lies in the project's system folders (the assistant's).
  const std::optional<SystemPath>& system_docs() const { return system_docs_; }

 private:
  std::filesystem::path dir_;
  std::optional<SystemPath> system_docs_;
};

// <project>/.kelvory/product
SystemPath product_dir(const std::filesystem::path& project_dir);

// Lays out the folders: .kelvory/product/ (with missing parents), docs/ and docs/attachments/,
// conversations.json as {"conversations": []} when missing; then the skills rendering of
// ProductDataHooks (a failure logged as the warning "Skills 同步失败: ..." and replaced by a
// direct copy of the built-in "product" and "dev" skills of the resource folder
// .claude/skills). Answers the product folder. Throws on folder and write errors.
//
// A project's own docs/ (or docs/attachments/) that leads out of the project, or is no folder,
// is left as it is: nothing is made where it points (an upload there is refused by the
// attachment service). The assistant's docs/ goes through the file layer: a link out of the
// project is ProjectFolderOutsideError.
SystemPath init_product_dir(const ProductRoot& root);

// Lays out the folders, then answers the history oldest first. With `limit` > 0 a page counted
// back from the newest message: the `limit` messages that end `offset` messages before the
// newest (an `offset` at or beyond the total gives an empty page). `limit` <= 0 answers the
// whole history and ignores `offset`; a negative `offset` counts as 0. Any values are safe.
nlohmann::ordered_json load_conversations(const ProductRoot& root, int64_t offset = 0, int64_t limit = 0);

// The number of messages load_conversations answers without paging. Lays out nothing.
int64_t load_conversations_total(const ProductRoot& root);

// The messages of one product chat window's file; empty when the file is missing or damaged,
// and when `window_id` is not a plain file name (is_plain_file_name: then nothing is touched).
// Lays out nothing.
nlohmann::ordered_json load_window_conversations(const std::filesystem::path& project_dir,
                                                 std::string_view window_id);

// Lays out the folders, then rewrites conversations.json as {"conversations": []}. The
// windows' files stay, so the next read falls back to them.
void clear_conversations(const ProductRoot& root);

// Lays out the folders, adds `generated_at` (local ISO time) to `summary` when it lacks it and
// writes it whole to summary.json. Throws std::invalid_argument when `summary` is no object,
// and on write errors.
void save_product_summary(const std::filesystem::path& project_dir, nlohmann::ordered_json& summary);

// Lays out the folders, then answers the parsed summary.json, or nullopt when it does not
// exist. Throws std::runtime_error when it can't be read or is not JSON, Utf8DecodeError
// when it is not UTF-8.
std::optional<nlohmann::ordered_json> load_product_summary(const std::filesystem::path& project_dir);

}  // namespace product_data
}  // namespace quorvanel
