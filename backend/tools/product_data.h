// backend/tools/product_data.h: the product data store of a project, the folder
// .kelvory/product/ (the product chat history conversations.json, the product summary
// summary.json) and the document folders docs/ and docs/attachments/ beside it.
//
// Laying out the folders also has the agent workspace render the project's skills for every
// active agent tool; the workspace lies above this store, so it hands that step in through
// ProductDataHooks at start-up (backend/main/service_wiring.cpp).
//
// Threads: any thread but the event loop (files, and the skills rendering).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>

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

// <project>/.kelvory/product
std::filesystem::path product_dir(const std::filesystem::path& project_dir);

// Lays out the folders: .kelvory/product/ (with missing parents), docs/ and docs/attachments/,
// conversations.json as {"conversations": []} when missing; then the skills rendering of
// ProductDataHooks (a failure logged as the warning "Skills 同步失败: ..." and replaced by a
// direct copy of the built-in "product" and "dev" skills of the resource folder
// .claude/skills). Answers the product folder. Throws on folder and write errors.
std::filesystem::path init_product_dir(const std::filesystem::path& project_dir);

// Lays out the folders, then answers the parsed summary.json, or nullopt when it does not
// exist. Throws std::runtime_error when it can't be read or is not JSON, Utf8DecodeError
// when it is not UTF-8.
std::optional<nlohmann::ordered_json> load_product_summary(const std::filesystem::path& project_dir);

}  // namespace product_data
}  // namespace quorvanel
