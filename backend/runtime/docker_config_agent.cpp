// The Docker configuration agent: generation through an agent tool, the validation chain, the
// health check and the AI repair rounds.
#include "backend/runtime/docker_config_agent.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/runtime/docker_mirrors.h"
#include "backend/runtime/failure_analysis/analyze_for_retry.h"
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const NamedLogger docker_agent_log{"runtime_docker_agent"};

constexpr const char* kDockerAgentFallbackPrompt =
    "你是一位本地运行时 Docker 工程师，负责分析项目结构并生成能在本地正确运行的 docker-compose.yml 和各服务 Dockerfile。";

std::string docker_agent_prefix(const std::string& text, size_t count) { return std::string(utf8_prefix(text, count)); }
std::string docker_agent_suffix(const std::string& text, size_t count) { return std::string(utf8_suffix(text, count)); }

bool docker_agent_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string docker_agent_mode_policy(const std::string& mode) {
  if (mode == "repair")
    return "必须复用现有 Dockerfile 和 compose 文件，不得为了风格重写；只做最小修复：文件损坏、端口与已分配端口不一致、"
           "路径错误或缺少必需服务。";
  if (mode == "overwrite")
    return "允许覆盖现有 Dockerfile、docker-compose.yml、docker-compose.prod.yml 和 compose.yaml，生成完整的新配置；"
           "但必须先读取旧文件，确保不丢失需要的环境变量、端口和服务依赖关系。";
  return "必须复用现有 Dockerfile 和 compose 文件；只有不存在任何 compose 文件时才新增 compose 文件，只有缺少 Dockerfile "
         "的服务才新增 Dockerfile。";
}

}  // namespace

RuntimeDockerAgent::RuntimeDockerAgent(fs::path project_path, std::string project_id, DockerAgentTiming timing)
    : project_path_(std::move(project_path)),
      project_id_(std::move(project_id)),
      timing_(timing),
      manager_(project_path_) {}

bool RuntimeDockerAgent::_is_provider_exhausted_error(const std::string& error) {
  for (const char* marker : {"所有 provider 重试耗尽", "含熔断跳过", "provider 重试耗尽"})
    if (error.find(marker) != std::string::npos) return true;
  return false;
}

std::string RuntimeDockerAgent::_runtime_provider_error_message(int fallback_count) {
  if (fallback_count > 0)
    return fmt::format(
        "AI 模型不可用：当前运行时模型及 {} 个备用模型均调用失败或已熔断。请在项目设置中检查 runtime 阶段模型和备用模型，"
        "或切换平台默认模型后重试。",
        fallback_count);
  return "AI 模型不可用：当前运行时模型调用失败或已熔断，且未配置可用备用模型。请在项目设置中配置 runtime 阶段模型/备用模型，"
         "或切换平台默认模型后重试。";
}

void RuntimeDockerAgent::_post_process_dockerfiles() const { post_process_dockerfiles(project_path_); }

