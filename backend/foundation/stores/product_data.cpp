/*
 * Lays out a project's product folder and reads and writes the conversation history and product
 * summary kept there. init_product_dir creates the folders and an empty history file and lets a
 * registered hook render the skills; most loads and saves go through it first. History comes from
 * conversations.json or, when that yields no messages, from the window files merged by timestamp.
 * Writes to the history and summary files happen under the lock of the file concerned, while reads
 * take no lock.
 */
#include "backend/foundation/stores/product_data.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/utils/atomic_json.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/time_format.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::product_data {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kProductDataLockTimeout{10000};

const NamedLogger product_data_log{"product_data"};

// A path that cannot be checked counts as missing instead of throwing.
bool product_data_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The direct copy of the built-in product and development skills, when the workspace could
// not render the skills.
void product_data_copy_builtin_skills(const fs::path& project_dir) {
  const SystemPath skills = SystemPath::folder(project_dir, ".claude", "skills");
  // An existing product folder ends the whole fallback, the dev skills included.
  if (system_files::is_directory(skills.child("product"))) return;
  system_files::create_directories(skills);
  const fs::path product = resolve_resource_dir({".claude", "skills", "product"});
  if (product_data_exists(product)) {
    // Something other than a folder may still hold this name, and it has to go before the tree is
    // copied in.
    system_files::remove_all(skills.child("product"));
    system_files::copy_tree_in(product, skills.child("product"), {.follow_links = true});
    product_data_log()->info("已为项目部署 Product Skills");
  }
  const fs::path dev = resolve_resource_dir({".claude", "skills", "dev"});
  // Unlike the product skills, whatever already stands at the dev path is left untouched.
  if (product_data_exists(dev) && !system_files::exists(skills.child("dev"))) {
    system_files::copy_tree_in(dev, skills.child("dev"), {.follow_links = true});
    product_data_log()->info("已为项目部署 Dev Skills");
  }
}

ojson product_data_empty_history() { return ojson{{"conversations", ojson::array()}}; }

// The message objects of a history file (the single file or a window's); empty when the file
// is missing, unreadable, not JSON or holds no list under `conversations`.
ojson product_data_read_messages(const SystemPath& file) {
  ojson messages = ojson::array();
  auto text = system_files::read(file);
  if (!text) return messages;
  // Invalid bytes are replaced before parsing, so one damaged character does not cost the whole
  // history.
  auto parsed = parse_ordered_json(to_valid_utf8(*text));
  if (!parsed || !parsed->is_object()) return messages;
  auto it = parsed->find("conversations");
  if (it == parsed->end() || !it->is_array()) return messages;
  for (auto& m : *it)
    if (m.is_object()) messages.push_back(std::move(m));
  return messages;
}

// A missing or non-text timestamp gives "", which sorts before every dated message.
std::string product_data_timestamp_text(const ojson& message) {
  auto it = message.find("timestamp");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every window file's messages, in the order of their `timestamp` texts (stable).
ojson product_data_merged_windows(const SystemPath& product) {
  std::vector<SystemPath> files;
  for (auto& entry : system_files::list(product.child("conversations")))
    if (fs::path(entry.name).extension() == ".json" && system_files::is_regular_file(entry.path))
      files.push_back(std::move(entry.path));
  std::vector<std::pair<std::string, ojson>> keyed;
  for (const auto& file : files)
    for (auto& m : product_data_read_messages(file)) {
      // The key has to be read first, since the next line moves the message away.
      std::string key = product_data_timestamp_text(m);
      keyed.emplace_back(std::move(key), std::move(m));
    }
  // Keys are compared as plain text, which matches time order only while they share one format:
  // "2026-01-02T09:00" comes before "2026-01-02T10:00". The stable sort keeps messages with equal
  // keys in the order they were read, so a window's own sequence survives.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ojson merged = ojson::array();
  for (auto& [key, m] : keyed) merged.push_back(std::move(m));
  return merged;
}

// The whole history of an already laid out (or only read) product folder.
ojson product_data_history(const SystemPath& product) {
  // The two sources are never mixed: a single message in conversations.json is enough for the
  // window files to be ignored.
  ojson single = product_data_read_messages(product.child("conversations.json"));
  if (!single.empty()) return single;
  return product_data_merged_windows(product);
}

// The lock covers only the write. The value replaces the whole file, so of two callers the later
// one wins.
void product_data_write_locked(const SystemPath& file, const ojson& value) {
  auto lock = system_files::lock(file, kProductDataLockTimeout);
  system_files::write_json(file, value);
}

}  // namespace

SystemPath product_dir(const fs::path& project_dir) { return SystemPath::data(project_dir, "product"); }

// The assistant's root is the `qa` data folder. Setting `system_docs_` is what marks such a root,
// and init_product_dir uses it to choose where the document folders go.
ProductRoot ProductRoot::assistant(const fs::path& project_dir) {
  const SystemPath folder = SystemPath::data(project_dir, "qa");
  ProductRoot root(folder.resolved());
  root.system_docs_ = folder.child("docs");
  return root;
}

