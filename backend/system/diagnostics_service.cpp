#include "backend/system/diagnostics_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/system/log_service.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/secret_mask.h"
#include "backend/utils/time_format.h"
#include "backend/utils/zip_writer.h"

namespace quorvanel::diagnostics_service {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int kExportLogLines = 800;
constexpr int kMaxSameSecondExports = 1000;

bool diagnostics_is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Keys written without a key name next to them, known by their prefix: the prefix stays, the
// rest (at least 8 token characters) becomes "***".
std::string mask_prefixed_keys(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"sk-", "vdr_"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (i == 0 || !diagnostics_is_token_char(text[i - 1])) {
      for (std::string_view prefix : kPrefixes) {
        if (text.substr(i, prefix.size()) != prefix) continue;
        size_t end = i + prefix.size();
        while (end < text.size() && diagnostics_is_token_char(text[end])) ++end;
        if (end - i - prefix.size() < 8) continue;
        out.append(prefix).append("***");
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

// The archive file, created owner-only and exclusively: the first free one of "<stem>.zip",
// "<stem>-2.zip", ...
fs::path write_new_archive(const fs::path& dir, const std::string& stem, const std::string& bytes) {
  for (int n = 1; n <= kMaxSameSecondExports; ++n) {
    const fs::path path = dir / (n == 1 ? stem + ".zip" : stem + "-" + std::to_string(n) + ".zip");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), "创建诊断包失败: " + path.string());
    }
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written) {
      std::error_code ec;
      fs::remove(path, ec);
      throw std::system_error(saved, std::generic_category(), "写入诊断包失败: " + path.string());
    }
    return path;
  }
  throw std::runtime_error("诊断包名称已用尽: " + (dir / stem).string());
}

}  // namespace

std::string mask_diagnostics_text(std::string_view text) {
  return mask_prefixed_keys(mask_secrets(mask_url_credentials(text)));
}

std::string entry_file_name(std::string_view name, std::string_view fallback) {
  const size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(fallback);
  return std::string(last);
}

ojson get_processes() {
  ojson tasks = ojson::array();
  for (auto& snapshot : cli_task_manager().snapshot_all()) tasks.push_back(std::move(snapshot));
  ojson windows = ojson::array();
  if (const auto& hook = system_hooks().window_snapshots) windows = hook();
  return {{"ts", utc_iso_millis_z()}, {"tasks", std::move(tasks)}, {"windows", std::move(windows)}};
}

ojson get_diagnostics() {
  return {{"ts", utc_iso_millis_z()},
          {"log_dir", _desktop_log_dir().string()},
          {"recent_traces", list_recent_traces(60, 200)},
          {"processes", get_processes()}};
}

fs::path export_directory() {
  const fs::path home = home_dir();
  std::error_code tmp_ec;
  const fs::path tmp = fs::temp_directory_path(tmp_ec);
  std::vector<fs::path> bases = {home / "Downloads", home / "Desktop"};
  if (!tmp_ec) bases.push_back(tmp);
  for (const fs::path& base : bases) {
    const fs::path dir = base / "Quorvanel" / "diagnostics";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) return dir;
  }
  const fs::path fallback = fs::current_path() / "diagnostics";
  fs::create_directories(fallback);
  return fallback;
}

ojson export_diagnostics() {
  const ojson summary = get_diagnostics();
  const fs::path dir = export_directory();
  const std::string stem = "quorvanel-diagnostics-" + format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
  const ojson logs = log_service::get_global_logs(kExportLogLines);

  std::vector<ZipMember> members;
  members.push_back({"diagnostics/summary.json", mask_diagnostics_text(dump_pretty(summary))});
  for (const char* name : {log_service::kAppLog, log_service::kHostLog, log_service::kFrontendLog}) {
    const ojson& file = logs["files"][name];
    members.push_back({"logs/" + entry_file_name(name, "log.txt"),
                       mask_diagnostics_text(text_field(file, "content"))});
  }
  for (const ojson& trace : logs["traces"]) {
    const std::string name = entry_file_name(text_field(trace, "trace_id"), "unknown");
    members.push_back({"traces/" + name + ".json", mask_diagnostics_text(dump_pretty(trace))});
  }
  const fs::path path = write_new_archive(dir, stem, make_zip_archive(members));
  get_logger("diagnostics_service")->info("诊断包已导出: {}", path.string());
  return {{"ok", true}, {"path", path.string()}, {"directory", dir.string()}, {"ts", utc_iso_millis_z()}};
}

}  // namespace quorvanel::diagnostics_service
