#include <fstream>
#include <set>

#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/conversion/product_to_dev.h"
#include "backend/orchestration/initializer.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr size_t kAppendUploadTextLimit = 200 * 1024;

std::string common_size_text(const oj& file) {
  if (file.is_object() && file.contains("size") && file["size"].is_number()) return file["size"].dump();
  return "?";
}

}  // namespace

oj conversion_auto_probe(const fs::path& project_dir) {
  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  std::error_code ec;
  if (fs::exists(list, ec))
    return oj{{"success", false}, {"needs_strategy", true},
              {"existing_count", task_lists::load_features(list).size()}};
  return oj{{"success", false}, {"needs_confirmation", true}};
}

http::Task<oj> conversion_merge(fs::path project_dir, std::string project_id, std::string log_prefix,
                                ConversionOptions options) {
  auto lookup = [&] {
    std::string id = conversion_project_id(project_dir, project_id);
    std::string requirement = id.empty() ? "" : _build_requirement_from_conversations(project_dir, id);
    return std::make_pair(id, requirement);
  };
  const std::pair<std::string, std::string> found = co_await http::run_blocking(lookup);
  const std::string id = found.first;
  const std::string requirement = found.second;
  if (id.empty()) co_return oj{{"success", false}, {"error", "项目未注册"}};
  _write_log(project_dir, "info", log_prefix + " merge: 交给 add_requirement");
  AddRequirementOptions add;
  add.skip_product_gen_check = true;
  add.should_stop = options.should_stop;
  add.on_event = options.on_event;
  oj result = co_await orchestrator().add_requirement(id, project_dir, requirement, oj::array(), add);
  if (result.value("success", false)) {
    oj features = result.value("new_features", oj::array());
    co_return oj{{"success", true},
                 {"features_count", features.size()},
                 {"new_features", features},
                 {"tokens_used", result.value("tokens_used", 0)}};
  }
  std::string error = text_field(result, "error");
  co_return oj{{"success", false}, {"error", error.empty() ? "智能合并失败" : error}};
}

http::Task<oj> run_conversion(fs::path project_dir, std::string project_id, std::string log_prefix,
                              ConversionOptions options, BlockingConversion convert) {
  _write_log(project_dir, "info", log_prefix + " 开始转换, strategy=" + options.strategy);
  if (options.strategy == "auto") {
    auto probe = [&] { return conversion_auto_probe(project_dir); };
    co_return co_await http::run_blocking(probe);
  }
  if (options.strategy == "merge") co_return co_await conversion_merge(project_dir, project_id, log_prefix, options);
  auto job = [&] { return convert(project_dir, project_id, options); };
  co_return co_await http::run_on_own_thread(job);
}

http::Task<oj> run_append(fs::path project_dir, oj context, std::string requirement, oj uploaded_files,
                          AppendOptions options, BlockingAppend append) {
  auto job = [&] { return append(project_dir, context, requirement, uploaded_files, options); };
  co_return co_await http::run_on_own_thread(job);
}

// ---- the overwrite backup ----

ConversionBackup::ConversionBackup(const fs::path& project_dir, bool clear, const std::string& log_prefix)
    : dir_(SystemPath::data(project_dir)), prefix_(log_prefix) {
  // The product summary stays in place while the conversion runs (it is product input); the
  // three files the conversion replaces go aside with "overwrite".
  const std::pair<SystemPath, bool> files[] = {{dir_.child("feature-list.json"), clear},
                                               {dir_.child("project-meta.json"), clear},
                                               {dir_.child("milestone-status.json"), clear},
                                               {dir_.child("product/summary.json"), false}};
  for (const auto& [file, move] : files) {
    const SystemPath backup = backup_of(file);
    if (!system_files::exists(file)) {
      absent_.push_back(file);
      continue;
    }
    if (move) {
      system_files::rename(file, backup);
    } else {
      int error = 0;
      std::optional<std::string> text = system_files::read(file, &error);
      if (!text) throw std::system_error(error, std::generic_category(), "无法读取 " + file.display());
      system_files::write(backup, *text);
    }
    saved_.push_back(file);
  }
  if (clear && !saved_.empty())
    _write_log(project_dir, "info", prefix_ + " overwrite: 旧文件已移到 .backup，转换成功前可恢复");
}

SystemPath ConversionBackup::backup_of(const SystemPath& file) { return file.sibling(file.name() + ".backup"); }

