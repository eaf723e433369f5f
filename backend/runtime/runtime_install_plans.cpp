// The install-plan table: records, lookup, the Xcode matrix, the row builders the kinds share;
// each target kind's rows are in its folder (kinds/<kind>/<kind>_install_plans.cpp).
#include "backend/runtime/runtime_install_plans.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "backend/runtime/runtime_env.h"
#include "backend/runtime/runtime_verification_plan.h"

namespace quorvanel::runtime_install {

namespace rows {

InstallStep step(std::string description, std::optional<std::string> command, std::optional<std::string> check) {
  InstallStep s;
  s.description = std::move(description);
  s.command = std::move(command);
  s.check_command = std::move(check);
  return s;
}

InstallStep sudo_step(std::string description, std::string command, std::optional<std::string> check) {
  InstallStep s = step(std::move(description), std::move(command), std::move(check));
  s.requires_sudo = true;
  return s;
}

InstallStep with_page(InstallStep s, const std::string& page) {
  s.fallback_url = page;
  return s;
}

InstallStep interactive(InstallStep s) {
  s.interactive = true;
  return s;
}

InstallStep continuing(InstallStep s) {
  s.continue_on_failure = true;
  return s;
}

std::string quoted(const std::string& text) { return shell_quote(text); }

InstallPlan plan(std::string id, std::string label, std::string mode, std::string check, std::vector<std::string> deps,
                 std::optional<std::string> size, std::optional<std::string> notes) {
  InstallPlan p;
  p.dependency_id = std::move(id);
  p.label = std::move(label);
  p.install_mode = std::move(mode);
  p.post_install_check = std::move(check);
  p.dependencies = std::move(deps);
  p.estimated_size = std::move(size);
  p.notes = std::move(notes);
  return p;
}

namespace {

std::string import_check(const char* python, const PythonLibrary& lib) {
  return std::string(python) + " -c 'import " + lib.module + "'";
}

}  // namespace

InstallPlan embedded_plan(std::string id, std::string label, std::string mode, std::string check,
                          std::optional<std::string> size, std::optional<std::string> notes) {
  return plan(std::move(id), std::move(label), std::move(mode), std::move(check), {}, std::move(size), std::move(notes));
}

InstallPlan package_plan(const PackageRow& row) {
  InstallPlan p = embedded_plan(row.id, row.label, "auto", row.post_check, row.size, std::nullopt);
  p.steps["darwin"] = {step(std::string("通过 Homebrew 安装 ") + row.tool, std::string("brew install ") + row.brew, row.check)};
  p.steps["linux"] = {sudo_step(std::string("通过 apt 安装 ") + row.tool, std::string("sudo apt-get install -y ") + row.apt,
                                row.check)};
  return p;
}

std::string pip_install(const InstallPlanInputs& in, const std::string& package, bool with_mirror) {
  if (!with_mirror) return "{python} -m pip install " + quoted(package);
  return "{python} -m pip install -i " + quoted(in.addresses.pip_mirror_index) + " " + quoted(package);
}

InstallPlan library_plan(const InstallPlanInputs& in, const char* id, const PythonLibrary& lib, const char* suffix,
                         bool with_mirror, const char* size, std::optional<std::string> notes) {
  const char* python = "{python}";
  InstallPlan p = embedded_plan(id, std::string(lib.name) + suffix, "auto", import_check(python, lib), size, std::move(notes));
  p.steps["all"] = {step(std::string("通过 pip 安装 ") + lib.name, pip_install(in, lib.name, with_mirror),
                         import_check(python, lib))};
  return p;
}

InstallPlan serial_permission_plan(const char* id) {
  InstallPlan p = embedded_plan(id, "串口权限 (dialout group)", "guided", "groups | grep dialout", std::nullopt,
                                "修改后需重新登录生效");
  p.steps["linux"] = {sudo_step("将当前用户加入 dialout 组", "sudo usermod -aG dialout $USER", std::nullopt)};
  return p;
}

}  // namespace rows

namespace {

std::string read_host_macos_version() {
#ifdef __APPLE__
  // Not a supported host; kept so that the matrix reads a version where one exists.
  return "";
#else
  return "";
#endif
}

const std::vector<InstallPlan>& no_plans() {
  static const std::vector<InstallPlan> empty;
  return empty;
}

}  // namespace

std::vector<std::string> android_sdk_packages(const char* env_value) {
  if (env_value != nullptr) {
    std::vector<std::string> out;
    std::istringstream in{std::string(env_value)};
    for (std::string word; in >> word;) out.push_back(word);
    if (!out.empty()) return out;
  }
  return {ANDROID_PLATFORM_PACKAGE, ANDROID_BUILD_TOOLS_PACKAGE};
}

std::string docker_mirror_setup_line(const std::string& program) {
  return std::string("QUORVANEL_STEP=") + DOCKER_MIRROR_SETUP_WORD + " " + rows::quoted(program) + " --setup-docker-mirrors";
}

XcodeRecommendation recommended_xcode(std::string_view macos_version, const std::string& compat_page) {
  struct Row {
    int macos;
    const char* xcode;
    const char* name;
  };
  static constexpr Row kMatrix[] = {{26, "26", "Tahoe"}, {15, "16.4", "Sequoia"}, {14, "16.2", "Sonoma"}, {13, "15.2", "Ventura"}};
  const std::string version(macos_version);
  int major = 0;
  std::string head = version.substr(0, version.find('.'));
  if (!head.empty() && head.size() <= 4 && head.find_first_not_of("0123456789") == std::string::npos)
    major = std::stoi(head);
  for (const auto& row : kMatrix) {
    if (major > 0 && row.macos <= major)
      return {row.xcode, "检测到当前 macOS " + version + "（" + row.name + " 系列），推荐安装 Xcode " + row.xcode +
                             "。确认其他版本兼容性见 " + compat_page + "。"};
  }
  return {"16.4", "当前 macOS 版本为 " + (version.empty() ? std::string("未知") : version) + "，无法自动匹配 Xcode 版本。请在 " +
                      compat_page + " 查询与你 macOS 兼容的 Xcode 版本后再安装。"};
}

InstallPlanTable build_install_plans(const InstallPlanInputs& in) {
  InstallPlanTable table;
  table["docker"] = rows::docker_plans(in);
  table["android"] = rows::android_plans(in);
  table["ios"] = rows::ios_plans(in);
  table["embedded-qemu"] = rows::embedded_qemu_plans(in);
  table["embedded-board"] = rows::embedded_board_plans(in);
  table["harmony"] = rows::harmony_plans(in);
  table["fpga-sim"] = rows::fpga_sim_plans(in);
  table["fpga-board"] = rows::fpga_board_plans(in);
  table["hardware"] = rows::hardware_plans(in);
  return table;
}

namespace {

InstallPlanInputs host_inputs() {
  InstallPlanInputs in;
  in.macos_version = read_host_macos_version();
  in.sdk_packages = android_sdk_packages(std::getenv(ANDROID_SDK_PACKAGES_ENV));
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  in.mirror_setup_command = docker_mirror_setup_line(ec ? std::string("server") : self.string());
  return in;
}

}  // namespace

const InstallPlanTable& all_install_plans() {
  static const InstallPlanTable table = build_install_plans(host_inputs());
  return table;
}

namespace {
std::optional<InstallPlanTable>& install_plans_override() {
  static std::optional<InstallPlanTable> table;
  return table;
}
}  // namespace

const InstallPlanTable& active_install_plans() {
  auto& test_table = install_plans_override();
  return test_table ? *test_table : all_install_plans();
}

void set_install_plans_for_tests(std::optional<InstallPlanTable> table) { install_plans_override() = std::move(table); }

InstallLimits install_limits(const InstallPlan& plan) {
  InstallLimits limits;
  if (plan.output_silence_limit_sec > 0) limits.output_silence_sec = plan.output_silence_limit_sec;
  if (plan.hard_limit_sec > 0) {
    limits.hard_sec = plan.hard_limit_sec;
    return limits;
  }
  // "~500MB", "~1.5GB", "~50GB": the number and its unit.
  const std::string size = plan.estimated_size.value_or("");
  double gigabytes = 0;
  size_t digits = size.find_first_of("0123456789");
  if (digits != std::string::npos) {
    size_t end = size.find_first_not_of("0123456789.", digits);
    double number = std::atof(size.substr(digits, end - digits).c_str());
    std::string unit = end == std::string::npos ? "" : size.substr(end);
    gigabytes = unit.rfind("GB", 0) == 0 ? number : unit.rfind("MB", 0) == 0 ? number / 1024 : 0;
  }
  if (gigabytes >= 10) limits.hard_sec = 6 * 3600;
  else if (gigabytes >= 1) limits.hard_sec = 2 * 3600;
  return limits;
}

const XcodeRecommendation& host_recommended_xcode() {
  static const XcodeRecommendation rec = recommended_xcode(read_host_macos_version(), InstallPlanAddresses{}.xcode_compat_page);
  return rec;
}

std::string host_platform_key() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

const std::vector<InstallPlan>& plans_of_kind(const InstallPlanTable& table, std::string_view kind) {
  auto it = table.find(std::string(kind));
  return it == table.end() ? no_plans() : it->second;
}

const std::vector<InstallPlan>& plans_of_declared_kind(const InstallPlanTable& table, std::string_view declared) {
  auto kind = canonical_runtime_kind(declared);
  if (!kind || kind->empty()) return no_plans();
  return plans_of_kind(table, *kind);
}

std::map<std::string, const InstallPlan*> plan_map(const InstallPlanTable& table, std::string_view declared) {
  std::map<std::string, const InstallPlan*> out;
  for (const auto& plan : plans_of_declared_kind(table, declared)) out.emplace(plan.dependency_id, &plan);
  return out;
}

const InstallPlan* find_install_plan(const InstallPlanTable& table, std::string_view kind, std::string_view dependency_id) {
  for (const auto& plan : plans_of_kind(table, kind))
    if (plan.dependency_id == dependency_id) return &plan;
  return nullptr;
}

std::vector<InstallStep> steps_for_platform(const InstallPlan& plan, std::string_view platform) {
  if (auto it = plan.steps.find(std::string(platform)); it != plan.steps.end()) return it->second;
  if (auto it = plan.steps.find("all"); it != plan.steps.end()) return it->second;
  return {};
}

bool plan_needs_confirmation(const InstallPlan& plan, std::string_view platform) {
  for (const auto& s : steps_for_platform(plan, platform)) {
    if (s.requires_sudo || s.interactive) return true;
    if (s.command && s.command->find(DOCKER_MIRROR_SETUP_WORD) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvanel::runtime_install
