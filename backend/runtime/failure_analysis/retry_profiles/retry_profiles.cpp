// backend/runtime/failure_analysis/retry_profiles/retry_profiles.cpp
#include "backend/runtime/failure_analysis/retry_profiles/retry_profiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "backend/runtime/mirror_services.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/paths.h"
#include "backend/utils/random_id.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
namespace ms = mirror_services;

constexpr std::string_view kPlanFolderPrefix = "quorvanel-runtime-";
constexpr std::string_view kRemoveDirAction = "remove_dir:";

std::string retry_template_text(std::string_view name) {
  fs::path path = resolve_resource_dir({"retry_profiles", "templates"}) / std::string(name);
  auto text = read_text_file(path);
  if (!text) throw std::runtime_error("retry template missing: " + path.string());
  return *text;
}

std::string mirror_url(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

// The host of an "http(s)://host[:port]/..." URL.
std::string mirror_url_host(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/", start);
  return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

struct RetryProfileTable {
  RetryProfile gradle, node, python, go, rust, php_ruby;
  std::vector<const RetryProfile*> all;

  RetryProfileTable() {
    gradle.id = "java-gradle-maven-cn-mirrors";
    gradle.ecosystems = {"gradle", "maven", "android"};
    gradle.match_categories = {"network.maven_or_google", "network.mirror_missing"};
    gradle.env_overrides = {{"JAVA_TOOL_OPTIONS", "-Djdk.tls.client.protocols=TLSv1.2 -Dhttps.protocols=TLSv1.2"}};
    gradle.template_files = {{"gradle_mirror.init.gradle", retry_template_text("gradle_mirror.init.gradle")},
                             {"maven_settings.xml", retry_template_text("maven_settings.xml")}};
    gradle.append_args = {"--no-daemon", "--console=plain", "--init-script", "{gradle_mirror.init.gradle}"};
    gradle.ordered_mirrors = {mirror_url(ms::kMavenMirror, "/repository/public"),
                              mirror_url(ms::kMavenMirror, "/repository/central"),
                              mirror_url(ms::kMavenMirror, "/repository/gradle-plugin")};
    gradle.health_checks = {mirror_url(ms::kMavenMirror, "/repository/central/org/apache/maven/maven-metadata.xml")};

    node.id = "node-npmmirror";
    node.ecosystems = {"npm", "pnpm", "yarn", "node"};
    node.match_categories = {"network.node_registry", "network.mirror_missing"};
    node.env_overrides = {{"NPM_CONFIG_REGISTRY", std::string(ms::kNpmMirror)},
                          {"ELECTRON_MIRROR", mirror_url(ms::kNpmBinaryMirror, "/mirrors/electron/")},
                          {"PLAYWRIGHT_DOWNLOAD_HOST", mirror_url(ms::kNpmBinaryMirror, "/mirrors/playwright/")},
                          {"PUPPETEER_DOWNLOAD_BASE_URL", mirror_url(ms::kNpmBinaryMirror, "/mirrors/chrome-for-testing/")},
                          {"SASS_BINARY_SITE", mirror_url(ms::kNpmBinaryMirror, "/mirrors/node-sass/")}};
    node.ordered_mirrors = node.health_checks = {std::string(ms::kNpmMirror)};

    python.id = "python-tuna-pip";
    python.ecosystems = {"pip", "python"};
    python.match_categories = {"network.python_index", "network.mirror_missing"};
    python.env_overrides = {{"PIP_INDEX_URL", std::string(ms::kPypiMirrorSimple)}};
    // Marking the host trusted turns pip's certificate checks off; only a plain-HTTP mirror
    // needs it, an https one never gets it.
    if (ms::kPypiMirrorSimple.starts_with("http://"))
      python.env_overrides["PIP_TRUSTED_HOST"] = mirror_url_host(ms::kPypiMirrorSimple);
    python.ordered_mirrors = python.health_checks = {std::string(ms::kPypiMirrorSimple)};

    go.id = "go-goproxy-cn";
    go.ecosystems = {"go"};
    go.match_categories = {"network.go_proxy"};
    go.env_overrides = {{"GOPROXY", mirror_url(ms::kGoProxyMirror, ",direct")},
                        {"GOSUMDB", std::string(ms::kGoSumDbMirrorHost)}};
    go.ordered_mirrors = go.health_checks = {std::string(ms::kGoProxyMirror)};

    rust.id = "rust-rsproxy";
    rust.ecosystems = {"rust", "cargo"};
    rust.match_categories = {"network.rust_registry"};
    rust.env_overrides = {{"CARGO_NET_GIT_FETCH_WITH_CLI", "true"}};
    rust.template_files = {{"rust_config.toml", retry_template_text("rust_config.toml")}};
    rust.ordered_mirrors = rust.health_checks = {std::string(ms::kCargoMirror)};

    php_ruby.id = "php-ruby-cn-mirrors";
    php_ruby.ecosystems = {"php", "composer", "ruby", "bundler"};
    php_ruby.match_categories = {"network.php_ruby_registry"};
    // Bundler reads the mirror of a source from BUNDLE_MIRROR__ + the source URL upper-cased
    // with its dots doubled into "__".
    php_ruby.env_overrides = {{"COMPOSER_REPO_PACKAGIST", std::string(ms::kComposerMirror)},
                              {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/", std::string(ms::kRubyGemsMirror)}};
    php_ruby.ordered_mirrors = php_ruby.health_checks = {std::string(ms::kComposerMirror),
                                                         std::string(ms::kRubyGemsMirror)};

    for (RetryProfile* p : {&gradle, &node, &python, &go, &rust, &php_ruby}) {
      p->max_attempts = 1;
      p->retry_window_seconds = 600;
      all.push_back(p);
    }
  }
};

const RetryProfileTable& retry_profile_table() {
  static const RetryProfileTable table;
  return table;
}

// Letters, digits, "-" and "_" kept, every other character (a multi-byte one counted once)
// "-", cut to 80 characters; "unknown" when nothing is left.
std::string plan_folder_part(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < 80; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
      out += '-';
    } else {
      out += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '-';
    }
  }
  return out.empty() ? "unknown" : out;
}

bool is_plan_folder(const fs::path& path) {
  if (!path.is_absolute()) return false;
  std::string name = path.filename().string();
  if (!name.starts_with(kPlanFolderPrefix) || name.size() < kPlanFolderPrefix.size() + 33) return false;
  std::string_view hex = std::string_view(name).substr(name.size() - 32);
  return name[name.size() - 33] == '-' &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string replace_all_in(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

const RetryProfile& GRADLE_MAVEN_PROFILE() { return retry_profile_table().gradle; }
const RetryProfile& NODE_PROFILE() { return retry_profile_table().node; }
const RetryProfile& PYTHON_PROFILE() { return retry_profile_table().python; }
const RetryProfile& GO_PROFILE() { return retry_profile_table().go; }
const RetryProfile& RUST_PROFILE() { return retry_profile_table().rust; }
const RetryProfile& PHP_RUBY_PROFILE() { return retry_profile_table().php_ruby; }
const std::vector<const RetryProfile*>& retry_profiles() { return retry_profile_table().all; }

fs::path build_operation_temp_dir(const FailureContext& context, const std::optional<fs::path>& root) {
  fs::path parent = root ? *root : fs::temp_directory_path();
  fs::create_directories(parent);
  std::string hex = uuid4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  fs::path dir = fs::absolute(parent) / (std::string(kPlanFolderPrefix) + plan_folder_part(context.project_id) + "-" +
                                         plan_folder_part(context.operation_id) + "-" + hex);
  if (::mkdir(dir.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create retry plan folder " + dir.string());
  return dir;
}

RetryPlan RetryProfile::build_plan(const FailureContext& context, const std::optional<fs::path>& root) const {
  RetryPlan plan;
  fs::path dir = build_operation_temp_dir(context, root);
  plan.cleanup_actions = {std::string(kRemoveDirAction) + dir.string()};
  try {
    for (const auto& [name, text] : template_files) {
      fs::path path = dir / name;
      write_file_atomic(path, text, {.mode = 0600, .fsync = false});
      plan.temp_files[name] = path.string();
    }
  } catch (...) {
    cleanup_retry_plan(plan);
    throw;
  }
  for (std::string arg : append_args) {
    for (const auto& [name, path] : plan.temp_files) arg = replace_all_in(std::move(arg), "{" + name + "}", path);
    plan.append_args.push_back(std::move(arg));
  }
  plan.profile = id;
  plan.env_overrides = env_overrides;
  plan.max_attempts = max_attempts;
  plan.retry_window_seconds = retry_window_seconds;
  plan.health_checks = health_checks;
  plan.rollback_actions = rollback_actions;
  plan.requires_user_confirmation = requires_user_confirmation;
  return plan;
}

void cleanup_retry_plan(const RetryPlan& plan) noexcept {
  for (const std::string& action : plan.cleanup_actions) {
    if (!action.starts_with(kRemoveDirAction)) continue;
    try {
      fs::path dir(action.substr(kRemoveDirAction.size()));
      std::error_code ec;
      if (!is_plan_folder(dir) || !fs::is_directory(fs::symlink_status(dir, ec))) continue;
      fs::remove_all(dir, ec);
    } catch (...) {
      // Clean-up never fails its caller.
    }
  }
}

const RetryProfile* select_retry_profile(const FailureAnalysis& analysis, std::string_view runtime_kind,
                                         const std::vector<std::string>& command) {
  const auto& profiles = retry_profiles();
  auto serves = [&](const RetryProfile* p) {
    return std::find(p->match_categories.begin(), p->match_categories.end(), analysis.category) !=
           p->match_categories.end();
  };
  if (analysis.category != "network.mirror_missing") {
    auto it = std::find_if(profiles.begin(), profiles.end(), serves);
    return it == profiles.end() ? nullptr : *it;
  }
  // A missing mirror version: the ecosystem of the runtime kind, else of the command's program.
  static const std::map<std::string, std::string, std::less<>> program_ecosystems = {
      {"gradle", "gradle"}, {"gradlew", "gradle"}, {"mvn", "maven"}, {"mvnw", "maven"},
      {"npm", "npm"},       {"npx", "npm"},        {"pnpm", "pnpm"}, {"yarn", "yarn"},
      {"node", "node"},     {"pip", "pip"},        {"pip3", "pip"},  {"python", "python"},
      {"python3", "python"}};
  std::vector<std::string> wanted = {std::string(runtime_kind)};
  for (const std::string& arg : command) {
    std::string program = fs::path(arg).filename().string();
    if (size_t dot = program.rfind('.'); dot != std::string::npos && dot > 0) {
      std::string_view ext = std::string_view(program).substr(dot);
      if (ext == ".exe" || ext == ".bat" || ext == ".cmd") program.erase(dot);
    }
    if (auto it = program_ecosystems.find(program); it != program_ecosystems.end()) {
      wanted.push_back(it->second);
      break;
    }
  }
  for (const std::string& ecosystem : wanted)
    for (const RetryProfile* p : profiles)
      if (serves(p) && std::find(p->ecosystems.begin(), p->ecosystems.end(), ecosystem) != p->ecosystems.end())
        return p;
  return nullptr;
}

}  // namespace quorvanel