DockerAssets RuntimeDockerAgent::_find_existing_docker_assets() const {
  static const std::set<std::string> skipped = {".git", "node_modules", ".kelvory"};
  static const std::set<std::string> compose_names = {"compose.yml", "compose.yaml", "docker-compose.yaml",
                                                      "docker-compose.yml"};
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(project_path_, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (skipped.count(name)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    if (compose_names.count(name) || name == "Dockerfile")
      files.push_back(it->path().lexically_relative(project_path_).generic_string());
  }
  std::sort(files.begin(), files.end());
  DockerAssets assets;
  for (const auto& file : files) {
    const std::string name = fs::path(file).filename().string();
    (name == "Dockerfile" ? assets.dockerfiles : assets.compose_files).push_back(file);
  }
  return assets;
}

std::string RuntimeDockerAgent::_system_prompt() const {
  const fs::path skill = resolve_resource_dir({".claude", "skills", "dev", "runtime-docker"}) / "SKILL.md";
  auto text = read_text_file(skill);
  return text ? *text : std::string(kDockerAgentFallbackPrompt);
}

std::string RuntimeDockerAgent::_build_user_message(const PortAllocation& ports, const std::string& compose_mode,
                                                    const std::string& generation_mode) const {
  const DockerAssets assets = _find_existing_docker_assets();
  auto list = [](const std::vector<std::string>& items) {
    if (items.empty()) return std::string("- 未发现\n");
    std::string out;
    for (const auto& item : items) out += "- " + item + "\n";
    return out;
  };
  auto meta = system_files::read(SystemPath::data(project_path_, "project-meta.json"));
  std::string m;
  m += "## 任务\n补全本项目的 Docker 运行时配置，并让平台通过真实构建证明它可用。补全不是全部重新生成："
       "先盘点现有的 Dockerfile 和 compose 文件，再按生成模式行动。\n\n";
  m += "## 生成模式\n" + generation_mode + "：" + docker_agent_mode_policy(generation_mode) + "\n\n";
  m += "## 本次目标\n";
  if (compose_mode == "prod")
    m += "复用现有文件，只新增或修复 docker-compose.prod.yml（不使用 bind mount、使用生产环境变量、设置重启策略、"
         "多阶段构建），保持 docker-compose.yml 不变。\n\n";
  else
    m += "复用现有文件，只新增或修复用于本地开发的 docker-compose.yml（热重载、便于调试），"
         "同时新增并检查 docker-compose.prod.yml。\n\n";
  m += "## 项目路径\n" + project_path_.string() + "\n\n";
  m += "## 已发现 Docker 配置文件\nCompose 文件：\n" + list(assets.compose_files) + "Dockerfile：\n" + list(assets.dockerfiles) + "\n";
  m += "## 架构设计（project-meta.json，必须遵守）\n";
  if (meta)
    m += "```json\n" + *meta + (meta->empty() || meta->back() != '\n' ? "\n" : "") + "```\n";
  else
    m += "未找到 project-meta.json，请通过读取项目文件自行判断\n";
  m += "> 注意：tech_stack.database 指定的数据库和 tech_stack.cache 指定的缓存必须作为 compose 服务出现；"
       "structure.frontend_root 和 structure.backend_root 决定 Dockerfile 和构建上下文的位置；"
       "即使代码暂时使用嵌入式数据库，也以架构设计为准。\n\n";
  m += "## 已分配端口（宿主机端口，必须使用）\n";
  for (const auto& [service, port] : ports) m += fmt::format("- {}: {}\n", service, port);
  m += "\n## 工作流程\n";
  m += "1. 读取关键文件：metadata 的 structure 指定目录中的 package.json、go.mod、requirements.txt、pom.xml 等，"
       "以及入口文件的前 80 行。\n";
  m += "2. 盘点现有配置：已有 compose 文件（compose.yml、compose.yaml、docker-compose.yaml、docker-compose.yml 任一）"
       "原样使用，只做最小修复，其服务不再新增 Dockerfile；只有 Dockerfile 时只生成 docker-compose.yml，"
       "build.context 和 dockerfile 指向它们；两者都没有时为应用服务编写 Dockerfile 和 compose 文件；"
       "子项目内的配置留在子项目中，build.context 指向该目录；只有 overwrite 模式才允许完全覆盖。\n";
  m += "3. 基础镜像和版本取自 tech_stack。\n";
  m += "4. 只为缺少 Dockerfile 的应用服务编写 Dockerfile（数据库和 Redis 使用官方镜像）。\n";
  m += "5. 只在缺失时编写 docker-compose.yml（开发模式：bind mount 代码目录，数据库使用命名卷）。\n";
  m += "6. 只在缺失时编写 docker-compose.prod.yml，否则最小修复（不使用 bind mount、多阶段构建、restart: always、"
       "NODE_ENV=production）。\n";
  m += "7. 端口映射必须只绑定本机回环地址：写成 \"127.0.0.1:{宿主机端口}:{容器端口}\"，宿主机端口使用上面的已分配端口，"
       "不得发布到 0.0.0.0 或省略地址。\n";
  m += "8. 写完后重新读取文件逐项自检（技能的自检阶段）。\n";
  m += "9. 不要运行任何 docker、compose 或 shell 命令：config、build、up 和健康检查由平台执行。\n";
  m += "10. 最后输出一行 JSON：文件写好时 {\"success\": true, \"services\": [\"service1\", \"service2\"]}，"
       "失败时 {\"success\": false, \"error\": \"原因\"}。\n\n";
  m += "## ⚠️ 关键约束\n";
  m += "- 严格遵循技能中的 Dockerfile 模板。\n";
  m += "- 镜像版本必须与项目文件一致（go.mod 决定 golang，pom.xml 决定 eclipse-temurin，.python-version 决定 python）。\n";
  m += "- compose 服务遵循 tech_stack，包括其中列出的每个数据库和缓存。\n";
  m += "- 发布的端口只绑定 127.0.0.1。\n";
  m += "- 只使用 Read、Write 和 Edit 工具，不运行命令。\n";
  m += "- 写完文件后立即返回成功行，不要等待容器。\n";
  return m;
}

std::optional<json> RuntimeDockerAgent::_last_success_json(const std::string& answer) {
  std::vector<std::string> candidates;
  for (size_t open = answer.find('{'); open != std::string::npos; open = answer.find('{', open + 1)) {
    const size_t close = answer.find_first_of("{}", open + 1);
    if (close == std::string::npos) break;
    if (answer[close] == '{') continue;
    std::string text = answer.substr(open, close - open + 1);
    if (text.find("success") != std::string::npos) candidates.push_back(std::move(text));
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    json parsed = json::parse(*it, nullptr, false);
    if (parsed.is_object() && parsed.contains("success")) return parsed;
  }
  return std::nullopt;
}

json RuntimeDockerAgent::_extract_outcome(const std::string& answer) const {
  const fs::path prod = project_path_ / "docker-compose.prod.yml";
  auto own_error = [](const json& outcome, const char* fallback) {
    return outcome.contains("error") && outcome["error"].is_string() ? outcome["error"].get<std::string>() : std::string(fallback);
  };
  if (auto outcome = _last_success_json(answer)) {
    json result = *outcome;
    const bool has_prod = docker_agent_exists(prod);
    result["has_prod"] = has_prod;
    if (has_prod) {
      const bool prod_valid = _check_compose_syntax(prod);
      result["prod_valid"] = prod_valid;
      if (!prod_valid) {
        result["error"] = own_error(*outcome, "docker-compose.prod.yml 语法校验失败");
        result["success"] = false;
      }
    } else {
      result["error"] = own_error(*outcome, "docker-compose.prod.yml 未生成");
      result["success"] = false;
    }
    return result;
  }
  if (!docker_agent_exists(project_path_ / "docker-compose.yml"))
    return json{{"success", false}, {"error", "未找到结果 JSON 且 docker-compose.yml 不存在"}};
  if (!docker_agent_exists(prod)) return json{{"success", false}, {"error", "docker-compose.prod.yml 未生成"}};
  if (!_check_compose_syntax(prod)) return json{{"success", false}, {"error", "docker-compose.prod.yml 语法校验失败"}};
  return json{{"success", true}, {"services", json::array()}};
}

bool RuntimeDockerAgent::_check_compose_syntax(const fs::path& file) const {
  try {
    auto result = _run_docker_command({"compose", "-f", file.string(), "config", "--quiet"}, 10s);
    if (result.returncode == 0) return true;
    docker_agent_log()->warn("compose 语法校验失败 {}: {}", file.string(), result.stderr_text);
  } catch (const std::exception& e) {
    docker_agent_log()->warn("compose 语法校验无法执行 {}: {}", file.string(), e.what());
  }
  return false;
}

std::string RuntimeDockerAgent::_compose_subcommand(const std::vector<std::string>& args) {
  static const std::set<std::string> with_value = {"-f",        "--file",    "-p",        "--project-name",
                                                   "--project-directory",   "--profile", "--env-file"};
  auto compose = std::find(args.begin(), args.end(), "compose");
  if (compose == args.end()) return "";
  for (auto it = compose + 1; it != args.end(); ++it) {
    if (with_value.count(*it)) {
      if (++it == args.end()) break;
      continue;
    }
    if (!it->empty() && (*it)[0] == '-') continue;
    return *it;
  }
  return "";
}

std::chrono::seconds RuntimeDockerAgent::_command_timeout(const std::vector<std::string>& args) {
  const std::string sub = _compose_subcommand(args);
  if (sub == "config" || sub == "ps") return 30s;
  if (sub == "logs") return 60s;
  if (sub == "build" || sub == "pull") return 1800s;
  if (sub == "down" || sub == "stop") return 120s;
  return 300s;
}

DockerCommandResult RuntimeDockerAgent::_run_docker_command(const std::vector<std::string>& args,
                                                            std::optional<std::chrono::seconds> timeout) const {
  const std::chrono::seconds limit = timeout.value_or(_command_timeout(args));
  CommandResult result = manager_._run_docker(args, limit);
  if (result.timed_out)
    return DockerCommandResult{-1, "", fmt::format("命令超时（{}s）: {} {}", limit.count(), docker_path(), join(args, " "))};
  DockerCommandResult out{result.exit_code, to_valid_utf8(result.stdout_text), to_valid_utf8(result.stderr_text)};
  constexpr const char* refusal = "Cannot connect to the Docker daemon";
  if (out.stdout_text.find(refusal) != std::string::npos || out.stderr_text.find(refusal) != std::string::npos)
    invalidate_cache_sync(docker_path());
  return out;
}

std::string RuntimeDockerAgent::_map_failure_category(const std::string& category) {
  if (category.rfind("network.", 0) == 0) return "网络镜像源";
  if (category.rfind("harness.", 0) == 0) return "项目代码";
  return "配置可修";
}

std::vector<std::string> RuntimeDockerAgent::compose_command(const fs::path& file) const {
  std::vector<std::string> args = manager_._compose_args(file);
  args.erase(args.begin());  // the docker program, which _run_docker_command puts first
  return args;
}

std::pair<std::optional<std::string>, std::vector<std::string>> RuntimeDockerAgent::runtime_providers() const {
  ProjectConfig config(project_path_);
  return {config.get_effective_provider_instance_id("runtime"), config.get_fallback_provider_ids("runtime")};
}

json RuntimeDockerAgent::analysed_failure(const std::string& status, const std::string& message,
                                          const std::string& operation, const std::string& operation_id,
                                          std::vector<std::string> command, int exit_code, const std::string& stdout_text,
                                          const std::string& error_log, std::optional<std::string> code_issues) const {
  std::string category = "unknown";
  try {
    FailureContext context;
    context.project_id = project_id_;
    context.operation_id = operation_id;
    context.project_path = project_path_.string();
    context.cwd = project_path_.string();
    context.runtime_kind = "docker";
    context.operation = operation;
    command.insert(command.begin(), docker_path());
    context.command = std::move(command);
    context.exit_code = exit_code;
    if (operation != "health_check") context.stdout_tail = docker_agent_suffix(stdout_text, 2000);
    context.stderr_tail = docker_agent_suffix(error_log, 2000);
    auto decision = analyze_for_retry(context);
    category = decision.analysis.category;
    // Nothing is retried here: a plan the analysis prepared goes at once.
    if (decision.analysis.retry_plan) cleanup_retry_plan(*decision.analysis.retry_plan);
  } catch (const std::exception& e) {
    docker_agent_log()->warn("failure analysis failed: {}", e.what());
  }
  const std::string mapped = _map_failure_category(category);
  return json{{"status", status},
              {"running", false},
              {"message", message},
              {"failure_category", mapped},
              {"code_issues", mapped == "项目代码" && code_issues ? json(*code_issues) : json(nullptr)},
              {"error_log", error_log}};
}

void RuntimeDockerAgent::take_down(const fs::path& file) const {
  try {
    auto args = compose_command(file);
    args.insert(args.end(), {"down", "--remove-orphans"});
    auto result = _run_docker_command(args);
    if (result.returncode != 0) docker_agent_log()->warn("compose down 失败: {}", result.stderr_text);
  } catch (const std::exception& e) {
    docker_agent_log()->warn("compose down 无法执行: {}", e.what());
  }
}

http::Task<json> RuntimeDockerAgent::_validate(fs::path compose_file, std::string operation_id,
                                               RuntimeEventCallback on_event, DockerProgress on_progress) {
  auto failure = [](const char* status, std::string message, const char* category, std::string error_log) {
    return json{{"status", status},       {"running", false},       {"message", std::move(message)},
                {"failure_category", category}, {"code_issues", nullptr}, {"error_log", std::move(error_log)}};
  };
  emit_runtime_text(on_event, ">>> 校验 docker-compose.yml 语法...");
  auto syntax_job = [this, compose_file] {
    return _run_docker_command({"compose", "-f", compose_file.string(), "config", "--quiet"}, 30s);
  };
  DockerCommandResult syntax = co_await http::run_blocking(syntax_job);
  if (syntax.returncode != 0)
    co_return failure("config_invalid", "docker-compose.yml 语法错误: " + docker_agent_prefix(syntax.stderr_text, 200),
                      "配置可修", syntax.stderr_text);

  emit_runtime_text(on_event, ">>> 检查 Docker daemon...");
  std::optional<std::string> daemon_error;
  try {
    EnsureDockerOptions options;
    options.docker_path = docker_path();
    options.cache_ttl = 30;
    options.auto_start = true;
    options.on_progress = on_progress;
    co_await ensure_docker_daemon(options);
  } catch (const DockerDaemonNotAvailableError& e) {
    daemon_error = e.what();
  }
  if (daemon_error)
    co_return failure("docker_unavailable", "Docker daemon 未就绪: " + *daemon_error, "daemon", *daemon_error);

  // Build and up run on the checked configuration: refusals stop the round as a fixable
  // configuration fault, warnings are shown, published ports are bound to 127.0.0.1.
  auto checked_job = [this, on_event]() -> std::pair<fs::path, std::string> {
    try {
      return {manager_._checked_compose_file([&](const std::string& text) { emit_runtime_text(on_event, text); }), ""};
    } catch (const std::exception& e) {
      return {fs::path(), e.what()};
    }
  };
  auto [checked, refusal] = co_await http::run_blocking(checked_job);
  if (!refusal.empty()) co_return failure("config_invalid", refusal, "配置可修", refusal);

  emit_runtime_text(on_event, ">>> 构建镜像...");
  std::vector<std::string> build_cmd = compose_command(checked);
  build_cmd.push_back("build");
  auto build_job = [this, build_cmd] { return _run_docker_command(build_cmd); };
  DockerCommandResult build = co_await http::run_blocking(build_job);
  if (build.returncode != 0)
    co_return analysed_failure("build_failed", "镜像构建失败: " + docker_agent_prefix(build.stderr_text, 200), "build",
                               operation_id, build_cmd, build.returncode, build.stdout_text, build.stderr_text,
                               build.stderr_text);

  emit_runtime_text(on_event, ">>> 启动容器...");
  std::vector<std::string> up_cmd = compose_command(checked);
  up_cmd.insert(up_cmd.end(), {"up", "-d"});
  auto up_job = [this, up_cmd, checked] {
    DockerCommandResult result = _run_docker_command(up_cmd);
    if (result.returncode != 0) take_down(checked);
    return result;
  };
  DockerCommandResult up = co_await http::run_blocking(up_job);
  if (up.returncode != 0)
    co_return analysed_failure("runtime_failed", "容器启动失败: " + docker_agent_prefix(up.stderr_text, 200), "start",
                               operation_id, up_cmd, up.returncode, up.stdout_text, up.stderr_text, std::nullopt);

  emit_runtime_text(on_event, ">>> 健康检查...");
  json health = co_await _health_check(checked, on_event);
  if (!health.value("healthy", false)) {
    auto down_job = [this, checked] { take_down(checked); };
    co_await http::run_blocking(down_job);
    const std::string logs = health.value("logs", "");
    std::vector<std::string> ps_cmd = compose_command(checked);
    ps_cmd.push_back("ps");
    co_return analysed_failure("runtime_failed", health.value("message", ""), "health_check", operation_id, ps_cmd, 0, "",
                               logs, docker_agent_prefix(logs, 500));
  }
  co_return json{{"status", "validated"},     {"running", true},        {"message", "配置已生成并通过验证"},
                 {"failure_category", nullptr}, {"code_issues", nullptr}, {"error_log", ""}};
}

http::Task<json> RuntimeDockerAgent::_health_check(fs::path compose_file, RuntimeEventCallback on_event) {
  const int max_wait_seconds = timing_.health_rounds;
  auto read_logs = [this, compose_file] {
    auto args = compose_command(compose_file);
    args.insert(args.end(), {"logs", "--tail=100"});
    auto result = _run_docker_command(args);
    return result.stdout_text + result.stderr_text;
  };
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < timing_.health_rounds; ++round) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    auto ps_job = [this, compose_file] {
      auto args = compose_command(compose_file);
      args.insert(args.end(), {"ps", "--format", "json"});
      return _run_docker_command(args);
    };
    DockerCommandResult ps = co_await http::run_blocking(ps_job);
    std::vector<json> containers;
    if (ps.returncode == 0) {
      std::istringstream lines(ps.stdout_text);
      for (std::string line; std::getline(lines, line);) {
        if (trim(line).empty()) continue;
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) containers.push_back(std::move(parsed));
      }
    }
    auto text = [](const json& c, const char* key) {
      return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
    };
    const bool all_up = !containers.empty() && std::all_of(containers.begin(), containers.end(), [&](const json& c) {
      const std::string state = text(c, "State");
      return state == "running" || state == "healthy" || text(c, "Health") == "healthy";
    });
    if (all_up) {
      std::string logs = co_await http::run_blocking(read_logs);
      const std::string lower = to_lower(logs);
      if (lower.find("fatal error") == std::string::npos && lower.find("panic:") == std::string::npos &&
          lower.find("segmentation fault") == std::string::npos)
        co_return json{{"healthy", true}, {"message", "所有容器健康运行"}, {"logs", ""}};
    }
    std::vector<std::string> exited;
    for (const auto& c : containers) {
      const std::string state = text(c, "State");
      if (state == "exited" || state == "dead") exited.push_back("'" + text(c, "Service") + "'");
    }
    if (!exited.empty()) {
      std::string logs = co_await http::run_blocking(read_logs);
      co_return json{{"healthy", false}, {"message", "容器退出: [" + join(exited, ", ") + "]"}, {"logs", logs}};
    }
    if (round % 5 == 0)
      emit_runtime_text(on_event, fmt::format(">>> 等待容器就绪 ({}s / {}s)...", elapsed.count(), max_wait_seconds));
    co_await http::sleep_for(timing_.health_pause);
  }
  std::string logs = co_await http::run_blocking(read_logs);
  co_return json{{"healthy", false}, {"message", fmt::format("健康检查超时（{}s）", max_wait_seconds)}, {"logs", logs}};
}

