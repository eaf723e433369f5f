/*
 * Builds an FPGA bitstream from HDL sources by running external tools, either the chain of Yosys,
 * nextpnr and a packer, or a single Vivado batch run. Each run_build checks the config and the
 * tools, writes a script into the output folder, runs the tools with a log observer that gathers
 * warnings, and reports success only if the bitstream file exists. The underscore-named builders
 * only produce script text or arguments and start nothing. All outputs of a build share the target
 * name, so two builds with the same folder and target overwrite each other's files.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "backend/runtime/kinds/fpga/fpga_pipelines.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

// One row per device family of the open-source flow. `constraint_key` is the config key that must
// name the pin file, and `synth` is the Yosys command that maps to the family.
struct FpgaFamily {
  const char* name;
  const char* pnr;
  const char* pack;
  const char* constraint_key;
  const char* intermediate_ext;
  const char* synth;
};

// A new row is not enough to add a family: _build_nextpnr_argv and the packer's arguments also
// branch on the name, with ecp5 as their last case, and the error text in run_build lists the
// names by hand.
constexpr FpgaFamily kFpgaFamilies[] = {
    {"ice40", "nextpnr-ice40", "icepack", "pcf", ".asc", "synth_ice40"},
    {"ecp5", "nextpnr-ecp5", "ecppack", "lpf", ".config", "synth_ecp5"},
    {"gowin", "nextpnr-gowin", "gowin_pack", "cst", ".config", "synth_gowin"},
};

// Points into the constant table, so the result stays valid for the whole run; nullptr for an
// unknown name.
const FpgaFamily* fpga_family(const std::string& name) {
  for (const auto& f : kFpgaFamilies)
    if (name == f.name) return &f;
  return nullptr;
}

std::string lower_text(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The part goes unquoted into the Tcl script, so a blank, bracket or semicolon would change the
// command. "xc7a35tcpg236-1" passes; an empty name does not.
bool valid_part_name(const std::string& part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

bool write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The first 50 log lines a predicate picks, gathered as the lines arrive.
struct WarningLines {
  // Taken both by offer() and by the final copy into the result, so lines may arrive from another
  // thread.
  std::mutex mu;
  std::vector<std::string> lines;
  void offer(const std::string& line, bool picked) {
    if (!picked) return;
    std::lock_guard lock(mu);
    // Keeps the earliest lines and drops the later ones, which bounds the result of a very noisy
    // build.
    if (lines.size() < 50) lines.push_back(line);
  }
};

// Relative names land under `root`: "/src" and "rtl/top.v" give "/src/rtl/top.v". An absolute name
// replaces the root, by the rules of the path operator.
std::vector<fs::path> joined(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& n : names) out.push_back(root / n);
  return out;
}

}  // namespace

// ---- Yosys ----

std::pair<bool, std::vector<std::string>> FpgaYosysBuildPipeline::check_capability() {
  std::vector<std::string> missing;
  if (!found_on_own_path("yosys")) missing.push_back("yosys");
  // Place-and-route and packing tools must come from the same row: nextpnr-ice40 with only ecppack
  // does not make a usable family. One complete row is enough; without any, the absent tools of
  // all the families are listed.
  bool complete = false;
  for (const auto& f : kFpgaFamilies) complete = complete || (found_on_own_path(f.pnr) && found_on_own_path(f.pack));
  if (!complete) {
    for (const auto& f : kFpgaFamilies)
      if (!found_on_own_path(f.pnr)) missing.push_back(f.pnr);
    for (const auto& f : kFpgaFamilies)
      if (!found_on_own_path(f.pack)) missing.push_back(f.pack);
  }
  return {missing.empty() && complete, missing};
}

// Gives one read_verilog line per source and then one synthesis line. For ice40, top "blink" and
// the source /p/a.v that is: read_verilog "/p/a.v", then synth_ice40 -top blink -json and the JSON
// path. Throws InvalidInputError for a bad top name, which run_build has ruled out before it
// calls.
std::string _build_yosys_cmd(const std::string& family, const std::string& top_module,
                             const std::vector<fs::path>& sources, const fs::path& json_path) {
  if (!valid_hdl_identifier(top_module)) throw InvalidInputError("非法 top_module 名称: " + top_module);
  const FpgaFamily* f = fpga_family(family);
  std::string script;
  for (const auto& source : sources) {
    std::string escaped;
    for (char c : source.string()) {
      // A bare quote would end the quoted file name early, and a backslash would be read as an
      // escape.
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    script += "read_verilog \"" + escaped + "\"\n";
  }
  // An unknown family falls back to the generic synth command; run_build refuses such a family
  // earlier, so this serves direct callers.
  script += std::string(f ? f->synth : "synth") + " -top " + top_module + " -json " + json_path.string();
  return script;
}

// For ice40 and ecp5 the device is itself a flag, so "up5k" becomes "--up5k"; for gowin it is the
// value after --device. The package is added only for the first two, and only when given.
std::vector<std::string> _build_nextpnr_argv(const std::string& family, const std::string& device,
                                             const std::optional<std::string>& package, const FpgaFiles& files) {
  std::vector<std::string> argv;
  if (family == "gowin")
    return {"nextpnr-gowin", "--device", device, "--json", files.json.string(), "--cst", files.constraint.string(),
            "--write", files.intermediate.string()};
  if (family == "ice40") {
    argv = {"nextpnr-ice40", "--" + device, "--json", files.json.string(), "--pcf", files.constraint.string(),
            "--asc", files.intermediate.string()};
  } else {
    argv = {"nextpnr-ecp5", "--" + device, "--json", files.json.string(), "--lpf", files.constraint.string(),
            "--textcfg", files.intermediate.string()};
  }
  if (package) {
    argv.push_back("--package");
    argv.push_back(*package);
  }
  return argv;
}

// The argument order differs: gowin_pack names its output with -o ahead of the input, while
// icepack and ecppack take the input first and the output second.
std::vector<std::string> _build_pack_argv(const std::string& family, const FpgaFiles& files) {
  if (family == "gowin")
    return {"gowin_pack", "-d", "GW1N-1", "-o", files.bitstream.string(), files.intermediate.string()};
  return {family == "ice40" ? "icepack" : "ecppack", files.intermediate.string(), files.bitstream.string()};
}

BuildResult FpgaYosysBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  const nlohmann::json& config = spec.config;
  // The error-code overload does not throw, so a path that cannot be examined also counts as no
  // directory.
  if (!fs::is_directory(spec.source_path, ec)) return early_failure("源码目录不存在: " + spec.source_path.string());
  const std::string family_name = config_text(config, "family").value_or("");
  const FpgaFamily* family = fpga_family(family_name);
  if (!family) return early_failure("不支持的 family: " + family_name + "，支持: " + quoted_list({"ecp5", "gowin", "ice40"}));
  const auto top = config_text(config, "top_module");
  const auto device = config_text(config, "device");
  if (!top || top->empty() || !device || device->empty()) return early_failure("缺少 top_module 或 device 配置");
  const std::vector<std::string> sources = config_texts(config, "sources");
  if (sources.empty()) return early_failure("缺少 sources 列表（HDL 源文件）");
  // The same environment is used for the tool check and for the runs, so env_overrides apply to
  // both and a tool found here is looked up the same way when it runs.
  const Environment env = pipeline_env({"yosys", "nextpnr"}, spec.env_overrides);
  for (const char* tool : {"yosys", family->pnr, family->pack})
    if (!find_on_env_path(tool, env)) return early_failure(std::string("工具未安装: ") + tool);
  // The required key depends on the family: ice40 needs config.pcf, ecp5 config.lpf and gowin
  // config.cst.
  const auto constraint = config_text(config, family->constraint_key);
  if (!constraint)
    return early_failure("family=" + family_name + " 需要 config." + family->constraint_key + " 引脚约束文件");
  // Checked before anything is written, so the exception of _build_yosys_cmd does not arise in the
  // middle of a build.
  if (!valid_hdl_identifier(*top)) return early_failure("非法 top_module 名称: " + *top);

  const fs::path output_dir = spec.output_dir.value_or(spec.source_path / "build");
  fs::create_directories(output_dir);
  const std::string target = config_text(config, "target_name").value_or("top");
  // For target "blink" and ice40 the files are blink.json, blink.asc and blink.bit. Each tool
  // reads what the one before it wrote, so these names tie the three steps together.
  const FpgaFiles files{.json = output_dir / (target + ".json"),
                        .constraint = spec.source_path / *constraint,
                        .intermediate = output_dir / (target + family->intermediate_ext),
                        .bitstream = output_dir / (target + ".bit")};
  WarningLines warnings;
  // Set before the first tool runs, so its early lines are seen as well. The match ignores case,
  // and "timing failed" is looked for separately because such a line need not contain the word
  // warning.
  log().set_observer([&warnings](const std::string& line) {
    std::string low = lower_text(line);
    warnings.offer(line, low.find("warning") != std::string::npos || low.find("timing failed") != std::string::npos);
  });
  log().open(output_dir / (target + ".synth.log"));
  // One tool run of the flow: ok, stopped by a cancel (before it started or while it ran), or
  // failed on its own. A cancelled build names the step it stood at, never the failure text of
  // a step that did not run.
  enum class Step { ok, cancelled, failed };
  auto step = [&](std::vector<std::string> argv, int seconds) {
    // A cancel that comes between two tools would otherwise still start the next one.
    if (cancel_requested()) return Step::cancelled;
    const CommandOutcome outcome = run({.argv = argv,
                                        .display = shell_join(argv) + " (cwd=" + spec.source_path.string() + ")",
                                        .cwd = spec.source_path,
                                        .env = env,
                                        .timeout = std::chrono::seconds(seconds),
                                        .mode = OutputMode::collecting});
    if (outcome.ok) return Step::ok;
    return outcome.cancelled ? Step::cancelled : Step::failed;
  };
  auto stop = [&](Step outcome, const std::string& stage, std::string failure) {
    return outcome == Step::cancelled ? cancelled_at(stage) : finish(BuildStatus::failed, std::move(failure));
  };

  progress("synthesis", 10, "yosys 综合 (top=" + *top + ")");
  const fs::path script = output_dir / (target + ".synth.ys");
  if (!write_text_file(script, _build_yosys_cmd(family_name, *top, joined(spec.source_path, sources), files.json)))
    return finish(BuildStatus::failed, "yosys 综合失败");
  // Each tool has its own limit: 600 s here, 1200 s for place and route and 300 s for packing, so
  // the three runs together may take up to 35 minutes.
  if (Step s = step({"yosys", "-s", script.string()}, 600); s != Step::ok) return stop(s, "synthesis", "yosys 综合失败");
  progress("place_route", 50, std::string(family->pnr) + " 布局布线");
  if (Step s = step(_build_nextpnr_argv(family_name, *device, family_name == "gowin" ? std::nullopt : config_text(config, "package"), files), 1200);
      s != Step::ok)
    return stop(s, "place_route", std::string(family->pnr) + " 布局布线失败");
  progress("pack", 85, std::string(family->pack) + " 打包 bitstream");
  if (Step s = step(_build_pack_argv(family_name, files), 300); s != Step::ok)
    return stop(s, "pack", std::string(family->pack) + " 打包失败");
  // A packer that ends without an error but leaves no file is still a failed build.
  if (!fs::exists(files.bitstream, ec))
    return finish(BuildStatus::failed, "打包完成但未找到 bitstream: " + files.bitstream.string());

  progress("done", 100, "bitstream 生成完成");
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  r.artifact_path = files.bitstream.string();
  {
    std::lock_guard lock(warnings.mu);
    r.warnings = warnings.lines;
  }
  r.metadata = {{"family", family_name}, {"device", *device}, {"top_module", *top},
                {"json", files.json.string()}, {"intermediate", files.intermediate.string()}};
  return r;
}

// ---- Vivado ----

std::pair<bool, std::vector<std::string>> FpgaVivadoBuildPipeline::check_capability() {
  if (found_on_own_path("vivado")) return {true, {}};
  return {false, {"vivado"}};
}

// The commands stand in the order of the flow, and each works on the design the one before left in
// memory. Braces around the paths keep blanks inside one Tcl word. Both names are checked because
// they go in without braces.
std::string _generate_tcl(const std::vector<fs::path>& sources, const fs::path& xdc, const std::string& top_module,
                          const std::string& part, const fs::path& timing_report, const fs::path& bitstream) {
  if (!valid_hdl_identifier(top_module)) throw InvalidInputError("非法 top_module 名称: " + top_module);
  if (!valid_part_name(part)) throw InvalidInputError("非法 part 名称: " + part);
  std::string tcl;
  for (const auto& source : sources) {
    const std::string ext = source.extension().string();
    // Only the exact endings ".v" and ".sv" go to read_verilog; any other file is read as VHDL.
    // The comparison is case-sensitive.
    tcl += (ext == ".v" || ext == ".sv" ? "read_verilog {" : "read_vhdl {") + source.string() + "}\n";
  }
  tcl += "read_xdc {" + xdc.string() + "}\n";
  tcl += "synth_design -top " + top_module + " -part " + part + "\n";
  tcl += "opt_design\nplace_design\nroute_design\n";
  // Written after routing, when the real wire delays are known; run_build searches this file for
  // violations.
  tcl += "report_timing_summary -file {" + timing_report.string() + "}\n";
  // Without -force Vivado refuses to replace the bitstream of an earlier build.
  tcl += "write_bitstream -force {" + bitstream.string() + "}\n";
  tcl += "exit\n";
  return tcl;
}

BuildResult FpgaVivadoBuildPipeline::run_build(const BuildSpec& spec) {
  std::error_code ec;
  const nlohmann::json& config = spec.config;
  if (!fs::is_directory(spec.source_path, ec)) return early_failure("源码目录不存在: " + spec.source_path.string());
  const Environment env = pipeline_env({"fpga-vivado", "vivado"}, spec.env_overrides);
  if (!find_on_env_path("vivado", env)) return early_failure("vivado 未安装或不在 PATH 中");
  const auto top = config_text(config, "top_module");
  const auto part = config_text(config, "part");
  // Both values are required even when the config brings its own script, as they also go into the
  // progress text and the metadata.
  if (!top || top->empty() || !part || part->empty()) return early_failure("缺少 top_module 或 part 配置");
  if (!valid_hdl_identifier(*top)) return early_failure("非法 top_module 名称: " + *top);
  if (!valid_part_name(*part)) return early_failure("非法 part 名称: " + *part);

  const fs::path output_dir = spec.output_dir.value_or(spec.source_path / "build");
  fs::create_directories(output_dir);
  const std::string target = config_text(config, "target_name").value_or("top");
  const fs::path bitstream = output_dir / (target + ".bit");
  const fs::path timing = output_dir / (target + ".timing.rpt");
  fs::path script;
  // A script from the config replaces the generated one, and sources and xdc are then not needed.
  // It still has to write the bitstream to the path computed above, for example build/top.bit with
  // the defaults, or the build ends as failed.
  if (auto own = config_text(config, "tcl_script")) {
    script = spec.source_path / *own;
    if (!fs::exists(script, ec)) return early_failure("自定义 TCL 脚本不存在: " + script.string());
  } else {
    const std::vector<std::string> sources = config_texts(config, "sources");
    const auto xdc = config_text(config, "xdc");
    if (sources.empty() || !xdc) return early_failure("缺少 sources 或 xdc 配置（自定义 tcl_script 可绕过）");
    script = output_dir / (target + ".build.tcl");
    if (!write_text_file(script, _generate_tcl(joined(spec.source_path, sources), spec.source_path / *xdc, *top, *part,
                                               timing, bitstream)))
      return early_failure("vivado 构建失败");
  }

  progress("synthesis", 10, "vivado batch 启动 (part=" + *part + ")");
  if (cancel_requested()) return cancelled_at("synthesis");
  WarningLines warnings;
  log().set_observer([&warnings](const std::string& line) {
    warnings.offer(line, lower_text(line).find("warning") != std::string::npos);
  });
  log().open(output_dir / (target + ".vivado.log"));
  struct Marker {
    const char* text;
    const char* stage;
    int pct;
    // Lets each stage be reported once, even if its text appears again later in the output.
    bool seen = false;
  };
  Marker markers[] = {{"Starting synth_design", "synthesis", 25}, {"Starting opt_design", "opt", 45},
                      {"Starting place_design", "place", 60},     {"Starting route_design", "route", 80},
                      {"Starting write_bitstream", "bitstream", 95}};
  // The step the one vivado run stands at: the last marker it printed. A cancel names it, never
  // the failure text of a run that was stopped.
  std::string stage = "synthesis";
  std::vector<std::string> argv = {"vivado", "-mode", "batch", "-source", script.string(), "-nojournal", "-nolog"};
  CommandOutcome outcome = run({.argv = argv,
                                .display = shell_join(argv) + " (cwd=" + spec.source_path.string() + ")",
                                .cwd = spec.source_path,
                                .env = env,
                                .timeout = std::chrono::seconds(3600),
                                .mode = OutputMode::staged,
                                .timeout_line = "ERROR: vivado 超时 ({}s)",
                                .on_stdout = [&](const std::string& line) {
                                  for (auto& m : markers) {
                                    // The first unseen marker found in the line wins, so one line
                                    // moves the build by one stage at most. "Starting place_design
                                    // Task" sets the stage to "place" and the progress to 60.
                                    if (m.seen || line.find(m.text) == std::string::npos) continue;
                                    m.seen = true;
                                    // Kept outside the callback because cancelled_at needs the
                                    // last stage after the run has ended.
                                    stage = m.stage;
                                    progress(m.stage, m.pct, trim(line));
                                    break;
                                  }
                                }});
  if (!outcome.ok) return outcome.cancelled ? cancelled_at(stage) : finish(BuildStatus::failed, "vivado 构建失败");
  if (!fs::exists(bitstream, ec)) return finish(BuildStatus::failed, "vivado 完成但未找到 bitstream: " + bitstream.string());

  // Stays false when there is no report, as may happen with a script from the config. A violation
  // does not fail the build: the bitstream exists, so the result is a success with a warning.
  bool violated = false;
  {
    std::ifstream in(timing, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      const std::string report = text.str();
      violated = report.find("VIOLATED") != std::string::npos ||
                 report.find("Timing constraints are not met") != std::string::npos;
    }
  }
  progress("done", 100, std::string("bitstream 生成完成") + (violated ? " (timing violated)" : ""));
  BuildResult r = finish(BuildStatus::success, std::nullopt);
  r.artifact_path = bitstream.string();
  // Added before the log lines so that the limit of 50 cannot push it out.
  if (violated) r.warnings.push_back("时序约束未满足（VIOLATED），请检查 timing.rpt");
  {
    std::lock_guard lock(warnings.mu);
    for (const auto& w : warnings.lines)
      if (r.warnings.size() < 50) r.warnings.push_back(w);
  }
  // timing_report is null when no report was written. Readers need that to tell "timing met" from
  // "not known", because timing_violated is false in both cases.
  r.metadata = {{"part", *part},
                {"top_module", *top},
                {"timing_report", fs::exists(timing, ec) ? nlohmann::json(timing.string()) : nlohmann::json(nullptr)},
                {"timing_violated", violated},
                {"tcl_script", script.string()}};
  return r;
}

}  // namespace quorvanel
