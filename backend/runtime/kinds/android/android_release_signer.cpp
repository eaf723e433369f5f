#include "backend/runtime/kinds/android/android_release_signer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "backend/utils/fs_util.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSignerOutputBytes = 256u << 10;

std::vector<long> version_key(const std::string& name) {
  std::vector<long> key;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('.', i);
    if (j == std::string::npos) j = name.size();
    const std::string part = name.substr(i, j - i);
    const bool digits = all_digits(part) && part.size() < 10;
    key.push_back(digits ? std::stol(part) : 0);
    i = j + 1;
  }
  return key;
}

}  // namespace

SecretFile::SecretFile(std::string_view prefix, std::string_view suffix, std::string_view secret) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));  // 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps");
  path_ = pattern;
  const bool written = write_all(fd, secret);
  const int err = errno;
  ::close(fd);
  if (!written) {
    std::error_code ec;
    fs::remove(path_, ec);
    throw std::system_error(err, std::generic_category(), "write secret file");
  }
}

SecretFile::~SecretFile() {
  std::error_code ec;
  fs::remove(path_, ec);
}

std::optional<fs::path> find_build_tool(const fs::path& sdk, const std::string& tool) {
  std::error_code ec;
  const fs::path root = sdk / "build-tools";
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::vector<std::pair<std::vector<long>, fs::path>> versions;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) versions.emplace_back(version_key(it->path().filename().string()), it->path());
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, dir] : versions)
    if (fs::exists(dir / tool, ec)) return dir / tool;
  return std::nullopt;
}

std::string signed_apk_name(const std::string& name) {
  auto ends = [&](std::string_view tail) { return name.size() >= tail.size() && name.ends_with(tail); };
  if (ends("-unsigned.apk")) {
    // Gradle names its unsigned release output app-release-unsigned.apk: that becomes
    // app-release.apk, another name-unsigned.apk name-release.apk.
    const std::string stem = name.substr(0, name.size() - 13);
    return stem + (stem.ends_with("-release") ? ".apk" : "-release.apk");
  }
  if (ends(".apk")) return name.substr(0, name.size() - 4) + "-signed.apk";
  return name + "-signed.apk";
}

AndroidReleaseSigner::AndroidReleaseSigner(fs::path sdk, Environment env) : sdk_(std::move(sdk)), env_(std::move(env)) {}

AndroidReleaseSigner::ToolRun AndroidReleaseSigner::run(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& shown, SignResult& result) {
  result.log_lines.push_back("$ " + join(shown, " "));
  CommandResult r;
  try {
    r = run_command(argv, {.env = env_, .timeout = timeout_, .kill_grace = std::chrono::milliseconds(2000),
                           .text = true, .max_capture_bytes = kSignerOutputBytes});
  } catch (const std::exception& e) {
    result.log_lines.push_back(std::string("ERROR: ") + e.what());
    return {false, e.what()};
  }
  if (r.timed_out) {
    result.log_lines.push_back("ERROR: 命令超时");
    return {false, "timeout"};
  }
  std::string text = trim(r.stdout_text + r.stderr_text);
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.log_lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return {r.exit_code == 0, text};
}

SignResult AndroidReleaseSigner::sign(const fs::path& unsigned_apk, const fs::path& keystore, const std::string& key_alias,
                                      const std::string& ks_password, const std::optional<std::string>& key_password,
                                      const std::optional<fs::path>& output_apk) {
  SignResult result;
  auto fail = [&](std::string message) {
    result.success = false;
    result.message = std::move(message);
    return result;
  };
  auto apksigner = find_build_tool(sdk_, "apksigner");
  auto zipalign = find_build_tool(sdk_, "zipalign");
  if (!apksigner || !zipalign) return fail("未找到 apksigner/zipalign，请确认 Android SDK build-tools 已安装");
  std::error_code ec;
  if (!fs::exists(unsigned_apk, ec)) return fail("未签名 APK 不存在: " + unsigned_apk.string());
  if (!fs::exists(keystore, ec)) return fail("keystore 不存在: " + keystore.string());
  const fs::path output = output_apk.value_or(unsigned_apk.parent_path() / signed_apk_name(unsigned_apk.filename().string()));
  const fs::path aligned = unsigned_apk.parent_path() / (unsigned_apk.stem().string() + "-aligned.apk");

  std::vector<std::string> align = {zipalign->string(), "-f", "-p", "4", unsigned_apk.string(), aligned.string()};
  ToolRun aligned_run = run(align, align, result);
  if (!aligned_run.ok) {
    fs::remove(aligned, ec);
    return fail("zipalign 失败: " + aligned_run.text);
  }
  ToolRun signed_run;
  try {
    const std::string& key_pw = key_password && !key_password->empty() ? *key_password : ks_password;
    SecretFile ks_file("apksign-", ".txt", ks_password);
    SecretFile key_file("apksign-", ".txt", key_pw);
    std::vector<std::string> argv = {apksigner->string(), "sign", "--ks", keystore.string(), "--ks-key-alias", key_alias,
                                     "--ks-pass", "file:" + ks_file.path().string(), "--key-pass",
                                     "file:" + key_file.path().string(), "--out", output.string(), aligned.string()};
    std::vector<std::string> shown = argv;
    shown[7] = "file:<redacted>";
    shown[9] = "file:<redacted>";
    signed_run = run(argv, shown, result);
  } catch (const std::system_error& e) {
    signed_run = {false, e.what()};
  }
  fs::remove(aligned, ec);
  if (!signed_run.ok) return fail("apksigner 签名失败: " + signed_run.text);

  std::vector<std::string> verify = {apksigner->string(), "verify", "--verbose", "--print-certs", output.string()};
  ToolRun verified = run(verify, verify, result);
  if (!verified.ok) return fail("签名校验失败");
  size_t start = 0;
  while (start <= verified.text.size()) {
    size_t end = verified.text.find('\n', start);
    if (end == std::string::npos) end = verified.text.size();
    const std::string line = verified.text.substr(start, end - start);
    if (line.find("SHA-256 digest") != std::string::npos) {
      result.fingerprint = trim(line);
      break;
    }
    start = end + 1;
  }
  result.success = true;
  result.signed_apk_path = output.string();
  result.message = "签名完成";
  return result;
}

}  // namespace quorvanel