// Runs before most loads and saves, so it has to tolerate a folder that is already laid out. The
// history file is created only when missing, but the skills hook is called every time.
SystemPath init_product_dir(const ProductRoot& root) {
  const fs::path& project_dir = root.dir();
  const SystemPath dir = product_dir(project_dir);
  // The folder that holds it first: a project folder (made when missing), the assistant's
  // folder in the project's data folder.
  if (root.system_docs())
    system_files::create_directories(root.system_docs()->parent());
  else
    fs::create_directories(project_dir);
  system_files::create_directories(dir);
  if (root.system_docs()) {
    system_files::create_directories(root.system_docs()->child("attachments"));
  } else {
    try {
      safe_make_dirs(project_dir, "docs/attachments", "docs folder");
    } catch (const UnsafePathError& e) {
      // A docs folder that leads out of the project is not ours to fill.
      product_data_log()->warn("项目的 docs/attachments 未创建 ({}): {}", project_dir.string(), e.what());
    }
  }
  const SystemPath conversations = dir.child("conversations.json");
  if (!system_files::exists(conversations)) {
    auto lock = system_files::lock(conversations, kProductDataLockTimeout);
    // Checked again under the lock: another caller may have created the file and stored messages
    // since the first check, and writing now would replace them with an empty history.
    if (!system_files::exists(conversations)) system_files::write_json(conversations, product_data_empty_history());
  }
  const auto* hooks = find_process_object<ProductDataHooks>();
  // Without a hook no skills are deployed; the built-in copy is only the fallback for a hook that
  // throws. An error in that fallback leaves this function.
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

// Pages count back from the newest end, and each page keeps history order. With 10 messages,
// offset 3 and limit 4, `end` is 7 and `start` is 3, giving indexes 3 to 6. A limit of 20 gives 0
// to 6, and an offset of 15 is clamped to 10 and gives an empty page. A limit of zero or less
// returns everything and ignores the offset.
ojson load_conversations(const ProductRoot& root, int64_t offset, int64_t limit) {
  ojson messages = product_data_history(init_product_dir(root));
  if (limit <= 0) return messages;
  const auto total = static_cast<int64_t>(messages.size());
  const int64_t skipped = std::clamp<int64_t>(offset, 0, total);
  const int64_t end = total - skipped;
  // Taking the smaller value keeps `start` from going below zero when fewer messages remain than
  // were asked for.
  const int64_t start = end - std::min(limit, end);
  ojson page = ojson::array();
  for (int64_t i = start; i < end; ++i) page.push_back(std::move(messages[static_cast<size_t>(i)]));
  return page;
}

// Skips init_product_dir, so counting creates no folders and renders no skills. It still reads and
// parses the full history to get the number.
int64_t load_conversations_total(const ProductRoot& root) {
  return static_cast<int64_t>(product_data_history(product_dir(root.dir())).size());
}

ojson load_window_conversations(const fs::path& project_dir, std::string_view window_id) {
  // The id becomes part of a path ("w1" reads conversations/w1.json), so one that is not a plain
  // file name gives an empty list before any path is built.
  if (!is_plain_file_name(window_id)) return ojson::array();
  return product_data_read_messages(product_dir(project_dir).child("conversations").child(std::string(window_id) + ".json"));
}

void clear_conversations(const ProductRoot& root) {
  // init_product_dir has released its own lock on this file by the time it returns, so the two
  // locks are taken in turn and not nested.
  product_data_write_locked(init_product_dir(root).child("conversations.json"), product_data_empty_history());
}

void save_product_summary(const fs::path& project_dir, ojson& summary) {
  // Checked before the folder is set up, so a bad argument leaves nothing behind on disk.
  if (!summary.is_object()) throw std::invalid_argument("产品摘要必须是 JSON 对象");
  const SystemPath dir = init_product_dir(project_dir);
  // Added to the caller's own object, which therefore shows the stamp after the call. A
  // `generated_at` that is already present is kept, whatever its value.
  if (!summary.contains("generated_at")) summary["generated_at"] = local_isoformat();
  product_data_write_locked(dir.child("summary.json"), summary);
}

// Only a missing file gives nullopt. A file that cannot be read or parsed throws, so callers can
// tell a damaged summary from none at all.
std::optional<nlohmann::ordered_json> load_product_summary(const fs::path& project_dir) {
  const SystemPath file = init_product_dir(project_dir).child("summary.json");
  if (!system_files::exists(file)) return std::nullopt;
  int error = 0;
  auto text = system_files::read(file, &error);
  // With no error number reported, EIO stands in, because the text for 0 would describe a success.
  if (!text) throw std::runtime_error("无法读取 " + file.display() + ": " + std::strerror(error ? error : EIO));
  require_utf8(*text, file.display());
  try {
    return parse_ordered_json_or_throw(*text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // Rethrown with the path in front, since the parser's message does not say which file it was
    // reading.
    throw std::runtime_error(file.display() + ": " + e.what());
  }
}

}  // namespace quorvanel::product_data