ConversionBackup::~ConversionBackup() {
  if (committed_) return;
  for (const auto& file : saved_) {
    try {
      system_files::rename(backup_of(file), file);
    } catch (const std::exception& e) {
      spdlog::default_logger()->error("{} 恢复 {} 失败: {}", prefix_, file.display(), e.what());
    }
  }
  for (const auto& file : absent_) {
    try {
      system_files::remove(file);
    } catch (const std::exception& e) {
      spdlog::default_logger()->error("{} 移除 {} 失败: {}", prefix_, file.display(), e.what());
    }
  }
}

void ConversionBackup::commit() {
  committed_ = true;
  for (const auto& file : saved_) {
    if (file.name() == "feature-list.json") continue;
    try {
      system_files::remove(backup_of(file));
    } catch (const std::exception& e) {
      spdlog::default_logger()->warn("{} 移除 {} 的备份失败: {}", prefix_, file.display(), e.what());
    }
  }
}

// ---- task records ----

void fill_task_defaults(oj& tasks, bool steps_default, const std::string& domain) {
  if (!tasks.is_array()) return;
  for (auto& t : tasks) {
    if (!t.is_object()) continue;
    t["passes"] = false;
    if (!t.contains("depends_on") || !t["depends_on"].is_array()) t["depends_on"] = oj::array();
    if (!t.contains("priority") || !t["priority"].is_number()) t["priority"] = 1;
    if (!t.contains("source")) t["source"] = "product_management";
    if (!domain.empty() && text_field(t, "milestone_domain").empty()) t["milestone_domain"] = domain;
    if (steps_default && (!t.contains("steps") || !t["steps"].is_array() || t["steps"].empty())) {
      std::string description = text_field(t, "description");
      t["steps"] = oj::array({"实现: " + (description.empty() ? std::string("TBD") : description)});
    }
  }
}

oj append_to_feature_list(const fs::path& project_dir, oj batch, int64_t next_id) {
  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  task_lists::modify_list(list, [&](oj& tasks) {
    std::vector<int64_t> taken = task_ids(tasks);
    dedupe_batch_ids(batch, taken, next_id);
    for (const auto& t : batch) tasks.push_back(t);
    return !batch.empty();
  });
  return batch;
}

oj complete_append_context(oj context, const oj& tasks) {
  if (!context.is_object()) context = oj::object();
  if (!context.contains("next_id")) {
    int64_t max_id = 0;
    for (int64_t id : task_ids(tasks)) max_id = std::max(max_id, id);
    context["next_id"] = max_id + 1;
  }
  oj done = oj::array();
  oj open = oj::array();
  for (const auto& t : tasks) (t.value("passes", false) == true ? done : open).push_back(t);
  if (!context.contains("completed_count")) context["completed_count"] = done.size();
  if (!context.contains("pending_count")) context["pending_count"] = open.size();
  if (!context.contains("recent_completed")) context["recent_completed"] = oj::array();
  if (!context.contains("pending_features")) context["pending_features"] = open;
  return context;
}

std::string append_uploads_block(const oj& uploaded_files) {
  if (!uploaded_files.is_array() || uploaded_files.empty()) return "无";
  static const std::set<std::string> texts = {".txt", ".md",  ".py",   ".js",   ".ts",  ".java", ".go",
                                              ".rs",  ".c",   ".cpp",  ".h",    ".css", ".html", ".json",
                                              ".yaml", ".yml", ".toml", ".xml", ".sh",  ".bash"};
  static const std::set<std::string> images = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  std::string out = "用户上传了 " + std::to_string(uploaded_files.size()) + " 个文件：\n";
  for (const auto& f : uploaded_files) {
    std::string name = text_field(f, "filename");
    if (name.empty()) name = "unknown";
    const std::string path = text_field(f, "path");
    const std::string ext = to_lower(fs::path(name).extension().string());
    out += "\n### 文件: " + name + "\n";
    if (texts.count(ext)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        out += "[无法读取文件内容: " + path + "]\n";
        continue;
      }
      std::string text(kAppendUploadTextLimit, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      out += "```" + ext.substr(1) + "\n" + to_valid_utf8(text) + "\n```\n";
    } else if (images.count(ext)) {
      out += "[图片文件，大小: " + common_size_text(f) + " bytes]\n";
    } else if (ext == ".pdf") {
      out += "[PDF 文件，大小: " + common_size_text(f) + " bytes]\n";
    } else {
      out += "[二进制文件，大小: " + common_size_text(f) + " bytes]\n";
    }
  }
  return out;
}