http::Task<json> RuntimeDockerAgent::_validate_and_repair(fs::path compose_file, std::string operation_id,
                                                          RuntimeEventCallback on_event, int max_repair_retries) {
  DockerProgress progress = [on_event](const std::string& message, double, double) {
    emit_runtime_text(on_event, ">>> " + message);
  };
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0)
      emit_runtime_text(on_event, fmt::format(">>> 尝试修复（第 {}/{} 次）...", attempt, max_repair_retries));
    json result = co_await _validate(compose_file, operation_id + "_attempt" + std::to_string(attempt), on_event, progress);
    result["repair_attempts"] = attempt;
    const std::string status = result.value("status", "");
    if (status == "validated" || status == "docker_unavailable") co_return result;
    const std::string category = result["failure_category"].is_string() ? result["failure_category"].get<std::string>() : "";
    std::string message = result.value("message", "");
    if (category == "网络镜像源" || category == "daemon") {
      result["message"] = message + fmt::format("（不可自动修复：{}）", category);
      co_return result;
    }
    if (category != "配置可修") {
      result["message"] = message + fmt::format("（需手动修复：{}）", category);
      co_return result;
    }
    if (attempt >= max_repair_retries) {
      result["message"] = message + fmt::format("（已达到最大修复次数 {}）", max_repair_retries);
      co_return result;
    }
    emit_runtime_text(on_event, ">>> 启动 AI 修复 Docker 配置...");
    json repair = co_await _ai_repair(message, result.value("error_log", ""));
    if (!repair.value("success", false)) {
      result["repair_attempts"] = attempt + 1;
      const std::string error = repair.contains("error") && repair["error"].is_string() ? repair["error"].get<std::string>() : "";
      result["message"] = message + fmt::format("（AI 修复失败：{}）", error);
      co_return result;
    }
  }
}

