#include <algorithm>

#include "backend/runtime/kinds/embedded/embedded_gcc_pipeline.h"

namespace quorvanel {

namespace fs = std::filesystem;

const std::vector<std::string>& EmbeddedGccBuildPipeline::supported_toolchains() {
  static const std::vector<std::string> names = {"arm-none-eabi-gcc", "riscv32-unknown-elf-gcc",
                                                 "riscv64-unknown-elf-gcc"};
  return names;
}

std::pair<bool, std::vector<std::string>> EmbeddedGccBuildPipeline::check_capability() {
  std::vector<std::string> missing;
  for (const auto& name : supported_toolchains())
    if (!found_on_own_path(name)) missing.push_back(name);
  return {missing.size() < supported_toolchains().size(), missing};
}

std::optional<fs::path> _locate_elf(const fs::path& output_dir, const fs::path& source_path,
                                    const std::string& target_name) {
  std::error_code ec;
  for (const fs::path& candidate : {output_dir / (target_name + ".elf"), output_dir / target_name,
                                    source_path / (target_name + ".elf"), source_path / "build" / (target_name + ".elf")}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  fs::recursive_directory_iterator it(output_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".elf" && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

BuildResult EmbeddedGccBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  if (!fs::is_directory(spec.source_path, ec)) return early_failure("源码目录不存在: " + spec.source_path.string());
  const fs::path output_dir = spec.output_dir.value_or(spec.source_path / "build");
  fs::create_directories(output_dir);
  const std::string toolchain = config_text(spec.config, "toolchain").value_or("arm-none-eabi-gcc");
  const auto& supported = supported_toolchains();
  if (std::find(supported.begin(), supported.end(), toolchain) == supported.end()) {
    std::vector<std::string> sorted = supported;
    std::sort(sorted.begin(), sorted.end());
    return early_failure("不支持的 toolchain: " + toolchain + "，支持: " + quoted_list(sorted));
  }
  const Environment env = pipeline_env({"embedded-arm-gcc", "arm-toolchain"}, spec.env_overrides);
  if (!find_on_env_path(toolchain, env)) return early_failure("toolchain 未安装: " + toolchain);
  const std::string target_name = config_text(spec.config, "target_name").value_or("firmware");
  std::string format = config_text(spec.config, "output_format").value_or("elf");

  progress("compile", 10, "开始编译 (toolchain=" + toolchain + ")");
  std::optional<std::string> build_cmd = config_text(spec.config, "build_cmd");
  if (!build_cmd && fs::exists(spec.source_path / "Makefile", ec)) build_cmd = "make";
  if (!build_cmd) return early_failure("未指定 build_cmd 且源码目录无 Makefile");
  if (cancel_requested()) return finish(BuildStatus::cancelled, "构建已取消");

  log().open(output_dir / (target_name + ".build.log"));
  CommandOutcome compiled = run({.argv = {"/bin/sh", "-c", *build_cmd},
                                 .display = *build_cmd + " (cwd=" + spec.source_path.string() + ")",
                                 .cwd = spec.source_path,
                                 .env = env,
                                 .timeout = std::chrono::seconds(900),
                                 .mode = OutputMode::streaming,
                                 .stage = "compile"});
  if (!compiled.ok) return finish(BuildStatus::failed, "编译失败，查看日志了解详情");
  std::optional<fs::path> elf = _locate_elf(output_dir, spec.source_path, target_name);
  if (!elf) return finish(BuildStatus::failed, "编译完成但未找到 .elf 产物 (target_name=" + target_name + ")");

  fs::path artifact = *elf;
  std::vector<std::string> warnings;
  if (format == "bin" || format == "hex") {
    if (cancel_requested()) return finish(BuildStatus::cancelled, "构建已取消");
    progress("objcopy", 80, "转换为 " + format + " 格式");
    const std::string objcopy = toolchain.substr(0, toolchain.size() - 4) + "-objcopy";
    if (!find_on_env_path(objcopy, env)) {
      warnings.push_back(objcopy + " 未安装，跳过 " + format + " 转换");
    } else {
      const fs::path image = output_dir / (target_name + "." + format);
      std::vector<std::string> argv = {objcopy, "-O", format == "bin" ? "binary" : "ihex", elf->string(), image.string()};
      CommandOutcome converted = run({.argv = argv,
                                      .display = shell_join(argv),
                                      .env = env,
                                      .timeout = std::chrono::seconds(60),
                                      .mode = OutputMode::streaming,
                                      .stage = "objcopy"});
      if (converted.ok && fs::exists(image, ec)) {
        artifact = image;
      } else {
        warnings.push_back("objcopy 转换 " + format + " 失败，回退使用 .elf");
      }
    }
  }
  progress("done", 100, "构建完成");
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  r.artifact_path = artifact.string();
  r.warnings = std::move(warnings);
  r.metadata = {{"toolchain", toolchain}, {"format", format}};
  return r;
}

}  // namespace quorvanel