std::string append_user_message(const fs::path& project_dir, const oj& context, const std::string& requirement,
                                const oj& uploaded_files, bool tool_loop) {
  const int64_t done = context.value("completed_count", int64_t{0});
  const int64_t open = context.value("pending_count", int64_t{0});
  const int64_t next_id = context.value("next_id", int64_t{1});
  std::string text = "这是一个已有的项目，现在有一个新需求要加入开发计划。\n\n## 当前状态\n\n- 项目路径: " +
                     project_dir.string() + "\n- 任务总数: " + std::to_string(done + open) + "\n- 已完成: " +
                     std::to_string(done) + "\n- 待完成: " + std::to_string(open) + "\n\n## 最近完成的任务\n\n";
  for (const auto& t : context.value("recent_completed", oj::array()))
    text += "  - [#" + (t.contains("id") ? t["id"].dump() : "?") + "] " + text_field(t, "description") + "\n";
  text += "\n## 未完成的任务\n\n";
  for (const auto& t : context.value("pending_features", oj::array()))
    text += "  - [#" + (t.contains("id") ? t["id"].dump() : "?") + "] " + text_field(t, "description") +
            " (priority: " + (t.contains("priority") ? t["priority"].dump() : "1") + ")\n";
  text += "\n## 新需求\n\n" + requirement + "\n\n## 上传的文件\n\n" + append_uploads_block(uploaded_files) + "\n\n";
  text += tool_loop ? "请调用 append_features 追加新任务，id 从 " + std::to_string(next_id) + " 开始。"
                    : "请生成新的任务列表，id 从 " + std::to_string(next_id) + " 开始。";
  return text;
}

std::optional<oj> ensure_list_for_append(const fs::path& project_dir, const std::string& requirement,
                                         const AppendOptions& options, const std::string& log_prefix) {
  const fs::path list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  std::error_code ec;
  if (fs::exists(list, ec)) return std::nullopt;
  _write_log(project_dir, "warning", log_prefix + " feature-list.json 不存在，先运行初始化");
  try {
    InitializerOptions init;
    init.on_event = options.on_event ? options.on_event : [](const oj&) {};
    init.should_stop = options.should_stop ? options.should_stop : [] { return false; };
    init.provider_instance_id = options.provider_instance_id;
    oj result = run_initializer(project_dir, requirement, "import", init);
    if (!result.value("success", false) || !fs::exists(list, ec)) {
      std::string detail = text_field(result, "error");
      _write_log(project_dir, "error", log_prefix + " 自动初始化失败");
      return oj{{"success", false},
                {"error", "项目未初始化且自动初始化失败"},
                {"detail", detail.empty() ? "feature-list.json 仍不存在" : detail},
                {"hint", "请在项目设置中手动重新初始化项目，或检查项目目录是否有写入权限"}};
    }
  } catch (const std::exception& e) {
    _write_log(project_dir, "error", log_prefix + " 自动初始化失败: " + e.what());
    return oj{{"success", false},
              {"error", "项目未初始化且自动初始化失败"},
              {"detail", e.what()},
              {"hint", "请在项目设置中手动重新初始化项目"}};
  }
  return std::nullopt;
}

std::variant<AppendBasis, oj> begin_append(const fs::path& project_dir, const oj& given_context,
                                           const std::string& requirement, const AppendOptions& options,
                                           const std::string& log_prefix) {
  _write_log(project_dir, "info", log_prefix + " 开始追加需求");
  if (auto failure = ensure_list_for_append(project_dir, requirement, options, log_prefix)) return *failure;
  AppendBasis basis;
  basis.meta = load_project_meta(project_dir);
  basis.existing = task_lists::load_features(task_lists::list_path(project_dir, task_lists::TaskList::feature));
  basis.context = complete_append_context(given_context, basis.existing);
  basis.next_id = basis.context.value("next_id", int64_t{1});
  return basis;
}

oj conversion_stats(const std::string& model, int64_t input, int64_t output, std::optional<double> reported_cost,
                    const std::string& provider, const std::string& agent_type) {
  oj stats = {{"input_tokens", input}, {"output_tokens", output}, {"tokens_used", input + output}};
  try {
    stats["cost_usd"] = reported_cost && *reported_cost != 0 ? *reported_cost : calculate_cost(model, input, output);
  } catch (const std::exception&) {
    stats["cost_usd"] = reported_cost ? oj(*reported_cost) : oj(nullptr);
  }
  try {
    stats["currency"] = get_currency(model);
    stats["exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
  } catch (const std::exception&) {
    stats["currency"] = "USD";
    stats["exchange_rate"] = 1.0;
  }
  stats["model"] = model;
  stats["provider"] = provider;
  stats["agent_type"] = agent_type;
  return stats;
}

}  // namespace quorvanel