http::Task<json> RuntimeDockerAgent::_ai_repair(std::string message, std::string error_log) {
  std::string prompt = "你是一位 Docker 配置修复专家。平台验证本项目的 Docker 配置时失败了，请修复配置。\n\n";
  prompt += "## 错误信息\n" + message + "\n\n";
  prompt += "## 完整错误日志\n```\n" + docker_agent_prefix(error_log, 2000) + "\n```\n\n";
  prompt += "## 任务\n读取 Dockerfile 和 docker-compose.yml，从基础镜像版本、依赖安装、路径、端口冲突、CMD 或 ENTRYPOINT "
            "中找出原因，修复 Docker 配置；不要修改源代码。发布的端口只绑定 127.0.0.1。\n\n";
  prompt += "## 约束\n只修改 Dockerfile 和 docker-compose.yml，不要修改 package.json、requirements.txt 或其他项目文件。"
            "最后输出一行 JSON：{\"success\": true} 或 {\"success\": false, \"error\": \"原因\"}。\n";
  auto job = [this, prompt]() -> json {
    try {
      auto [provider, fallbacks] = runtime_providers();
      std::shared_ptr<AgentRunner> runner = get_runner(project_path_, provider, {}, {}, {}, "runtime_docker", fallbacks);
      const std::string answer =
          runner->run("", prompt, RunOptions{.max_turns = 10, .allowed_tools = std::vector<std::string>{"Read", "Edit"},
                                             .skip_permissions = true});
      auto outcome = _last_success_json(answer);
      if (!outcome) return json{{"success", false}, {"error", "AI 修复输出格式错误"}};
      return *outcome;
    } catch (const std::exception& e) {
      return json{{"success", false}, {"error", e.what()}};
    }
  };
  // An agent session: a thread of its own, never a pool worker.
  co_return co_await http::run_on_own_thread(job);
}

http::Task<json> RuntimeDockerAgent::generate(DockerGenerateRequest request, int attempts) {
  const std::string compose_mode = normalize_compose_mode(request.compose_mode);
  const std::string generation_mode = normalize_generation_mode(request.generation_mode);
  auto prepare = [this, &request, &compose_mode, &generation_mode] {
    auto providers = runtime_providers();
    return std::make_tuple(_system_prompt(), _build_user_message(request.allocated_ports, compose_mode, generation_mode),
                           providers.first, providers.second);
  };
  auto [system_prompt, user_message, provider, fallbacks] = co_await http::run_blocking(prepare);

  RuntimeEventCallback on_event = request.on_event;
  RunnerEventCallback runner_events = [on_event](const RunnerEvent& event) {
    if (!on_event) return;
    try {
      on_event(json::parse(event.to_json().dump()));
    } catch (const std::exception& e) {
      docker_agent_log()->debug("event callback failed: {}", e.what());
    }
  };
  std::optional<json> outcome;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::optional<std::string> error;
    auto job = [this, &request, &runner_events, &provider, &fallbacks, &system_prompt, &user_message]() {
      std::shared_ptr<AgentRunner> runner =
          get_runner(project_path_, provider, runner_events, request.should_stop, {}, "runtime_docker", fallbacks);
      if (request.on_runner) request.on_runner(runner);
      const std::string answer = runner->run(
          system_prompt, user_message,
          RunOptions{.max_turns = 25, .allowed_tools = std::vector<std::string>{"Read", "Write", "Edit"}, .skip_permissions = true});
      return _extract_outcome(answer);
    };
    try {
      json extracted = co_await http::run_on_own_thread(job);  // an agent session: a thread of its own
      if (extracted.value("success", false)) {
        outcome = std::move(extracted);
        break;
      }
      docker_agent_log()->warn("runtime-docker agent 第 {} 次未成功: {}", attempt + 1, extracted.value("error", ""));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      if (_is_provider_exhausted_error(*error))
        co_return json{{"success", false}, {"error", _runtime_provider_error_message(static_cast<int>(fallbacks.size()))}};
      docker_agent_log()->error("runtime-docker agent 第 {} 次出错: {}", attempt + 1, *error);
      if (attempt + 1 == attempts) co_return json{{"success", false}, {"error", *error}};
    }
    if (attempt + 1 < attempts) co_await http::sleep_for(timing_.retry_base * (1 << attempt));
  }
  if (!outcome) co_return json{{"success", false}, {"error", fmt::format("已重试 {} 次，仍未成功", attempts)}};

  const std::string operation_id = "validate_" + random_hex(4);
  json validation = co_await _validate_and_repair(project_path_ / "docker-compose.yml", operation_id, on_event, 3);
  json services = outcome->contains("services") && (*outcome)["services"].is_array() ? (*outcome)["services"] : json::array();
  co_return json{{"success", true},
                 {"services", services},
                 {"running", validation.value("running", false)},
                 {"validation_status", validation["status"]},
                 {"failure_category", validation["failure_category"]},
                 {"code_issues", validation["code_issues"]},
                 {"message", validation["message"]},
                 {"repair_attempts", validation["repair_attempts"]}};
}

DockerGenerateHooks docker_config_agent_hooks(DockerAgentTiming timing) {
  return DockerGenerateHooks{
      .generate = [timing](DockerGenerateRequest request) -> http::Task<json> {
        auto make = [&request, timing] {
          return std::make_shared<RuntimeDockerAgent>(request.project_path, request.project_id, timing);
        };
        std::shared_ptr<RuntimeDockerAgent> agent = co_await http::run_blocking(make);
        co_return co_await agent->generate(std::move(request));
      },
      .is_provider_exhausted = [](const std::string& error) { return RuntimeDockerAgent::_is_provider_exhausted_error(error); },
      .provider_error_message = [] { return RuntimeDockerAgent::_runtime_provider_error_message(0); }};
}

}  // namespace quorvanel
